/*
 * Builds and drives the one top-level window. CreateSplashWindow makes three manual-reset events,
 * the centred hidden window and its two texts, then CreateSplashControls adds the close box, icon
 * font, picture, subclassed progress bar, timer and status font. PatcherWindowProc draws the
 * picture when the background is erased and answers its own caption hit test for dragging,
 * minimising and closing. It also turns the launcher's WM_APP messages into event signals, bar
 * percentages or the pending-update flag. Downloads store a permille that the 500 ms timer copies
 * to the bar on the main thread; DestroySplashResources releases it all, GDI+ last.
 */
#include "patcher/splash_window.h"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>

#include "foundation/translator_wrapper.h"
#include "patcher/patcher_state.h"
#include "patcher/unit_log.h"
#include "platform/checked_mutex.h"
#include "platform/event.h"
#include "platform/resources.h"

namespace ravo {

using namespace platform;

HWND SplashDrawing::PlayButton = nullptr;
std::vector<HWND> SplashDrawing::ChoiceButtons;
int SplashDrawing::ShownPermille = 0;
int SplashDrawing::HoverPart = 0;
std::uintptr_t SplashDrawing::GdiplusToken = 0;
HFONT SplashDrawing::StatusFont = nullptr;
HBRUSH SplashDrawing::PanelBrush = nullptr;
HBRUSH SplashDrawing::TrackBrush = nullptr;
WNDPROC SplashDrawing::ProgressBarBaseProc = nullptr;
std::shared_ptr<gdiplus::Bitmap> SplashDrawing::Background;
std::unique_ptr<FontCache> SplashDrawing::Fonts;

bool MinimalUiMode = false;
std::atomic<int> MinimalUiSelection{-1};

namespace {

constexpr char16_t kWindowClass[] = u"ravotidewell";
// COLORREF is 0x00BBGGRR; all channels are equal here, so the byte order leaves the grey
// unchanged.
constexpr COLORREF kPanelColour = 0x1A1A1A;
constexpr COLORREF kTrackColour = 0x404040;
// GDI+ ARGB is 0xAARRGGBB: opaque, and the same grey as kPanelColour.
constexpr gdiplus::ARGB kDark = 0xFF1A1A1A;
constexpr gdiplus::ARGB kRed = 0xFFFF0000;
constexpr gdiplus::ARGB kWhite = 0xFFFFFFFF;

platform::CheckedMutex g_dpiLock{"screen DPI"};
std::optional<Dpi> g_dpi;  // guarded by g_dpiLock

// Worked: 28 at 144 DPI gives 28 x 144 / 96 = 42; 640 at 120 DPI gives 800; a DPI of 0 gives 0 for
// any length.
int Scale(int length, int dpi) {
  return static_cast<int>(static_cast<float>(length) * static_cast<float>(dpi) / 96.0f);
}

// trunc(value) limited to [low, high]; `low` for a value that is not a number.
int TruncClamped(double value, int low, int high) {
  // NaN fails every comparison, so the negated test sends it to `low`; with [0, 1000], 1234.9
  // gives 1000 and 56.7 gives 56.
  if (!(value >= low)) return low;
  if (value >= high) return high;
  return static_cast<int>(value);
}

// done / total in percent on the bar (range 0..100), or an empty bar (range
// 0..0) when the total is not positive.
void ShowPercent(std::int32_t done, std::int32_t total) {
  HWND bar = SplashUi::ProgressBar;
  if (total > 0) {
    // The range stays until the next PBM_SETRANGE; CreateSplashControls starts the bar at 0..1000.
    SendMessageW(bar, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
    // Worked: done 3, total 8 gives 37.5, shown as 37.
    const double percent = static_cast<double>(done) / static_cast<double>(total) * 100.0;
    SendMessageW(bar, PBM_SETPOS, static_cast<WPARAM>(TruncClamped(percent, 0, 100)), 0);
  } else {
    SendMessageW(bar, PBM_SETRANGE, 0, MAKELPARAM(0, 0));
    SendMessageW(bar, PBM_SETPOS, 0, 0);
  }
}

// The hit test of the window's own caption band, close box and minimise area
// (client coordinates); HTNOWHERE where the default procedure answers.
LRESULT CaptionHit(POINT p, const RECT& client) {
  const int right = client.right;
  // Worked at 96 DPI with right = 640: x 613..639 is the close box, x 585..611 is minimise, and x
  // = 612 falls through to the caption test.
  const int band = ScaleY(28);
  if (right - ScaleX(28) < p.x && p.x < right && p.y < band) return HTCLOSE;
  if (right - ScaleX(56) < p.x && p.x < right - ScaleX(28) && 0 <= p.y && p.y < band) return HTMINBUTTON;
  // Rows 0..3 and everything below the band go to the default procedure, so the top edge is not a
  // drag area.
  if (3 < p.y && p.y < band) return HTCAPTION;
  return HTNOWHERE;
}

// The background picture over the whole window: 640 x 360 for the splash,
// 400 x (32 (n - 1) + 120) for the minimal window of n entries.
void DrawBackground(HDC dc) {
  if (!SplashDrawing::Background) return;
  const Dpi dpi = ScreenDpi();
  // For the picture only, a DPI of 0 counts as 96.
  const int dpiX = dpi.x == 0 ? 96 : dpi.x;
  const int dpiY = dpi.y == 0 ? 96 : dpi.y;
  const int width = MinimalUiMode ? 400 : 640;
  // Worked: three entries give 32 x 2 + 120 = 184 pixels at 96 DPI; no entries give 88.
  const int height =
      MinimalUiMode ? 32 * (static_cast<int>(SplashDrawing::ChoiceButtons.size()) - 1) + 120 : 360;
  gdiplus::Graphics graphics(dc);
  graphics.SetInterpolationMode(gdiplus::InterpolationModeHighQualityBicubic);
  graphics.SetPixelOffsetMode(gdiplus::PixelOffsetModeHighQuality);
  // The picture is stretched to the scaled size, so a 1280 x 720 resource fills 640 x 360 at 96
  // DPI; the bicubic and pixel-offset settings smooth the downscale.
  graphics.DrawImage(SplashDrawing::Background.get(), gdiplus::Rect{0, 0, Scale(width, dpiX), Scale(height, dpiY)});
}

}  // namespace

Dpi ScreenDpi() {
  {
    std::lock_guard lock(g_dpiLock);
    if (g_dpi) return *g_dpi;
  }
  // Read without the lock: the machine's facts behind it may note a damaged
  // file, which the log writes. Two first readers both read; the first kept
  // stays.
  HDC screen = GetDC(nullptr);
  // Both axes come from one screen DC, and the cached value is handed out until ForgetScreenDpi
  // clears it.
  const Dpi read{GetDeviceCaps(screen, LOGPIXELSX), GetDeviceCaps(screen, LOGPIXELSY)};
  ReleaseDC(nullptr, screen);
  std::lock_guard lock(g_dpiLock);
  if (!g_dpi) g_dpi = read;
  return *g_dpi;
}

void ForgetScreenDpi() {
  std::lock_guard lock(g_dpiLock);
  g_dpi.reset();
}

int ScaleX(int length) { return Scale(length, ScreenDpi().x); }
int ScaleY(int length) { return Scale(length, ScreenDpi().y); }

void RegisterPatcherWindowClass() {
  WNDCLASSEXW wc;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = PatcherWindowProc;
  wc.hInstance = ModuleInstance;
  wc.hIcon = LoadIconW(ModuleInstance, kLargeClassIcon);
  wc.hIconSm = LoadIconW(ModuleInstance, kSmallClassIcon);
  wc.hbrBackground = GetStockObject(BLACK_BRUSH);
  wc.lpszClassName = kWindowClass;
  RegisterClassExW(&wc);
}

bool CreateSplashWindow() {
  // The second argument 1 makes each event manual-reset, so once set it stays signalled for every
  // waiter until ResetEvent.
  UpdateCheckEvent = CreateEventW(nullptr, 1, 0, nullptr);
  QuitEvent = CreateEventW(nullptr, 1, 0, nullptr);
  ManualCheckEvent = CreateEventW(nullptr, 1, 0, nullptr);
  if (!UpdateCheckEvent || !QuitEvent || !ManualCheckEvent) return false;

  RECT desktop;
  // Centred on the desktop: on 1920 x 1080 at 96 DPI the corner lands at 640, 360.
  GetClientRect(GetDesktopWindow(), &desktop);
  const int width = ScaleX(640);
  const int height = ScaleY(360);
  const WString title = Translator::Instance().Translate("tarvi-launcher");
  // WS_EX_COMPOSITED paints the children over the picture bottom-up in one pass; WS_EX_TOPMOST
  // lasts only until WM_ACTIVATE removes it.
  SplashUi::Window = CreateWindowExW(WS_EX_COMPOSITED | WS_EX_TOPMOST, kWindowClass, title.c_str(),
                                     WS_POPUP | WS_BORDER | WS_SYSMENU, desktop.right / 2 - width / 2,
                                     desktop.bottom / 2 - height / 2, width, height, nullptr, nullptr, ModuleInstance,
                                     nullptr);
  if (!SplashUi::Window) return false;

  SplashUi::StatusText = CreateWindowExW(0, u"Static", u"", WS_CHILD | WS_VISIBLE | SS_CENTER, 0, ScaleY(314),
                                         ScaleX(640), ScaleY(24), SplashUi::Window, nullptr, ModuleInstance, nullptr);
  SetWindowTextW(SplashUi::StatusText, Translator::Instance().Translate("loading-tarvi-launcher").c_str());
  // Unlike the status text, this has no WS_VISIBLE; it covers the right 100 pixels of the same
  // row.
  SplashUi::SpeedText = CreateWindowExW(0, u"Static", u"", WS_CHILD | SS_CENTER, ScaleX(540), ScaleY(314),
                                        ScaleX(100), ScaleY(24), SplashUi::Window, nullptr, ModuleInstance, nullptr);

  SplashDrawing::PanelBrush = CreateSolidBrush(kPanelColour);
  SplashDrawing::TrackBrush = CreateSolidBrush(kTrackColour);
  gdiplus::GdiplusStartupInput input;
  // After a failed startup the token is 0, which DestroySplashResources treats as nothing to shut
  // down.
  if (gdiplus::GdiplusStartup(&SplashDrawing::GdiplusToken, &input, nullptr) != gdiplus::Ok) {
    SplashDrawing::GdiplusToken = 0;
  }
  CreateSplashControls();
  ShowWindow(SplashUi::Window, SW_HIDE);
  UpdateWindow(SplashUi::Window);
  return true;
}

HWND CreateCloseBox(HWND window, const RECT& box) {
  return CreateWindowExW(0, u"Static", u"M", WS_CHILD | WS_VISIBLE | SS_OWNERDRAW, box.left, box.top,
                         box.right - box.left, box.bottom - box.top, window, nullptr, ModuleInstance, nullptr);
}

std::unique_ptr<FontCache> LoadIconFont(HWND window) {
  std::vector<std::uint8_t> font;
  // The size result is ignored: a missing font leaves the vector empty, and the cache then has no
  // family.
  LoadResourceBytes(font, kIconFontResource, RT_FONT);
  return std::make_unique<FontCache>(window, font.data(), font.size());
}

HFONT CreateStatusFont(HWND window) {
  LOGFONTW description;
  // Starting from the stock GUI font keeps its face and charset; only the weight and height
  // change.
  if (GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof description, &description) == 0) return nullptr;
  description.lfWeight = 400;
  HDC dc = GetDC(window);
  // A negative height asks for character height. Worked: 96 DPI gives -14.67, truncated to -14;
  // 144 DPI gives -22.
  description.lfHeight = static_cast<std::int32_t>(std::trunc(-11.0 * GetDeviceCaps(dc, LOGPIXELSY) / 72.0));
  ReleaseDC(window, dc);
  return CreateFontIndirectW(&description);
}

void CreateSplashControls() {
  HWND window = SplashUi::Window;
  // The close box follows the window's width: at 96 DPI, x 612 in the splash or 372 in the minimal
  // window.
  const int width0 = MinimalUiMode ? 400 : 640;
  SplashUi::CloseButton =
      CreateCloseBox(window, RECT{ScaleX(width0 - 28), 0, ScaleX(width0 - 28) + ScaleX(28), ScaleY(28)});

  SplashDrawing::Fonts.reset();  // the old cache goes before the new one is made
  SplashDrawing::Fonts = LoadIconFont(window);

  std::vector<std::uint8_t> picture;
  LoadResourceBytes(picture, MinimalUiMode ? kMinimalPicture : kSplashPicture, RT_RCDATA);
  SplashDrawing::Background = BitmapFromMemory(picture.data(), picture.size());

  // Placed by the 640 x 360 layout in both windows.
  const int barWidth = ScaleX(160);
  // At 96 DPI: left 320 - 80 = 240, top 180 + 33 = 213, size 160 x 8; created without WS_VISIBLE.
  SplashUi::ProgressBar =
      CreateWindowExW(0, u"msctls_progress32", nullptr, WS_CHILD | PBS_SMOOTH, ScaleX(640) / 2 - barWidth / 2,
                      ScaleY(360) / 2 + ScaleY(33), barWidth, ScaleY(8), window, nullptr, ModuleInstance, nullptr);
  // The previous procedure is saved so the subclass can pass it every message except background
  // erase and frame painting.
  SplashDrawing::ProgressBarBaseProc = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(
      SplashUi::ProgressBar, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(ProgressBarSubclassProc)));
  // 0..1000 matches the permille that OnDownloadProgress stores and the timer passes on.
  SendMessageW(SplashUi::ProgressBar, PBM_SETRANGE, 0, MAKELPARAM(0, 1000));
  SendMessageW(SplashUi::ProgressBar, PBM_SETPOS, 0, 0);
  SendMessageW(SplashUi::ProgressBar, PBM_SETBARCOLOR, 0, 0xFFFFFF);
  SendMessageW(SplashUi::ProgressBar, PBM_SETBKCOLOR, 0, kTrackColour);

