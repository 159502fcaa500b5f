#include "platform/fault_injection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <ctime>
#include <mutex>

#include "platform/checked_mutex.h"
#include "platform/machine.h"
#include "platform/notes.h"

namespace ravo::platform {

namespace {

constexpr DWORD kErrorTimeout = 1460;

struct RuleState {
  FaultRule rule;
  std::uint64_t seen = 0;  // matching calls so far
};

// What identifies one version of platform.json without reading it.
struct FileStamp {
  std::string path;
  bool present = false;
  ino_t inode = 0;
  off_t size = -1;
  std::int64_t modifiedNs = 0;
  bool operator==(const FileStamp&) const = default;
};

// How often a process looks whether platform.json changed: often enough for
// a test that changes the rules of a running program, seldom enough that a
// write costs no system call. A test that changes the file for its own
// process says so (RereadFaultRules).
constexpr std::int64_t kStampCheckIntervalNs = std::chrono::nanoseconds(kFactsRecheckInterval).count();

struct Faults {
  // Whether any rule is in force: a call checks it without the lock, so a
  // process without rules never waits on another thread's call.
  std::atomic<bool> active{false};
  std::atomic<bool> fromApi{false};
  // When platform.json is looked at next (CLOCK_MONOTONIC_COARSE, ns); 0:
  // at the next call.
  std::atomic<std::int64_t> nextCheckNs{0};
  std::atomic<bool> forced{false};  // read the file at the next call, changed or not
  std::atomic<bool> readOnce{false};  // the file's rules were taken at least once
  std::atomic<bool> rereading{false};  // one thread reads the file again at a time

