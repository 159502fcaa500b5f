#include "patcher/start_task.h"

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "foundation/text.h"
#include "platform/task_scheduler.h"

namespace ravo {

using namespace platform;

namespace {

constexpr int kStartAfterHours = 5;
constexpr int kEndAfterHours = 3600;

std::tm LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

// Builds and registers the definition, then runs it. True once registered;
// `started` tells whether the run started.
bool RegisterAndRun(const TaskService& service, const StartTaskRequest& request, const WString& start,
                    const WString& end, bool& started) {
  TaskDefinition definition = service.NewTask();
  definition.RegistrationInfo.Author = u"RAVO Launcher";
  if (request.highestPrivileges) definition.Principal.RunLevel = TASK_RUNLEVEL_HIGHEST;
  definition.Principal.LogonType = TASK_LOGON_INTERACTIVE_TOKEN;
  definition.Settings.AllowDemandStart = true;
  definition.Settings.DisallowStartIfOnBatteries = false;
  definition.Settings.StartWhenAvailable = true;
  definition.Settings.Priority = 4;
  definition.Settings.IdleWaitTimeout = u"PT1M";
  definition.Triggers.push_back(TaskTimeTrigger{u"Start RAVO Launcher", start, end});
  definition.Actions.push_back(TaskExecAction{request.executablePath, request.workingFolder, request.arguments});
  if (service.RegisterTaskDefinition(request.taskName, definition, TASK_CREATE_OR_UPDATE,
                                     TASK_LOGON_INTERACTIVE_TOKEN, u"") != S_OK) {
    return false;
  }
  started = request.runNow && service.RunTask(request.taskName) == S_OK;
  return true;
}

}  // namespace

bool StartTaskRegistrar::WaitForTaskStart(std::chrono::milliseconds limit) {
  State& s = *state_;
  if (!s.Started) return false;
  std::unique_lock lock(s.mutex);
  if (!s.finished.wait_for(lock, limit, [&s] { return s.begun || s.Done.load(); })) {
    // The registration has not begun: it must not start a copy once this
    // process has gone on by itself.
    s.abandoned = true;
    return false;
  }
  // Once begun it may start a copy: its outcome decides.
  if (onceWaitingForTheEnd) {
    lock.unlock();
    onceWaitingForTheEnd();
    lock.lock();
  }
  s.finished.wait(lock, [&s] { return s.Done.load(); });
  return !s.Failed;
}

bool RegisterStartTaskAsync(StartTaskRegistrar& registrar, const WString& taskName, const WString& executablePath,
                            const WString& arguments, const WString& workingFolder, bool highestPrivileges) {
  StartTaskRequest request{highestPrivileges, true, workingFolder, arguments, executablePath, taskName};
  try {
    std::thread([state = registrar.state(), request = std::move(request), before = registrar.beforeRegistration,
                 begun = registrar.onceBegun, after = registrar.afterRegistration] {
      if (before) before();
      RegisterStartTask(state, request, begun);
      if (after) after();
    }).detach();  // ends by itself; nobody joins it, as a task service needs no waiting for
  } catch (const std::system_error&) {
    return false;
  }
  registrar.state()->Started = true;
  return true;
}

void RegisterStartTask(const std::shared_ptr<StartTaskRegistrar::State>& state, const StartTaskRequest& request,
                       const std::function<void()>& onceBegun) {
  StartTaskRegistrar::State& s = *state;
  const std::tm now = LocalNow();
  const WString start = FormatTaskTime(now, kStartAfterHours);
  const WString end = FormatTaskTime(now, kEndAfterHours);
  bool begin = false;
  {
    std::lock_guard lock(s.mutex);
    begin = !s.abandoned;
    s.begun = begin;
    if (begin) s.Failed = true;
  }
  // Without the lock: the task service writes files and may note on the way.
  if (begin) {
    if (onceBegun) onceBegun();
    try {
      TaskService service;
      if (service.Connect() == S_OK) {
        service.DeleteTask(request.taskName);  // usually there is none
        bool started = false;
        if (RegisterAndRun(service, request, start, end, started)) {
          if (started) s.Failed = false;
          // A task whose run failed would start the copy hours later, long
          // after this process went on by itself: it goes too.
          service.DeleteTask(request.taskName);
        }
      }
    } catch (const std::exception&) {
      // Failed stays set.
    }
  }
  std::lock_guard lock(s.mutex);
  s.Done = true;
  s.finished.notify_one();
}

WString FormatTaskTime(const std::tm& local, int hours) {
  using namespace std::chrono;
  const sys_days day = year{local.tm_year + 1900} / month{static_cast<unsigned>(local.tm_mon + 1)} /
                       std::chrono::day{static_cast<unsigned>(local.tm_mday)};
  const sys_seconds time = day + std::chrono::hours{local.tm_hour} + minutes{local.tm_min} + seconds{local.tm_sec} +
                           std::chrono::hours{hours};
  const sys_days newDay = floor<days>(time);
  const year_month_day ymd{newDay};
  const hh_mm_ss clock{time - newDay};
  char text[32];
  std::snprintf(text, sizeof text, "%4d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return Utf8ToUtf16(text);
}

}  // namespace ravo
