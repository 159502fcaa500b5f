// An exclusive lock that holds across processes, taken on a lock file (on
// Windows: a file opened for the purpose and locked with LockFileEx).
//
// Linux stand-in: flock(LOCK_EX) on the file, which is created 0600 and never
// reached through a link. The kernel drops the lock when its holder ends, a
// crash included, so a dead holder never blocks the next one. Two locks on the
// same file exclude each other also inside one process (each holds its own
// descriptor).
#pragma once

#include <filesystem>

#include "platform/types.h"

namespace ravo::platform {

class ExclusiveFileLock {
 public:
  // Waits up to `timeoutMs` (INFINITE: without limit) for the lock; see held().
  ExclusiveFileLock(const std::filesystem::path& file, DWORD timeoutMs);
  // Releases the lock (the lock file stays for the next holder).
  ~ExclusiveFileLock();
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

  bool held() const { return fd_ >= 0; }
  // errno of the failure (ETIMEDOUT when the wait ran out); 0 while held.
  int error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

}  // namespace ravo::platform
