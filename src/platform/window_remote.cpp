// Windows across processes. Each process with top-level windows listens on
// "<pid>.sock" (SOCK_SEQPACKET) in the machine's "windows" folder and keeps
// one record "<pid>-<id>.rec" per top-level window there. A request is one
// connection: a header packet, the WM_COPYDATA bytes in packets of at most
// kChunk bytes, and one reply packet. Both ends check with SO_PEERCRED that
// the other runs as the same user; the folder is private to the user as well.
// A process that ends without closing leaves its socket and records behind:
// the next process that finds them (starting its listener, or scanning the
// records for FindWindowW) removes them once no one listens on the socket.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/fault_injection.h"
#include "platform/checked_mutex.h"
#include "platform/file_io.h"
#include "platform/handle.h"
#include "platform/json_text.h"
#include "platform/machine.h"
#include "platform/notes.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "platform/window.h"
#include "platform/window_internal.h"

namespace ravo::platform::window_detail {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kMagic = 0x4D575652;  // "RVWM"
constexpr std::size_t kChunk = 32 * 1024;

enum class Kind : std::uint32_t { kPost = 1, kSend = 2, kIsHung = 3 };

struct Request {
  std::uint32_t magic = kMagic;
  Kind kind = Kind::kPost;
  std::uint32_t flags = 0;
  std::uint32_t timeoutMs = 0;
  std::uint32_t infinite = 0;
  std::uint32_t msg = 0;
  std::uint64_t hwnd = 0;
  std::uint64_t wParam = 0;
  std::int64_t lParam = 0;
  std::uint64_t copyDataTag = 0;  // dwData of WM_COPYDATA
  std::uint32_t copyDataBytes = 0;
  std::uint32_t hasCopyData = 0;
};

// The bytes of one WM_COPYDATA, in pages mapped for them alone: the kernel
// backs a page only once a received byte lands in it, so the memory grows as
// the data arrives, and unmapping gives every page back at once (a heap would
// keep the freed buffers of many worker threads resident). Not copyable.
class CarriedBytes {
 public:
  CarriedBytes() = default;
  ~CarriedBytes() {
    if (data_) ::munmap(data_, size_);
  }
  CarriedBytes(const CarriedBytes&) = delete;
  CarriedBytes& operator=(const CarriedBytes&) = delete;

  // Room for `size` bytes; false when it cannot be mapped.
  bool Map(std::size_t size) {
    if (size == 0) return true;
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<std::uint8_t*>(p);
    size_ = size;
    return true;
  }
  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

std::atomic<std::size_t> g_liveCarriedCopies{0};

// The WM_COPYDATA of a frame as the receiving procedure sees it. Made only for
// a request that carries bytes; counted while it lives (LiveCarriedCopies).
struct CarriedCopyData {
  CarriedCopyData() { ++g_liveCarriedCopies; }
  ~CarriedCopyData() { --g_liveCarriedCopies; }
  CarriedCopyData(const CarriedCopyData&) = delete;
  CarriedCopyData& operator=(const CarriedCopyData&) = delete;

