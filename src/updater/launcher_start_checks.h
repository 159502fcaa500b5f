// The two verified starts of the installed launcher ("launcher.exe").
//
// StartLauncher is the ordinary start: the installed launcher folder, the
// saved arguments behind the Steam prefix, a signature check, the installed
// files checked against their ".crcmap", the process, and for Steam and Epic
// the start marker ".start", by which the next version choice recognises a
// start that never completed. OpenLauncherExe is the start without a
// storefront: signature check only. Both record the process in
// LauncherProcessHandle and its folder in StartedLauncherFolder. Neither
// starts from a folder that an installation holds (FolderStartLock; each
// waits up to FolderLockWaitMilliseconds() for it). The saved arguments and
// the release of the instance mutexes come from StartupHooks.
#pragma once

#include <filesystem>
#include <string>

#include "platform/types.h"

namespace ravo {

// Starts `executableName` (always "launcher.exe") from LauncherFolder(), with
// `existingInstance` set when the launcher already runs and is only being
// activated. Takes LauncherProcessMutex only to set the handle (null at the
// start, the process at the end); the caller holds no lock, since the start
// logs, writes files and may wait for the folder. True when the process was
// created (LauncherProcessHandle and StartedLauncherFolder set); false, with
// the reason logged, when an installation still holds the folder, the file
// is missing, its signature is refused, the installed files fail their check
// (the full CRC check while the 'C' key is held, else the presence check) or
// no process could be created.
bool StartLauncher(platform::WStringView executableName, bool existingInstance);

// What goes before the saved arguments: for "Steam" only, and only when the
// arguments do not begin with "Steam " already, "Steam <app id> -- ", the app
// id being "SteamAppId" when it is all digits and "0" otherwise (any other
// text would add arguments of its own).
platform::WString LauncherArgumentPrefix(const std::string& storefront, platform::WStringView arguments);

// Leaves an empty ".start" in `folder` when the launcher at `launcherPath` is
// build 1248 or later (the fourth part of its FileVersion) and is not an
// existing instance, replacing whatever stood there (an odd entry with its
// log line, see own_entries.h). Every outcome is only logged.
void WriteStartMarker(const std::filesystem::path& launcherPath, bool existingInstance,
                      const std::filesystem::path& folder);

// The start without a storefront: releases this program's instance mutexes,
// then starts `folder`/launcher.exe with the saved arguments once its
// signature passes. 0 when the start was attempted (LauncherProcessHandle
// stays null when no process came of it, or when an installation still held
// the folder), 7 when the launcher is missing or its signature was refused
// (each logged as such).
// Takes LauncherProcessMutex itself, only to set the handle.
int OpenLauncherExe(const std::filesystem::path& folder);

}  // namespace ravo
