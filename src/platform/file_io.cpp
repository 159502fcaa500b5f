#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <streambuf>
#include <utility>
#include <vector>

#include "platform/checked_mutex.h"
#include "platform/fault_injection.h"
#include "platform/file_lock.h"
#include "platform/notes.h"

namespace ravo::platform {

namespace {

// Closes the descriptor on every road out.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// One checked write of a file's bytes: the fault seam's "write". False with
// `error` set when it failed; a kill point lets half the bytes reach the
// file first, as a crash in the middle of a write would.
bool WriteCounted(int fd, const char* data, std::size_t size, const std::filesystem::path& file, int& error) {
  const FaultDecision fault = DecideFault(FaultOp::kWrite, file.native());
  if (fault.kill) {
    WriteAll(fd, data, size / 2);
    EndProcessAsCrash();
  }
  if (fault.error != 0) {
    error = fault.error;
    return false;
  }
  if (!WriteAll(fd, data, size)) {
    error = errno;
    return false;
  }
  return true;
}

// This process's effective user id, the owner of the files it makes. Read
// once: the program never changes its ids.
uid_t EffectiveUserId() {
  static const uid_t uid = ::geteuid();
  return uid;
}

// The real user id, read once as well.
uid_t RealUserId() {
  static const uid_t uid = ::getuid();
  return uid;
}

// The kind of entry `st` describes when it is not a regular file of this
// user; empty when it is one.
std::string OddEntryKind(const struct stat& st) {
  switch (st.st_mode & S_IFMT) {
    case S_IFREG:
      return st.st_uid == EffectiveUserId() ? std::string() : "another user's file";
    case S_IFDIR:
      return "a folder";
    case S_IFLNK:
      return "a symbolic link";
    case S_IFIFO:
      return "a FIFO";
    case S_IFSOCK:
      return "a socket";
    default:
      return "a device";
  }
}

// Whether `path` still names the open file that `open` describes (nobody
// renamed or removed it since it was opened).
bool StillNamed(const std::filesystem::path& path, const struct stat& open) {
  struct stat named {};
  return ::lstat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

// Whether `path` still names the file open as `fd`.
bool StillNamed(const std::filesystem::path& path, int fd) {
  struct stat open {};
  return ::fstat(fd, &open) == 0 && StillNamed(path, open);
}

constexpr std::size_t kRandomSuffixDigits = 12;

constexpr char kFolderGuardName[] = "machine folder guard";

std::string RandomSuffix() {
  unsigned char bytes[6] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Only uniqueness matters here: O_EXCL refuses a clash, so the clock will do.
    auto t = static_cast<unsigned long long>(::time(nullptr)) ^ static_cast<unsigned long long>(::getpid());
    std::memcpy(bytes, &t, sizeof bytes);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace

InputFile::~InputFile() { Close(); }

InputFile::InputFile(InputFile&& other) noexcept { *this = std::move(other); }

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    error_ = other.error_;
    danglingLink_ = other.danglingLink_;
    oddEntry_ = std::move(other.oddEntry_);
    size_ = other.size_;
    modifiedNs_ = other.modifiedNs_;
    identity_ = other.identity_;
  }
  return *this;
}

void InputFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

ReadFileStatus InputFile::Open(const std::filesystem::path& path) { return OpenWith(path, false); }

ReadFileStatus InputFile::OpenOwn(const std::filesystem::path& path) { return OpenWith(path, true); }

ReadFileStatus InputFile::OpenWith(const std::filesystem::path& path, bool own) {
  Close();
  error_ = 0;
  danglingLink_ = false;
  oddEntry_.clear();
  size_ = 0;
  modifiedNs_ = 0;
  identity_ = {};
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (own ? O_NOFOLLOW : 0));
  if (fd < 0) {
    error_ = errno;
    ReadFileStatus status = (errno == ENOENT || errno == ENOTDIR) ? ReadFileStatus::kMissing
                            : errno == ENXIO                      ? ReadFileStatus::kNotRegular
                                                                  : ReadFileStatus::kFailed;
    struct stat link {};
    danglingLink_ = status == ReadFileStatus::kMissing && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    if (own && status != ReadFileStatus::kMissing) {
      // A link (ELOOP), a socket (ENXIO), another user's unreadable file (EACCES).
      oddEntry_ = OddEntryAt(path);
      if (!oddEntry_.empty()) status = ReadFileStatus::kNotRegular;
    }
    return status;
  }
  FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error_ = errno;
    return ReadFileStatus::kFailed;
  }
  if (own) {
    oddEntry_ = OddEntryKind(st);
    if (!oddEntry_.empty()) return ReadFileStatus::kNotRegular;
  }
  if (!S_ISREG(st.st_mode)) return ReadFileStatus::kNotRegular;
  // O_NONBLOCK stays: it changes nothing for a regular file's reads, and
  // clearing it would cost a system call per file.
  size_ = static_cast<std::uint64_t>(st.st_size);
  modifiedNs_ = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  identity_ = FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), size_,
                           modifiedNs_,
                           static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec};
  fd_ = std::exchange(closer.fd, -1);
  return ReadFileStatus::kOk;
}

