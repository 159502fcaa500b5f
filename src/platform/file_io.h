// Safe whole-file reads and atomic file replacement.
//
// Files that the program expects to be small regular files (settings, the
// registry stand-in, machine facts) can be anything on a user's disk: a
// folder, a FIFO that would block an open for ever, a device, a dangling
// link, or gigabytes of garbage. ReadRegularFile opens without blocking,
// accepts only a regular file and reads at most a bound.
//
// A file is replaced the way Windows' ReplaceFile/MoveFileEx callers rely on:
// the new bytes go to a private temporary file created exclusively beside the
// target (never following a link, never reusing someone else's file), are
// flushed to the disk, and only then renamed over the target in one step. A
// failure at any point leaves the old file whole.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/notes.h"

namespace ravo::platform {

enum class ReadFileStatus {
  kOk,
  kMissing,     // nothing at the path (also a dangling link)
  kNotRegular,  // a folder, FIFO, socket or device
  kTooLarge,    // more than the bound
  kFailed,      // opening or reading failed otherwise (errno in `error`)
};

struct ReadFileResult {
  ReadFileStatus status = ReadFileStatus::kFailed;
  std::string bytes;  // whole file when kOk, empty otherwise
  int error = 0;      // errno of the failure, 0 when none
  bool danglingLink = false;  // kMissing because a symbolic link points nowhere
  // ReadOwnFile refused the entry at the path (kNotRegular): what it is, as
  // OddEntryAt names it ("a FIFO", "a symbolic link", ...). Empty otherwise.
  std::string oddEntry;

  // Something is at the path but it cannot be used as the expected file: not
  // a regular file, too large, unreadable, or a link to nothing. A plain
  // missing file is no damage.
  bool damaged() const {
    return status != ReadFileStatus::kOk && (status != ReadFileStatus::kMissing || danglingLink);
  }
};

// The default bound for small documents (settings, registry, machine facts,
// manifests and configurations): no real one comes near it.
inline constexpr std::uint64_t kMaxDocumentBytes = 4u * 1024 * 1024;

// Reads the regular file at `path` (links followed) when it holds at most
// `maxBytes`. Never blocks on a FIFO or device. Thread-safe.
ReadFileResult ReadRegularFile(const std::filesystem::path& path, std::uint64_t maxBytes = kMaxDocumentBytes);

// Reads a file that the program keeps for itself (its settings, records,
// caches, logs) as ReadRegularFile does, but only a regular file of this user
// and never through a link: any other entry at the path (see OddEntryAt) is
// kNotRegular with `oddEntry` naming it, a dangling link included. Thread-safe.
ReadFileResult ReadOwnFile(const std::filesystem::path& path, std::uint64_t maxBytes = kMaxDocumentBytes);

// Short text for log lines: "missing", "a link to nothing", "not a regular
// file", "too large", the odd entry ReadOwnFile refused ("a FIFO", ...), or
// the errno text.
std::string DescribeReadFailure(const ReadFileResult& result);

// What tells one file apart from another, or from itself after a change:
// writing, truncating, setting its times or putting another file in its
// place changes at least one field (within the file system's timestamp
// granularity, which callers that trust it must allow for).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modifiedNs = 0;  // ns since 1970
  std::int64_t changedNs = 0;   // status change, ns since 1970
  bool operator==(const FileIdentity&) const = default;
};

// A regular file opened for reading, the one way every file that came from
// outside is opened (packages, the vault, signed programs, records): the open
// never blocks (a FIFO or device at the path is refused, not waited on), and
// anything but a regular file is refused before a byte is read. Reads are
// positioned (pread), so one open file serves several readers at once.
// Movable, not copyable; the destructor closes.
class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens `path` (links followed). kOk, or kMissing / kNotRegular / kFailed
  // with error() set; `danglingLink` as in ReadFileResult. Closes what was
  // open before.
  ReadFileStatus Open(const std::filesystem::path& path);
  // Opens only a regular file of this user, never through a link: any other
  // entry at `path` is kNotRegular and odd_entry() names it (see OddEntryAt).
  ReadFileStatus OpenOwn(const std::filesystem::path& path);
  bool is_open() const { return fd_ >= 0; }
  // errno of the failed open, 0 when none.
  int error() const { return error_; }
  bool dangling_link() const { return danglingLink_; }
  // What OpenOwn refused; empty otherwise.
  const std::string& odd_entry() const { return oddEntry_; }
  // Size and modification time (ns since 1970) when it was opened.
  std::uint64_t size() const { return size_; }
  std::int64_t modified_ns() const { return modifiedNs_; }
  // The file's identity when it was opened.
  const FileIdentity& identity() const { return identity_; }
  // Reads up to `size` bytes at `offset` into `out`, retrying short reads
  // until `size` bytes or the end of the file. The count read, or -1 (errno
  // set). Thread-safe: it moves no shared file position.
  long long ReadAt(std::uint64_t offset, void* out, std::size_t size) const;
  // The rest of the file from `offset`, at most `maxBytes`: kOk, kTooLarge
  // when there is more, kFailed on a read error.
  ReadFileStatus ReadAll(std::string& out, std::uint64_t maxBytes, std::uint64_t offset = 0) const;
  void Close();

 private:
  ReadFileStatus OpenWith(const std::filesystem::path& path, bool own);

  int fd_ = -1;
  int error_ = 0;
  bool danglingLink_ = false;
  std::string oddEntry_;
  std::uint64_t size_ = 0;
  std::int64_t modifiedNs_ = 0;
  FileIdentity identity_;
};