  COPYDATASTRUCT record;
  CarriedBytes bytes;
};

struct Reply {
  std::uint32_t magic = kMagic;
  std::uint32_t ok = 0;
  std::uint32_t error = 0;
  std::uint32_t reserved = 0;
  std::int64_t result = 0;
};

fs::path WindowsFolder() { return MachineFolder("windows"); }

std::string SocketName(DWORD pid) { return std::to_string(pid) + ".sock"; }

std::string RecordName(HWND hwnd) {
  return std::to_string(HwndPid(hwnd)) + "-" + std::to_string(HwndId(hwnd)) + ".rec";
}

bool FillAddress(const fs::path& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.empty() || text.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, text.c_str(), text.size() + 1);
  return true;
}

bool PeerIsSameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

// Waits until `fd` is readable; false on time-out (-1 waits forever).
bool WaitReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int n = ::poll(&p, 1, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

bool SendPacket(int fd, const void* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(size);
  }
}

// One packet of exactly `size` bytes.
bool ReceivePacket(int fd, void* data, std::size_t size, int timeoutMs) {
  if (!WaitReadable(fd, timeoutMs)) return false;
  for (;;) {
    ssize_t n = ::recv(fd, data, size, MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(size);
  }
}

// The WM_COPYDATA bytes that `req` announces, received from `fd` in packets
// of kChunk bytes, each within 10 s; null when they cannot be mapped or do
// not all come.
std::shared_ptr<CarriedCopyData> ReceiveCopyData(int fd, const Request& req) {
  auto copy = std::make_shared<CarriedCopyData>();
  if (!copy->bytes.Map(req.copyDataBytes)) return nullptr;
  for (std::size_t got = 0; got < copy->bytes.size();) {
    const std::size_t part = std::min(kChunk, copy->bytes.size() - got);
    if (!ReceivePacket(fd, copy->bytes.data() + got, part, 10000)) return nullptr;
    got += part;
  }
  copy->record.dwData = req.copyDataTag;
  copy->record.cbData = req.copyDataBytes;
  copy->record.lpData = copy->bytes.data();
  return copy;
}

// ---- files of ended processes ------------------------------------------------------

enum class ListenerState { kLive, kEnded, kNone };

// Whether a process listens on `socketPath`. A socket file without a listener
// refuses at once; a busy listener (full backlog) counts as live.
ListenerState ProbeListener(const fs::path& socketPath) {
  sockaddr_un addr{};
  if (!FillAddress(socketPath, &addr)) return ListenerState::kLive;
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return ListenerState::kLive;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int error = errno;
  ::close(fd);
  if (rc == 0) return ListenerState::kLive;
  if (error == ECONNREFUSED) return ListenerState::kEnded;
  if (error == ENOENT) return ListenerState::kNone;
  return ListenerState::kLive;
}

// Removes the socket and window records that an ended process `pid` left in
// `folder`. Under the folder's guard, which a listener also holds while it
// binds, so a process that has just reused that pid never loses its socket:
// either it listens already (and nothing is removed) or it binds afterwards.
void RemoveFilesOfEndedProcess(const fs::path& folder, DWORD pid) {
  if (pid == static_cast<DWORD>(::getpid())) return;
  FolderGuard guard(folder);
  if (!guard.ok()) return;
  const fs::path socketPath = folder / SocketName(pid);
  const ListenerState state = ProbeListener(socketPath);
  if (state == ListenerState::kLive) return;
  std::error_code ec;
  if (state == ListenerState::kEnded) fs::remove(socketPath, ec);
  const std::string prefix = std::to_string(pid) + "-";
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code removeError;
    if (name.rfind(prefix, 0) == 0 && it->path().extension() == ".rec") fs::remove(it->path(), removeError);
  }
}

// The pids of the listener sockets in `folder` other than this process's.
std::vector<DWORD> OtherListenerPids(const fs::path& folder) {
  std::vector<DWORD> pids;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() != ".sock") continue;
    const std::string stem = it->path().stem().string();
    if (stem.empty() || stem.find_first_not_of("0123456789") != std::string::npos || stem.size() > 10) continue;
    const unsigned long long pid = std::stoull(stem);
    if (pid != 0 && pid <= 0xFFFFFFFFull && pid != static_cast<unsigned long long>(::getpid())) {
      pids.push_back(static_cast<DWORD>(pid));
    }
  }
  return pids;
}

// ---- records -------------------------------------------------------------------

nlohmann::json Units(const WString& text) {
  auto a = nlohmann::json::array();
  for (char16_t c : text) a.push_back(static_cast<unsigned>(c));
  return a;
}

// The text of an array of UTF-16 units without NUL (a window's text and its
// class name end at the first NUL on Windows, so no window has one inside);
// nullopt for anything else.
std::optional<WString> FromUnits(const nlohmann::json& a) {
  if (!a.is_array()) return std::nullopt;
  WString text;
  for (const auto& v : a) {
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() == 0 || v.get<std::uint64_t>() > 0xFFFF) {
      return std::nullopt;
    }
    text.push_back(static_cast<char16_t>(v.get<std::uint64_t>()));
  }
  return text;
}

// A whole number of `j` within [1, max]; nullopt for anything else (no field
// of a record is 0, and a fraction or a number out of range is none).
std::optional<std::uint64_t> Positive(const nlohmann::json& j, std::uint64_t max) {
  if (!j.is_number_unsigned() || j.get<std::uint64_t>() == 0 || j.get<std::uint64_t>() > max) return std::nullopt;
  return j.get<std::uint64_t>();
}