long long InputFile::ReadAt(std::uint64_t offset, void* out, std::size_t size) const {
  auto* at = static_cast<char*>(out);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd_, at + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<long long>(done);
}

ReadFileStatus InputFile::ReadAll(std::string& out, std::uint64_t maxBytes, std::uint64_t offset) const {
  out.clear();
  if (fd_ < 0) return ReadFileStatus::kFailed;
  if (size_ > offset && size_ - offset > maxBytes) return ReadFileStatus::kTooLarge;
  out.reserve(static_cast<std::size_t>(size_ > offset ? size_ - offset : 0));
  char chunk[65536];
  for (std::uint64_t at = offset;;) {
    long long n = ReadAt(at, chunk, sizeof chunk);
    if (n < 0) {
      out.clear();
      return ReadFileStatus::kFailed;
    }
    if (n == 0) break;
    // The file may grow while it is read; the bound holds for what is read.
    if (out.size() + static_cast<std::size_t>(n) > maxBytes) {
      out.clear();
      return ReadFileStatus::kTooLarge;
    }
    out.append(chunk, static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  return ReadFileStatus::kOk;
}

// A buffered, seekable read buffer over one InputFile.
class InputFileStream::Buffer : public std::streambuf {
 public:
  InputFile file;

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    pos_ += static_cast<std::uint64_t>(egptr() - eback());
    long long n = file.ReadAt(pos_, data_, sizeof data_);
    setg(data_, data_, data_ + (n > 0 ? n : 0));
    return n > 0 ? traits_type::to_int_type(*gptr()) : traits_type::eof();
  }

  std::streamsize xsgetn(char* out, std::streamsize count) override {
    // Large reads bypass the buffer: one pread straight into the caller's memory.
    std::streamsize done = 0;
    const std::streamsize buffered = egptr() - gptr();
    if (buffered > 0) {
      done = std::min(buffered, count);
      std::memcpy(out, gptr(), static_cast<std::size_t>(done));
      gbump(static_cast<int>(done));
    }
    if (done == count) return done;
    if (count - done < static_cast<std::streamsize>(sizeof data_)) {
      while (done < count && underflow() != traits_type::eof()) {
        const std::streamsize take = std::min(egptr() - gptr(), count - done);
        std::memcpy(out + done, gptr(), static_cast<std::size_t>(take));
        gbump(static_cast<int>(take));
        done += take;
      }
      return done;
    }
    const std::uint64_t at = Position();
    long long n = file.ReadAt(at, out + done, static_cast<std::size_t>(count - done));
    if (n < 0) n = 0;
    Reset(at + static_cast<std::uint64_t>(n));
    return done + static_cast<std::streamsize>(n);
  }

  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
    if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
    std::int64_t base = dir == std::ios_base::beg   ? 0
                        : dir == std::ios_base::cur ? static_cast<std::int64_t>(Position())
                                                    : static_cast<std::int64_t>(file.size());
    const std::int64_t target = base + off;
    if (target < 0) return pos_type(off_type(-1));
    // A seek inside the buffered window keeps the buffer (no new read).
    const std::uint64_t t = static_cast<std::uint64_t>(target);
    if (t >= pos_ && t <= pos_ + static_cast<std::uint64_t>(egptr() - eback())) {
      setg(eback(), eback() + (t - pos_), egptr());
    } else {
      Reset(t);
    }
    return pos_type(off_type(target));
  }

  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    return seekoff(off_type(pos), std::ios_base::beg, which);
  }

  std::streamsize showmanyc() override {
    const std::uint64_t at = Position();
    return at < file.size() ? static_cast<std::streamsize>(file.size() - at) : -1;
  }

 private:
  std::uint64_t Position() const { return pos_ + static_cast<std::uint64_t>(gptr() - eback()); }
  void Reset(std::uint64_t at) {
    pos_ = at;
    setg(data_, data_, data_);
  }

  std::uint64_t pos_ = 0;  // file offset of eback()
  char data_[32768];
};

