#include "patcher/splash_window.h"

#include "patcher/patcher_state.h"
#include "patcher/unit_log.h"
#include "platform/event.h"

namespace ravo {

using namespace platform;

namespace {

constexpr char16_t kWindowClass[] = u"ravotidewell";

// Until the splash window is built: a hidden window whose destruction ends
// the message loop, which is all the main sequence needs of it.
LRESULT SplashWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

}  // namespace

void RegisterPatcherWindowClass() {
  WNDCLASSEXW wc;
  wc.lpfnWndProc = SplashWindowProc;
  wc.hInstance = ModuleInstance;
  wc.lpszClassName = kWindowClass;
  RegisterClassExW(&wc);
}

bool CreateSplashWindow() {
  RAVO_LOG_AS(kTidewellUnit, kLogInfo, "Splash window drawing not available yet");
  QuitEvent = CreateEventW(nullptr, 1, 0, nullptr);
  UpdateCheckEvent = CreateEventW(nullptr, 1, 0, nullptr);
  ManualCheckEvent = CreateEventW(nullptr, 1, 0, nullptr);
  if (!QuitEvent || !UpdateCheckEvent || !ManualCheckEvent) return false;
  SplashUi::Window = CreateWindowExW(0, kWindowClass, u"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, ModuleInstance, nullptr);
  return SplashUi::Window != nullptr;
}

void DestroySplashResources() {}

}  // namespace ravo
