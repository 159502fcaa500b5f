#include "platform/fault_injection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "platform/machine.h"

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
  ino_t inode = 0;
  off_t size = -1;
  std::int64_t modifiedNs = 0;
  bool operator==(const FileStamp&) const = default;
};

struct Faults {
  std::mutex mutex;
  bool fromApi = false;
  std::vector<RuleState> rules;
  FileStamp stamp;  // of the file the rules came from (when not fromApi)
};

Faults& State() {
  static Faults* faults = new Faults;  // used by threads that outlive static destruction
  return *faults;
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
  if (!path.empty() && ::stat(path.c_str(), &st) == 0) {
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
}

void ClearFaultRules() {
  Faults& faults = State();
  std::lock_guard lock(faults.mutex);
  faults.fromApi = false;
  faults.rules.clear();
  faults.stamp = FileStamp{};
}

FaultDecision DecideFault(FaultOp op, std::string_view path, UINT message) {
  Faults& faults = State();
  std::lock_guard lock(faults.mutex);
  if (!faults.fromApi) {
    const auto root = MachineRoot();
    FileStamp stamp = StampOf(root.empty() ? std::string() : (root / "platform.json").string());
    if (!(stamp == faults.stamp)) {
      faults.stamp = stamp;
      faults.rules = stamp.size > 0 ? RulesOfFacts() : std::vector<RuleState>{};
    }
  }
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