InputFileStream::InputFileStream(const std::filesystem::path& path)
    : std::istream(nullptr), buffer_(std::make_unique<Buffer>()) {
  status_ = buffer_->file.Open(path);
  rdbuf(buffer_.get());
  if (status_ != ReadFileStatus::kOk) setstate(std::ios_base::failbit);
}

InputFileStream::~InputFileStream() = default;

const InputFile& InputFileStream::file() const { return buffer_->file; }

namespace {

ReadFileResult ReadWhole(const std::filesystem::path& path, std::uint64_t maxBytes, bool own) {
  ReadFileResult result;
  InputFile file;
  result.status = own ? file.OpenOwn(path) : file.Open(path);
  result.error = file.error();
  result.danglingLink = file.dangling_link();
  result.oddEntry = file.odd_entry();
  if (result.status != ReadFileStatus::kOk) return result;
  result.status = file.ReadAll(result.bytes, maxBytes);
  if (result.status == ReadFileStatus::kFailed) result.error = errno;
  return result;
}

}  // namespace

ReadFileResult ReadRegularFile(const std::filesystem::path& path, std::uint64_t maxBytes) {
  return ReadWhole(path, maxBytes, false);
}

ReadFileResult ReadOwnFile(const std::filesystem::path& path, std::uint64_t maxBytes) {
  return ReadWhole(path, maxBytes, true);
}

std::string DescribeReadFailure(const ReadFileResult& result) {
  switch (result.status) {
    case ReadFileStatus::kOk:
      return "ok";
    case ReadFileStatus::kMissing:
      return result.danglingLink ? "a link to nothing" : "missing";
    case ReadFileStatus::kNotRegular:
      return result.oddEntry.empty() ? "not a regular file" : result.oddEntry;
    case ReadFileStatus::kTooLarge:
      return "too large";
    case ReadFileStatus::kFailed:
      break;
  }
  return result.error ? std::strerror(result.error) : "read failed";
}

void NoteDamagedFile(const std::filesystem::path& path, const ReadFileResult& result) {
  if (!result.damaged()) return;
  NoteDamagedFile(path, DescribeReadFailure(result));
}

void NoteDamagedFile(const std::filesystem::path& path, std::string_view damage) {
  NotePlatformProblem("Ignoring damaged file \"" + path.string() + "\": " + std::string(damage));
}

FolderGuard::FolderGuard(const std::filesystem::path& folder) : folder_(folder.string()) {
  // A second flock of the same file waits for the first also in one thread.
  CheckLockNotHeld(kFolderGuardName, folder_);
  // The guard of the folder cannot guard its own replacement: two processes
  // that meet an odd ".guard" at the same moment may each make one.
  fd_ = OpenLockFile(folder / ".guard", false);
  if (fd_ >= 0) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
    MarkLockHeld(kFolderGuardName, folder_);
  }
}

