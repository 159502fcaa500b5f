// Locks that hold across processes, taken on a lock file (on Windows: a file
// opened for the purpose and locked with LockFileEx, or a named mutex that a
// holder waits for).
//
// Linux stand-in: flock on the file, which is created 0600 and never reached
// through a link. A lock file carries no data, so anything else at its path
// (a link, a FIFO, a folder, another user's file) is replaced by a fresh lock
// file, with a note; one that cannot be replaced fails the lock at once, never
// after a wait. The kernel drops the lock when its holder ends, a crash
// included, so a dead holder never blocks the next one. Two locks on the same
// file exclude each other also inside one process (each holds its own
// descriptor). An exclusive lock excludes every other lock; shared locks
// exclude only exclusive ones.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/types.h"

namespace ravo::platform {

// What both kinds of lock hold: the lock file's descriptor while held.
class FileLock {
 public:
  // Releases the lock (the lock file stays for the next holder).
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool held() const { return fd_ >= 0; }
  // errno of the failure (ETIMEDOUT when the wait ran out: another holder
  // has it; anything else: the lock file could not be made); 0 while held.
  int error() const { return error_; }

 protected:
  // Waits up to `timeoutMs` (INFINITE: without limit) for the lock.
  FileLock(const std::filesystem::path& file, DWORD timeoutMs, bool shared);

 private:
  int fd_ = -1;
  int error_ = 0;
};

// A lock that excludes every other holder of the file.
class ExclusiveFileLock : public FileLock {
 public:
  // Waits up to `timeoutMs` (INFINITE: without limit) for the lock; see held().
  ExclusiveFileLock(const std::filesystem::path& file, DWORD timeoutMs) : FileLock(file, timeoutMs, false) {}
};

// A lock that any number of holders share while no ExclusiveFileLock holds
// the file: readers that must not meet a writer.
class SharedFileLock : public FileLock {
 public:
  // Waits up to `timeoutMs` (INFINITE: without limit) for the lock; see held().
  SharedFileLock(const std::filesystem::path& file, DWORD timeoutMs) : FileLock(file, timeoutMs, true) {}
};

// Opens the lock file `file` for flock, read-write, without blocking or
// following a link: created 0600 when missing; an odd entry in its place is
// replaced as above (under the folder's FolderGuard when `guarded`, so two
// processes never replace each other's fresh file). The descriptor, or -1
// with errno set.
int OpenLockFile(const std::filesystem::path& file, bool guarded);

// The lock file of the lock named `name` for the whole stand-in machine, so
// that every process of the user meets on it: a file in the machine folder's
// "locks" folder. Names are letters, digits, '-', '_' and '.' (at most 200,
// not starting with '.'); another name, or a refused machine folder, gives
// an empty path.
std::filesystem::path MachineLockFile(std::string_view name);

}  // namespace ravo::platform