  CheckedMutex mutex{"fault rules"};  // guards what follows; never held while the file is read
  std::vector<RuleState> rules;
  FileStamp stamp;  // of the file the rules came from
};

Faults& State() {
  static Faults* faults = new Faults;  // used by threads that outlive static destruction
  return *faults;
}

std::int64_t CoarseNowNs() {
  // A coarse clock is read without entering the kernel.
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

std::optional<FaultOp> OpNamed(const std::string& name) {
  if (name == "write") return FaultOp::kWrite;
  if (name == "flush") return FaultOp::kFlush;
  if (name == "rename") return FaultOp::kRename;
  if (name == "remove") return FaultOp::kRemove;
  if (name == "spawn") return FaultOp::kSpawn;
  if (name == "send") return FaultOp::kSend;
  return std::nullopt;
}

std::vector<RuleState> RulesOfFacts() {
  std::vector<RuleState> rules;
  const auto facts = MachineFacts();
  auto list = facts.find("faults");
  if (list == facts.end() || !list->is_array()) return rules;
  for (const auto& item : *list) {
    try {
      auto op = OpNamed(item.at("op").get<std::string>());
      if (!op) continue;
      FaultRule rule;
      rule.op = *op;
      rule.nth = item.value("nth", std::uint64_t{1});
      rule.count = item.value("count", std::uint64_t{1});
      rule.path = item.value("path", std::string());
      if (item.contains("message")) rule.message = item.at("message").get<UINT>();
      rule.process = item.value("process", std::string());
      rule.error = item.value("error", 0);
      rule.kill = item.value("kill", false);
      rules.push_back({rule, 0});
    } catch (const std::exception&) {
      // A rule that cannot be read injects nothing.
    }
  }
  return rules;
}

FileStamp StampOf(const std::string& path) {
  FileStamp stamp;
  stamp.path = path;
  struct stat st {};
  // A link that leads nowhere (or round in a loop) is something there too:
  // it is read, and noted as damaged, like a FIFO or a folder in its place.
  if (!path.empty() && (::stat(path.c_str(), &st) == 0 || ::lstat(path.c_str(), &st) == 0)) {
    stamp.present = true;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    stamp.modifiedNs = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  }
  return stamp;
}

int DefaultError(FaultOp op) {
  switch (op) {
    case FaultOp::kWrite:
      return ENOSPC;
    case FaultOp::kFlush:
      return EIO;
    case FaultOp::kRename:
    case FaultOp::kRemove:
      return EACCES;
    case FaultOp::kSpawn:
      return ENOENT;
    case FaultOp::kSend:
      return static_cast<int>(kErrorTimeout);
  }
  return EIO;
}

// The file name of this process's program, read once.
const std::string& ProgramName() {
  static const std::string name = [] {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).filename().string();
  }();
  return name;
}

}  // namespace

void SetFaultRules(std::vector<FaultRule> rules) {
  Faults& faults = State();
  std::lock_guard lock(faults.mutex);
  faults.fromApi = true;
  faults.rules.clear();
  for (auto& rule : rules) faults.rules.push_back({std::move(rule), 0});
  faults.active = !faults.rules.empty();
}

void ClearFaultRules() {
  Faults& faults = State();
  {
    std::lock_guard lock(faults.mutex);
    faults.fromApi = false;
    faults.rules.clear();
    faults.active = false;
  }
  RereadFaultRules();
}

void RereadFaultRules() {
  State().forced = true;
}

namespace {

// Takes platform.json's rules when the file changed since they were read.
// The file is read and parsed with no lock held, and what the read notes (a
// damaged file) reaches the program's log only once the read is over: the
// log's own write comes back through here.
void RereadWhenDue(Faults& faults) {
  const std::int64_t now = CoarseNowNs();
  const bool first = !faults.readOnce.load(std::memory_order_acquire);
  if (!first && now < faults.nextCheckNs.load(std::memory_order_relaxed) &&
      !faults.forced.load(std::memory_order_relaxed)) {
    return;
  }
  // Later reads are one thread's, and the others go on with the rules in
  // force meanwhile. Until the first read is done, every thread reads for
  // itself rather than wait, so that no call goes uncounted.
  if (!first && faults.rereading.exchange(true, std::memory_order_acquire)) return;
  {
    DeferNotes notesAfterTheRead;
    faults.nextCheckNs.store(now + kStampCheckIntervalNs, std::memory_order_relaxed);
    const bool forced = faults.forced.exchange(false);
    const auto root = MachineRoot();
    const FileStamp stamp = StampOf(root.empty() ? std::string() : (root / "platform.json").string());
    FileStamp known;
    {
      std::lock_guard lock(faults.mutex);
      known = faults.stamp;
    }
    if (first || forced || !(stamp == known)) {
      std::vector<RuleState> rules = stamp.present ? RulesOfFacts() : std::vector<RuleState>{};
      std::lock_guard lock(faults.mutex);
      // The first of several first reads counts; the others read the same file.
      if (!(first && faults.readOnce)) {
        faults.stamp = stamp;
        if (!faults.fromApi) {
          faults.rules = std::move(rules);
          faults.active = !faults.rules.empty();
        }
        faults.readOnce = true;
      }
    }
    if (!first) faults.rereading.store(false, std::memory_order_release);
  }
}

}  // namespace

FaultDecision DecideFault(FaultOp op, std::string_view path, UINT message) {
  Faults& faults = State();
  if (!faults.fromApi.load(std::memory_order_relaxed)) RereadWhenDue(faults);
  if (!faults.active.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(faults.mutex);
  for (RuleState& state : faults.rules) {
    const FaultRule& rule = state.rule;
    if (rule.op != op) continue;
    if (!rule.path.empty() && path.find(rule.path) == std::string_view::npos) continue;
    if (rule.message && *rule.message != message) continue;
    if (!rule.process.empty() && ProgramName().find(rule.process) == std::string::npos) continue;
    const std::uint64_t call = ++state.seen;
    if (call < rule.nth || (rule.count != 0 && call >= rule.nth + rule.count)) continue;
    if (rule.kill) return {0, true};
    return {rule.error != 0 ? rule.error : DefaultError(op), false};
  }
  return {};
}

int InjectedFault(FaultOp op, std::string_view path, UINT message) {
  const FaultDecision decision = DecideFault(op, path, message);
  if (decision.kill) EndProcessAsCrash();
  return decision.error;
}

void EndProcessAsCrash() {
  ::kill(::getpid(), SIGKILL);
  // SIGKILL cannot be caught; it arrives before kill() returns.
  std::abort();
}

}  // namespace ravo::platform