// The window record that `j` holds, every field as PublishWindow writes it:
// a window of a process (both ids non-zero), a thread that owns it, a class
// name, a title, a creation time. Nullopt with `*why` set when any field is
// missing or out of its range: a record is taken whole or not at all, so no
// call answers from half of one (a title for a window without a thread).
std::optional<WindowRecord> RecordFromJson(const nlohmann::json& j, std::string* why) {
  if (!j.is_object()) {
    *why = "not a JSON object";
    return std::nullopt;
  }
  const auto field = [&j](const char* name) { return j.contains(name) ? j[name] : nlohmann::json(); };
  const nlohmann::json hwndText = field("hwnd");
  const std::string digits = hwndText.is_string() ? hwndText.get<std::string>() : std::string();
  unsigned long long hwnd = 0;
  if (!digits.empty() && digits.size() <= 20 && digits.find_first_not_of("0123456789") == std::string::npos) {
    errno = 0;
    hwnd = std::strtoull(digits.c_str(), nullptr, 10);
    if (errno != 0) hwnd = 0;  // beyond 64 bits
  }
  WindowRecord r;
  r.hwnd = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(hwnd));
  if (HwndId(r.hwnd) == 0 || HwndPid(r.hwnd) == 0) {
    *why = "no window handle";
    return std::nullopt;
  }
  const auto pid = Positive(field("pid"), 0xFFFFFFFF);
  if (!pid || *pid != HwndPid(r.hwnd)) {
    *why = "no process id, or not the window handle's";
    return std::nullopt;
  }
  const auto tid = Positive(field("tid"), 0xFFFFFFFF);
  if (!tid) {
    *why = "no thread id";
    return std::nullopt;
  }
  auto className = FromUnits(field("class"));
  if (!className || className->empty()) {
    *why = "no class name";
    return std::nullopt;
  }
  auto title = FromUnits(field("title"));
  if (!title) {
    *why = "no title";
    return std::nullopt;
  }
  const auto created = Positive(field("created"), INT64_MAX);
  if (!created) {
    *why = "no creation time";
    return std::nullopt;
  }
  r.pid = static_cast<DWORD>(*pid);
  r.threadId = static_cast<DWORD>(*tid);
  r.className = std::move(*className);
  r.title = std::move(*title);
  r.created = static_cast<std::int64_t>(*created);
  return r;
}

// A record holds a few hundred bytes; even a title of thousands of
// characters stays far below this.
constexpr std::uint64_t kMaxRecordBytes = 256 * 1024;

// The record in `file`, taken whole or not at all. Anything in a record's
// place that is none (not a regular file of this user, too large, no JSON,
// a field missing or out of range, the record of another window than the
// file's name says) is skipped and noted, naming the file and why: once per
// process (platform/notes.h), however often the folder is scanned. A file
// that is gone (its window closed meanwhile) is skipped without a note.
std::optional<WindowRecord> ParseRecord(const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno != ENOENT) NoteDamagedFile(file, std::strerror(errno));
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    NoteDamagedFile(file, "not a regular file");
    return std::nullopt;
  }
  if (st.st_uid != ::geteuid()) {
    NoteDamagedFile(file, "it belongs to another user");
    return std::nullopt;
  }
  const ReadFileResult read = ReadRegularFile(file, kMaxRecordBytes);
  NoteDamagedFile(file, read);
  if (read.status != ReadFileStatus::kOk) return std::nullopt;
  JsonTextStatus status = JsonTextStatus::kOk;
  const nlohmann::json j = ParseJsonText(read.bytes, &status);
  NoteDamagedJsonFile(file, status);
  if (status != JsonTextStatus::kOk) return std::nullopt;
  std::string why;
  auto r = RecordFromJson(j, &why);
  if (r && file.filename() != RecordName(r->hwnd)) {
    // The file of one window would answer for another.
    why = "the record of another window";
    r.reset();
  }
  if (!r) NoteDamagedFile(file, "not a window record: " + why);
  return r;
}

// Whether a message from another process would hand the window a pointer
// (or a handle that is a pointer here) into this process: creation records,
// text buffers, device contexts, fonts, drawing records, a timer procedure, a
// WM_COPYDATA record without its carried bytes. A frame carries only
// numbers, so such a request could only make the window read, write or call
// whatever address the peer chose; it is refused before any window sees it.
bool CarriesPointer(const Request& req) {
  switch (req.msg) {
    case WM_CREATE:
    case WM_NCCREATE:
    case WM_SETTEXT:
    case WM_GETTEXT:
    case WM_ERASEBKGND:
    case WM_DRAWITEM:
    case WM_SETFONT:
    case WM_NCPAINT:
    case WM_CTLCOLORSTATIC:
      return true;
    case WM_COPYDATA:
      return req.kind != Kind::kSend || !req.hasCopyData;
    case WM_TIMER:
      return req.lParam != 0;
    default:
      return false;
  }
}

// The connection to the listener of `pid`, checked to belong to our user;
// -1 with the error set otherwise.
int ConnectTo(DWORD pid) {
  auto folder = WindowsFolder();
  sockaddr_un addr{};
  if (folder.empty() || !FillAddress(folder / SocketName(pid), &addr)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return -1;
  }
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return -1;
  }
  if (!PeerIsSameUser(fd)) {
    ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  return fd;
}

