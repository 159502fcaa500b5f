// Restart mode: how the program restarts itself once the launcher has exited
// with an update pending. The running copy starts a second copy as
// "restart <pid> -- <its own arguments>" and ends; that copy waits for the
// first process to end (at most LauncherWaitSettings().restartModeWaitMs,
// 15000 ms) and starts the program again with the same arguments, or for an
// Epic start asks the Epic Games launcher to launch the app again.
#pragma once

#include <string_view>

#include "platform/types.h"

namespace ravo {

// The Epic Games launcher's URI scheme for launching an app by its id.
inline constexpr std::u16string_view kEpicLaunchUriPrefix = u"com.epicgames.launcher://";

// True when this process was started in restart mode (RunPatcher then returns
// 0 at once), whatever happened in it; false for any other command line.
// Writes no log line: the main log is not open yet.
bool HandleRestartCommand();

// HandleRestartCommand over a given command line.
bool HandleRestartCommandLine(platform::WStringView commandLine);

// Starts a copy of this program in restart mode with this process's id and
// arguments. False (logged and reported) when it could not be started.
bool RestartLauncherViaHelper();

// The restart-mode parameters for `commandLine` of the process `pid` whose
// program is `exePath`: the path and the quotes around it are taken out.
platform::WString RestartParameters(platform::DWORD pid, platform::WStringView commandLine,
                                    platform::WStringView exePath);

}  // namespace ravo
