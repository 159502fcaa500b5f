// Installations and launcher starts meet on one lock per folder, held across
// processes (platform/file_lock.h, in the stand-in machine's locks): an
// installation holds its target folder exclusively for its whole run, a
// launcher is started from a folder only while no installation holds it, and
// a folder that a launcher runs from is never installed into. The lock dies
// with its holder: an installer that was killed frees the folder at once.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/file_lock.h"
#include "platform/types.h"

namespace ravo {

// How long an installation or a launcher start waits for a folder that
// another installation holds: 90000 ms, below the 120000 ms that the program
// gives the elevated installer, so that a second installer gives up before
// its parent does. RAVO_INSTALL_LOCK_WAIT_MS shortens it (never lengthens).
platform::DWORD FolderLockWaitMilliseconds();

// Holds `folder` for one installation. Waits up to `waitMs` while another
// installation or a launcher start holds it (logged once when it has to
// wait); held() is false when the wait ran out or the lock could not be made.
class FolderInstallLock {
 public:
  FolderInstallLock(const std::filesystem::path& folder, platform::DWORD waitMs);
  bool held() const { return lock_.has_value() && lock_->held(); }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::optional<platform::ExclusiveFileLock> lock_;
};

// Holds `folder` against installations for the time of a launcher start
// (checks, start, marker); any number of starts share it. Waits as
// FolderInstallLock does.
class FolderStartLock {
 public:
  FolderStartLock(const std::filesystem::path& folder, platform::DWORD waitMs);
  bool held() const { return lock_.has_value() && lock_->held(); }

 private:
  std::optional<platform::SharedFileLock> lock_;
};

// True when a process whose program is `folder`/"launcher.exe" runs (also
// when that file has been replaced since it started). Reads the process list.
bool LauncherRunsFrom(const std::filesystem::path& folder);

}  // namespace ravo
