#include "foundation/process_state.h"

namespace ravo {

using platform::HANDLE;

HANDLE QuitEvent = nullptr;
HANDLE UpdateCheckEvent = nullptr;
HANDLE ManualCheckEvent = nullptr;
ReadyStateRecord ReadyState;
std::atomic<bool> UpdatePendingFlag{false};
std::mutex LauncherProcessMutex;
HANDLE LauncherProcessHandle = nullptr;
std::atomic<HANDLE> UpdateThreadHandle{nullptr};

platform::HWND SplashUi::Window = nullptr;
platform::HWND SplashUi::DialogOwner = nullptr;
platform::UINT_PTR SplashUi::TimerId = 0;
std::atomic<int> SplashUi::ProgressPermille{0};
std::atomic<bool> SplashUi::CloseRequested{false};

void SignalReadyState() {
  std::lock_guard lock(ReadyState.mutex);
  ReadyState.flag = true;
  ReadyState.changed.notify_all();
}

void WaitForReadyState(std::unique_lock<std::mutex>& held) {
  ReadyState.changed.wait(held, [] { return ReadyState.flag; });
}

}  // namespace ravo
