// What the update engine needs of the start-up sequence, handed in as
// callables so that the engine never depends on the sequence's code. The
// sequence fills the record once, at the start of its run and before any
// engine thread exists; the engine reads it from any thread afterwards.
#pragma once

#include <functional>

#include "platform/types.h"

namespace ravo {

struct StartupHooks {
  // The saved launcher arguments without the update-URL option (empty when
  // none are saved). Unset: no arguments.
  std::function<platform::WString()> savedLauncherArguments;
  // Closes this program's instance mutexes so that the launcher about to be
  // started can take its own. Unset: nothing is released.
  std::function<void()> releaseInstanceMutexes;
};

// Replaces the record. Thread-safe.
void SetStartupHooks(StartupHooks hooks);
// A copy of the record. Thread-safe.
StartupHooks CurrentStartupHooks();

}  // namespace ravo