// A seekable std::istream over an InputFile, for code that reads through
// streams (the zip library, record parsers). It opens the file as InputFile
// does; on failure the stream starts in the fail state and status() says why.
// Each instance has its own position and buffer. Not thread-safe.
class InputFileStream : public std::istream {
 public:
  explicit InputFileStream(const std::filesystem::path& path);
  ~InputFileStream() override;
  InputFileStream(const InputFileStream&) = delete;
  InputFileStream& operator=(const InputFileStream&) = delete;
  ReadFileStatus status() const { return status_; }
  const InputFile& file() const;

 private:
  class Buffer;
  std::unique_ptr<Buffer> buffer_;
  ReadFileStatus status_ = ReadFileStatus::kFailed;
};

// Notes `result` for `path` when it is damaged() (see platform/notes.h):
// "Ignoring damaged file "<path>": <damage>".
void NoteDamagedFile(const std::filesystem::path& path, const ReadFileResult& result);
// The same note for damage found in a file's content: "Ignoring damaged file
// "<path>": <damage>" (e.g. "not JSON").
void NoteDamagedFile(const std::filesystem::path& path, std::string_view damage);

// Holds the exclusive lock of "<folder>/.guard" (created 0600) for its life,
// across processes and between threads alike: the stand-in machine's folders
// use it to serialise steps that must not interleave (a probe and an open, a
// listener's start and the removal of a dead one's files). ok() is false when
// the guard file cannot be opened. Notes made while it is held reach their
// sink once it is released. Not copyable; one thread takes and releases it.
class FolderGuard {
 public:
  explicit FolderGuard(const std::filesystem::path& folder);
  ~FolderGuard();
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  DeferNotes notesAfterTheGuard_;  // first: it ends after the lock is dropped
  std::string folder_;
  int fd_ = -1;
};

// Creates `folder` and its missing parents, each new folder 0700; folders
// that exist already are left as they are. True when `folder` is a folder
// afterwards (links followed).
bool CreatePrivateFolders(const std::filesystem::path& folder);

// Makes sure `path` is a regular file that only its owner can read: creates
// it empty with mode 0600 when nothing is there (never through a link to
// nothing), and takes group and other access away from an existing regular
// file of this user. False when the path holds something else (a link
// included: it is not followed) or the file cannot be created.
bool MakePrivateFile(const std::filesystem::path& path);

// What stands at `path` that the program cannot take for its own file when it
// writes there: "a folder", "a symbolic link", "a FIFO", "a socket", "a
// device" or "another user's file". Empty when nothing is there or a regular
// file of this user is. Links are not followed. Thread-safe.
std::string OddEntryAt(const std::filesystem::path& path);

// Removes the odd entry at `path` so that the program's own file can take its
// place: a folder with all below it, a link itself (never what it points to),
// a FIFO, socket, device node or another user's file. False with `error` set
// when something is still there. Nothing there is no error.
bool RemoveOddEntry(const std::filesystem::path& path, std::error_code& error);

// Whether a commit waits for the disk. kDurable: when Commit returns, the
// bytes and the new name are on the disk. kReplaceOnly, for a small file that
// every start writes again and whose loss in a crash costs nothing: readers
// still see the old or the new file whole, but no commit waits for a disk
// that others keep busy (a wait of up to hundreds of milliseconds).
enum class FileSync { kDurable, kReplaceOnly };

// Writes a new version of one file. The temporary file is created at
// construction (mode `mode`, O_EXCL|O_NOFOLLOW, name "<target>.<random>.tmp"
// beside the target); bytes go through stream() or Write(); Commit() flushes,
// syncs (as `sync` asks) and renames it over the target, whatever entry the
// target is (but a folder, which fails the commit). Destroying a writer that
// was not committed removes its temporary file. A writer holds a lock on its
// temporary file for its whole life, so a temporary that a killed writer left
// is told apart from one still being written: constructing a writer first
// removes the target's temporaries whose writers have ended (see
// RemoveAbandonedTemporaries). Not thread-safe; one writer per target.
class AtomicFileWriter {
 public:
  explicit AtomicFileWriter(std::filesystem::path target, mode_t mode = 0600, FileSync sync = FileSync::kDurable);
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  // False once the temporary file could not be created or a write failed.
  bool ok() const;
  // Buffered stream over the temporary file; a failed write sets its badbit.
  // It can seek (tellp/seekp) within the file, to fill in a header later.
  std::ostream& stream();
  bool Write(std::string_view bytes);
  // True when the target now holds exactly what was written. On false the
  // target is unchanged and the temporary file is gone.
  bool Commit();
  // Commit for a file that must never be replaced once it exists: false with
  // error() EEXIST when the target exists already (that file is kept).
  bool CommitIfAbsent();
  // errno of the first failure, 0 when none.
  int error() const;
  const std::filesystem::path& target() const { return target_; }
  const std::filesystem::path& temp_path() const { return temp_; }

