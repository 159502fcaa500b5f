// Self-update of this program: the manifest's "patcher" entry names a newer
// build (a zip package, its SHA-256 and its version). When it is newer than
// the newest signed "zov-" copy, it is downloaded, verified, unpacked into
// "zov-" + version under the per-user install root and its Tidewell.exe
// signature-checked; "steam_api.dll" is copied beside it and the "zov-"
// folders are pruned to the newest three. The running process does not
// switch: the relaunch starts the newest copy. Main thread, before any other
// thread of the program exists; nothing is shown, failures are logged.
#pragma once

#include <filesystem>

#include "updater/update_manifest.h"

namespace ravo {

// The "patcher" entry may be used: an "https://" URL, a hash of exactly 64
// characters, and a version of four decimal parts of 0..65535 (it names the
// copy's folder).
bool IsValidPatcherEntry(const UpdateManifest& manifest);

// The whole check: fetches the manifest, compares, and installs a newer build.
// True when nothing had to be done or the update was installed; false on any
// failure (logged).
bool CheckPatcherUpdate();

// Downloads the package of RemoteManifest()'s patcher entry into the
// temporary folder (quiet, 4 attempts) and installs it. True once installed.
bool DownloadPatcherUpdate();

// The download's completion: verifies and installs the package at `path`
// into its "zov-" folder; true once the copy is complete. The package file is
// deleted after a hash mismatch and after every installation attempt.
bool InstallPatcherUpdate(const std::filesystem::path& path, bool success, const UpdateManifest& manifest);

}  // namespace ravo
