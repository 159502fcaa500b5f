// Steps of the start-up sequence whose components are not built yet. Each is
// one small stand-in that does nothing of its step, says so in the log and
// never reports the step as done; the sequence calls them by these names
// until the components land, then calls the real functions instead.
#pragma once

#include <string>

#include "platform/types.h"

namespace ravo::pending {

// Self-update of this program: nothing is checked; false, so the sequence
// logs that the check did not succeed.
bool CheckPatcherUpdate();

}  // namespace ravo::pending
