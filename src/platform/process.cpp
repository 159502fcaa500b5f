#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/checked_mutex.h"
#include "platform/command_line.h"
#include "platform/environment.h"
#include "platform/fault_injection.h"
#include "platform/file_io.h"
#include "platform/machine.h"
#include "platform/notes.h"
#include "platform/unicode.h"

namespace ravo::platform {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> g_programsStarted{0};

constexpr auto kPidFdIdType = static_cast<idtype_t>(3);  // P_PIDFD
constexpr DWORD kStatusAccessViolation = 0xC0000005u;
constexpr DWORD kStatusControlCExit = 0xC000013Au;

int PidFdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool HasEnded(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP)) != 0;
}

// Fields of /proc/<pid>/stat after the command name: the state is field 3.
std::optional<std::vector<std::string>> StatFields(pid_t pid, std::string* comm = nullptr) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  auto open = line.find('(');
  auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  if (comm) *comm = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

// The start time (clock ticks since boot) that, with the pid, names one process.
std::string StartTime(pid_t pid) {
  auto fields = StatFields(pid);
  return fields && fields->size() > 19 ? (*fields)[19] : std::string();
}

// ---- the exit-code side channel -------------------------------------------

// A record holds one decimal number of at most ten digits.
constexpr std::uint64_t kMaxExitCodeRecordBytes = 64;

fs::path SideChannelFile(pid_t pid, const std::string& startTime) {
  if (startTime.empty()) return {};
  fs::path folder = MachineFolder("exitcodes");
  if (folder.empty()) return {};
  return folder / (std::to_string(pid) + "-" + startTime);
}

bool WriteSideChannel(pid_t pid, const std::string& startTime, DWORD code) {
  fs::path file = SideChannelFile(pid, startTime);
  if (file.empty()) return false;
  // Replaced whole, so a reader sees no half number; read at once by the
  // parent, so no wait for the disk.
  return WriteFileAtomically(file, std::to_string(code), 0600, nullptr, FileSync::kReplaceOnly);
}

std::optional<DWORD> ReadSideChannel(pid_t pid, const std::string& startTime, bool consume) {
  fs::path file = SideChannelFile(pid, startTime);
  if (file.empty()) return std::nullopt;
  // Any process of the user can put something under the name: only a small
  // regular file is read, never a FIFO that would hold the wait for ever.
  ReadFileResult read = ReadRegularFile(file, kMaxExitCodeRecordBytes);
  if (read.status != ReadFileStatus::kOk) return std::nullopt;
  unsigned long long code = 0;
  const char* const end = read.bytes.data() + read.bytes.size();
  const auto [last, failure] = std::from_chars(read.bytes.data(), end, code);
  if (failure != std::errc() || last == read.bytes.data()) return std::nullopt;
  if (consume) {
    std::error_code ec;
    fs::remove(file, ec);
  }
  return static_cast<DWORD>(code);
}

// The descriptor a detached program writes its output and errors to: the
// end of `outputFile` (created 0600), /dev/null when it is empty. Only a
// regular file of the user is written, never through a link nor waiting on a
// FIFO; anything else there is noted and the program writes to /dev/null, as
// without an output file. -1 when the file cannot be opened otherwise.
int OpenProgramOutput(const fs::path& outputFile) {
  if (!outputFile.empty()) {
    OutputFile out;
    if (out.Open(outputFile, OutputFile::Mode::kAppend, 0600)) return out.TakeDescriptor();
    if (!out.odd()) return -1;
    NotePlatformProblem("Cannot write the program output \"" + outputFile.string() + "\": it is " +
                        OddEntryAt(outputFile));
  }
  return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
}

// Codes left by processes that nobody asked about are dropped after a day.
void PruneSideChannel() {
  fs::path folder = MachineFolder("exitcodes");
  if (folder.empty()) return;
  const auto limit = fs::file_time_type::clock::now() - std::chrono::hours(24);
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->last_write_time(e2) < limit && !e2) fs::remove(it->path(), e2);
  }
}

// The 8-bit status under which a 32-bit code leaves: a non-zero code never
// leaves as 0, so a lost side channel cannot turn a failure into success.
int StatusFor(DWORD code) {
  int status = static_cast<int>(code & 0xFF);
  return code != 0 && status == 0 ? 255 : status;
}

