// Version folders and their marker files.
//
// Launcher builds live in "app-<version>" folders and copies of this program
// in "zov-<version>" folders under the install root. Marker files inside them
// record how far an installation got. Everything here logs to the main log
// and never throws unless a function says so; no shared state of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/types.h"

namespace ravo {

inline constexpr std::string_view kLauncherFolderPrefix = "app-";
inline constexpr std::string_view kPatcherFolderPrefix = "zov-";

// Marker files, by name.
inline constexpr std::string_view kInstallMarker = ".install";    // version folder is installed (holds the version)
inline constexpr std::string_view kCompleteMarker = ".complete";  // staged package complete (holds the version)
inline constexpr std::string_view kSkipMarker = ".skip";          // version folder must not be used
inline constexpr std::string_view kStartMarker = ".start";        // launcher started from here (crash detection)
inline constexpr std::string_view kStagingMarker = ".staging";    // package of the staging deployment
inline constexpr std::string_view kWriteTestMarker = ".test";     // writability probe
inline constexpr std::string_view kLockMarker = ".lock";          // update folder held by a background updater
inline constexpr std::string_view kRolloutMarker = ".update";     // rollout bucket, 1..100
inline constexpr std::string_view kManifestCopyFile = "manifest.json";
inline constexpr std::string_view kMovedAsideSuffix = ".old";

// Four decimal parts of 0..65535 and nothing else: the only version texts
// that may name a folder or be written into a marker.
bool IsStrictVersionText(std::string_view text);

// The text after the first `prefix` in `name` (the whole name without one), UTF-8.
std::string StripVersionPrefix(std::string_view prefix, const platform::WString& name);

// The packed version of a folder name, or nullopt when its version text is
// not four decimal parts of 0..65535 (such folders are skipped, never deleted).
std::optional<std::uint64_t> FolderVersion(std::string_view prefix, const platform::WString& name);

// Sorts folder names by version in place (newest first when `descending`).
// Names without a valid version sort as older than every valid one.
void SortVersionFolders(std::vector<platform::WString>& names, std::string_view prefix, bool descending);

// Names (not paths) of the folders in `base` that begin with `prefix` and
// carry a valid version, newest first. With `requireInstalled` only folders
// holding a regular ".install" and no regular ".skip". An enumeration failure
// is logged and ends the listing with the names found so far.
std::vector<platform::WString> FindVersionFolders(const std::filesystem::path& base, std::string_view prefix,
                                                  bool requireInstalled);

// What choosing the installed launcher folder depends on besides the folders.
struct InstalledVersionFacts {
  bool patcherAlreadyRunning = false;  // another copy of this program runs: ".start" is ignored
  std::string defaultManifestUrl;      // the build's deployment: staging when it holds "-staging."
  // Whether a launcher runs from a folder now; asked only for a folder that
  // holds ".start". None: no launcher is known to run.
  std::function<bool(const std::filesystem::path&)> launcherRunsFrom;
};

// The newest "app-" folder of `base` that is installed, not skipped, not marked
// as crashed (unless another copy runs, or a launcher runs from it: its
// ".start" is then the mark of a start that came up, not of a crash), holds a
// launcher.exe with a valid signature and matches the build's deployment;
// `base` itself when none does.
std::filesystem::path SelectInstalledVersionIn(const std::filesystem::path& base, const InstalledVersionFacts& facts);

// The installed launcher folder: for the own store (unless `forceLocal`) the
// registered install folder unchecked; otherwise SelectInstalledVersionIn over
// InstallRootFolder(forceLocal). Throws "DRM not defined" before the storefront is known.
std::filesystem::path SelectInstalledVersion(bool forceLocal);

// The folder of the launcher to start: the registered install folder for the
// own store, else SelectInstalledVersion(false).
std::filesystem::path LauncherFolder();

// FileVersionOf / the packed GetFileVersionString of launcher.exe in
// SelectInstalledVersion(false); 0 without a version. LauncherVersion lets
// ParseVersion's exceptions through.
platform::WString LauncherVersionText();
std::uint64_t LauncherVersion();

// The newest "zov-" copy of this program whose Tidewell.exe carries a valid
// signature; both fields empty when there is none.
struct PatcherCopy {
  platform::WString Version;
  platform::WString Folder;
};
PatcherCopy NewestPatcherCopyIn(const std::filesystem::path& base);
PatcherCopy NewestPatcherCopy();

// Deletes a version folder with everything in it, its ".install" and
// ".complete" first, so that a deletion cut short never leaves a folder that
// counts as installed or staged; a link in its place is removed as a link,
// never reached through. False with `error` set when an entry could not be
// removed.
bool RemoveVersionFolder(const std::filesystem::path& folder, std::error_code& error);

// Deletes all but the newest three `prefix` folders of `base`. Folders named
// in `keep` (compared as the same file), and folders a launcher runs from,
// are never deleted. Failures are logged
// and do not stop the pruning.
void PruneVersionFoldersIn(const std::filesystem::path& base, std::string_view prefix,
                           const std::vector<std::filesystem::path>& keep);

// PruneVersionFoldersIn over InstallRootFolder(true), keeping the running
// program's folder, the folder of the launcher started in this run and the
// folders in `alsoKeep`.
void PruneVersionFolders(std::string_view prefix, const std::vector<std::filesystem::path>& alsoKeep = {});

// Copies `name` from `sourceFolder` into `targetFolder` unless it is there
// already. First removes the temporary files that copies of it cut short by
// a kill left beside it (platform::RemoveAbandonedTemporaries), and anything
// in its place that is not a regular file of this user (with its log line,
// see own_entries.h). A missing source is logged only when `required`; a
// failed copy is logged as "Could not copy <source> to <targetFolder> - err:
// <errno> (<text>)" and leaves nothing of itself. The copy appears whole or
// not at all (written beside, then linked into place), and an existing file,
// also one that another process put there meanwhile, is never replaced.
// True when the target is a regular file afterwards.
bool CopyFileIfMissing(const std::filesystem::path& name, const std::filesystem::path& sourceFolder,
                       const std::filesystem::path& targetFolder, bool required);

// Replaces `target` with a copy of `source` in one step (written beside, then
// renamed over it): a process running the old file keeps it, a reader sees
// the old file or the new one whole. False, with the target unchanged and
// the same log line as CopyFileIfMissing, when the copy fails.
bool ReplaceFileWithCopy(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace ravo
