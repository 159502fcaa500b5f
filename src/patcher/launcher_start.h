// Starting the installed launcher (every normal start goes through here).
#pragma once

namespace ravo {

// True when the launcher process was started, or game mode ran instead;
// false when the start failed. Main thread at start-up or update-check thread.
bool StartLauncherProcess();

}  // namespace ravo