// Children whose handles were closed (or never asked for) before they ended:
// reaped whenever the layer starts or inspects a process, so they do not
// linger as zombies.
CheckedMutex g_orphansMutex{"orphaned children"};
struct Orphan {
  pid_t pid;
  int pidfd;
  std::string startTime;
};
std::vector<Orphan> g_orphans;
// Exit codes of children this process has reaped, for later handles to them.
std::map<std::pair<pid_t, std::string>, DWORD> g_reapedCodes;

void ReapOrphans() {
  // Reading a side channel may note a refused machine folder.
  DeferNotes notesAfterTheLock;
  std::lock_guard lock(g_orphansMutex);
  for (auto it = g_orphans.begin(); it != g_orphans.end();) {
    siginfo_t si{};
    int r = ::waitid(kPidFdIdType, static_cast<id_t>(it->pidfd), &si, WEXITED | WNOHANG);
    if ((r == 0 && si.si_pid != 0) || (r < 0 && errno == ECHILD)) {
      if (r == 0) ReadSideChannel(it->pid, it->startTime, true);  // nobody will ask for it
      ::close(it->pidfd);
      it = g_orphans.erase(it);
    } else {
      ++it;
    }
  }
}

fs::path LiveImage(pid_t pid) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? fs::path() : exe;
}

class ProcessObject : public KernelObject {
 public:
  ProcessObject(pid_t pid, int pidfd, bool child, std::string startTime, fs::path image)
      : pid_(pid), pidfd_(pidfd), child_(child), startTime_(std::move(startTime)), image_(std::move(image)) {}
  ~ProcessObject() override {
    if (child_ && !reaped_) {
      std::lock_guard lock(g_orphansMutex);
      g_orphans.push_back(Orphan{pid_, pidfd_, startTime_});
      return;
    }
    ::close(pidfd_);
  }
  int WaitFd() const override { return pidfd_; }
  pid_t pid() const { return pid_; }

  // The image path, which Linux hides once the process has ended: the one
  // seen when the handle was made then stands in, as the process object
  // keeps it on Windows while a handle is open.
  // A live read counts only while the process is still running: once it has
  // ended, its pid may already name another program.
  fs::path Image() const {
    fs::path live = LiveImage(pid_);
    if (live.empty() || HasEnded(pidfd_)) return image_;
    return live;
  }

  BOOL ExitCode(DWORD* out) {
    DeferNotes notesAfterTheLock;  // the side channel is read under the lock
    std::lock_guard lock(mutex_);
    if (code_) {
      *out = *code_;
      return 1;
    }
    std::optional<DWORD> base;
    std::optional<int> exitStatus;  // set when the process called exit
    if (child_) {
      siginfo_t si{};
      int r = ::waitid(kPidFdIdType, static_cast<id_t>(pidfd_), &si, WEXITED | WNOHANG);
      if (r == 0 && si.si_pid == 0) {
        *out = STILL_ACTIVE;
        return 1;
      }
      if (r == 0) {
        reaped_ = true;
        if (si.si_code == CLD_EXITED) {
          exitStatus = si.si_status & 0xFF;
          base = static_cast<DWORD>(*exitStatus);
        } else if (si.si_status == SIGABRT) {
          base = 3;
        } else if (si.si_status == SIGSEGV || si.si_status == SIGBUS) {
          base = kStatusAccessViolation;
        } else {
          base = kStatusControlCExit;
        }
      }
    }
    if (!base && !HasEnded(pidfd_)) {
      *out = STILL_ACTIVE;
      return 1;
    }
    if (!base) {
      std::lock_guard lock2(g_orphansMutex);
      auto it = g_reapedCodes.find({pid_, startTime_});
      if (it != g_reapedCodes.end()) base = it->second;
    }
    // The side channel is consumed by the process that reaps the child.
    auto full = ReadSideChannel(pid_, startTime_, reaped_);
    if (full && (!exitStatus || StatusFor(*full) == *exitStatus)) base = full;
    if (!base) {
      SetLastError(ERROR_ACCESS_DENIED);
      return 0;
    }
    code_ = *base;
    if (reaped_) {
      std::lock_guard lock2(g_orphansMutex);
      g_reapedCodes[{pid_, startTime_}] = *code_;
    }
    *out = *code_;
    return 1;
  }