  // ProgressTimerProc then runs on this thread every 500 ms.
  SplashUi::TimerId = SetTimer(window, kProgressTimerId, kProgressTimerMs, ProgressTimerProc);

  HFONT statusFont = CreateStatusFont(window);
  if (!statusFont) return;
  if (SplashDrawing::StatusFont) DeleteObject(SplashDrawing::StatusFont);  // a second call replaces it
  SplashDrawing::StatusFont = statusFont;
  for (HWND text : {SplashUi::StatusText, SplashUi::SpeedText}) {
    // lParam 1 makes each text redraw at once with the new font.
    if (text) SendMessageW(text, WM_SETFONT, reinterpret_cast<WPARAM>(SplashDrawing::StatusFont), 1);
  }
}

LRESULT PatcherWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_DESTROY:
      // Ends the message loop of the thread that owns the window.
      PostQuitMessage(0);
      return 0;
    case WM_ACTIVATE:
      // Topmost only until first activated.
      if (GetWindowLongPtrW(SplashUi::Window, GWL_EXSTYLE) & WS_EX_TOPMOST) {
        // SWP_ASYNCWINDOWPOS keeps the call from waiting inside the activation message.
        SetWindowPos(SplashUi::Window, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_ASYNCWINDOWPOS);
      }
      return 0;
    // WM_PAINT only begins and ends painting, as the default procedure does:
    // the picture is drawn by WM_ERASEBKGND, the controls draw themselves.
    case WM_ERASEBKGND:
      // Returning 1 marks the background as erased, so the class's black brush never paints over
      // the picture.
      DrawBackground(reinterpret_cast<HDC>(wParam));
      return 1;
    case WM_DRAWITEM:
      // Every owner-drawn child arrives here; only the close box gets its red and glyph.
      DrawCaptionButton(reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
      return 1;
    case WM_NCHITTEST: {
      const LRESULT hit =
          CaptionHitTest(SplashUi::Window, lParam, SplashDrawing::HoverPart, SplashUi::CloseButton);
      return hit != HTNOWHERE ? hit : DefWindowProcW(hwnd, msg, wParam, lParam);
    }
    case WM_NCMOUSELEAVE:
      // The pointer left the window: the close box is no longer hovered.
      SetCaptionHover(SplashDrawing::HoverPart, SplashUi::CloseButton, 0);
      return 0;
    case WM_NCLBUTTONDOWN:
      // No default button tracking for the window's own buttons.
      if (wParam == HTMINBUTTON || wParam == HTMAXBUTTON || wParam == HTCLOSE) return 0;
      return DefWindowProcW(hwnd, msg, wParam, lParam);
    case WM_NCLBUTTONUP:
      if (wParam == HTCLOSE) {
        // The flag is set first, so a download in progress sees it in OnDownloadProgress and
        // cancels; SC_CLOSE then leads through the default procedure to WM_DESTROY.
        SplashUi::CloseRequested = true;
        PostMessageW(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
      } else if (wParam == HTMINBUTTON) {
        ShowWindow(hwnd, SW_MINIMIZE);
      } else {
        DefWindowProcW(hwnd, msg, wParam, lParam);
      }
      return 0;
    case WM_KEYUP:
      // Enter picks the entry only in the minimal window: in the splash it
      // would end the run in the middle of an install.
      if (wParam == VK_RETURN && MinimalUiMode) {
        SubmitMinimalUiChoice();
        return 0;
      }
      return DefWindowProcW(hwnd, msg, wParam, lParam);
    case WM_COMMAND:
      if (LOWORD(wParam) == kPlayButtonId && MinimalUiMode) SubmitMinimalUiChoice();
      return 0;
    case WM_CTLCOLORSTATIC:
      // Transparent text on the null brush lets the picture show behind the status and speed
      // texts.
      SetBkMode(reinterpret_cast<HDC>(wParam), TRANSPARENT);
      SetTextColor(reinterpret_cast<HDC>(wParam), 0xFFFFFF);
      return reinterpret_cast<LRESULT>(GetStockObject(NULL_BRUSH));
    case kMsgDownloadProgress:
      // wParam and lParam are narrowed to 32 bits before the percentage is worked out.
      ShowPercent(static_cast<std::int32_t>(wParam), static_cast<std::int32_t>(lParam));
      return 0;
    case kMsgSetUpdateChecks:
      if (UpdateCheckEvent == nullptr) return 0;
      if (wParam == 1) {
        RAVO_LOG_AS(kTidewellUnit, kLogInfo, "Starting launcher update check");
        // Stays set, being manual-reset, until a later message with wParam other than 1 resets it.
        SetEvent(UpdateCheckEvent);
      } else {
        RAVO_LOG_AS(kTidewellUnit, kLogInfo, "Stopping launcher update check");
        ResetEvent(UpdateCheckEvent);
      }
      return 0;
    case kMsgManualUpdateCheck:
      if (ManualCheckEvent == nullptr) return 0;
      RAVO_LOG_AS(kTidewellUnit, kLogInfo, "Starting manual launcher update check");
      SetEvent(ManualCheckEvent);
      return 0;
    case kMsgApplyUpdate:
      RAVO_LOG_AS(kTidewellUnit, kLogInfo, "Launcher asked to apply update");
      // Only sets the flag.
      UpdatePendingFlag = true;
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wParam, lParam);
  }
}