// ---- what the listener takes in at once --------------------------------------------

// Keeps the connections being served and the WM_COPYDATA bytes they announced
// within kMaxWindowConnections and kMaxWindowBytesInFlight (see window.h).
// A slot's budget is reserved when its request announces its size; the
// buffer itself grows as the bytes arrive. Thread-safe.
class Intake {
 public:
  // One admitted connection; its members are guarded by the intake's lock.
  struct Slot {
    int fd = -1;
    bool receiving = true;  // its request has not arrived whole yet
    std::uint64_t reserved = 0;
  };

  // Admits `fd`, making room by dropping the connection that has waited
  // longest for its request. Null when no connection can be dropped: the
  // caller closes `fd` unserved.
  std::shared_ptr<Slot> Admit(int fd) {
    DeferNotes notesAfterTheLock;
    std::lock_guard lock(mu_);
    if (slots_.size() >= kMaxWindowConnections) {
      if (!DropLongestWaitingLocked(nullptr, false)) {
        Note("Window messages: a connection was refused: " + std::to_string(kMaxWindowConnections) +
             " connections are being answered already");
        return nullptr;
      }
      Note("Window messages: a connection was dropped: " + std::to_string(kMaxWindowConnections) +
           " connections at once, and it had waited longest for its request");
    }
    auto slot = std::make_shared<Slot>();
    slot->fd = fd;
    slots_.push_back(slot);
    return slot;
  }

  // Reserves `bytes` for the request of `slot`, dropping the connections that
  // have waited longest for their requests until it fits. False when it
  // cannot fit, or when it is more than one message may carry
  // (kMaxCopyDataBytes): the request is to be dropped.
  bool Reserve(Slot& slot, std::uint64_t bytes) {
    DeferNotes notesAfterTheLock;
    std::lock_guard lock(mu_);
    if (bytes > kMaxCopyDataBytes) {
      NoteSizeDropLocked("Window messages: a request was dropped: its " + std::to_string(bytes) + " bytes pass the " +
                         std::to_string(kMaxCopyDataBytes >> 20) + " MiB one message may carry");
      return false;
    }
    bool dropped = false;
    while (reserved_ + bytes > kMaxWindowBytesInFlight) {
      if (!DropLongestWaitingLocked(&slot, true)) {
        NoteSizeDropLocked("Window messages: a request was dropped: its " + std::to_string(bytes) +
                           " bytes would pass the " + std::to_string(kMaxWindowBytesInFlight >> 20) +
                           " MiB in flight");
        return false;
      }
      dropped = true;
    }
    if (dropped) {
      Note("Window messages: a connection was dropped: more than " + std::to_string(kMaxWindowBytesInFlight >> 20) +
           " MiB in flight, and it had waited longest for its request");
    }
    slot.reserved += bytes;
    reserved_ += bytes;
    return true;
  }

  // The request of `slot` has arrived whole; from now on it is answered,
  // never dropped.
  void Arrived(Slot& slot) {
    std::lock_guard lock(mu_);
    slot.receiving = false;
  }

  // Gives back the bytes reserved for the request of `slot`, whose carried
  // data the worker no longer holds; the connection stays admitted.
  void Release(Slot& slot) {
    std::lock_guard lock(mu_);
    reserved_ -= slot.reserved;
    slot.reserved = 0;
  }

  // Gives back what `slot` holds. The caller closes its descriptor afterwards,
  // never before (a drop shuts the descriptor down under the lock).
  void Leave(const std::shared_ptr<Slot>& slot) {
    std::lock_guard lock(mu_);
    reserved_ -= slot->reserved;
    slot->reserved = 0;
    slots_.remove(slot);
  }

 private:
  // Notes of requests dropped for their size: a few are plenty to see what a
  // peer sends.
  static constexpr int kMaxSizeNotes = 16;

  static bool Note(const std::string& text) { return NotePlatformProblem(text); }

  // Notes a request dropped for its size. The note names the size, so nearly
  // every one is new, and each new note is kept for the life of the process
  // (platform/notes.h): after kMaxSizeNotes of them one more says that later
  // ones go unnoted, so a peer repeating such requests cannot make this
  // process's memory grow through its notes. REQUIRES: mu_ held.
  void NoteSizeDropLocked(const std::string& text) {
    if (sizeNotes_ > kMaxSizeNotes) return;
    if (sizeNotes_ == kMaxSizeNotes) {
      Note("Window messages: further requests dropped for their size are not noted");
      ++sizeNotes_;
      return;
    }
    if (Note(text)) ++sizeNotes_;
  }

