// Steps of the start-up sequence whose components are not built yet. Each is
// one small stand-in that does the least the sequence needs and logs that the
// real step is not available yet; the sequence calls them by these names
// until the components land, then calls the real functions instead.
#pragma once

#include <string>

#include "platform/types.h"

namespace ravo::pending {

// Self-update of this program: nothing to do, reported as done.
bool CheckPatcherUpdate();
// The elevated installer: nothing is installed (false).
bool InstallPackageWithHelper(const platform::WString& package, const platform::WString& destination);

// The update-check thread: no check and no launcher start; starts the
// background updater thread and publishes its handle, signals ReadyState so
// the main thread goes on, and closes the splash window as a start that found
// nothing to start would, which ends the run in order.
void StartCheckUpdate();

}  // namespace ravo::pending
