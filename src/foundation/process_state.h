// The process-wide state through which the main thread, the update-check
// thread, the background updater, the launcher watcher and the window
// procedure coordinate. The start-up sequence creates and closes it; the
// update engine reads and signals it; neither needs the other's code for it.
// All of it exists from static construction to the end of the process; each
// handle is closed by the step of the run that owns it (the stop order, the
// hand-over, the launcher start). The plain facts of the run (storefront,
// started launcher folder) are in process_facts.h.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "foundation/timing.h"
#include "platform/checked_mutex.h"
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
  platform::CheckedMutex mutex{"ready state"};
  std::condition_variable_any changed;
};
extern ReadyStateRecord ReadyState;

// Locks, sets the flag, wakes every waiter. More than once is harmless.
void SignalReadyState();
// With `held` locking ReadyState.mutex: waits without limit for the flag.
void WaitForReadyState(std::unique_lock<platform::CheckedMutex>& held);

// The launcher asked for its update to be applied when it exits (main thread
// writes, the watcher thread reads after the launcher's end).
extern std::atomic<bool> UpdatePendingFlag;

// Guards LauncherProcessHandle, and is held only to read or replace it: never
// over a start (its wait for the folder, its checks, its log lines and
// report), nor over the handle's close, so neither the launcher watcher nor
// the stop order ever waits for a start's work.
extern platform::CheckedMutex LauncherProcessMutex;
// The last launcher process started (under LauncherProcessMutex).
extern platform::HANDLE LauncherProcessHandle;

// The background updater thread, published by the update-check thread before
// its last ReadyState signal; the stop order waits for it without limit.
extern std::atomic<platform::HANDLE> UpdateThreadHandle;

// The update-check thread may reach the updater's start after the message
// loop has ended (a close box, a launcher that could not start), when the
// stop order may already have looked for the handle and be closing the events
// the updater would wait on. So the two are serialised: PublishUpdateThread
// runs `start` and publishes its thread unless the stop order has begun (then
// nothing is started: the run is ending) and returns what it published;
// TakeUpdateThreadForStop marks the stop as begun and takes the handle (null
// when none). `start` runs under the lock that orders the two, so it logs
// nothing and waits for nothing. Thread-safe.
platform::HANDLE PublishUpdateThread(const std::function<platform::HANDLE()>& start);
platform::HANDLE TakeUpdateThreadForStop();

// What the splash window shares with the threads that report to it: download
// callbacks write the progress and the speed sample and read the close
// request; the window's timer shows the progress; the update engine shows
// and hides the window and its controls and sets the status text. The
// handles are set on the main thread before any other thread starts.
struct SplashUi {
  static platform::HWND Window;       // the splash (or minimal) window
  static platform::HWND DialogOwner;  // owner of the elevated installer's failure box
  static platform::HWND StatusText;   // centred white status line
  static platform::HWND SpeedText;    // download speed, hidden until a download shows it
  static platform::HWND ProgressBar;  // hidden until a download or install shows it
  static platform::HWND CloseButton;  // the close box, hidden while a package installs
  static platform::UINT_PTR TimerId;  // the progress timer, killed at shutdown
  // Download progress 0..1000: the downloading thread writes, the timer reads.
  static std::atomic<int> ProgressPermille;
  // The last speed sample: counter time (nanoseconds) and bytes received.
  static std::atomic<std::int64_t> LastProgressTick;
  static std::atomic<double> LastProgressBytes;
  // Set once when the user releases the mouse on the close box; never cleared.
  static std::atomic<bool> CloseRequested;
  // The performance counter of the speed samples, in nanoseconds. Replaced
  // only before the threads that sample start (tests drive time with it).
  static NanosecondClock ProgressClock;
};

// What the update engine does when a download starts: bar at 0, then
// ResetProgressSample.
void ResetSplashProgress();
// The speed sample restarted at the counter's now with 0 bytes, progress 0.
// Touches no window, so it is safe before the main thread's message loop runs.
void ResetProgressSample();

}  // namespace ravo
