/*
 * Shows a small topmost window, centred on the desktop, with one radio button per title and a Play
 * button, and runs its own message loop until a choice is made or the window closes.
 * RunMinimalUiLoop registers the class. CreateMinimalUiWindow builds the controls and points the
 * window's user data at a MinimalUi on the loop's stack. MinimalUiProc reads that state for every
 * message, and ReleaseMinimalUi detaches and frees it once the loop ends. The loop returns the
 * checked button's index, or -1 when nothing was submitted.
 */
#include "patcher/minimal_window.h"

#include "foundation/logger.h"
#include "foundation/text.h"
#include "foundation/translator_wrapper.h"
#include "patcher/game_mode.h"
#include "patcher/patcher_state.h"
#include "patcher/splash_window.h"
#include "patcher/splash_fonts.h"
#include "platform/gdi.h"
#include "platform/resources.h"

namespace ravo {

using namespace platform;

namespace {

constexpr char16_t kWindowClass[] = u"ravotidewell";

// Converts a 96-DPI length to pixels and truncates the result: 15 at 120 DPI is 18.75, so 18.
int Scale(int length, int dpi) {
  return static_cast<int>(static_cast<float>(length) * static_cast<float>(dpi) / 96.0f);
}

RECT Box(int x, int y, int width, int height) { return RECT{x, y, x + width, y + height}; }

// Records the index of the first checked radio button, or -1 when none is checked, then posts
// WM_QUIT to this thread so that the loop in RunMinimalUiLoop ends and returns that index.
void SubmitChoice(MinimalUi& ui) {
  ui.selection = -1;
  for (std::size_t i = 0; i < ui.choiceButtons.size(); ++i) {
    if (SendMessageW(ui.choiceButtons[i], BM_GETCHECK, 0, 0) == static_cast<LRESULT>(BST_CHECKED)) {
      ui.selection = static_cast<int>(i);
      break;
    }
  }
  PostQuitMessage(0);
}

// The minimal window's procedure, in place of the splash class's: it draws
// from the loop's own state only and never reads the splash window's, which
// may belong to another thread. Play and Enter submit the checked entry; the
// close box ends the loop with no choice.
LRESULT MinimalUiProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // Null for messages that arrive before CreateMinimalUiWindow sets the user data and after
  // ReleaseMinimalUi clears it; each case then does nothing of its own or falls back to default
  // handling.
  auto* ui = reinterpret_cast<MinimalUi*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (msg) {
    case WM_COMMAND:
      if (ui != nullptr && LOWORD(wParam) == kPlayButtonId) SubmitChoice(*ui);
      return 0;
    case WM_KEYUP:
      if (ui != nullptr && wParam == VK_RETURN) {
        SubmitChoice(*ui);
        return 0;
      }
      break;
    case WM_ERASEBKGND:
      if (ui != nullptr && ui->background) {
        gdiplus::Graphics graphics(reinterpret_cast<HDC>(wParam));
        graphics.SetInterpolationMode(gdiplus::InterpolationModeHighQualityBicubic);
        graphics.DrawImage(ui->background.get(), gdiplus::Rect{0, 0, ui->pictureWidth, ui->pictureHeight});
      }
      // Reports the background as erased even when there is no picture, so the default fill never
      // paints.
      return 1;
    case WM_DRAWITEM:
      if (ui != nullptr) {
        DrawCaptionBox(reinterpret_cast<const DRAWITEMSTRUCT*>(lParam), ui->closeButton, ui->fonts.get(),
                       ui->hoverPart == HTCLOSE);
      }
      return 1;
    case WM_NCHITTEST: {
      // The splash window's top band: close box, minimise area, caption.
      if (ui == nullptr) break;
      const LRESULT hit = CaptionHitTest(hwnd, lParam, ui->hoverPart, ui->closeButton);
      if (hit != HTNOWHERE) return hit;
      break;
    }
    case WM_NCMOUSELEAVE:
      if (ui != nullptr) SetCaptionHover(ui->hoverPart, ui->closeButton, 0);
      return 0;
    case WM_NCLBUTTONDOWN:
      // No default button tracking for the window's own buttons.
      if (wParam == HTMINBUTTON || wParam == HTMAXBUTTON || wParam == HTCLOSE) return 0;
      break;
    case WM_NCLBUTTONUP:
      if (wParam == HTCLOSE) {
        PostMessageW(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
        return 0;
      }
      if (wParam == HTMINBUTTON) {
        ShowWindow(hwnd, SW_MINIMIZE);
        return 0;
      }
      break;
    // Radio buttons ask for their colours through this message, which gives them white text on a
    // transparent background over the picture.
    case WM_CTLCOLORSTATIC:
      SetBkMode(reinterpret_cast<HDC>(wParam), TRANSPARENT);
      SetTextColor(reinterpret_cast<HDC>(wParam), 0xFFFFFF);
      return reinterpret_cast<LRESULT>(GetStockObject(NULL_BRUSH));
    // Closing through the close box destroys the window, and the loop then ends with selection
    // still -1.
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

}  // namespace

// For two titles at 96 DPI the width is 400 and the height is 32 x 2 + 88 = 152. The choices are
// 370 x 32 at (15, 30) and (15, 62), Play is 150 x 30 at (235, 110), and the close box runs from
// (372, 0) to (400, 28). The height is scaled as one sum, not piece by piece.
MinimalUiLayout LayOutMinimalUi(std::size_t count, int dpiX, int dpiY) {
  const int n = static_cast<int>(count);
  MinimalUiLayout layout;
  layout.width = Scale(400, dpiX);
  layout.height = static_cast<int>(static_cast<double>(32 * n + 88) * dpiY / 96.0);
  for (int i = 0; i < n; ++i) {
    layout.choices.push_back(Box(Scale(15, dpiX), Scale(30 + 32 * i, dpiY), Scale(370, dpiX), Scale(32, dpiY)));
  }
  layout.play = Box(Scale(235, dpiX), Scale(32 * n + 46, dpiY), Scale(150, dpiX), Scale(30, dpiY));
  layout.closeBox = Box(Scale(372, dpiX), 0, Scale(28, dpiX), Scale(28, dpiY));
  return layout;
}

bool CreateMinimalUiWindow(MinimalUi& ui, const std::vector<std::string>& titles) {
  const Dpi dpi = ScreenDpi();
  const MinimalUiLayout layout = LayOutMinimalUi(titles.size(), dpi.x, dpi.y);
  RECT desktop;
  GetClientRect(GetDesktopWindow(), &desktop);
  const WString title = Translator::Instance().Translate("tarvi-launcher");
  // Centred on the desktop's client area; WS_EX_TOPMOST keeps it above other windows.
  ui.window = CreateWindowExW(WS_EX_COMPOSITED | WS_EX_TOPMOST, kWindowClass, title.c_str(),
                              WS_POPUP | WS_BORDER | WS_SYSMENU, desktop.right / 2 - layout.width / 2,
                              desktop.bottom / 2 - layout.height / 2, layout.width, layout.height, nullptr, nullptr,
                              ModuleInstance, nullptr);
  if (ui.window == nullptr) return false;
  // The user data is set before the procedure is replaced, so the first message MinimalUiProc
  // handles already finds `ui`; messages sent during creation went to the class's procedure.
  SetWindowLongPtrW(ui.window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&ui));
  SetWindowLongPtrW(ui.window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(MinimalUiProc));
  // The picture fills 400 x (32 n + 88) at 96 DPI.
  gdiplus::GdiplusStartupInput input;
  // A zero token marks a failed start-up, so ReleaseMinimalUi skips GdiplusShutdown.
  if (gdiplus::GdiplusStartup(&ui.gdiplusToken, &input, nullptr) != gdiplus::Ok) ui.gdiplusToken = 0;
  std::vector<std::uint8_t> picture;
  LoadResourceBytes(picture, kMinimalPicture, RT_RCDATA);
  ui.background = BitmapFromMemory(picture.data(), picture.size());
  ui.pictureWidth = layout.width;
  ui.pictureHeight = layout.height;
  for (std::size_t i = 0; i < titles.size(); ++i) {
    const RECT& r = layout.choices[i];
    HWND button = CreateWindowExW(0, u"BUTTON", Utf8ToUtf16(titles[i]).c_str(), WS_CHILD | WS_VISIBLE | BS_AUTORADIOBUTTON,
                                  r.left, r.top, r.right - r.left, r.bottom - r.top, ui.window,
                                  reinterpret_cast<HMENU>(static_cast<std::uintptr_t>(kChoiceButtonId)), ModuleInstance,
                                  nullptr);
    ui.choiceButtons.push_back(button);
  }
  // The first title is checked from the start, so Play or Enter without a click returns 0.
  if (!ui.choiceButtons.empty()) SendMessageW(ui.choiceButtons.front(), BM_SETCHECK, BST_CHECKED, 0);
  const RECT& p = layout.play;
  ui.playButton = CreateWindowExW(0, u"BUTTON", Translator::Instance().Translate("Play").c_str(),
                                  WS_CHILD | WS_VISIBLE | BS_DEFPUSHBUTTON, p.left, p.top, p.right - p.left,
                                  p.bottom - p.top, ui.window,
                                  reinterpret_cast<HMENU>(static_cast<std::uintptr_t>(kPlayButtonId)), ModuleInstance,
                                  nullptr);
  ui.closeButton = CreateCloseBox(ui.window, layout.closeBox);
  ui.fonts = LoadIconFont(ui.window);
  ui.statusFont = CreateStatusFont(ui.window);
  if (ui.statusFont) {
    // The last argument, 1, asks each control to redraw with the new font.
    for (HWND button : ui.choiceButtons) SendMessageW(button, WM_SETFONT, reinterpret_cast<WPARAM>(ui.statusFont), 1);
    SendMessageW(ui.playButton, WM_SETFONT, reinterpret_cast<WPARAM>(ui.statusFont), 1);
  }
  ShowWindow(ui.window, SW_SHOW);
  return true;
}

void ReleaseMinimalUi(MinimalUi& ui) {
  for (HWND button : ui.choiceButtons) DestroyWindow(button);
  ui.choiceButtons.clear();
  // After Play the window stays on screen until the process ends; it must
  // no longer reach this loop's state, nor its Play button the font.
  if (IsWindow(ui.window)) SetWindowLongPtrW(ui.window, GWLP_USERDATA, 0);
  // The Play button drops the status font before DeleteObject frees it below.
  if (IsWindow(ui.playButton)) SendMessageW(ui.playButton, WM_SETFONT, 0, 0);
  ui.fonts.reset();
  ui.background.reset();
  if (ui.statusFont) DeleteObject(ui.statusFont);
  ui.statusFont = nullptr;
  if (ui.gdiplusToken != 0) gdiplus::GdiplusShutdown(ui.gdiplusToken);
  ui.gdiplusToken = 0;
}

int RunMinimalUiLoop(const std::vector<std::string>& titles) {
  // Nothing here touches QuitEvent or the splash window's state: the
  // splash's run may be going on on another thread.
  RegisterPatcherWindowClass();
  MinimalUi ui;
  // -1 when the window could not be made, the same value as closing without a choice.
  if (!CreateMinimalUiWindow(ui, titles)) return -1;
  MSG message;
  // GetMessageW returns 0 on WM_QUIT, which comes from SubmitChoice or WM_DESTROY, and -1 on
  // failure; both end the loop.
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  RAVO_LOG(kLogInfo, "Message loop exited, cleaning up");
  ReleaseMinimalUi(ui);
  return ui.selection;
}

}  // namespace ravo
