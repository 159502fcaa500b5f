/*
 * Keeps scheduled tasks as one JSON file per task in the machine's "tasks" folder and starts their
 * exec actions on demand. Connect sets the flag that every other TaskService method checks first.
 * RegisterTaskDefinition validates a definition and writes it through ToJson, while GetTask,
 * TaskNames and RunTask read it back through LoadTask and FromJson. RunTask starts each action as
 * a detached process with the environment LoginEnvironment builds, and appends a masked record of
 * every start attempt to task_runs.jsonl.
 */
#include "platform/task_scheduler.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/environment.h"
#include "platform/file_io.h"
#include "platform/json_text.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/secret_text.h"
#include "platform/unicode.h"

namespace ravo::platform {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Windows' disk-full code, which RegisterTaskDefinition returns when the atomic write fails with
// ENOSPC.
constexpr DWORD ERROR_DISK_FULL = 112;

// Folds ASCII letters only, leaving UTF-8 bytes above 0x7F untouched; LoginEnvironment uses it to
// compare variable names without case.
std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return out;
}

// A name the root folder can hold: no folder separators, nothing that a file
// name could not carry.
bool IsPlainTaskName(WStringView name) {
  // Keeps a name to one file-name component: empty, "." and "..", or any slash, backslash or NUL
  // anywhere makes it unusable.
  if (name.empty() || name == u"." || name == u"..") return false;
  return std::none_of(name.begin(), name.end(), [](char16_t c) { return c == u'\\' || c == u'/' || c == 0; });
}

// The task's file: its UTF-8 name in lower case, so names match without case.
fs::path TaskFile(WStringView name) {
  // Empty when the machine has no tasks folder; Connect refuses to connect in that case.
  fs::path folder = MachineFolder("tasks");
  if (folder.empty()) return {};
  std::string file = ToUtf8(name);
  // Only A to Z are lowered, so "MyTask" and "mytask" share "mytask.json", but non-ASCII letters
  // keep their case and stay distinct.
  for (char& c : file) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return folder / (file + ".json");
}

// "YYYY-MM-DDTHH:MM:SS" with digits where digits belong.
bool IsLocalTime(WStringView text) {
  // Each 'd' demands a digit and every other character must match literally; only the shape is
  // checked, so month 13 or hour 25 still pass.
  static constexpr char16_t kShape[] = u"dddd-dd-ddTdd:dd:dd";
  // The array holds a terminator, so the text must be exactly 19 characters.
  if (text.size() != std::size(kShape) - 1) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= u'0' && text[i] <= u'9';
    if (kShape[i] == u'd' ? !digit : text[i] != kShape[i]) return false;
  }
  return true;
}

// The layout that FromJson reads back; "runLevel" is written only when set, so an unset level
// survives a round trip instead of becoming TASK_RUNLEVEL_LUA.
json ToJson(const RegisteredTask& task) {
  const TaskDefinition& d = task.Definition;
  json principal = {{"logonType", d.Principal.LogonType}};
  if (d.Principal.RunLevel) principal["runLevel"] = *d.Principal.RunLevel;
  json triggers = json::array();
  for (const auto& t : d.Triggers) {
    triggers.push_back({{"type", "time"},
                        {"id", ToUtf8(t.Id)},
                        {"startBoundary", ToUtf8(t.StartBoundary)},
                        {"endBoundary", ToUtf8(t.EndBoundary)}});
  }
  json actions = json::array();
  for (const auto& a : d.Actions) {
    actions.push_back({{"type", "exec"},
                       {"path", ToUtf8(a.Path)},
                       {"workingDirectory", ToUtf8(a.WorkingDirectory)},
                       {"arguments", ToUtf8(a.Arguments)}});
  }
  return {
      {"name", ToUtf8(task.Name)},
      {"registrationInfo", {{"author", ToUtf8(d.RegistrationInfo.Author)}}},
      {"principal", principal},
      {"settings",
       {{"allowDemandStart", d.Settings.AllowDemandStart},
        {"disallowStartIfOnBatteries", d.Settings.DisallowStartIfOnBatteries},
        {"startWhenAvailable", d.Settings.StartWhenAvailable},
        {"priority", d.Settings.Priority},
        {"idleSettings", {{"waitTimeout", ToUtf8(d.Settings.IdleWaitTimeout)}}}}},
      {"triggers", triggers},
      {"actions", actions},
      {"registration", {{"logonType", task.LogonType}, {"userId", ToUtf8(task.UserId)}, {"sddl", ToUtf8(task.Sddl)}}},
  };
}

