#include "patcher/minimal_window.h"

#include "foundation/logger.h"
#include "foundation/text.h"
#include "foundation/translator_wrapper.h"
#include "patcher/game_mode.h"
#include "patcher/patcher_state.h"
#include "patcher/splash_window.h"
#include "platform/machine.h"

namespace ravo {

using namespace platform;

namespace {

constexpr char16_t kWindowClass[] = u"ravotidewell";
constexpr WPARAM kEnterKey = 0x0D;

int Scale(int length, int dpi) {
  return static_cast<int>(static_cast<float>(length) * static_cast<float>(dpi) / 96.0f);
}

RECT Box(int x, int y, int width, int height) { return RECT{x, y, x + width, y + height}; }

// The screen's DPI and size as the stand-in machine states them.
int ScreenDpi(const char* axis) {
  const int dpi = MachineFact<int>(axis, MachineFact<int>("/display/dpi", 96));
  return dpi > 0 ? dpi : 96;
}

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

// The minimal window's own messages in front of the splash class's
// procedure: Play and Enter submit the checked entry; the rest (the close
// box, painting, the end of the loop on WM_DESTROY) is the class's.
LRESULT MinimalUiProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* ui = reinterpret_cast<MinimalUi*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (ui != nullptr && ((msg == WM_COMMAND && (wParam & 0xFFFF) == kMinimalPlayId) ||
                        (msg == WM_KEYUP && wParam == kEnterKey))) {
    SubmitChoice(*ui);
    return 0;
  }
  WNDPROC classProc = ui != nullptr ? ui->classProc : nullptr;
  return classProc ? CallWindowProcW(classProc, hwnd, msg, wParam, lParam) : DefWindowProcW(hwnd, msg, wParam, lParam);
}

}  // namespace

MinimalUiLayout LayOutMinimalUi(std::size_t count, int dpiX, int dpiY) {
  const int n = static_cast<int>(count);
  MinimalUiLayout layout;
  layout.width = Scale(400, dpiX);
  layout.height = static_cast<int>(static_cast<double>(32 * n + 88) * dpiY / 96.0);
  for (int i = 0; i < n; ++i) {
    layout.choices.push_back(Box(Scale(15, dpiX), Scale(30 + 32 * i, dpiY), Scale(370, dpiX), Scale(32, dpiY)));
  }
  layout.play = Box(Scale(235, dpiX), Scale(32 * n + 46, dpiY), Scale(150, dpiX), Scale(30, dpiY));
  layout.closeBoxX = Scale(372, dpiX);
  return layout;
}

bool CreateMinimalUiWindow(MinimalUi& ui, const std::vector<std::string>& titles) {
  const MinimalUiLayout layout = LayOutMinimalUi(titles.size(), ScreenDpi("/display/dpi_x"), ScreenDpi("/display/dpi_y"));
  const int desktopWidth = MachineFact<int>("/display/width", 1920);
  const int desktopHeight = MachineFact<int>("/display/height", 1080);
  const WString title = Translator::Instance().Translate("tarvi-launcher");
  ui.window = CreateWindowExW(WS_EX_COMPOSITED | WS_EX_TOPMOST, kWindowClass, title.c_str(),
                              WS_POPUP | WS_BORDER | WS_SYSMENU, desktopWidth / 2 - layout.width / 2,
                              desktopHeight / 2 - layout.height / 2, layout.width, layout.height, nullptr, nullptr,
                              ModuleInstance, nullptr);
  if (ui.window == nullptr) return false;
  SetWindowLongPtrW(ui.window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&ui));
  ui.classProc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(ui.window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(MinimalUiProc)));
  for (std::size_t i = 0; i < titles.size(); ++i) {
    const RECT& r = layout.choices[i];
    HWND button = CreateWindowExW(0, u"BUTTON", Utf8ToUtf16(titles[i]).c_str(), WS_CHILD | WS_VISIBLE | BS_AUTORADIOBUTTON,
                                  r.left, r.top, r.right - r.left, r.bottom - r.top, ui.window,
                                  reinterpret_cast<HMENU>(static_cast<std::uintptr_t>(kMinimalChoiceId)), ModuleInstance,
                                  nullptr);
    ui.choiceButtons.push_back(button);
  }
  if (!ui.choiceButtons.empty()) SendMessageW(ui.choiceButtons.front(), BM_SETCHECK, BST_CHECKED, 0);
  const RECT& p = layout.play;
  ui.playButton = CreateWindowExW(0, u"BUTTON", Translator::Instance().Translate("Play").c_str(),
                                  WS_CHILD | WS_VISIBLE | BS_DEFPUSHBUTTON, p.left, p.top, p.right - p.left,
                                  p.bottom - p.top, ui.window,
                                  reinterpret_cast<HMENU>(static_cast<std::uintptr_t>(kMinimalPlayId)), ModuleInstance,
                                  nullptr);
  ShowWindow(ui.window, SW_SHOW);
  return true;
}

int RunMinimalUiLoop(const std::vector<std::string>& titles) {
  // Nothing here touches QuitEvent or the splash window's state: the
  // splash's run may be going on on another thread.
  RegisterPatcherWindowClass();
  MinimalUi ui;
  if (!CreateMinimalUiWindow(ui, titles)) return -1;
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  RAVO_LOG(kLogInfo, "Message loop exited, cleaning up");
  for (HWND button : ui.choiceButtons) DestroyWindow(button);
  ui.choiceButtons.clear();
  // After Play the window stays on screen until the process ends; it must
  // no longer reach this loop's state.
  if (IsWindow(ui.window)) SetWindowLongPtrW(ui.window, GWLP_USERDATA, 0);
  return ui.selection;
}

}  // namespace ravo
