// The process-wide state through which the main thread, the update-check
// thread, the background updater, the launcher watcher and the window
// procedure coordinate. All of it exists from static construction to the end
// of the process; each handle is closed by the step of the run that owns it
// (the stop order of RunPatcher, the hand-over, the launcher start).
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/handle.h"

namespace ravo {

using platform::HANDLE;

// The instance handle given to RunPatcher (resource loading, window creation).
extern void* ModuleInstance;

// "Local\patcher_running", created in every run but restart mode; null when
// the creation failed (the launcher start then counts a launcher as running).
extern HANDLE PatcherRunningMutexHandle;
// Whether "Local\patcher_running" existed already is kept with the
// foundation's process globals (PatcherAlreadyRunning), which the update
// engine reads.

// The launcher's instance mutex while this program holds it for the launcher.
extern HANDLE LauncherInstanceMutexHandle;
// The launcher's instance mutex existed at start (the launcher runs).
extern std::atomic<bool> LauncherInstanceExists;
// "PatcherInstanceMutex" + storefront, held while this program runs.
extern HANDLE PatcherInstanceMutexHandle;

// Manual-reset events created non-signalled with the splash window; null before.
extern HANDLE QuitEvent;
extern HANDLE UpdateCheckEvent;
extern HANDLE ManualCheckEvent;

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
extern HANDLE LauncherProcessHandle;

// The background updater thread, published by the update-check thread before
// its last ReadyState signal; the stop order waits for it without limit.
extern std::atomic<HANDLE> UpdateThreadHandle;

}  // namespace ravo
