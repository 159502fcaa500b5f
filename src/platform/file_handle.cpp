#include "platform/file_handle.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ravo::platform {

namespace fs = std::filesystem;

namespace {

// Bounds the retries when holders keep replacing the file under us.
constexpr int kOpenAttempts = 100;

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `path` (not following a link) still names the open file `fd`.
bool PathNamesFile(const fs::path& path, int fd) {
  struct stat open {};
  struct stat named {};
  return ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 && SameFile(open, named);
}

DWORD ErrorOfOpen(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    default:
      return ERROR_ACCESS_DENIED;
  }
}

class LockedFileObject : public KernelObject {
 public:
  LockedFileObject(fs::path path, int fd, bool deleteOnClose)
      : path_(std::move(path)), fd_(fd), deleteOnClose_(deleteOnClose) {}
  ~LockedFileObject() override {
    // Still holding the lock here, so no other holder can be between its
    // lock and its check of the path.
    if (deleteOnClose_ && PathNamesFile(path_, fd_)) ::unlink(path_.c_str());
    ::close(fd_);
  }
  int WaitFd() const override { return -1; }

 private:
  fs::path path_;
  int fd_;
  bool deleteOnClose_;
};

}  // namespace

HANDLE CreateFileW(const fs::path& path, DWORD desiredAccess, DWORD shareMode, DWORD creation,
                   DWORD flagsAndAttributes) {
  const DWORD attributes = flagsAndAttributes & ~FILE_FLAG_DELETE_ON_CLOSE;
  if (desiredAccess != GENERIC_WRITE || (shareMode != 0 && shareMode != FILE_SHARE_READ) ||
      creation != CREATE_ALWAYS || attributes != FILE_ATTRIBUTE_NORMAL || path.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    // Non-blocking, so a FIFO at the path cannot hang the open; never through a link.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
      SetLastError(ErrorOfOpen(errno));
      return nullptr;
    }
    struct stat info {};
    // Only a regular file of this user: another user's file is neither
    // locked nor emptied.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
      ::close(fd);
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd);
      SetLastError(error == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : ERROR_ACCESS_DENIED);
      return nullptr;
    }
    if (!PathNamesFile(path, fd)) {
      // The previous holder deleted the file between our open and our lock.
      ::close(fd);
      continue;
    }
    if (::ftruncate(fd, 0) != 0) {
      const int error = errno;
      ::close(fd);
      SetLastError(ErrorOfOpen(error));
      return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return new LockedFileObject(path, fd, (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0);
  }
  SetLastError(ERROR_SHARING_VIOLATION);
  return nullptr;
}

}  // namespace ravo::platform
