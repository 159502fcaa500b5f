// What the update engine needs of the start-up sequence, handed in as
// callables so that the engine never depends on the sequence's code. The
// sequence fills the record once, at the start of its run and before any
// engine thread exists; the engine reads it from any thread afterwards.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/types.h"

namespace ravo {

struct TransferContext;

struct StartupHooks {
  // The saved launcher arguments without the update-URL option (empty when
  // none are saved). Unset: no arguments.
  std::function<platform::WString()> savedLauncherArguments;
  // Closes this program's instance mutexes so that the launcher about to be
  // started can take its own. Unset: nothing is released.
  std::function<void()> releaseInstanceMutexes;
  // Releases the instance mutexes, starts (or activates) the installed
  // launcher and hides the splash window; true when it started. Unset: false.
  std::function<bool()> handOverToLauncher;
  // The splash window's progress callables: a foreground download's
  // (non-zero cancels it) and a foreground install's (done, total). Unset:
  // no progress is shown.
  std::function<int(TransferContext*, double total, double received)> downloadProgress;
  std::function<void(std::int32_t done, std::int32_t total)> installProgress;
};

// Replaces the record. Thread-safe.
void SetStartupHooks(StartupHooks hooks);
// A copy of the record. Thread-safe.
StartupHooks CurrentStartupHooks();

// The sequence's hand-over (handOverToLauncher); false when it is not set.
bool HandOverToInstalledLauncher();

}  // namespace ravo