FolderGuard::~FolderGuard() {
  if (fd_ < 0) return;
  ::close(fd_);  // closing drops the lock
  MarkLockReleased(kFolderGuardName, folder_);
}

bool CreatePrivateFolders(const std::filesystem::path& folder) {
  std::error_code ec;
  if (folder.empty()) return false;
  if (std::filesystem::is_directory(folder, ec)) return true;
  // The missing part of the path, outermost first.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path at = folder; !at.empty(); at = at.parent_path()) {
    if (std::filesystem::exists(std::filesystem::symlink_status(at, ec))) break;
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return std::filesystem::is_directory(folder, ec);
}

bool MakePrivateFile(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO without a reader fails instead of waiting for one.
  // O_NOFOLLOW: a link at the path is not the program's file; neither it nor
  // what it points to is touched.
  constexpr int kFlags = O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;
  int fd = ::open(path.c_str(), kFlags);
  // O_EXCL also refuses a link to nothing instead of creating its target.
  if (fd < 0 && errno == ENOENT) fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return false;
  FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if ((st.st_mode & 077) != 0 && st.st_uid == EffectiveUserId()) ::fchmod(fd, st.st_mode & 0700);
  return true;
}

// A stream buffer over the temporary file's descriptor whose failed write
// surfaces as the stream's badbit instead of being lost.
class AtomicFileWriter::Buffer : public std::streambuf {
 public:
  explicit Buffer(AtomicFileWriter& owner) : owner_(owner) { setp(data_, data_ + sizeof data_); }

  bool Drain() {
    const std::size_t size = static_cast<std::size_t>(pptr() - pbase());
    setp(data_, data_ + sizeof data_);
    if (size == 0 || owner_.fd_ < 0) return owner_.fd_ >= 0;
    return Put(data_, size);
  }

  bool Put(const char* data, std::size_t size) {
    int error = 0;
    if (WriteCounted(owner_.fd_, data, size, owner_.target_, error)) return true;
    owner_.Fail(error);
    return false;
  }

 protected:
  int_type overflow(int_type ch) override {
    if (!Drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (n >= static_cast<std::streamsize>(sizeof data_)) {
      // Large writes skip the buffer.
      if (!Drain() || !Put(s, static_cast<std::size_t>(n))) return 0;
      return n;
    }
    return std::streambuf::xsputn(s, n);
  }
  int sync() override { return Drain() ? 0 : -1; }

  // Writers that fill in a header after the data (archives) move back and
  // forth; the pending bytes go out before the descriptor moves.
  pos_type seekoff(off_type off, std::ios::seekdir dir, std::ios::openmode which) override {
    if (!(which & std::ios::out) || owner_.fd_ < 0) return pos_type(off_type(-1));
    const auto pending = static_cast<off_type>(pptr() - pbase());
    if (dir == std::ios::cur && off == 0) {
      const off_t here = ::lseek(owner_.fd_, 0, SEEK_CUR);
      return here < 0 ? pos_type(off_type(-1)) : pos_type(static_cast<off_type>(here) + pending);
    }
    if (!Drain()) return pos_type(off_type(-1));
    const int whence = dir == std::ios::beg ? SEEK_SET : dir == std::ios::cur ? SEEK_CUR : SEEK_END;
    const off_t moved = ::lseek(owner_.fd_, static_cast<off_t>(off), whence);
    return moved < 0 ? pos_type(off_type(-1)) : pos_type(static_cast<off_type>(moved));
  }
  pos_type seekpos(pos_type pos, std::ios::openmode which) override {
    return seekoff(static_cast<off_type>(pos), std::ios::beg, which);
  }

 private:
  AtomicFileWriter& owner_;
  char data_[65536];
};

AtomicFileWriter::AtomicFileWriter(std::filesystem::path target, mode_t mode, FileSync sync)
    : target_(std::move(target)), sync_(sync) {
  buffer_ = std::make_unique<Buffer>(*this);
  stream_ = std::make_unique<std::ostream>(buffer_.get());
  RemoveAbandonedTemporaries(target_);
  int error = 0;
  for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
    temp_ = target_;
    temp_ += "." + RandomSuffix() + ".tmp";
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd_ < 0) {
      error = errno;
      if (error != EEXIST) break;
      continue;
    }
    // The lock says "still being written" to every other process; it lives
    // on a second descriptor until the commit's rename is done. A remover
    // that took the file in the moment before the lock leaves it unnamed:
    // then another name is tried.
    lockFd_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (lockFd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0 || !StillNamed(temp_, fd_)) {
      error = lockFd_ < 0 ? errno : EEXIST;
      ::close(fd_);
      if (lockFd_ >= 0) ::close(lockFd_);
      fd_ = lockFd_ = -1;
    }
  }
  if (fd_ < 0) {
    error_ = error != 0 ? error : EEXIST;
    temp_.clear();
    stream_->setstate(std::ios::badbit);
    return;
  }
  // The mode given to open() is narrowed by the umask; the caller's mode is meant.
  ::fchmod(fd_, mode);
}