  // Drops the slot admitted first among those still receiving (but `keep`;
  // with `holdingBytes`, only one that holds some of the budget).
  // REQUIRES: mu_ held.
  bool DropLongestWaitingLocked(const Slot* keep, bool holdingBytes) {
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      Slot& slot = **it;
      if (!slot.receiving || &slot == keep || (holdingBytes && slot.reserved == 0)) continue;
      // Its worker wakes from its read and ends; its descriptor stays open
      // until the worker has left, so this never hits a reused number.
      ::shutdown(slot.fd, SHUT_RDWR);
      reserved_ -= slot.reserved;
      slot.reserved = 0;
      slots_.erase(it);
      return true;
    }
    return false;
  }

  CheckedMutex mu_{"window request slots"};
  std::list<std::shared_ptr<Slot>> slots_;  // in order of admission
  std::uint64_t reserved_ = 0;
  int sizeNotes_ = 0;  // notes made by NoteSizeDropLocked
};

// ---- the listener ----------------------------------------------------------------

// Serves the windows of this process to other processes. Started with the
// first top-level window; stopped at process exit, after the threads' own
// clean-up has released every pending send.
class WindowServer {
 public:
  static WindowServer& Instance() {
    static WindowServer* server = new WindowServer;
    return *server;
  }

  // Listens in the machine's current "windows" folder. The folder only
  // changes when a test points the process at a new stand-in machine; the
  // listener then moves there.
  bool EnsureStarted() {
    // A start notes what it finds in the folder (an odd guard file) under
    // the locks below; the notes go out once they are released.
    DeferNotes notesAfterTheStart;
    const auto folder = WindowsFolder();
    {
      std::lock_guard lock(mutex_);
      if (listenFd_ >= 0 && folder == folder_) return true;
      if (listenFd_ < 0 && failedFolder_ && *failedFolder_ == folder) return false;
    }
    std::lock_guard transition(lifecycle_);
    StopListening();
    std::lock_guard lock(mutex_);
    if (listenFd_ >= 0) return true;
    if (!Start(folder)) {
      failedFolder_ = folder;
      return false;
    }
    failedFolder_.reset();
    return true;
  }

  void Stop() {
    std::lock_guard transition(lifecycle_);
    StopListening();
  }

  // Waits until every connection accepted so far has been served, then joins
  // the workers that served them.
  void WaitUntilServed() {
    std::unique_lock lock(mutex_);
    workerFinished_.wait(lock, [this] {
      return std::all_of(workers_.begin(), workers_.end(), [](const Worker& w) { return w.finished->load(); });
    });
    // A finished worker has left the lock for good, so it is joined under it.
    for (auto& w : workers_) w.thread.join();
    workers_.clear();
  }

  // ExitProcess ends the process without a stop, as Windows does, and every
  // worker with it. Workers that have finished are joined, and the lock is
  // kept until the end, so no worker can finish unjoined meanwhile: a thread
  // never left finished and unjoined at the end is one the process owned to
  // its end.
  void HoldForExit() {
    mutex_.lock();  // never released: the process ends under it
    for (auto& w : workers_) {
      if (w.finished->load() && w.thread.joinable()) w.thread.join();
    }
  }

 private:
  // REQUIRES: lifecycle_ held.
  void StopListening() {
    std::list<Worker> workers;
    {
      std::lock_guard lock(mutex_);
      if (listenFd_ < 0) return;
      stopping_ = true;
      std::uint64_t one = 1;
      (void)!::write(wakeFd_, &one, sizeof one);
    }
    if (listener_.joinable()) listener_.join();
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    // Only the reading side is cut: a worker waiting for a request wakes,
    // while one that has already handled its request (a post the pump may
    // have acted on, even by ending the process) still gets its reply out.
    for (auto& w : workers) {
      ::shutdown(w.fd, SHUT_RD);
      if (w.thread.joinable()) w.thread.join();
    }
    std::lock_guard lock(mutex_);
    ::close(listenFd_);
    ::close(wakeFd_);
    listenFd_ = -1;
    std::error_code ec;
    fs::remove(socketPath_, ec);
    RemoveOwnRecords();
  }

  struct Worker {
    int fd = -1;
    std::shared_ptr<std::atomic<bool>> finished;
    std::thread thread;
  };

