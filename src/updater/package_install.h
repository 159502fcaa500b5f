// Installing a package: a zip archive unpacked into a folder, every file
// written, read back and checked against its CRC-32, every program's
// signature checked, and the folder's ".crcmap" written and stamped.
//
// The package's directory is read once. Entries are extracted on a few
// worker threads, each reading the archive file with positioned reads of its
// own, while the calling thread creates the folders and replays each entry's
// log lines, progress and error events in archive order. The call blocks
// until the installation has ended; installations must not run on the same
// folder at once (FolderInstallLock keeps them apart). Nothing is thrown;
// failures are logged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "updater/folder_locks.h"

namespace ravo {

// (bytes extracted so far, uncompressed size of all entries); called on the
// installing thread, once per entry and once per 8 MiB written.
using InstallProgress = std::function<void(std::uint32_t current, std::uint32_t total)>;

struct PackageInstallOptions {
  unsigned workerCount = 0;  // 0: min(hardware threads, 4)
  // Test seam: called on a worker after a file was written and its size read
  // back, before its bytes are read for the CRC check (attempt counts from 1).
  std::function<void(const std::filesystem::path& file, int attempt)> beforeReadBack;
};

// Unpacks `package` into the existing `folder`. False when the package cannot
// be opened, has no entries or an entry whose name or kind could reach
// outside the folder (refused before anything is written), or when a file
// could not be written, read back, matched with its CRC-32 or, for a program,
// with a valid signature. A stamp that cannot be added drops the map and does
// not change the result. The package wins over what else stands where its
// files, its folders or the map go (see own_entries.h): a FIFO, a link, a
// device, another user's file or a folder in a file's place, anything but a
// folder in a folder's place, each removed with a log line; only a place
// where the package itself has both a file and a folder keeps the first
// (a file under a file of the package fails, a file on a folder of the
// package is skipped).
bool InstallZipPackage(const std::filesystem::path& package, const std::filesystem::path& folder,
                       const InstallProgress& progress = {}, const PackageInstallOptions& options = {});

// The direct install of a launcher package into the folder that `held`
// holds: refused (false, nothing touched) while a launcher runs from that
// folder; otherwise drops the folder's ".install" and ".start" (whatever
// stands there), installs, then writes ".install" holding launcher.exe's
// file version. False when the installation fails or the marker cannot be
// written.
bool InstallPackageIntoHeldFolder(const FolderInstallLock& held, const std::filesystem::path& package,
                                  const InstallProgress& progress = {});

// The same after taking `folder`'s install lock, waiting for another
// installation up to FolderLockWaitMilliseconds(); false when it still holds
// the folder then.
bool InstallPackageDirectly(const std::filesystem::path& package, const std::filesystem::path& folder,
                            const InstallProgress& progress = {});

}  // namespace ravo