// A missing key gives empty text; a value that is not a string makes nlohmann's value() throw,
// which LoadTask reports as a damaged record.
WString Text(const json& object, const char* key) { return ToUtf16(object.value(key, std::string())); }

// A whole-number field of `object`, `fallback` when it is missing. Anything
// else than a whole number an int holds makes the record damaged: a number
// past int's range would not even convert (1e300, 18446744073709551616).
int Whole(const json& object, const char* key, int fallback) {
  if (!object.is_object()) throw std::invalid_argument("not an object");
  const auto it = object.find(key);
  if (it == object.end()) return fallback;
  // Integers parse as unsigned when non-negative: 3000000000 exceeds INT_MAX and throws, -5
  // returns -5, and 7.0 is a float, fails both tests and throws.
  if (it->is_number_unsigned()) {
    if (it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT_MAX)) return static_cast<int>(it->get<std::uint64_t>());
  } else if (it->is_number_integer()) {
    const std::int64_t value = it->get<std::int64_t>();
    if (value >= INT_MIN && value <= INT_MAX) return static_cast<int>(value);
  }
  throw std::out_of_range(std::string(key) + " is no whole number");
}

// Missing sections throw from at(); missing leaf keys take TaskDefinition's defaults (priority 7,
// demand start allowed), except the idle timeout, which becomes empty rather than "PT1H".
RegisteredTask FromJson(const json& j) {
  RegisteredTask task;
  task.Name = Text(j, "name");
  TaskDefinition& d = task.Definition;
  d.RegistrationInfo.Author = Text(j.at("registrationInfo"), "author");
  const json& principal = j.at("principal");
  d.Principal.LogonType = static_cast<TASK_LOGON_TYPE>(Whole(principal, "logonType", 0));
  // Checked separately because a fallback of 0 would turn an unset run level into
  // TASK_RUNLEVEL_LUA.
  if (principal.contains("runLevel")) d.Principal.RunLevel = static_cast<TASK_RUNLEVEL_TYPE>(Whole(principal, "runLevel", 0));
  const json& settings = j.at("settings");
  d.Settings.AllowDemandStart = settings.value("allowDemandStart", true);
  d.Settings.DisallowStartIfOnBatteries = settings.value("disallowStartIfOnBatteries", true);
  d.Settings.StartWhenAvailable = settings.value("startWhenAvailable", false);
  d.Settings.Priority = Whole(settings, "priority", 7);
  d.Settings.IdleWaitTimeout = Text(settings.at("idleSettings"), "waitTimeout");
  for (const json& t : j.at("triggers")) d.Triggers.push_back({Text(t, "id"), Text(t, "startBoundary"), Text(t, "endBoundary")});
  for (const json& a : j.at("actions")) d.Actions.push_back({Text(a, "path"), Text(a, "workingDirectory"), Text(a, "arguments")});
  const json& registration = j.at("registration");
  task.LogonType = static_cast<TASK_LOGON_TYPE>(Whole(registration, "logonType", 0));
  task.UserId = Text(registration, "userId");
  task.Sddl = Text(registration, "sddl");
  return task;
}

// Read, parse and decode each report their own kind of damage and then yield nullopt, so callers
// see a damaged task exactly as a missing one.
std::optional<RegisteredTask> LoadTask(const fs::path& file) {
  ReadFileResult read = ReadRegularFile(file);
  NoteDamagedFile(file, read);
  if (read.status != ReadFileStatus::kOk) return std::nullopt;
  // A damaged task file is no task.
  JsonTextStatus status = JsonTextStatus::kOk;
  const json record = ParseJsonText(read.bytes, &status);
  NoteDamagedJsonFile(file, status);
  if (status != JsonTextStatus::kOk) return std::nullopt;
  try {
    return FromJson(record);
  } catch (const std::exception&) {
    NoteDamagedFile(file, "not a task record");
    return std::nullopt;
  }
}

// The record outlives the task (deleted once it has run, as Windows does) and
// the run: arguments can carry a login code ("-AUTH_PASSWORD=..."), so every
// argument text in it is masked as the program's log masks secrets.
void RecordRun(const RegisteredTask& task, const TaskExecAction& action, bool elevated, DWORD pid, DWORD error) {
  // Masks each action's arguments inside the copied task as well as the run's own arguments, so no
  // unmasked copy reaches the record.
  json recordedTask = ToJson(task);
  for (json& recordedAction : recordedTask["actions"]) {
    // get<std::string> cannot fail here because ToJson always writes "arguments" as a string.
    recordedAction["arguments"] = MaskSecrets(recordedAction["arguments"].get<std::string>());
  }
  json record = {{"name", ToUtf8(task.Name)},
                 {"path", ToUtf8(action.Path)},
                 {"arguments", MaskSecrets(ToUtf8(action.Arguments))},
                 {"workingDirectory", ToUtf8(action.WorkingDirectory)},
                 {"elevated", elevated},
                 {"pid", pid},
                 {"error", error},
                 {"task", std::move(recordedTask)}};
  // The replace handler writes U+FFFD for invalid UTF-8 instead of throwing, so a bad byte in a
  // path cannot stop the run from being recorded; the newline makes one JSON line per start.
  AppendMachineRecord("task_runs.jsonl", record.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}

}  // namespace