AtomicFileWriter::~AtomicFileWriter() {
  // Removed while still locked, so no remover meets it half gone.
  if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
  if (fd_ >= 0) ::close(fd_);
  if (lockFd_ >= 0) ::close(lockFd_);
}

bool AtomicFileWriter::ok() const { return fd_ >= 0 && error_ == 0 && stream_->good(); }

std::ostream& AtomicFileWriter::stream() { return *stream_; }

bool AtomicFileWriter::Write(std::string_view bytes) {
  stream_->write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return ok();
}

int AtomicFileWriter::error() const { return error_; }

void AtomicFileWriter::Fail(int error) {
  if (error_ == 0) error_ = error ? error : EIO;
  stream_->setstate(std::ios::badbit);
}

bool AtomicFileWriter::Commit() { return Finish(true); }

bool AtomicFileWriter::CommitIfAbsent() { return Finish(false); }

bool AtomicFileWriter::Finish(bool replace) {
  if (committed_ || fd_ < 0) return false;
  stream_->flush();
  if (!ok()) {
    Fail(EIO);  // keeps the first error when there was one
  } else if (int injected = InjectedFault(FaultOp::kFlush, target_.native())) {
    Fail(injected);
  } else if (sync_ == FileSync::kDurable && ::fsync(fd_) != 0) {
    Fail(errno);
  }
  if (::close(fd_) != 0 && error_ == 0) Fail(errno);
  fd_ = -1;
  if (error_ == 0) {
    const FaultDecision fault = DecideFault(FaultOp::kRename, target_.native());
    // Whatever odd entry stands at the target is not the program's file: the
    // rename takes its place (the entry itself, never what a link points to).
    const std::string odd = replace ? OddEntryAt(target_) : std::string();
    if (fault.error != 0) {
      Fail(fault.error);
    } else {
      // link() never replaces an existing name: the first writer wins.
      const int moved = replace ? ::rename(temp_.c_str(), target_.c_str()) : ::link(temp_.c_str(), target_.c_str());
      if (moved != 0) Fail(errno);
      if (fault.kill) EndProcessAsCrash();
    }
    if (!odd.empty()) {
      NotePlatformProblem(error_ == 0 ? "Replaced \"" + target_.string() + "\" with the program's file: it was " + odd
                                      : "Cannot replace \"" + target_.string() + "\": it is " + odd);
    }
  }
  if (error_ != 0 || !replace) ::unlink(temp_.c_str());
  ::close(lockFd_);
  lockFd_ = -1;
  if (error_ != 0) {
    temp_.clear();
    return false;
  }
  committed_ = true;
  if (sync_ != FileSync::kDurable) return true;
  // The new name itself reaches the disk with the folder's entry.
  std::filesystem::path folder = target_.parent_path();
  int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

int RemoveAbandonedTemporaries(const std::filesystem::path& target) {
  const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
  const std::string prefix = target.filename().string() + ".";
  int removed = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // "<target>.<12 hex digits>.tmp", as the writers name them.
    if (name.size() != prefix.size() + kRandomSuffixDigits + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - 4, 4, ".tmp") != 0 ||
        name.find_first_not_of("0123456789abcdef", prefix.size()) != name.size() - 4) {
      continue;
    }
    const std::filesystem::path& file = it->path();
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) continue;
    FdCloser closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !OddEntryKind(st).empty()) continue;
    // A writer that runs holds the lock; one that ended took it with it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !StillNamed(file, st)) continue;
    if (::unlink(file.c_str()) != 0) continue;
    ++removed;
    NotePlatformProblem("Removed \"" + file.string() + "\": a temporary file that an ended writer left unfinished");
  }
  return removed;
}