void ProgressTimerProc(HWND, UINT, UINT_PTR, DWORD) {
  // The downloading thread only stores a number; the bar is changed here on the main thread, and
  // an unchanged value sends nothing.
  const int permille = SplashUi::ProgressPermille.load();
  if (permille == SplashDrawing::ShownPermille) return;
  SplashDrawing::ShownPermille = permille;
  SendMessageW(SplashUi::ProgressBar, PBM_SETPOS, static_cast<WPARAM>(permille), 0);
}

LRESULT ProgressBarSubclassProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_ERASEBKGND: {
      RECT client;
      GetClientRect(hwnd, &client);
      // Fills the whole client area with the track colour before the control paints its bar.
      FillRect(reinterpret_cast<HDC>(wParam), &client, SplashDrawing::TrackBrush);
      return 1;
    }
    case WM_NCPAINT:
      return 0;  // no frame
    default:
      return CallWindowProcW(SplashDrawing::ProgressBarBaseProc, hwnd, msg, wParam, lParam);
  }
}

void DrawCaptionButton(const DRAWITEMSTRUCT* item) {
  // Hovered means the last hit test set HoverPart to HTCLOSE.
  DrawCaptionBox(item, SplashUi::CloseButton, SplashDrawing::Fonts.get(), SplashDrawing::HoverPart == HTCLOSE);
}

