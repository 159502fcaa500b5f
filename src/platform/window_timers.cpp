// Timers of the calling thread's queue: they become WM_TIMER messages when
// the thread asks for a message (window_queue.cpp) and one is due.
#include "platform/window.h"

#include <algorithm>
#include <chrono>

#include "platform/window_internal.h"

namespace ravo::platform {

using namespace window_detail;

// Setting a timer that already exists under the same window and id replaces it, so the call
// restarts its period; the first expiry is one period after this call.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs, TIMERPROC proc) {
  // Windows clamps periods to 10 ms .. 0x7FFFFFFF ms.
  elapseMs = std::clamp<UINT>(elapseMs, 10, 0x7FFFFFFF);
  std::lock_guard lock(S().mu);
  auto self = SelfQueueLocked();
  if (hwnd != nullptr) {
    auto w = FindLocked(hwnd);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    // Only the thread that owns the window may set its timers.
    if (w->owner != self) {
      SetLastError(ERROR_ACCESS_DENIED);
      return 0;
    }
  } else {
    // A thread timer with id 0, or with an id this queue does not hold, gets a fresh id from the
    // counter. A held nonzero id is reused and replaces that timer.
    bool exists = std::any_of(self->timers.begin(), self->timers.end(),
                              [&](const Timer& t) { return t.hwnd == nullptr && t.id == id && id != 0; });
    if (!exists) id = self->nextThreadTimerId++;
  }
  auto& timers = self->timers;
  timers.erase(std::remove_if(timers.begin(), timers.end(),
                              [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; }),
               timers.end());
  timers.push_back(Timer{hwnd, id, elapseMs, proc, Clock::now() + std::chrono::milliseconds(elapseMs)});
  Wake(*self);
  // A window timer set with id 0 returns 1, so that success is still nonzero.
  return hwnd != nullptr && id == 0 ? 1 : id;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
  std::lock_guard lock(S().mu);
  auto self = SelfQueueLocked();
  auto& timers = self->timers;
  auto before = timers.size();
  timers.erase(std::remove_if(timers.begin(), timers.end(),
                              [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; }),
               timers.end());
  // Nothing removed means no timer with this window and id is on the calling thread's queue, even
  // if another thread set it.
  if (timers.size() == before) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return 1;
}

}  // namespace ravo::platform