bool WriteFileAtomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode, int* error,
                         FileSync sync) {
  AtomicFileWriter writer(target, mode, sync);
  bool done = writer.Write(bytes) && writer.Commit();
  if (error) *error = done ? 0 : writer.error();
  return done;
}

bool CopyFileAtomically(const std::filesystem::path& from, const std::filesystem::path& to, mode_t mode, int* error,
                        FileSync sync) {
  int ignored = 0;
  int& failure = error ? *error : ignored;
  failure = 0;
  InputFile input;
  const ReadFileStatus opened = input.OpenOwn(from);
  if (opened != ReadFileStatus::kOk) {
    failure = opened == ReadFileStatus::kNotRegular ? EINVAL : input.error() != 0 ? input.error() : ENOENT;
    return false;
  }
  AtomicFileWriter writer(to, mode, sync);
  std::vector<char> chunk(65536);
  for (std::uint64_t at = 0; writer.ok();) {
    const long long n = input.ReadAt(at, chunk.data(), chunk.size());
    if (n < 0) {
      failure = errno != 0 ? errno : EIO;
      return false;
    }
    if (n == 0) break;
    writer.Write(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    at += static_cast<std::uint64_t>(n);
  }
  if (writer.Commit()) return true;
  failure = writer.error() != 0 ? writer.error() : EIO;
  return false;
}

OutputFile::~OutputFile() { Close(); }

bool OutputFile::Open(const std::filesystem::path& path, Mode mode, mode_t createMode) {
  Close();
  error_ = 0;
  odd_ = false;
  path_ = path;
  size_ = position_ = 0;
  appends_ = false;
  // O_NONBLOCK: a FIFO without a reader fails instead of waiting for one.
  // O_NOFOLLOW: a link at the path is not the program's file. No O_TRUNC:
  // nothing is emptied before it is known to be the program's own file.
  int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  if (mode == Mode::kTruncate || mode == Mode::kAppend) flags |= O_CREAT;
  if (mode == Mode::kAppend || mode == Mode::kAppendExisting) flags |= O_APPEND;
  const int fd = ::open(path.c_str(), flags, createMode);
  if (fd < 0) {
    error_ = errno;
    odd_ = error_ != ENOENT && !OddEntryAt(path).empty();
    return false;
  }
  FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error_ = errno;
    return false;
  }
  // A FIFO with a reader, or a device, opens: writing to it would feed (or
  // wait on) someone else.
  if (!OddEntryKind(st).empty()) {
    error_ = S_ISREG(st.st_mode) ? EACCES : ENXIO;
    odd_ = true;
    return false;
  }
  // An empty file (every new one) is not truncated: on ext4 a truncate is a
  // journalled change even when nothing goes, and one to size 0 also makes
  // the close start writing the file out at once, so parallel writers of
  // many small files would queue on the journal and the disk.
  if (mode == Mode::kTruncate && st.st_size != 0 && ::ftruncate(fd, 0) != 0) {
    error_ = errno;
    return false;
  }
  // O_NONBLOCK changes nothing for a regular file's writes; it is cleared
  // only for a descriptor that leaves this object (TakeDescriptor).
  appends_ = mode == Mode::kAppend || mode == Mode::kAppendExisting;
  size_ = mode == Mode::kTruncate ? 0 : static_cast<std::uint64_t>(st.st_size);
  position_ = appends_ ? size_ : 0;
  fd_ = std::exchange(closer.fd, -1);
  return true;
}