LRESULT CaptionHitTest(HWND window, LPARAM at, int& hoverPart, HWND closeButton) {
  // Signed extraction keeps positions on a monitor left of or above the primary one negative.
  POINT p{GET_X_LPARAM(at), GET_Y_LPARAM(at)};
  ScreenToClient(window, &p);
  RECT client;
  GetClientRect(window, &client);
  const LRESULT hit = CaptionHit(p, client);
  // Every result, including HTNOWHERE (0) and HTCAPTION, becomes the hover part, so moving off the
  // close box redraws it dark.
  SetCaptionHover(hoverPart, closeButton, static_cast<int>(hit));
  return hit;
}

void SetCaptionHover(int& hoverPart, HWND closeButton, int part) {
  if (hoverPart == part) return;
  hoverPart = part;
  // Redrawn in its new colour.
  if (closeButton) RedrawWindow(closeButton, nullptr, nullptr, RDW_INVALIDATE);
}

void DrawCaptionBox(const DRAWITEMSTRUCT* item, HWND closeButton, FontCache* fonts, bool hovered) {
  if (!item) return;
  gdiplus::Graphics graphics(item->hDC);
  const gdiplus::Rect box{item->rcItem.left, item->rcItem.top, item->rcItem.right - item->rcItem.left,
                          item->rcItem.bottom - item->rcItem.top};
  gdiplus::SolidBrush dark{gdiplus::Color(kDark)};
  // Every owner-drawn box is filled dark; only the close box goes further.
  graphics.FillRectangle(&dark, box);
  graphics.SetSmoothingMode(gdiplus::SmoothingModeHighQuality);
  if (item->hwndItem != closeButton) return;
  gdiplus::Font* font = fonts ? fonts->GetFont(static_cast<float>(ScaleY(20))) : nullptr;
  graphics.SetTextRenderingHint(gdiplus::TextRenderingHintClearTypeGridFit);
  gdiplus::SolidBrush red{gdiplus::Color(kRed)};
  // The second fill covers the first: red while hovered, otherwise dark again.
  graphics.FillRectangle(hovered ? static_cast<gdiplus::Brush*>(&red) : &dark, box);
  gdiplus::SolidBrush white{gdiplus::Color(kWhite)};
  // The glyph is drawn ScaleX(3) from the box's left edge, at its top.
  graphics.DrawString(u"M", 1, font, gdiplus::PointF{static_cast<float>(ScaleX(3)), 0.0f}, &white);
}

