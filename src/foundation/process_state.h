// The process-wide state through which the main thread, the update-check
// thread, the background updater, the launcher watcher and the window
// procedure coordinate. The start-up sequence creates and closes it; the
// update engine reads and signals it; neither needs the other's code for it.
// All of it exists from static construction to the end of the process; each
// handle is closed by the step of the run that owns it (the stop order, the
// hand-over, the launcher start).
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/handle.h"
#include "platform/window.h"

namespace ravo {

// Manual-reset events created non-signalled with the splash window; null before.
extern platform::HANDLE QuitEvent;
extern platform::HANDLE UpdateCheckEvent;
extern platform::HANDLE ManualCheckEvent;

// Set by the update-check thread once the main thread may enter its message
// loop; goes from false to true once and is never reset.
struct ReadyStateRecord {
  bool flag = false;  // guarded by mutex
  std::mutex mutex;
  std::condition_variable changed;
};
extern ReadyStateRecord ReadyState;

// Locks, sets the flag, wakes every waiter. More than once is harmless.
void SignalReadyState();
// With `held` locking ReadyState.mutex: waits without limit for the flag.
void WaitForReadyState(std::unique_lock<std::mutex>& held);

// The launcher asked for its update to be applied when it exits (main thread
// writes, the watcher thread reads after the launcher's end).
extern std::atomic<bool> UpdatePendingFlag;

// Serialises launcher starts and the watcher's use of LauncherProcessHandle.
extern std::mutex LauncherProcessMutex;
// The last launcher process started (under LauncherProcessMutex).
extern platform::HANDLE LauncherProcessHandle;

// The background updater thread, published by the update-check thread before
// its last ReadyState signal; the stop order waits for it without limit.
extern std::atomic<platform::HANDLE> UpdateThreadHandle;

// What the splash window shares with the threads that report to it: download
// callbacks write the progress and read the close request; the window's
// timer shows the progress. The window handle is set on the main thread
// before any other thread starts.
struct SplashUi {
  static platform::HWND Window;       // the splash (or minimal) window
  static platform::HWND DialogOwner;  // owner of the elevated installer's failure box
  static platform::UINT_PTR TimerId;  // the progress timer, killed at shutdown
  static std::atomic<int> ProgressPermille;
  static std::atomic<bool> CloseRequested;
};

}  // namespace ravo
