// The standard controls the program creates: static texts, buttons and the
// progress bar. Headless, so they only keep the state that their messages
// set and read, as the Windows controls answer it.
#include <algorithm>

#include "platform/window.h"
#include "platform/window_internal.h"

namespace ravo::platform::window_detail {

namespace {

// Runs `change` on the window's record under the lock; 0 for a gone window.
template <typename F>
LRESULT WithControl(HWND hwnd, F change) {
  std::lock_guard lock(S().mu);
  if (!IsLocalHwnd(hwnd)) return 0;
  auto it = S().windows.find(HwndId(hwnd));
  return it == S().windows.end() ? 0 : change(*it->second);
}

LRESULT MakeRange(int low, int high) {
  return static_cast<LRESULT>((static_cast<std::uint32_t>(high & 0xFFFF) << 16) | (low & 0xFFFF));
}

LRESULT ProgressBarProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case PBM_SETRANGE:
    case PBM_SETRANGE32:
      return WithControl(hwnd, [&](Window& w) {
        LRESULT previous = MakeRange(w.rangeMin, w.rangeMax);
        if (msg == PBM_SETRANGE) {
          w.rangeMin = static_cast<int>(lParam & 0xFFFF);
          w.rangeMax = static_cast<int>((lParam >> 16) & 0xFFFF);
        } else {
          w.rangeMin = static_cast<int>(wParam);
          w.rangeMax = static_cast<int>(lParam);
        }
        w.position = std::clamp(w.position, w.rangeMin, std::max(w.rangeMin, w.rangeMax));
        return previous;
      });
    case PBM_SETPOS:
      return WithControl(hwnd, [&](Window& w) {
        LRESULT previous = w.position;
        w.position = std::clamp(static_cast<int>(wParam), w.rangeMin, std::max(w.rangeMin, w.rangeMax));
        return previous;
      });
    case PBM_GETPOS:
      return WithControl(hwnd, [](Window& w) { return static_cast<LRESULT>(w.position); });
    case PBM_GETRANGE:
      return WithControl(hwnd, [&](Window& w) { return static_cast<LRESULT>(wParam ? w.rangeMin : w.rangeMax); });
    case PBM_SETBARCOLOR:
    case PBM_SETBKCOLOR:
      return WithControl(hwnd, [&](Window& w) {
        DWORD& colour = msg == PBM_SETBARCOLOR ? w.barColor : w.backColor;
        LRESULT previous = colour;
        colour = static_cast<DWORD>(lParam);
        return previous;
      });
    default:
      return DefWindowProcW(hwnd, msg, wParam, lParam);
  }
}

LRESULT ButtonProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case BM_GETCHECK:
      return WithControl(hwnd, [](Window& w) { return w.checkState; });
    case BM_SETCHECK:
      WithControl(hwnd, [&](Window& w) {
        w.checkState = static_cast<LRESULT>(wParam);
        return LRESULT{0};
      });
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wParam, lParam);
  }
}

}  // namespace

void RegisterStandardControlsLocked() {
  static bool done = false;
  if (done) return;
  done = true;
  const struct {
    const char16_t* name;
    WNDPROC proc;
  } controls[] = {{u"Static", DefWindowProcW}, {u"Button", ButtonProc}, {u"msctls_progress32", ProgressBarProc}};
  for (const auto& c : controls) {
    WindowClass cls;
    cls.name = c.name;
    cls.wc.lpfnWndProc = c.proc;
    S().classes.emplace(FoldCase(c.name), cls);
  }
}

}  // namespace ravo::platform::window_detail