int OnDownloadProgress(TransferContext*, double total, double received) {
  // Checked before the size test, so a close during a download of unknown size still cancels.
  if (SplashUi::CloseRequested) {
    RAVO_LOG_AS(kTidewellUnit, kLogInfo, "Cancelling the download");
    return 1;
  }
  if (!(total > 0)) return 0;  // size not known yet
  const std::int64_t now = SplashUi::ProgressClock();
  // Tick differences divided by 1e9 are compared with 0.5 seconds, so ProgressClock counts
  // nanoseconds.
  const double elapsed = static_cast<double>(now - SplashUi::LastProgressTick.load()) / 1e9;
  if (elapsed < 0.5) return 0;
  SplashUi::LastProgressTick = now;
  // Worked: 3 MiB more in 0.6 s gives 3145728 / 0.6 / 1024 / 1024 = 5.0, shown as "5.0MB/s".
  const double speed = (received - SplashUi::LastProgressBytes.load()) / elapsed / 1024 / 1024;
  SplashUi::LastProgressBytes = received;
  char text[32];
  std::snprintf(text, sizeof text, "%3.1fMB/s", speed);
  // The formatted text is plain ASCII, so widening each char gives the UTF-16 text.
  const WString wide(text, text + std::char_traits<char>::length(text));
  if (SplashUi::SpeedText) {
    SendMessageW(SplashUi::SpeedText, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(wide.c_str()));
    InvalidateRect(SplashUi::SpeedText, nullptr, 1);
  }
  // Worked: 250 of 1000 bytes gives 250 permille; more received than the total is clamped to 1000.
  SplashUi::ProgressPermille = TruncClamped(received / total * 1000.0, 0, 1000);
  return 0;
}

