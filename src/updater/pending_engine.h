// Steps of the update engine whose components are not built yet: the
// background updater. Each stand-in does nothing, says so in the main log and
// reports that nothing was done (no thread); the flows call them by these
// names until the components land, then call the real functions instead.
#pragma once

#include "platform/handle.h"

namespace ravo::pending {

// The background updater's thread with this run's configuration: none (null).
platform::HANDLE StartBackgroundUpdaterThread();

}  // namespace ravo::pending