HRESULT TaskService::Connect() {
  // Both the machine fact and an existing tasks folder are required; later calls depend only on
  // this flag.
  connected_ = MachineFact<bool>("/taskScheduler/available", true) && !MachineFolder("tasks").empty();
  return connected_ ? S_OK : SCHED_E_SERVICE_NOT_RUNNING;
}

HRESULT TaskService::DeleteTask(WStringView name) const {
  if (!connected_) return SCHED_E_SERVICE_NOT_RUNNING;
  if (!IsPlainTaskName(name)) return E_INVALIDARG;
  std::error_code ec;
  // remove returns false without an error code when the file is absent, giving
  // ERROR_FILE_NOT_FOUND; any error code is reported as ERROR_ACCESS_DENIED, whatever its cause.
  if (!fs::remove(TaskFile(name), ec)) return HRESULT_FROM_WIN32(ec ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
  return S_OK;
}

HRESULT TaskService::RegisterTaskDefinition(WStringView name, const TaskDefinition& definition, LONG flags,
                                            TASK_LOGON_TYPE logonType, WStringView sddl) const {
  if (!connected_) return SCHED_E_SERVICE_NOT_RUNNING;
  // At least one of TASK_CREATE or TASK_UPDATE must be set: flags of 0 or 0x1 give E_INVALIDARG.
  if (!IsPlainTaskName(name) || (flags & TASK_CREATE_OR_UPDATE) == 0 || definition.Actions.empty()) {
    return E_INVALIDARG;
  }
  for (const auto& action : definition.Actions) {
    if (action.Path.empty()) return E_INVALIDARG;
  }
  for (const auto& trigger : definition.Triggers) {
    // An empty boundary means unset and is allowed; a non-empty one must have the local-time
    // shape.
    for (const WString* boundary : {&trigger.StartBoundary, &trigger.EndBoundary}) {
      if (!boundary->empty() && !IsLocalTime(*boundary)) return E_INVALIDARG;
    }
  }
  const fs::path file = TaskFile(name);
  std::error_code ec;
  const bool exists = fs::exists(file, ec);
  // With both flags either state proceeds; TASK_CREATE alone refuses an existing file and
  // TASK_UPDATE alone a missing one.
  if (exists && !(flags & TASK_UPDATE)) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
  if (!exists && !(flags & TASK_CREATE)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  // UserId stays empty because registration takes no user.
  RegisteredTask task{WString(name), definition, logonType, WString(), WString(sddl)};
  // The program registers a task to run it at once and deletes it right
  // after: waiting for a busy disk here (hundreds of milliseconds at times)
  // would sit on every start's road. The rename still shows a reader the old
  // task or the new one whole; a crash can only lose a task meant to go.
  int error = 0;
  // Written with mode 0600; when the write fails the old file stays in place.
  if (!WriteFileAtomically(file, ToJson(task).dump(2), 0600, &error, FileSync::kReplaceOnly)) {
    // ENOSPC maps to disk full and EACCES to access denied; every other errno becomes E_FAIL.
    if (error == ENOSPC) return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    return error == EACCES ? HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) : E_FAIL;
  }
  return S_OK;
}

// Reads the task from its file on every run, so the latest registration is what starts.
HRESULT TaskService::RunTask(WStringView name, DWORD* processId) const {
  if (!connected_) return SCHED_E_SERVICE_NOT_RUNNING;
  if (!IsPlainTaskName(name)) return E_INVALIDARG;
  std::optional<RegisteredTask> task = GetTask(name);
  if (!task) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  if (!task->Definition.Settings.AllowDemandStart) return SCHED_E_START_ON_DEMAND;
  // An unset run level and TASK_RUNLEVEL_LUA both start without elevation.
  const bool elevated = task->Definition.Principal.RunLevel == TASK_RUNLEVEL_HIGHEST;
  // Built once and shared by every action of this run.
  const std::vector<std::string> environment = LoginEnvironment(elevated);
  const fs::path root = MachineRoot();
  // Without a machine root the output path is empty and is passed on as is.
  const fs::path output = root.empty() ? fs::path() : root / "task_output.log";
  bool first = true;
  for (const auto& action : task->Definition.Actions) {
    DWORD pid = 0;
    const BOOL started = StartDetachedProcess(fs::path(ToUtf8(action.Path)), action.Arguments,
                                              fs::path(ToUtf8(action.WorkingDirectory)), environment, output, &pid);
    const DWORD error = started ? ERROR_SUCCESS : GetLastError();
    // Recorded before success is checked, so a failed start is logged too, with pid 0 and its
    // error.
    RecordRun(*task, action, elevated, pid, error);
    // Stops at the first failed start; processes already started by earlier actions keep running.
    if (!started) return HRESULT_FROM_WIN32(error);
    if (first && processId) *processId = pid;
    first = false;
  }
  return S_OK;
}

// An invalid name yields nullopt, the same as a missing task.
std::optional<RegisteredTask> TaskService::GetTask(WStringView name) const {
  if (!connected_ || !IsPlainTaskName(name)) return std::nullopt;
  return LoadTask(TaskFile(name));
}

std::vector<WString> TaskService::TaskNames() const {
  std::vector<WString> names;
  if (!connected_) return names;
  std::error_code ec;
  // Stops quietly at the first iteration error, so a missing folder gives an empty list.
  for (fs::directory_iterator it(MachineFolder("tasks"), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    // Names come from each record's "name" field, which keeps the registered case, not from the
    // lower-cased file name; damaged files are skipped.
    if (auto task = LoadTask(it->path())) names.push_back(task->Name);
  }
  // Sorted by UTF-16 code unit, so the order is case-sensitive.
  std::sort(names.begin(), names.end());
  return names;
}

// Merges three sources in order (this process's session variables, the persistent ones, then the
// elevation marker), and a later source replaces an earlier one's value without regard to case.
std::vector<std::string> LoginEnvironment(bool elevated) {
  static constexpr std::string_view kSessionNames[] = {
      "HOME",         "USER",          "LOGNAME",      "SHELL",      "PATH",         "LANG",
      "LANGUAGE",     "TZ",            "TMPDIR",       "DISPLAY",    "WAYLAND_DISPLAY", "XAUTHORITY",
      "DBUS_SESSION_BUS_ADDRESS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"};
  static constexpr std::string_view kSessionPrefixes[] = {"LC_", "XDG_", "RAVO_"};
  auto isSessionVariable = [](const std::string& upperName) {
    // Excluded before the prefix test, which would otherwise accept RAVO_SHOW_COMMAND.
    if (upperName == kElevationVariable || upperName == "RAVO_SHOW_COMMAND") return false;
    for (auto name : kSessionNames) {
      if (upperName == name) return true;
    }
    for (auto prefix : kSessionPrefixes) {
      if (upperName.rfind(prefix, 0) == 0) return true;
    }
    return false;
  };
  // name (upper case) -> entry, so later sources replace earlier ones.
  std::vector<std::pair<std::string, std::string>> entries;
  // A process "PATH" followed by a persistent "Path" leaves a single entry "Path=..." in PATH's
  // original position.
  auto put = [&entries](const std::string& name, const std::string& value) {
    const std::string key = Upper(name);
    auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == key; });
    if (it != entries.end()) {
      it->second = name + "=" + value;
    } else {
      entries.emplace_back(key, name + "=" + value);
    }
  };
  for (const std::string& entry : GetEnvironmentStrings()) {
    const auto equals = entry.find('=');
    // Entries with no '=' or an empty name are skipped.
    if (equals == std::string::npos || equals == 0) continue;
    const std::string name = entry.substr(0, equals);
    if (isSessionVariable(Upper(name))) put(name, entry.substr(equals + 1));
  }
  // Only an object is read, and non-string values in it are ignored.
  const json persistent = MachineFact<json>("/session/environment", json::object());
  if (persistent.is_object()) {
    for (const auto& [name, value] : persistent.items()) {
      // Elevation comes only from the task's run level.
      const bool usable = !name.empty() && name.find('=') == std::string::npos && Upper(name) != kElevationVariable;
      if (value.is_string() && usable) put(name, value.get<std::string>());
    }
  }
  // Put last, so no earlier source can override or clear it.
  if (elevated) put(kElevationVariable, "1");
  std::vector<std::string> out;
  out.reserve(entries.size());
  // Entries keep the order in which each name first appeared.
  for (auto& [key, entry] : entries) out.push_back(std::move(entry));
  return out;
}

}  // namespace ravo::platform