bool OutputFile::Write(std::string_view bytes) {
  if (fd_ < 0 || error_ != 0) return false;
  if (!WriteCounted(fd_, bytes.data(), bytes.size(), path_, error_)) return false;
  position_ += bytes.size();
  if (appends_) {
    // An append lands at the file's end, wherever other writers left it.
    const off_t end = ::lseek(fd_, 0, SEEK_CUR);
    if (end >= 0) position_ = static_cast<std::uint64_t>(end);
    size_ = position_;
  } else {
    size_ = std::max(size_, position_);
  }
  return true;
}

bool OutputFile::Close() {
  if (fd_ < 0) return error_ == 0;
  if (::close(fd_) != 0 && error_ == 0) error_ = errno;
  fd_ = -1;
  return error_ == 0;
}

bool OutputFile::Look(Now& now) const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return false;
  now.size = static_cast<std::uint64_t>(st.st_size);
  now.named = st.st_nlink > 0;
  return true;
}

int OutputFile::TakeDescriptor() {
  // A started program gets a plain blocking descriptor.
  if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  return std::exchange(fd_, -1);
}

std::string OddEntryAt(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return OddEntryKind(st);
}

bool RemoveOddEntry(const std::filesystem::path& path, std::error_code& error) {
  error.clear();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) error.assign(errno, std::generic_category());
    return !error;
  }
  if (S_ISDIR(st.st_mode)) return RemoveTree(path, error);
  if (int injected = InjectedFault(FaultOp::kRemove, path.native())) {
    error.assign(injected, std::generic_category());
    return false;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) error.assign(errno, std::generic_category());
  return !error;
}

bool RemoveTree(const std::filesystem::path& path, std::error_code& error) {
  error.clear();
  const auto status = std::filesystem::symlink_status(path, error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) error.clear();
    return !error;
  }
  if (status.type() == std::filesystem::file_type::directory) {
    std::vector<std::filesystem::path> entries;
    for (std::filesystem::directory_iterator it(path, error); !error && it != std::filesystem::directory_iterator();
         it.increment(error)) {
      entries.push_back(it->path());
    }
    if (error) return false;
    for (const auto& entry : entries) {
      if (!RemoveTree(entry, error)) return false;
    }
  }
  if (int injected = InjectedFault(FaultOp::kRemove, path.native())) {
    error.assign(injected, std::generic_category());
    return false;
  }
  std::filesystem::remove(path, error);
  return !error;
}

bool EnsurePrivateFolder(const std::filesystem::path& folder, WiderFolder wider, std::string* why) {
  std::string ignored;
  std::string& reason = why ? *why : ignored;
  // A folder that is there already is looked at once; only a missing one is made.
  struct stat st {};
  bool there = ::lstat(folder.c_str(), &st) == 0;
  if (!there) {
    CreatePrivateFolders(folder);
    there = ::lstat(folder.c_str(), &st) == 0;
  }
  if (!there || !S_ISDIR(st.st_mode)) {
    reason = "not a folder";
    return false;
  }
  if (st.st_uid != RealUserId()) {
    reason = "it belongs to another user";
    return false;
  }
  if ((st.st_mode & 077) != 0 && wider == WiderFolder::kRefuse) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    reason = std::string("other users have access (mode ") + mode + ")";
    return false;
  }
  if ((st.st_mode & 0777) != 0700) ::chmod(folder.c_str(), 0700);
  return true;
}

}  // namespace ravo::platform
