// The start-up sequence's own process-wide handles. What it shares with the
// update engine (events, ready state, launcher process, splash progress)
// lives in foundation/process_state.h.
#pragma once

#include <atomic>

#include "foundation/process_state.h"
#include "platform/handle.h"

namespace ravo {

using platform::HANDLE;

// The instance handle given to RunPatcher (resource loading, window creation).
extern void* ModuleInstance;

// "Local\patcher_running", created in every run but restart mode; null when
// the creation failed (the launcher start then counts a launcher as running).
extern HANDLE PatcherRunningMutexHandle;
// Whether "Local\patcher_running" existed already is kept with the
// foundation's run facts (PatcherAlreadyRunning), which the update
// engine reads.

// The launcher's instance mutex while this program holds it for the launcher.
extern HANDLE LauncherInstanceMutexHandle;
// The launcher's instance mutex existed at start (the launcher runs).
extern std::atomic<bool> LauncherInstanceExists;
// "PatcherInstanceMutex" + storefront, held while this program runs.
extern HANDLE PatcherInstanceMutexHandle;

}  // namespace ravo