 private:
  class Buffer;
  void Fail(int error);
  bool Finish(bool replace);

  std::filesystem::path target_;
  std::filesystem::path temp_;
  FileSync sync_;
  int fd_ = -1;
  int lockFd_ = -1;  // holds the temporary file's lock until the writer goes
  int error_ = 0;
  bool committed_ = false;
  std::unique_ptr<Buffer> buffer_;
  std::unique_ptr<std::ostream> stream_;
};

// Removes the temporary files "<target>.<random>.tmp" that AtomicFileWriters
// of `target` left when their process ended before commit (a kill, a crash),
// each with a note naming it. A temporary whose writer still runs (in any
// process) is never touched. The count removed. Thread-safe.
int RemoveAbandonedTemporaries(const std::filesystem::path& target);

// A file written from its start or at its end, without a buffer of its own:
// every Write has reached the file when it returns, so a full disk shows at
// the write that hit it. Each Write is one "write" of the fault seam. The open
// never blocks and never follows a link: only a regular file of this user is
// written (see odd()). Not thread-safe; the destructor closes.
class OutputFile {
 public:
  enum class Mode {
    kTruncate,           // created or emptied
    kAppend,             // created when missing, written at its end
    kAppendExisting,     // written at its end; a missing file is not created
    kOverwriteExisting,  // written from its start over what is there, never
                         // emptied; a missing file is not created
  };

  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // False with error() set when the file cannot be opened; kTruncate
  // empties the file only once it is known to be the program's to write. A
  // new file gets `createMode` narrowed by the umask.
  bool Open(const std::filesystem::path& path, Mode mode, mode_t createMode = 0666);
  bool is_open() const { return fd_ >= 0; }
  // The failed open found an odd entry at the path (OddEntryAt names it): a
  // folder (EISDIR), a link (ELOOP), a FIFO or device (ENXIO), a socket, or
  // another user's file (EACCES).
  bool odd() const { return odd_; }
  // False once a write failed (error() tells why); later writes do nothing.
  bool Write(std::string_view bytes);
  // True when every write and the close succeeded.
  bool Close();
  // errno of the first failure, 0 when none.
  int error() const { return error_; }
  // The file's size: what it held when it was opened (0 once emptied) grown
  // by the writes since; in the append modes the file's end after the last
  // write, also when others appended or truncated it meanwhile.
  std::uint64_t size() const { return size_; }
  // What the open file is now, from its descriptor alone (one fstat; the
  // path is not looked at): its size, with what others wrote to it, and
  // whether it still has a name (false once it was removed, or another entry
  // was renamed over it). False when nothing is open or the fstat failed.
  struct Now {
    std::uint64_t size = 0;
    bool named = false;
  };
  bool Look(Now& now) const;
  // Hands the open descriptor (close-on-exec) to the caller, who closes it;
  // this object is closed afterwards. -1 when nothing is open. For a file that
  // becomes a started program's output.
  int TakeDescriptor();

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  int error_ = 0;
  bool odd_ = false;
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;  // where the next write lands (kAppend modes: the end)
  bool appends_ = false;
};

// One-call form: true when `target` now holds `bytes`; false with the old file
// whole (errno in `*error` when given).
bool WriteFileAtomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode = 0600,
                         int* error = nullptr, FileSync sync = FileSync::kDurable);

// Copies the regular file of this user at `from` (never through a link; see
// InputFile::OpenOwn) to `to` as an AtomicFileWriter writes a file, so `to`
// is replaced whole or not at all. False with errno in `*error` (when given)
// when `from` cannot be read (an odd entry there: EINVAL) or `to` cannot be
// written; `to` then stays as it was.
bool CopyFileAtomically(const std::filesystem::path& from, const std::filesystem::path& to, mode_t mode = 0600,
                        int* error = nullptr, FileSync sync = FileSync::kDurable);

// Removes `path` with everything below it, as std::filesystem::remove_all
// does, one entry at a time (the entries of a folder before the folder);
// each removal is one "remove" of the fault seam. Links are removed, never
// followed. A missing path is no error. False with `error` set at the first
// entry that cannot be removed; what was removed before stays removed.
bool RemoveTree(const std::filesystem::path& path, std::error_code& error);

// Creates `folder` (and missing parents) 0700 and checks that it is a real
// folder owned by this user. False when it cannot be made or belongs to
// someone else; a folder of ours with a wider mode is narrowed to 0700, or
// refused with kRefuse (where others may already have placed files in it).
// On false, `why` (when given) says why in a few words.
enum class WiderFolder { kNarrow, kRefuse };
bool EnsurePrivateFolder(const std::filesystem::path& folder, WiderFolder wider = WiderFolder::kNarrow,
                         std::string* why = nullptr);

}  // namespace ravo::platform