  BOOL Terminate(UINT code) {
    DeferNotes notesAfterTheLock;  // the side channel is written under the lock
    std::lock_guard lock(mutex_);
    if (code_ || HasEnded(pidfd_)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return 0;
    }
    WriteSideChannel(pid_, startTime_, code);
    if (::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0) {
      ReadSideChannel(pid_, startTime_, true);
      SetLastError(ERROR_ACCESS_DENIED);
      return 0;
    }
    return 1;
  }

 private:
  CheckedMutex mutex_{"process handle"};
  const pid_t pid_;
  const int pidfd_;
  const bool child_;
  const std::string startTime_;
  const fs::path image_;
  bool reaped_ = false;
  std::optional<DWORD> code_;
};

ProcessObject* AsProcess(HANDLE h) { return dynamic_cast<ProcessObject*>(h); }

// ---- starting programs ----------------------------------------------------

bool StartsWithMagic(const fs::path& file) {
  InputFile in;
  if (in.Open(file) != ReadFileStatus::kOk) return false;
  char head[4] = {};
  const long long got = in.ReadAt(0, head, sizeof head);
  if (got >= 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') return true;
  return got >= 2 && head[0] == '#' && head[1] == '!';
}

// A regular file that can be executed, or a program file without the
// execute bit (a Windows program needs none: it gets the owner's bit).
bool PrepareProgram(const fs::path& file, DWORD& error) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return false;
  if (::access(file.c_str(), X_OK) == 0) return true;
  if (!StartsWithMagic(file)) return false;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || ::chmod(file.c_str(), (st.st_mode & 07777) | S_IXUSR) != 0 ||
      ::access(file.c_str(), X_OK) != 0) {
    error = ERROR_ACCESS_DENIED;
    return false;
  }
  return true;
}

// "scheme:rest" with a scheme of two or more characters (so "C:" is no URI).
std::string UriScheme(const std::string& text) {
  auto colon = text.find(':');
  if (colon == std::string::npos || colon < 2) return {};
  for (std::size_t i = 0; i < colon; ++i) {
    char c = text[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return {};
  }
  std::string scheme = text.substr(0, colon);
  for (auto& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return scheme;
}

std::string HandlerFor(const std::string& scheme) {
  if (!scheme.empty()) {
    std::string configured = MachineFact<std::string>("/uriHandlers/" + scheme, "");
    if (!configured.empty()) return configured;
  }
  if (auto env = GetEnvironmentVariable("RAVO_URI_HANDLER"); env && !env->empty()) return *env;
  return "xdg-open";
}

std::vector<std::string> ChildEnvironment(const SHELLEXECUTEINFOW& info, bool elevate) {
  std::vector<std::pair<std::string, std::string>> overrides = {{"RAVO_SHOW_COMMAND", std::to_string(info.nShow)}};
  if (elevate) overrides.emplace_back(kElevationVariable, "1");
  std::vector<std::string> env;
  for (std::string& entry : GetEnvironmentStrings()) {
    bool replaced = false;
    for (const auto& [name, value] : overrides) replaced = replaced || entry.rfind(name + "=", 0) == 0;
    if (!replaced) env.push_back(std::move(entry));
  }
  for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
  return env;
}

DWORD ErrorFromErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

// The consent prompt of an elevation: recorded, then answered by the next
// scripted answer. The record file is locked while it is counted and
// appended, so prompts of several processes take their answers in turn.
bool ConsentGiven(const fs::path& file) {
  fs::path root = MachineRoot();
  if (root.empty()) return true;
  // O_NONBLOCK and the check: a FIFO or device under the record's name would
  // hold the count below for ever, a link would be written through; each
  // counts as no record.
  int fd = ::open((root / "consent_prompts.jsonl").c_str(),
                  O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW, 0600);
  if (fd < 0) return true;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return true;
  }
  ::flock(fd, LOCK_EX);
  std::size_t earlier = 0;
  char buffer[4096];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) earlier += std::count(buffer, buffer + n, '\n');
  nlohmann::json record = {{"pid", ::getpid()}, {"file", file.string()}};
  const std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);  // releases the lock
  const auto answers = MachineFact<nlohmann::json>("/elevation/consent", nlohmann::json::array());
  if (!answers.is_array() || earlier >= answers.size()) return true;
  return answers[earlier] != "refuse";
}

