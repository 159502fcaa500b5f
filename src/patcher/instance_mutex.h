// The single-instance mutexes and the hand-over to a running launcher.
//
// "Local\patcher_running" marks any running copy of this program;
// "Local\ravolauncherinstance" + storefront is the launcher's own instance
// mutex, which this program holds while it prepares the launcher;
// "PatcherInstanceMutex" + storefront keeps two copies for one storefront from
// running at once. Main thread at start-up; the hand-over also from the
// update-check thread.
#pragma once

#include <functional>

#include "platform/handle.h"
#include "platform/types.h"

namespace ravo {

// Creates (or opens) a named mutex with a NULL DACL, an inheritable handle and
// initial ownership; the caller reads GetLastError for ERROR_ALREADY_EXISTS.
// Null when the descriptor or the mutex cannot be made.
platform::HANDLE CreateOwnedMutex(platform::WStringView name);

// "Local\ravolauncherinstance" + PatcherPlatform().
platform::WString LauncherInstanceMutexName();
// "PatcherInstanceMutex" + PatcherPlatform().
platform::WString PatcherInstanceMutexName();

// The launcher's instance mutex exists (some process holds it).
bool IsLauncherInstanceRunning();

// create false: IsLauncherInstanceRunning(). create true: takes the launcher's
// instance mutex into LauncherInstanceMutexHandle and returns false, or, when
// it existed, logs "Mutex already exists, activate existing instance", closes
// the new handle and returns true.
bool AcquireLauncherInstanceMutex(bool create);

// Install mode: true once the launcher's instance mutex can be created fresh
// (the launcher has ended), within 10 attempts `pause`d apart for
// LauncherWaitSettings().launcherExitPollMs (500 ms); false after them, or at
// once (logged CRITICAL) on an unexpected error. `pause` sleeps when empty.
bool WaitForLauncherInstanceExit(const std::function<void(platform::DWORD)>& pause = {});

// Closes and clears LauncherInstanceMutexHandle and PatcherInstanceMutexHandle
// where set, so that the launcher about to start can take its own.
void ReleaseInstanceMutexes();

// Releases this program's two instance mutexes, starts (or activates) the
// launcher and hides the splash window; the launcher start's result.
bool HandOverToLauncher();

}  // namespace ravo
