// The update engine's own entries in the folders it installs into: the files
// and folders of a package in a version folder, the CRC map, the marker files
// of version folders and update folders, the copies of this program.
//
// Whatever stands where one of them goes and is not a regular file of this
// user (a FIFO, a link of any sort, a device, a socket, another user's file,
// a folder where a file goes; for a folder, anything but a folder) is not
// the program's data: it is removed, links themselves and never what they
// point to, with one main-log line naming it, and the program's own entry
// takes its place:
//   "Removing <path>: <what stood there> in place of <role>"
// and when it cannot be removed:
//   "Could not remove <path>: <what stood there> in place of <role> - err: <n> (<text>)"
// Nothing here blocks on a FIFO or writes through a link. Thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/file_io.h"

namespace ravo {

// The roles that the log lines name.
inline constexpr std::string_view kPackageFileRole = "a file of the package";
inline constexpr std::string_view kPackageFolderRole = "a folder of the package";
inline constexpr std::string_view kCrcMapRole = "the CRC map";
inline constexpr std::string_view kMarkerFileRole = "a marker file";
inline constexpr std::string_view kMovedAsideRole = "a program moved aside";
inline constexpr std::string_view kCopiedFileRole = "a copied file";
inline constexpr std::string_view kStagedEntryRole = "a file of the staged folder";
inline constexpr std::string_view kLockFileRole = "the lock file";
inline constexpr std::string_view kManifestCopyRole = "the manifest copy";
// A download's file is no folder of the program's: it uses the same line,
// but keeps a folder in its place (downloader.h).
inline constexpr std::string_view kDownloadRole = "the download";

// What stood at a path the program was about to write, and whether it went.
struct OddEntryRemoval {
  std::string kind;       // platform::OddEntryAt's words ("a FIFO", ...); empty: nothing odd stood there
  std::error_code error;  // set when it is still there
  bool found() const { return !kind.empty(); }
  bool cleared() const { return !error; }
  // The log line (see above) for `path` in `role`; empty when nothing odd stood there.
  std::string LogLine(const std::filesystem::path& path, std::string_view role) const;
};

// Removes what stands at `path` where the program writes a file of its own,
// unless it is nothing or a regular file of this user.
OddEntryRemoval RemoveOddEntryAt(const std::filesystem::path& path);

// The same where the program needs a folder: anything but a folder goes,
// a regular file too ("a file").
OddEntryRemoval RemoveNonFolderAt(const std::filesystem::path& path);

// RemoveOddEntryAt with its log line (ERROR) under `unit`. True when no odd
// entry stands at `path` afterwards.
bool ClearOddEntry(const char* unit, const std::filesystem::path& path, std::string_view role);

// Removes the marker file at `path` whatever stands there (an odd entry with
// its log line under `unit`, a regular file quietly). True when nothing is
// there afterwards.
bool RemoveMarkerFile(const char* unit, const std::filesystem::path& path);

// Replaces the file at `path` with `bytes` in one step (WriteFileAtomically)
// after clearing an odd entry there (ClearOddEntry in `role`). False with
// `*error` (when given) set when the file does not hold `bytes` afterwards.
bool WriteOwnFile(const char* unit, const std::filesystem::path& path, std::string_view bytes, std::string_view role,
                  mode_t mode = 0644, platform::FileSync sync = platform::FileSync::kDurable, int* error = nullptr);

}  // namespace ravo