  bool Start(const fs::path& folder) {
    if (folder.empty()) return false;
    folder_ = folder;
    socketPath_ = folder / SocketName(static_cast<DWORD>(::getpid()));
    sockaddr_un addr{};
    if (!FillAddress(socketPath_, &addr)) return false;
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    {
      FolderGuard guard(folder);
      // Records left by a crashed process that had our pid are not ours.
      RemoveOwnRecords();
      ::unlink(socketPath_.c_str());
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return false;
      }
      ::chmod(socketPath_.c_str(), 0600);
    }
    // Sockets of processes that ended without closing them would pile up.
    for (DWORD pid : OtherListenerPids(folder)) RemoveFilesOfEndedProcess(folder, pid);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (wakeFd_ < 0) {
      ::close(fd);
      return false;
    }
    listenFd_ = fd;
    stopping_ = false;
    listener_ = std::thread([this] { Listen(); });
    static bool registered = false;
    if (!registered) {
      registered = true;
      std::atexit([] { WindowServer::Instance().Stop(); });
      AddExitStep([] { WindowServer::Instance().HoldForExit(); });
    }
    return true;
  }

  void RemoveOwnRecords() {
    if (folder_.empty()) return;
    const std::string prefix = std::to_string(::getpid()) + "-";
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      auto name = it->path().filename().string();
      if (name.rfind(prefix, 0) == 0) fs::remove(it->path(), ec);
    }
  }

  void Listen() {
    for (;;) {
      pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      int n = ::poll(fds, 2, 1000);
      if (n < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) break;
      Reap();
      if (n <= 0 || !(fds[0].revents & POLLIN)) continue;
      int conn = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      // Window messages from other users are refused.
      if (!PeerIsSameUser(conn)) {
        // The request is read (briefly) and dropped: closing over unread data
        // would reset the connection before the refusal is seen.
        Request ignored;
        if (WaitReadable(conn, 100)) (void)!::recv(conn, &ignored, sizeof ignored, MSG_DONTWAIT | MSG_TRUNC);
        Reply refusal;
        refusal.error = ERROR_ACCESS_DENIED;
        SendPacket(conn, &refusal, sizeof refusal);
        ::close(conn);
        continue;
      }
      DeferNotes notesAfterTheLock;  // the intake's notes
      std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(conn);
        break;
      }
      auto slot = intake_.Admit(conn);
      if (!slot) {
        ::close(conn);
        continue;
      }
      Worker& w = workers_.emplace_back();
      w.fd = conn;
      w.finished = std::make_shared<std::atomic<bool>>(false);
      auto finished = w.finished;
      w.thread = std::thread([this, conn, slot, finished] {
        Serve(conn, *slot);
        intake_.Leave(slot);
        ::close(conn);
        // Under the lock: HoldForExit sees every worker that has finished.
        std::lock_guard done(mutex_);
        finished->store(true);
        workerFinished_.notify_all();
      });
    }
  }

  // A finished worker has left the lock for good, so it is joined under it.
  void Reap() {
    std::lock_guard lock(mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->finished->load()) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Serves one connection: its request, then its reply unless the request
  // was dropped. The reply goes out only after this worker has let go of
  // the request's carried data and given back its budget, so "answered"
  // means "released": once a sender has its answer, what it sent is held
  // here only by a procedure that is still reading it (a send that timed
  // out meanwhile), and by nothing once that procedure has returned.
  void Serve(int fd, Intake::Slot& slot) {
    Request req;
    // A liveness probe connects and leaves without a word.
    if (!ReceivePacket(fd, &req, sizeof req, 10000) || req.magic != kMagic) return;
    const std::optional<Reply> reply = Answer(fd, slot, req);
    intake_.Release(slot);
    if (reply) SendPacket(fd, &*reply, sizeof *reply);
  }

  // Receives the rest of `req` and handles it: its reply, or nullopt when the
  // request is dropped. The carried data, if any, is released on return
  // unless a procedure still reads it.
  std::optional<Reply> Answer(int fd, Intake::Slot& slot, const Request& req) {
    std::shared_ptr<CarriedCopyData> copy;
    if (req.hasCopyData) {
      if (!intake_.Reserve(slot, req.copyDataBytes)) return std::nullopt;
      copy = ReceiveCopyData(fd, req);
      if (!copy) return std::nullopt;
    }
    intake_.Arrived(slot);
    Reply reply;
    HWND hwnd = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(req.hwnd));
    if (!IsLocalHwnd(hwnd)) {
      reply.error = ERROR_INVALID_WINDOW_HANDLE;
    } else if (req.hasCopyData && (req.kind != Kind::kSend || req.msg != WM_COPYDATA)) {
      // Carried bytes belong to a sent WM_COPYDATA: any other message would
      // hand its procedure a pointer where it expects a number.
      reply.error = ERROR_INVALID_PARAMETER;
    } else if (req.kind != Kind::kIsHung && CarriesPointer(req)) {
      reply.error = ERROR_INVALID_PARAMETER;
    } else if (req.kind == Kind::kPost) {
      reply.ok = PostMessageW(hwnd, req.msg, req.wParam, req.lParam) ? 1 : 0;
      reply.error = reply.ok ? 0 : GetLastError();
    } else if (req.kind == Kind::kIsHung) {
      reply.ok = 1;
      reply.result = IsHungAppWindow(hwnd);
    } else if (req.kind == Kind::kSend) {
      const LPARAM lParam = copy ? reinterpret_cast<LPARAM>(&copy->record) : req.lParam;
      DWORD_PTR result = 0;
      // The message takes the data over: the procedure's thread holds it
      // until the procedure returns, even when this send gives up first.
      reply.ok = SendLocal(hwnd, req.msg, req.wParam, lParam, req.flags, req.timeoutMs, req.infinite != 0, &result,
                           &stopping_, std::move(copy))
                     ? 1
                     : 0;
      reply.error = reply.ok ? 0 : GetLastError();
      reply.result = static_cast<std::int64_t>(result);
    } else {
      reply.error = ERROR_INVALID_PARAMETER;  // no kind of request
    }
    return reply;
  }

  CheckedMutex lifecycle_{"window server start and stop"};  // one start or stop at a time; taken before mutex_
  CheckedMutex mutex_{"window server"};
  std::condition_variable_any workerFinished_;  // a worker has finished serving
  fs::path folder_;
  fs::path socketPath_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::optional<fs::path> failedFolder_;
  std::atomic<bool> stopping_{false};
  std::thread listener_;
  std::list<Worker> workers_;
  Intake intake_;
};