void SetProgressPercent(std::int32_t done, std::int32_t total) { ShowPercent(done, total); }

void SubmitMinimalUiChoice() {
  int selection = -1;
  // The first checked entry wins; with none checked the result stays -1.
  for (std::size_t i = 0; i < SplashDrawing::ChoiceButtons.size(); ++i) {
    if (SendMessageW(SplashDrawing::ChoiceButtons[i], BM_GETCHECK, 0, 0) == static_cast<LRESULT>(BST_CHECKED)) {
      selection = static_cast<int>(i);
      break;
    }
  }
  MinimalUiSelection = selection;
  // Posting WM_QUIT ends the loop's GetMessage without destroying the window.
  PostMessageW(SplashUi::Window, WM_QUIT, 0, 0);
}

void DestroySplashResources() {
  // The fonts and the picture go before GDI+ shuts down, because their destructors call into GDI+.
  SplashDrawing::Fonts.reset();
  SplashDrawing::Background.reset();
  for (HGDIOBJ* object : {&SplashDrawing::StatusFont, &SplashDrawing::PanelBrush, &SplashDrawing::TrackBrush}) {
    if (*object) DeleteObject(*object);
    *object = nullptr;
  }
  // Runs last, once every GDI+ object held here is gone.
  if (SplashDrawing::GdiplusToken != 0) gdiplus::GdiplusShutdown(SplashDrawing::GdiplusToken);
  SplashDrawing::GdiplusToken = 0;
}

}  // namespace ravo