// posix_spawn(p) of argv in `directory`; the child keeps only stdin, stdout
// and stderr of our descriptors.
BOOL Spawn(SHELLEXECUTEINFOW& info, const std::vector<std::string>& argv, bool searchPath, bool elevate) {
  ReapOrphans();
  std::vector<std::string> env = ChildEnvironment(info, elevate);
  std::vector<char*> argvPtrs, envPtrs;
  for (const auto& a : argv) argvPtrs.push_back(const_cast<char*>(a.c_str()));
  argvPtrs.push_back(nullptr);
  for (const auto& e : env) envPtrs.push_back(const_cast<char*>(e.c_str()));
  envPtrs.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  if (!info.lpDirectory.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, info.lpDirectory.c_str());
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  sigaddset(&defaults, SIGXFSZ);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  if (int injected = InjectedFault(FaultOp::kSpawn, argv[0])) {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    SetLastError(ErrorFromErrno(injected));
    return 0;
  }
  int err = searchPath ? ::posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, argvPtrs.data(), envPtrs.data())
                       : ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, argvPtrs.data(), envPtrs.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (err != 0) {
    SetLastError(ErrorFromErrno(err));
    return 0;
  }
  ++g_programsStarted;
  int pidfd = PidFdOpen(pid);
  auto* process = pidfd >= 0 ? new ProcessObject(pid, pidfd, true, StartTime(pid), LiveImage(pid)) : nullptr;
  if (process && (info.fMask & SEE_MASK_NOCLOSEPROCESS)) {
    info.hProcess = process;
  } else {
    delete process;  // hands the child to the orphan reaper
  }
  return 1;
}

// ---- snapshots ------------------------------------------------------------

class SnapshotObject : public KernelObject {
 public:
  int WaitFd() const override { return -1; }
  std::vector<PROCESSENTRY32W> entries;
  std::size_t next = 0;
};

// A snapshot reads every process of the machine, on every start of the
// program: its reads are single system calls, without streams.
struct StatSummary {
  std::string comm;
  DWORD parent = 0;
  DWORD threads = 0;
};

std::optional<StatSummary> ReadStatSummary(pid_t pid) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[2048];
  const ssize_t count = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (count <= 0) return std::nullopt;
  const std::string_view line(buffer, static_cast<std::size_t>(count));
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  StatSummary summary;
  summary.comm.assign(line.substr(open + 1, close - open - 1));
  // The fields after the name: the parent is the second, the thread count the 18th.
  std::size_t index = 0;
  for (std::size_t at = close + 1; at < line.size() && index <= 17;) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\n')) ++at;
    std::size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\n') ++end;
    if (end == at) break;
    if (index == 1 || index == 17) {
      unsigned long value = 0;
      if (std::from_chars(line.data() + at, line.data() + end, value).ec != std::errc()) return std::nullopt;
      (index == 1 ? summary.parent : summary.threads) = static_cast<DWORD>(value);
    }
    ++index;
    at = end;
  }
  if (index <= 17) return std::nullopt;
  return summary;
}

std::string ImageFileName(pid_t pid, const std::string& comm) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%d/exe", static_cast<int>(pid));
  char target[4096];
  const ssize_t length = ::readlink(path, target, sizeof target);
  if (length > 0 && static_cast<std::size_t>(length) < sizeof target) {
    std::string name = fs::path(std::string(target, static_cast<std::size_t>(length))).filename().string();
    const std::string deleted = " (deleted)";
    if (name.size() > deleted.size() && name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0) {
      name.resize(name.size() - deleted.size());
    }
    return name;
  }
  return comm;
}

}  // namespace

DWORD GetModuleFileNameW(fs::path& out) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  out = exe;
  return static_cast<DWORD>(exe.native().size());
}

HANDLE OpenProcess(DWORD, BOOL, DWORD processId) {
  ReapOrphans();
  const auto pid = static_cast<pid_t>(processId);
  // The image is read before the handle exists, so that whoever sees the
  // handle open (a waiter, a test) knows its image is already kept: an ended
  // process no longer shows its image here.
  fs::path image = processId == 0 ? fs::path() : LiveImage(pid);
  int pidfd = processId == 0 ? -1 : PidFdOpen(pid);
  if (pidfd < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto fields = StatFields(pid);
  bool child = fields && fields->size() > 1 && (*fields)[1] == std::to_string(::getpid());
  return new ProcessObject(pid, pidfd, child, StartTime(pid), std::move(image));
}

DWORD GetProcessId(HANDLE process) {
  auto* p = AsProcess(process);
  return p ? static_cast<DWORD>(p->pid()) : 0;
}

BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode) {
  auto* p = AsProcess(process);
  if (!p || !exitCode) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return p->ExitCode(exitCode);
}

