#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "platform/file_io.h"
#include "platform/machine.h"
#include "platform/notes.h"

namespace ravo::platform {

namespace {

constexpr std::size_t kMaxLockNameLength = 200;

// Opens `file` and takes the flock `operation` (LOCK_EX or LOCK_SH) on it,
// waiting up to `timeoutMs`. The descriptor, or -1 with `error` set.
int TakeLock(const std::filesystem::path& file, DWORD timeoutMs, int operation, int& error) {
  int fd = OpenLockFile(file, true);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, timeoutMs == INFINITE ? operation : operation | LOCK_NB) == 0) return fd;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) break;
    // flock has no timed form: poll, backing off so a long holder costs little.
    const auto now = Clock::now();
    if (now >= deadline) {
      errno = ETIMEDOUT;
      break;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  error = errno;
  ::close(fd);
  return -1;
}

bool IsLockNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

// Opens `file` as a lock file; -1 with errno set, and `odd` naming what is
// there instead when that is the reason.
int OpenPlainLockFile(const std::filesystem::path& file, std::string& odd) {
  odd.clear();
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    if (error != ENOENT) odd = OddEntryAt(file);
    errno = error;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) return fd;
  ::close(fd);
  odd = OddEntryAt(file);
  errno = odd.empty() ? EAGAIN : EEXIST;  // changed meanwhile: the caller looks again
  return -1;
}

}  // namespace

int OpenLockFile(const std::filesystem::path& file, bool guarded) {
  std::string odd;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = OpenPlainLockFile(file, odd);
    if (fd >= 0) return fd;
    if (odd.empty()) {
      if (errno == EAGAIN) continue;
      return -1;
    }
    std::optional<FolderGuard> guard;
    if (guarded) guard.emplace(file.parent_path());
    // Looked at again under the guard: another process may have put a
    // fresh lock file there meanwhile, which must stay.
    odd = OddEntryAt(file);
    if (odd.empty()) continue;
    std::error_code removeError;
    if (!RemoveOddEntry(file, removeError)) {
      NotePlatformProblem("Cannot replace the lock file \"" + file.string() + "\", which is " + odd + ": " +
                          removeError.message());
      errno = removeError.value() != 0 ? removeError.value() : EEXIST;
      return -1;
    }
    NotePlatformProblem("Replaced the lock file \"" + file.string() + "\", which was " + odd);
  }
  errno = EEXIST;
  return -1;
}

FileLock::FileLock(const std::filesystem::path& file, DWORD timeoutMs, bool shared) {
  fd_ = TakeLock(file, timeoutMs, shared ? LOCK_SH : LOCK_EX, error_);
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing drops the lock
}

std::filesystem::path MachineLockFile(std::string_view name) {
  if (name.empty() || name.size() > kMaxLockNameLength || name.front() == '.' ||
      !std::all_of(name.begin(), name.end(), IsLockNameCharacter)) {
    return {};
  }
  const std::filesystem::path folder = MachineFolder("locks");
  if (folder.empty()) return {};
  return folder / (std::string(name) + ".lock");
}

}  // namespace ravo::platform