std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Waits for the reply packet; meanwhile the caller still handles messages
// sent to it (unless SMTO_BLOCK), as it would while waiting for a local send.
bool AwaitReply(int fd, Reply* reply, int timeoutMs, bool serveSent) {
  EnterRemoteWait();
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  bool readable = false;
  for (;;) {
    int slice = 20;
    if (timeoutMs >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        readable = WaitReadable(fd, 0);
        break;
      }
      slice = static_cast<int>(std::min<long long>(left, slice));
    }
    if (WaitReadable(fd, slice)) {
      readable = true;
      break;
    }
    if (serveSent) HandlePendingSentMessages();
  }
  LeaveRemoteWait();
  return readable && ReceivePacket(fd, reply, sizeof *reply, 0) && reply->magic == kMagic;
}

// Sends one request and waits for its reply (-1: without limit).
bool Exchange(HWND hwnd, const Request& req, const void* bytes, Reply* reply, int replyTimeoutMs) {
  if (req.kind != Kind::kIsHung) {
    if (int injected = InjectedFault(FaultOp::kSend, {}, req.msg)) {
      SetLastError(static_cast<DWORD>(injected));
      return false;
    }
  }
  UniqueFd fd(ConnectTo(HwndPid(hwnd)));
  if (fd.get() < 0) return false;
  if (!SendPacket(fd.get(), &req, sizeof req)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  if (req.hasCopyData) {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    for (std::size_t sent = 0; sent < req.copyDataBytes;) {
      std::size_t part = std::min<std::size_t>(kChunk, req.copyDataBytes - sent);
      if (!SendPacket(fd.get(), p + sent, part)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
      }
      sent += part;
    }
  }
  if (!AwaitReply(fd.get(), reply, replyTimeoutMs, !(req.flags & SMTO_BLOCK))) {
    SetLastError(ERROR_TIMEOUT);
    return false;
  }
  if (!reply->ok) {
    SetLastError(reply->error ? reply->error : ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  return true;
}

// A request of `kind` for `hwnd` carrying one message; the send-only fields stay zero.
Request MessageRequest(Kind kind, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Request req;
  req.kind = kind;
  req.hwnd = reinterpret_cast<std::uintptr_t>(hwnd);
  req.msg = msg;
  req.wParam = wParam;
  req.lParam = lParam;
  return req;
}

}  // namespace

void PublishWindow(HWND hwnd, DWORD threadId, const WString& className, const WString& title) {
  if (!WindowServer::Instance().EnsureStarted()) return;
  auto folder = WindowsFolder();
  if (folder.empty()) return;
  nlohmann::json j;
  j["hwnd"] = std::to_string(reinterpret_cast<std::uintptr_t>(hwnd));
  j["pid"] = HwndPid(hwnd);
  j["tid"] = threadId;
  j["class"] = Units(className);
  j["title"] = Units(title);
  auto existing = ParseRecord(folder / RecordName(hwnd));
  j["created"] = existing ? existing->created : NowNanos();
  // Written aside and renamed, so a reader never sees half a record.
  WriteFileAtomically(folder / RecordName(hwnd), j.dump(), 0600, nullptr, FileSync::kReplaceOnly);
}

void WithdrawWindow(HWND hwnd) {
  auto folder = WindowsFolder();
  if (folder.empty()) return;
  std::error_code ec;
  fs::remove(folder / RecordName(hwnd), ec);
}

bool OwnerAlive(DWORD pid) {
  if (pid == static_cast<DWORD>(::getpid())) return true;
  int fd = ConnectTo(pid);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::vector<WindowRecord> LiveWindowRecords() {
  std::vector<WindowRecord> records;
  auto folder = WindowsFolder();
  if (folder.empty()) return records;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() != ".rec") continue;
    if (auto r = ParseRecord(it->path())) records.push_back(std::move(*r));
  }
  // Dead owners are skipped, and their files removed.
  std::map<DWORD, bool> alive;
  std::vector<WindowRecord> live;
  for (auto& r : records) {
    bool ok;
    if (IsLocalHwnd(r.hwnd)) {
      std::lock_guard lock(S().mu);
      auto w = S().windows.find(HwndId(r.hwnd));
      ok = w != S().windows.end() && !w->second->destroying;
    } else {
      auto found = alive.find(r.pid);
      if (found == alive.end()) found = alive.emplace(r.pid, OwnerAlive(r.pid)).first;
      ok = found->second;
    }
    if (ok) live.push_back(std::move(r));
  }
  for (const auto& [pid, isAlive] : alive) {
    if (!isAlive) RemoveFilesOfEndedProcess(folder, pid);
  }
  // Newest first, as a new window comes to the top of the z-order.
  std::sort(live.begin(), live.end(), [](const WindowRecord& a, const WindowRecord& b) {
    if (a.created != b.created) return a.created > b.created;
    return reinterpret_cast<std::uintptr_t>(a.hwnd) < reinterpret_cast<std::uintptr_t>(b.hwnd);
  });
  return live;
}

std::optional<WindowRecord> ReadWindowRecord(HWND hwnd) {
  auto folder = WindowsFolder();
  if (folder.empty()) return std::nullopt;
  return ParseRecord(folder / RecordName(hwnd));
}

void StopWindowServer() { WindowServer::Instance().Stop(); }

std::size_t LiveCarriedCopies() { return g_liveCarriedCopies.load(); }

void WaitUntilWindowRequestsServed() { WindowServer::Instance().WaitUntilServed(); }

BOOL RemotePost(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Request req = MessageRequest(Kind::kPost, hwnd, msg, wParam, lParam);
  Reply reply;
  return Exchange(hwnd, req, nullptr, &reply, 10000) ? 1 : 0;
}

LRESULT RemoteSend(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeoutMs, bool infinite,
                   DWORD_PTR* result) {
  Request req = MessageRequest(Kind::kSend, hwnd, msg, wParam, lParam);
  req.flags = flags;
  req.timeoutMs = timeoutMs;
  req.infinite = infinite ? 1 : 0;
  const void* bytes = nullptr;
  if (msg == WM_COPYDATA) {
    const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    if (!cds || cds->cbData > kMaxCopyDataBytes || (cds->cbData > 0 && !cds->lpData)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    req.hasCopyData = 1;
    req.copyDataTag = cds->dwData;
    req.copyDataBytes = cds->cbData;
    req.lParam = 0;
    bytes = cds->lpData;
  } else if (msg == WM_SETTEXT || msg == WM_GETTEXT) {
    // Their pointers mean nothing in another process and are not carried.
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The receiver applies the flags and the time-out; this side only guards
  // against a receiver that never answers when no time-out is to be waived.
  int replyTimeout = -1;
  if (!infinite && !(flags & SMTO_NOTIMEOUTIFNOTHUNG)) {
    replyTimeout = static_cast<int>(std::min<std::uint64_t>(std::uint64_t{timeoutMs} + HungThreshold(), 0x7FFFFFFF));
  }
  Reply reply;
  if (!Exchange(hwnd, req, bytes, &reply, replyTimeout)) return 0;
  if (result) *result = static_cast<DWORD_PTR>(reply.result);
  return 1;
}

BOOL RemoteIsHung(HWND hwnd) {
  Request req = MessageRequest(Kind::kIsHung, hwnd, 0, 0, 0);
  Reply reply;
  return Exchange(hwnd, req, nullptr, &reply, 10000) && reply.result ? 1 : 0;
}

}  // namespace ravo::platform::window_detail
