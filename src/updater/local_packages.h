// Local launcher packages: a Steam or Epic install can carry a launcher
// package beside this program ("launcher.json" and its zip), which is
// installed at start-up, without a download, when it is newer than the
// installed launcher. Runs on the update-check thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "platform/types.h"

namespace ravo {

// Receives (package zip path, version text, the zip's SHA-256 text).
using LocalPackageInstaller =
    std::function<void(const platform::WString& zip, const std::string& version, const std::string& sha256)>;

// The storefront marker that a relaunch writes into its versioned copy's
// folder, naming the folder the copy was made from: "steam.dir" for "Steam",
// "epic.dir" for "Epic", "tarvi.dir" for any other storefront.
std::string StorefrontMarkerName(const std::string& storefront);

// "launcher.json": every field as text ("" when missing; a number or boolean
// reads as its text form).
struct LocalInstallerInfo {
  std::string vc_runtime;
  std::string version;
  std::string sha256_hash;
  std::string file;
};

// Where the local package is looked for.
struct LocalSource {
  std::filesystem::path Manifest;  // Folder / "launcher.json"
  std::filesystem::path Folder;
};

// The canonical folder of this program, or, for a versioned copy, the
// existing folder that its storefront marker names.
LocalSource LocalSourceDirectory();
// The same for a program in `programFolder`.
LocalSource LocalSourceDirectoryIn(const std::filesystem::path& programFolder);

// The record of `path`; empty when it is no regular file, and empty after a
// warning box (owned by the desktop) when it does not parse. Never throws.
LocalInstallerInfo ReadLocalInstallerInfo(const std::filesystem::path& path);

// The start-up step: hands the local package to `install` (at most once) when
// "launcher.json" names a zip inside the source folder whose SHA-256 matches,
// with a version of four decimal parts that is newer than the installed
// launcher's (any version when no signed launcher is installed). Logs the
// source folder and a missing "launcher.json"; nothing escapes it.
void ResolveSourceDirectory(const LocalPackageInstaller& install);
// The same for a program in `programFolder`.
void ResolveSourceDirectoryIn(const std::filesystem::path& programFolder, const LocalPackageInstaller& install);

}  // namespace ravo
