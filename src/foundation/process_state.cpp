/*
 * Defines the shared handles, flags and splash fields, which start null, zero or false, and the
 * functions that coordinate threads through them. One mutex and a stop flag order
 * PublishUpdateThread against TakeUpdateThreadForStop: an updater is either published before the
 * stop takes the handle or is never started. SignalReadyState and WaitForReadyState meet on
 * ReadyState's flag and condition variable.
 */
#include "foundation/process_state.h"

namespace ravo {

using platform::HANDLE;

HANDLE QuitEvent = nullptr;
HANDLE UpdateCheckEvent = nullptr;
HANDLE ManualCheckEvent = nullptr;
ReadyStateRecord ReadyState;
std::atomic<bool> UpdatePendingFlag{false};
platform::CheckedMutex LauncherProcessMutex{"launcher process"};
HANDLE LauncherProcessHandle = nullptr;
std::atomic<HANDLE> UpdateThreadHandle{nullptr};

namespace {

// Guards the stop flag against the updater's start, which runs under it and
// logs nothing there.
platform::CheckedMutex g_updateThreadMutex{"update thread start"};
bool g_stopBegun = false;

}  // namespace

HANDLE PublishUpdateThread(const std::function<HANDLE()>& start) {
  std::lock_guard lock(g_updateThreadMutex);
  // Once the stop has begun, `start` is not called, so no thread can appear whose handle the stop
  // order would miss.
  if (g_stopBegun) return nullptr;
  HANDLE thread = start();
  UpdateThreadHandle = thread;
  return thread;
}

HANDLE TakeUpdateThreadForStop() {
  std::lock_guard lock(g_updateThreadMutex);
  g_stopBegun = true;
  // exchange clears the handle while taking it, so a second call returns null.
  return UpdateThreadHandle.exchange(nullptr);
}

platform::HWND SplashUi::Window = nullptr;
platform::HWND SplashUi::DialogOwner = nullptr;
platform::HWND SplashUi::StatusText = nullptr;
platform::HWND SplashUi::SpeedText = nullptr;
platform::HWND SplashUi::ProgressBar = nullptr;
platform::HWND SplashUi::CloseButton = nullptr;
platform::UINT_PTR SplashUi::TimerId = 0;
std::atomic<int> SplashUi::ProgressPermille{0};
std::atomic<std::int64_t> SplashUi::LastProgressTick{0};
std::atomic<double> SplashUi::LastProgressBytes{0.0};
std::atomic<bool> SplashUi::CloseRequested{false};
NanosecondClock SplashUi::ProgressClock = SteadyNanoseconds;

void ResetSplashProgress() {
  if (SplashUi::ProgressBar != nullptr) platform::SendMessageW(SplashUi::ProgressBar, platform::PBM_SETPOS, 0, 0);
  ResetProgressSample();
}

void ResetProgressSample() {
  SplashUi::LastProgressTick = SplashUi::ProgressClock();
  SplashUi::ProgressPermille = 0;
  SplashUi::LastProgressBytes = 0.0;
}

void SignalReadyState() {
  std::lock_guard lock(ReadyState.mutex);
  ReadyState.flag = true;
  ReadyState.changed.notify_all();
}

void WaitForReadyState(std::unique_lock<platform::CheckedMutex>& held) {
  // The predicate re-checks the flag, so a signal sent before this wait began, or a spurious wake,
  // neither blocks the caller nor releases it early.
  ReadyState.changed.wait(held, [] { return ReadyState.flag; });
}

}  // namespace ravo