BOOL TerminateProcess(HANDLE process, UINT exitCode) {
  auto* p = AsProcess(process);
  if (!p) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return p->Terminate(exitCode);
}

BOOL QueryFullProcessImageNameW(HANDLE process, DWORD, fs::path& out) {
  auto* p = AsProcess(process);
  if (!p) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  fs::path exe = p->Image();
  if (exe.empty()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  out = exe;
  return 1;
}

namespace {

CheckedMutex g_exitStepsMutex{"exit steps"};
std::vector<void (*)()> g_exitSteps;

}  // namespace

void AddExitStep(void (*step)()) {
  std::lock_guard lock(g_exitStepsMutex);
  g_exitSteps.push_back(step);
}

void StartProgram(int argc, const char* const* argv) {
  RecordCommandLine(argc, argv);
  ::signal(SIGXFSZ, SIG_IGN);
}

void ExitProcess(UINT exitCode) {
  // A code that fits in 8 bits arrives intact as the exit status. The side
  // channel is written first: the steps may keep locks to the end (the
  // window server's), and what the write notes goes to the log unlocked.
  if (exitCode > 0xFF) {
    const pid_t self = ::getpid();
    PruneSideChannel();
    WriteSideChannel(self, StartTime(self), exitCode);
  }
  std::vector<void (*)()> steps;
  {
    std::lock_guard lock(g_exitStepsMutex);
    steps = g_exitSteps;
  }
  for (auto step : steps) step();  // outside the lock: a step takes locks of its own
  std::fflush(nullptr);
  ::_exit(StatusFor(exitCode));
}

std::uint64_t ProgramsStarted() { return g_programsStarted.load(); }

BOOL IsElevated() {
  auto marker = GetEnvironmentVariable(kElevationVariable);
  return marker && *marker == "1";
}

BOOL ShellExecuteExW(SHELLEXECUTEINFOW* info) {
  if (!info) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  info->hProcess = nullptr;
  std::string verb = ToUtf8(info->lpVerb);
  for (auto& c : verb) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (verb.empty()) verb = "open";
  if (verb != "open" && verb != "runas") {
    SetLastError(ERROR_NO_ASSOCIATION);
    return 0;
  }
  std::error_code ec;
  if (!info->lpDirectory.empty() && !fs::is_directory(info->lpDirectory, ec)) {
    SetLastError(ERROR_DIRECTORY);
    return 0;
  }
  const fs::path& file = info->lpFile;
  const bool exists = !file.empty() && fs::exists(file, ec);
  const std::string scheme = exists ? std::string() : UriScheme(file.string());
  if (!exists && scheme.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  DWORD error = ERROR_SUCCESS;
  if (exists && PrepareProgram(file, error)) {
    if (verb == "runas" && !IsElevated() && !ConsentGiven(fs::absolute(file))) {
      SetLastError(ERROR_CANCELLED);
      return 0;
    }
    std::vector<std::string> argv{fs::absolute(file).string()};
    for (const auto& arg : SplitParameters(info->lpParameters)) argv.push_back(ToUtf8(arg));
    return Spawn(*info, argv, false, verb == "runas");
  }
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return 0;
  }
  // A URI, a document or a folder: only "open" has an association.
  if (verb != "open") {
    SetLastError(ERROR_NO_ASSOCIATION);
    return 0;
  }
  std::string handler = HandlerFor(scheme);
  std::string target = exists ? fs::absolute(file).string() : file.string();
  return Spawn(*info, {handler, target}, handler.find('/') == std::string::npos, false);
}

BOOL StartDetachedProcess(const fs::path& program, WStringView parameters, const fs::path& directory,
                          const std::vector<std::string>& environment, const fs::path& outputFile,
                          DWORD* processId) {
  std::error_code ec;
  if (!directory.empty() && !fs::is_directory(directory, ec)) {
    SetLastError(ERROR_DIRECTORY);
    return 0;
  }
  DWORD error = ERROR_SUCCESS;
  if (!PrepareProgram(program, error)) {
    SetLastError(error != ERROR_SUCCESS ? error : ERROR_FILE_NOT_FOUND);
    return 0;
  }
  const std::string path = fs::absolute(program).string();
  if (int injected = InjectedFault(FaultOp::kSpawn, path)) {
    SetLastError(ErrorFromErrno(injected));
    return 0;
  }
  // Everything the children use is made before the fork: between fork and
  // exec only async-signal-safe calls run, as other threads may hold locks.
  std::vector<std::string> argv{path};
  for (const auto& arg : SplitParameters(parameters)) argv.push_back(ToUtf8(arg));
  std::vector<char*> argvPtrs, envPtrs;
  for (const auto& a : argv) argvPtrs.push_back(const_cast<char*>(a.c_str()));
  argvPtrs.push_back(nullptr);
  for (const auto& e : environment) envPtrs.push_back(const_cast<char*>(e.c_str()));
  envPtrs.push_back(nullptr);
  const std::string folder = directory.string();

  // The grandchild runs the program; the child between them ends at once, so
  // the program is reparented away from this process. Through the pipe come
  // the program's pid (from the child) and, when exec fails, its errno (from
  // the grandchild); it closes when both are gone or exec succeeded.
  const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int output = OpenProgramOutput(outputFile);
  auto closeStreams = [&] {
    if (input >= 0) ::close(input);
    if (output >= 0) ::close(output);
  };
  int report[2];
  if (input < 0 || output < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    closeStreams();
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  ReapOrphans();
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(report[0]);
    ::close(report[1]);
    closeStreams();
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (child == 0) {
    ::close(report[0]);
    const pid_t grandchild = ::fork();
    if (grandchild != 0) {
      (void)!::write(report[1], &grandchild, sizeof grandchild);
      ::_exit(grandchild < 0 ? 1 : 0);
    }
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGCHLD, SIG_DFL);
    ::signal(SIGXFSZ, SIG_DFL);
    int failure = 0;
    if (::dup2(input, 0) < 0 || ::dup2(output, 1) < 0 || ::dup2(output, 2) < 0) failure = errno;
    if (failure == 0 && !folder.empty() && ::chdir(folder.c_str()) != 0) failure = errno;
    if (failure == 0) {
      ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
      ::execve(argvPtrs[0], argvPtrs.data(), envPtrs.data());
      failure = errno;
    }
    (void)!::write(report[1], &failure, sizeof failure);
    ::_exit(127);
  }
  ::close(report[1]);
  closeStreams();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  auto readWhole = [fd = report[0]](void* out, std::size_t size) {
    ssize_t n;
    while ((n = ::read(fd, out, size)) < 0 && errno == EINTR) {
    }
    return n == static_cast<ssize_t>(size);
  };
  pid_t started = -1;
  int failure = 0;
  const bool gotPid = readWhole(&started, sizeof started);
  const bool gotFailure = gotPid && readWhole(&failure, sizeof failure);
  ::close(report[0]);
  if (!gotPid || started <= 0 || gotFailure) {
    SetLastError(gotFailure ? ErrorFromErrno(failure) : ERROR_INVALID_PARAMETER);
    return 0;
  }
  ++g_programsStarted;
  if (processId) *processId = static_cast<DWORD>(started);
  return 1;
}

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD) {
  if (!(flags & TH32CS_SNAPPROCESS)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* snapshot = new SnapshotObject;
  DIR* dir = ::opendir("/proc");
  if (!dir) {
    delete snapshot;
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  while (dirent* d = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(d->d_name, &end, 10);
    if (pid <= 0 || !end || *end != '\0') continue;
    const std::optional<StatSummary> stat = ReadStatSummary(static_cast<pid_t>(pid));
    if (!stat) continue;  // ended meanwhile
    PROCESSENTRY32W entry;
    entry.th32ProcessID = static_cast<DWORD>(pid);
    entry.th32ParentProcessID = stat->parent;
    entry.cntThreads = stat->threads;
    entry.szExeFile = ToUtf16(ImageFileName(static_cast<pid_t>(pid), stat->comm));
    snapshot->entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  return snapshot;
}

BOOL Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry) {
  auto* s = dynamic_cast<SnapshotObject*>(snapshot);
  if (!s || !entry) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  s->next = 0;
  return Process32NextW(snapshot, entry);
}

BOOL Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry) {
  auto* s = dynamic_cast<SnapshotObject*>(snapshot);
  if (!s || !entry) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (s->next >= s->entries.size()) {
    SetLastError(18);  // ERROR_NO_MORE_FILES
    return 0;
  }
  *entry = s->entries[s->next++];
  return 1;
}

}  // namespace ravo::platform
