#include "platform/mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include <openssl/sha.h>

#include "platform/file_io.h"
#include "platform/machine.h"
#include "platform/notes.h"
#include "platform/thread.h"

namespace ravo::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxNameLength = 260;  // MAX_PATH, as Windows limits object names
constexpr WStringView kLocalPrefix = u"Local\\";

// File name of a mutex name: safe ASCII kept, every other UTF-16 unit as
// "%XXXX". Long results keep a readable head and end in a SHA-256 of the name.
std::string ObjectFileName(WStringView name) {
  std::string encoded;
  for (char16_t c : name) {
    bool safe = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
                c == u'-' || c == u' ' || (c == u'.' && !encoded.empty());
    if (safe) {
      encoded += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "%%%04X", static_cast<unsigned>(c));
      encoded += buf;
    }
  }
  if (encoded.size() > 200) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size() * sizeof(char16_t), digest);
    encoded.resize(100);
    encoded += '~';
    for (unsigned char b : digest) {
      char buf[3];
      std::snprintf(buf, sizeof buf, "%02x", b);
      encoded += buf;
    }
  }
  return encoded + ".mutex";
}

class MutexObject : public KernelObject {
 public:
  MutexObject(int fd, fs::path file) : fd_(fd), file_(std::move(file)) {}
  ~MutexObject() override {
    if (fd_ < 0) return;
    // The last holder removes the lock file, so the folder does not fill up
    // with dead names; the guard keeps a concurrent open from losing its file.
    FolderGuard guard(file_.parent_path());
    if (guard.ok() && ::flock(fd_, LOCK_EX | LOCK_NB) == 0) ::unlink(file_.c_str());
    ::close(fd_);
  }
  int WaitFd() const override { return -1; }

  void TakeOwnership() {
    owner_ = GetCurrentThreadId();
    ++count_;
  }
  bool Release() {
    if (count_ == 0 || owner_ != GetCurrentThreadId()) return false;
    if (--count_ == 0) owner_ = 0;
    return true;
  }

 private:
  int fd_;  // -1 for a private mutex
  fs::path file_;
  DWORD owner_ = 0;
  unsigned count_ = 0;
};

struct Resolved {
  fs::path folder;
  fs::path file;
};

// The lock file for `name`, or false with the last error set.
bool Resolve(WStringView name, Resolved& out) {
  if (name.size() > kMaxNameLength) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  if (name.substr(0, kLocalPrefix.size()) == kLocalPrefix) name.remove_prefix(kLocalPrefix.size());
  out.folder = MachineFolder("objects");
  if (out.folder.empty()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  out.file = out.folder / ObjectFileName(name);
  return true;
}

enum class OpenResult { kHeld, kMissing, kRefused, kFailed };

// Under the guard: opens the lock file and takes a shared lock into `fd`.
// `existed` tells whether another handle held it. Anything but a regular file
// of this user (another user's file, a link, a FIFO) is refused untouched:
// whoever placed it could hold it to fake a running instance, or release it.
OpenResult OpenHeld(const fs::path& file, bool create, bool& existed, int& fd) {
  fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT : 0), 0600);
  if (fd < 0) {
    if (errno == ENOENT) return OpenResult::kMissing;
    if (errno != ELOOP) return OpenResult::kFailed;
  }
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    if (fd >= 0) ::close(fd);
    fd = -1;
    NotePlatformProblem("Named object \"" + file.string() + "\" refused: not a file of this user");
    return OpenResult::kRefused;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    existed = false;  // nobody holds it: a fresh object (or a dead name's file)
  } else if (errno == EWOULDBLOCK) {
    existed = true;
  } else {
    ::close(fd);
    fd = -1;
    return OpenResult::kFailed;
  }
  // Converting to shared cannot block: only probes (under the guard) ever
  // take the exclusive lock.
  if (::flock(fd, LOCK_SH) != 0) {
    ::close(fd);
    fd = -1;
    return OpenResult::kFailed;
  }
  return OpenResult::kHeld;
}

}  // namespace

HANDLE CreateMutexW(const SECURITY_ATTRIBUTES* /*attributes*/, BOOL initialOwner, WStringView name) {
  if (name.empty()) {
    auto* mutex = new MutexObject(-1, {});
    if (initialOwner) mutex->TakeOwnership();
    SetLastError(ERROR_SUCCESS);
    return mutex;
  }
  Resolved where;
  if (!Resolve(name, where)) return nullptr;
  FolderGuard guard(where.folder);
  bool existed = false;
  int fd = -1;
  if (!guard.ok() || OpenHeld(where.file, true, existed, fd) != OpenResult::kHeld) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  auto* mutex = new MutexObject(fd, where.file);
  if (initialOwner && !existed) mutex->TakeOwnership();
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return mutex;
}

HANDLE OpenMutexW(DWORD /*desiredAccess*/, BOOL /*inheritHandle*/, WStringView name) {
  Resolved where;
  if (name.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!Resolve(name, where)) return nullptr;
  FolderGuard guard(where.folder);
  bool existed = false;
  int fd = -1;
  const OpenResult opened = guard.ok() ? OpenHeld(where.file, false, existed, fd) : OpenResult::kFailed;
  if (opened == OpenResult::kRefused) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  if (opened != OpenResult::kHeld || !existed) {
    if (fd >= 0) {
      ::unlink(where.file.c_str());  // a dead name's file: nobody holds it
      ::close(fd);
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return new MutexObject(fd, where.file);
}

BOOL ReleaseMutex(HANDLE handle) {
  auto* mutex = dynamic_cast<MutexObject*>(handle);
  if (mutex == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (!mutex->Release()) {
    SetLastError(ERROR_NOT_OWNER);
    return 0;
  }
  return 1;
}

}  // namespace ravo::platform
