// The Task Scheduler 2.0 stand-in: the task service (ITaskService) and its
// root folder "\" (ITaskFolder), task definitions with the properties the
// program sets, and running a registered task (IRegisteredTask::Run).
//
// Windows keeps a user's tasks in its scheduler service; here they are JSON
// files in the stand-in machine's "tasks" folder (per user, 0700), one per
// task, named after the task's name in lower case (names match without case,
// as on Windows), each replaced whole without waiting for the disk (the
// program's tasks live for one start). A run starts each exec action the way the service does: not
// as a child of the caller, in a session of its own, with a fresh login
// environment (LoginEnvironment: no Steam variables or update URL inherited
// from the caller), elevated only when the task's run level is highest. Each
// run is appended as a JSON line to "task_runs.jsonl" in the machine folder,
// with the whole task as it was run, every argument text in it with its
// secrets masked (secret_text.h): the record stays after the task is deleted,
// and arguments may carry a login code. A task's program has no console of
// the caller: what it writes to its output and errors is appended to
// "task_output.log" in the machine folder.
// Nothing runs the service between programs, so time triggers are stored but
// never fire.
//
// Injected failures: platform.json "/taskScheduler/available": false makes
// Connect fail (the service is not running); the fault seam's "write" and
// "rename" on a task file fail its registration, "spawn" fails a run.
// Thread-safe; several processes may use one store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace ravo::platform {

using HRESULT = std::int32_t;
using LONG = std::int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT SCHED_E_SERVICE_NOT_RUNNING = static_cast<HRESULT>(0x80041315u);
inline constexpr HRESULT SCHED_E_START_ON_DEMAND = static_cast<HRESULT>(0x80041328u);

// A Windows error as an HRESULT (0 stays S_OK).
constexpr HRESULT HRESULT_FROM_WIN32(DWORD error) {
  return error == 0 ? S_OK : static_cast<HRESULT>((error & 0xFFFFu) | 0x80070000u);
}

enum TASK_LOGON_TYPE : int {
  TASK_LOGON_NONE = 0,
  TASK_LOGON_PASSWORD = 1,
  TASK_LOGON_S4U = 2,
  TASK_LOGON_INTERACTIVE_TOKEN = 3,
  TASK_LOGON_GROUP = 4,
  TASK_LOGON_SERVICE_ACCOUNT = 5,
  TASK_LOGON_INTERACTIVE_TOKEN_OR_PASSWORD = 6,
};

enum TASK_RUNLEVEL_TYPE : int { TASK_RUNLEVEL_LUA = 0, TASK_RUNLEVEL_HIGHEST = 1 };

// RegisterTaskDefinition flags.
inline constexpr LONG TASK_CREATE = 0x2;
inline constexpr LONG TASK_UPDATE = 0x4;
inline constexpr LONG TASK_CREATE_OR_UPDATE = TASK_CREATE | TASK_UPDATE;

// A time trigger (TASK_TRIGGER_TIME). Boundaries are local times
// "YYYY-MM-DDTHH:MM:SS"; empty means unset.
struct TaskTimeTrigger {
  WString Id;
  WString StartBoundary;
  WString EndBoundary;
};

// An exec action (TASK_ACTION_EXEC): the program, its working folder and its
// parameter text (split by the Windows rules when the task runs).
struct TaskExecAction {
  WString Path;
  WString WorkingDirectory;
  WString Arguments;
};

// A task definition; a new one carries Windows' defaults.
struct TaskDefinition {
  struct {
    WString Author;
  } RegistrationInfo;
  struct {
    TASK_LOGON_TYPE LogonType = TASK_LOGON_NONE;
    std::optional<TASK_RUNLEVEL_TYPE> RunLevel;  // unset: the least privileges
  } Principal;
  struct {
    bool AllowDemandStart = true;
    bool DisallowStartIfOnBatteries = true;
    bool StartWhenAvailable = false;
    int Priority = 7;
    WString IdleWaitTimeout = u"PT1H";
  } Settings;
  std::vector<TaskTimeTrigger> Triggers;
  std::vector<TaskExecAction> Actions;
};

// A task as the store holds it.
struct RegisteredTask {
  WString Name;  // as registered
  TaskDefinition Definition;
  TASK_LOGON_TYPE LogonType = TASK_LOGON_NONE;  // of the registration
  WString UserId;
  WString Sddl;
};

// One connection to the service. Every folder operation needs Connect first
// (SCHED_E_SERVICE_NOT_RUNNING otherwise).
class TaskService {
 public:
  // Connects to the local service (no server, user, domain or password).
  // SCHED_E_SERVICE_NOT_RUNNING when the machine's service is not available.
  HRESULT Connect();
  bool Connected() const { return connected_; }

  // A new definition with the defaults.
  TaskDefinition NewTask() const { return TaskDefinition{}; }

  // Removes the task; HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when there is none.
  HRESULT DeleteTask(WStringView name) const;

  // Stores the definition under `name` (no user, no password). TASK_CREATE
  // refuses an existing task (ERROR_ALREADY_EXISTS), TASK_UPDATE a missing one
  // (ERROR_FILE_NOT_FOUND). E_INVALIDARG for a name that is empty or holds
  // '\', '/' or NUL, no action, an action without a path, or a boundary that
  // is not a local time. A failed save keeps the old task.
  HRESULT RegisterTaskDefinition(WStringView name, const TaskDefinition& definition, LONG flags,
                                 TASK_LOGON_TYPE logonType, WStringView sddl = u"") const;

  // Starts the task's exec actions in order (see the header comment).
  // ERROR_FILE_NOT_FOUND for no such task, SCHED_E_START_ON_DEMAND when demand
  // starts are not allowed, else the start's error. `processId` receives the
  // first action's process id.
  HRESULT RunTask(WStringView name, DWORD* processId = nullptr) const;

  // The stored task, or nullopt.
  std::optional<RegisteredTask> GetTask(WStringView name) const;
  // Names of every stored task.
  std::vector<WString> TaskNames() const;

 private:
  bool connected_ = false;
};

// The environment a task's program starts with: the session's own variables
// of this process (HOME, USER, LOGNAME, SHELL, PATH, LANG, LANGUAGE, LC_*, TZ,
// TMPDIR, XDG_*, DISPLAY, WAYLAND_DISPLAY, XAUTHORITY,
// DBUS_SESSION_BUS_ADDRESS, the sanitizers' options, and the stand-in's and
// deployment's RAVO_* settings but the elevation marker and show command),
// then the user's persistent variables of platform.json "/session/environment"
// (name -> text), then the elevation marker when `elevated`.
std::vector<std::string> LoginEnvironment(bool elevated);

}  // namespace ravo::platform
