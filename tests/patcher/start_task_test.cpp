/*
 * Tests the start-task registration against a test machine. They cover FormatTaskTime's calendar
 * arithmetic, then RegisterStartTask and RegisterStartTaskAsync. The machine's task service
 * records each run it attempts in task_runs.jsonl, and argv_echo, the program each task names,
 * writes its own start to records.jsonl. The fixture points argv_echo's output there through the
 * machine facts' session environment and clears any fault rules when each test ends. The tests
 * check the registered definition, that no task stays stored after a run or a failure, and how
 * WaitForTaskStart answers before, during and after a registration thread.
 */
#include "patcher/start_task.h"

#include <cerrno>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/text.h"
#include "platform/fault_injection.h"
#include "platform/process.h"
#include "platform/task_scheduler.h"
#include "support/json_lines.h"
#include "support/test_machine.h"
#include "support/test_time.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::WString;

// Uses localtime_r on the current time. The registration test takes this value just before and
// just after registering, so the task's boundaries can be bracketed.
std::tm LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

// Stores the year as an offset from 1900 and the month zero-based, as std::tm needs. The remaining
// fields, including tm_isdst, stay zero.
std::tm LocalTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

// Each case adds whole hours across calendar edges. For example, 2024-02-28 22:30 plus 5 hours
// lands on the leap day, while 2023 rolls into March. 3600 hours is 150 days: from March 1 that is
// 30, 30, 31, 30 and 29 days to July 29. The year 999 is padded with a blank to keep four places.
TEST(FormatTaskTimeTest, AddsHoursByTheCalendar) {
  struct Case {
    std::tm local;
    int hours;
    WString expected;
  } cases[] = {
      {LocalTime(2024, 3, 1, 15, 4, 5), 5, u"2024-03-01T20:04:05"},
      {LocalTime(2024, 2, 28, 22, 30, 0), 5, u"2024-02-29T03:30:00"},     // a leap day
      {LocalTime(2023, 2, 28, 22, 30, 0), 5, u"2023-03-01T03:30:00"},
      {LocalTime(2023, 12, 31, 23, 59, 59), 5, u"2024-01-01T04:59:59"},   // into a new year
      {LocalTime(2024, 3, 1, 0, 0, 0), 3600, u"2024-07-29T00:00:00"},     // 150 days
      {LocalTime(999, 1, 1, 0, 0, 0), 0, u" 999-01-01T00:00:00"},         // the year keeps four places
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTaskTime(c.local, c.hours), c.expected);
}

// Registrations with argv_echo as the program; what the service ran is in the
// machine's task_runs.jsonl, the program's own record in records.jsonl.
class StartTaskTest : public test::MachineTest {
 protected:
  // Unsets the elevation variable so that elevation comes only from the request's first field. The
  // machine facts give the service's session ARGV_ECHO_OUT, so a program started by a task writes
  // to records.jsonl in this test's temp folder.
  StartTaskTest() {
    env_.Set(platform::kElevationVariable, std::nullopt);
    WriteMachineFacts(json{{"session", {{"environment", {{"ARGV_ECHO_OUT", records().string()}}}}}}.dump());
  }
  // Clears fault rules even when a test stops midway, so an injected fault cannot reach a later
  // test.
  ~StartTaskTest() override { platform::ClearFaultRules(); }

  fs::path records() const { return temp() / "records.jsonl"; }
  // Holds one JSON entry per run the task service attempted on this machine.
  std::vector<json> Runs() const { return test::ReadJsonLines(machine() / "task_runs.jsonl"); }

  // Positional fields: elevation first, then the working folder, the arguments, the program and
  // the task name. Every test registers argv_echo under "Tarvi Launcher Steam".
  StartTaskRequest Request(bool highest) const {
    return StartTaskRequest{highest, true, Utf8ToUtf16(temp().string()), u"\"Tarvi Launcher\" -- --x",
                            Utf8ToUtf16(test::BinPath("argv_echo").string()), u"Tarvi Launcher Steam"};
  }

  // Lists the names stored with a fresh service connection. An empty list means the registration
  // left no task behind.
  static std::vector<WString> StoredTasks() {
    platform::TaskService service;
    service.Connect();
    return service.TaskNames();
  }
};

// task_runs.jsonl is removed on each pass so that exactly one run belongs to that pass.
// records.jsonl is kept, so both programs' starts are checked once after the loop.
TEST_F(StartTaskTest, RegistersRunsAndDeletesTheTaskWithEveryProperty) {
  for (bool highest : {false, true}) {
    SCOPED_TRACE(highest ? "elevated" : "not elevated");
    fs::remove(machine() / "task_runs.jsonl");
    StartTaskRegistrar registrar;
    const std::tm before = LocalNow();
    RegisterStartTask(registrar.state(), Request(highest));
    const std::tm after = LocalNow();
    EXPECT_TRUE(registrar.state()->Done);
    EXPECT_FALSE(registrar.state()->Failed);
    EXPECT_TRUE(StoredTasks().empty()) << "the task is gone once its run has started";

    auto runs = Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["elevated"], highest);
    const json& task = runs[0]["task"];
    EXPECT_EQ(task["name"], "Tarvi Launcher Steam");
    EXPECT_EQ(task["registrationInfo"]["author"], "RAVO Launcher");
    EXPECT_EQ(task["principal"]["logonType"], platform::TASK_LOGON_INTERACTIVE_TOKEN);
    EXPECT_EQ(task["principal"].contains("runLevel"), highest) << "unset unless elevated";
    if (highest) {
      EXPECT_EQ(task["principal"]["runLevel"], platform::TASK_RUNLEVEL_HIGHEST);
    }
    EXPECT_EQ(task["settings"], json({{"allowDemandStart", true},
                                      {"disallowStartIfOnBatteries", false},
                                      {"startWhenAvailable", true},
                                      {"priority", 4},
                                      {"idleSettings", {{"waitTimeout", "PT1M"}}}}));
    EXPECT_EQ(task["registration"], json({{"logonType", platform::TASK_LOGON_INTERACTIVE_TOKEN},
                                          {"userId", ""},
                                          {"sddl", ""}}));
    ASSERT_EQ(task["triggers"].size(), 1u);
    const json& trigger = task["triggers"][0];
    EXPECT_EQ(trigger["id"], "Start RAVO Launcher");
    // 5 and 3600 hours after the local time of the registration.
    for (const auto& [key, hours] : {std::pair{"startBoundary", 5}, std::pair{"endBoundary", 3600}}) {
      const std::string boundary = trigger[key];
      EXPECT_GE(boundary, Utf16ToUtf8(FormatTaskTime(before, hours))) << key;
      EXPECT_LE(boundary, Utf16ToUtf8(FormatTaskTime(after, hours))) << key;
    }
    ASSERT_EQ(task["actions"].size(), 1u);
    EXPECT_EQ(task["actions"][0], json({{"type", "exec"},
                                        {"path", test::BinPath("argv_echo").string()},
                                        {"workingDirectory", temp().string()},
                                        {"arguments", "\"Tarvi Launcher\" -- --x"}}));
  }
  // Both programs started with the task's arguments in its working folder.
  const std::vector<json> starts = test::WaitForJsonLines(records(), 2);
  ASSERT_EQ(starts.size(), 2u);
  for (const json& started : starts) {
    EXPECT_EQ(started["argv"], json({test::BinPath("argv_echo").string(), "Tarvi Launcher", "--", "--x"}));
    EXPECT_EQ(started["cwd"], temp().string());
  }
}

// A task with another program and arguments is stored first under a lower-case spelling of the
// request's name. A single recorded run with the new arguments, and no stored task afterwards,
// show that it was replaced rather than run.
TEST_F(StartTaskTest, ATaskLeftByAnEarlierRunIsReplaced) {
  platform::TaskService service;
  ASSERT_EQ(service.Connect(), platform::S_OK);
  platform::TaskDefinition old = service.NewTask();
  old.Actions.push_back({u"/bin/false", u"", u"old"});
  ASSERT_EQ(service.RegisterTaskDefinition(u"tarvi launcher steam", old, platform::TASK_CREATE_OR_UPDATE,
                                           platform::TASK_LOGON_INTERACTIVE_TOKEN),
            platform::S_OK);
  StartTaskRegistrar registrar;
  RegisterStartTask(registrar.state(), Request(false));
  EXPECT_FALSE(registrar.state()->Failed);
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["arguments"], "\"Tarvi Launcher\" -- --x");
  EXPECT_TRUE(StoredTasks().empty());
  // The new task's program ran (and is done writing before the folder goes).
  EXPECT_EQ(test::WaitForJsonLines(records(), 1).size(), 1u);
}

// The cases stop three different stages. The service may be unavailable, a write matching "tasks"
// may fail with ENOSPC, or spawning argv_echo may fail with EACCES. ran tells whether the service
// recorded a run attempt.
TEST_F(StartTaskTest, EveryFailureLeavesFailedAndDoneAndNoTask) {
  struct Case {
    const char* name;
    std::string facts;
    std::optional<platform::FaultRule> fault;
    bool ran;  // the service tried to start the program
  } cases[] = {
      {"service not running", R"({"taskScheduler": {"available": false}})", std::nullopt, false},
      {"task not saved", "{}", platform::FaultRule{platform::FaultOp::kWrite, 1, 1, "tasks", {}, ENOSPC}, false},
      {"run fails", "{}", platform::FaultRule{platform::FaultOp::kSpawn, 1, 1, "argv_echo", {}, EACCES}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteMachineFacts(c.facts);
    fs::remove(machine() / "task_runs.jsonl");
    if (c.fault) platform::SetFaultRules({*c.fault});
    StartTaskRegistrar registrar;
    RegisterStartTask(registrar.state(), Request(false));
    // Cleared right after registering, so the StoredTasks probe and the next case run without the
    // fault.
    platform::ClearFaultRules();
    EXPECT_TRUE(registrar.state()->Done);
    EXPECT_TRUE(registrar.state()->Failed);
    // Restores an available service so the probe after the "service not running" case can connect.
    WriteMachineFacts("{}");
    EXPECT_TRUE(StoredTasks().empty()) << "a task whose run failed would start the copy hours later";
    EXPECT_EQ(Runs().size(), c.ran ? 1u : 0u);
  }
  // None of the cases started the program, so argv_echo never created its output file.
  EXPECT_FALSE(fs::exists(records()));
}

// A registrar with no thread answers false at once. The async start sets Started before returning,
// and the wait, with its limit scaled by test::Limit, reports the thread's success.
TEST_F(StartTaskTest, TheWaitReportsTheOutcomeOfTheThread) {
  StartTaskRegistrar idle;
  EXPECT_FALSE(idle.WaitForTaskStart(std::chrono::milliseconds(1))) << "no thread was started";

  StartTaskRegistrar registrar;
  const StartTaskRequest r = Request(false);
  ASSERT_TRUE(RegisterStartTaskAsync(registrar, r.taskName, r.executablePath, r.arguments, r.workingFolder, false));
  EXPECT_TRUE(registrar.state()->Started);
  EXPECT_TRUE(registrar.WaitForTaskStart(test::Limit(std::chrono::seconds(30))));
  EXPECT_EQ(Runs().size(), 1u);
  EXPECT_EQ(test::WaitForJsonLines(records(), 1).size(), 1u) << "the program ran";
}

// beforeRegistration holds the thread until release. The 50 ms wait gives up and answers false,
// then the registrar is destroyed at the end of the block. The weak_ptr tracks the shared State
// that the thread keeps alive.
TEST_F(StartTaskTest, ARegistrationThatBeginsAfterTheWaitGaveUpDoesNothing) {
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  std::weak_ptr<StartTaskRegistrar::State> state;
  {
    StartTaskRegistrar registrar;
    state = registrar.state();
    registrar.beforeRegistration = [go] { go.wait(); };
    const StartTaskRequest r = Request(false);
    ASSERT_TRUE(RegisterStartTaskAsync(registrar, r.taskName, r.executablePath, r.arguments, r.workingFolder, false));
    EXPECT_FALSE(registrar.WaitForTaskStart(std::chrono::milliseconds(50)));
  }
  // The relaunch has returned and its registrar is gone; the thread still
  // holds the state and now begins.
  release.set_value();
  // Expiry shows that the thread dropped its State. Only then is it known that nothing more can be
  // registered or run.
  EXPECT_TRUE(test::WaitUntil([&] { return state.expired(); })) << "the thread ended";
  EXPECT_TRUE(Runs().empty());
  EXPECT_TRUE(StoredTasks().empty());
}

// Once the registration has begun it may start the copy, so the relaunch
// waits for its end however short its limit: giving up then would leave this
// process and its copy both running. The registration runs without the lock
// the wait takes, so the wait must know it has begun.
TEST_F(StartTaskTest, ARegistrationUnderWayIsWaitedForPastTheLimit) {
  // Sequence: onceBegun reports that registration has begun and then blocks. A zero-limit wait
  // runs on another thread, and onceWaitingForTheEnd reports that it chose to wait for the end.
  // Only then is the registration released, and the wait must answer true.
  std::promise<void> begun;
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  StartTaskRegistrar registrar;
  registrar.onceBegun = [&begun, go] {
    begun.set_value();
    go.wait();
  };
  std::promise<void> waiting;
  registrar.onceWaitingForTheEnd = [&waiting] { waiting.set_value(); };
  const StartTaskRequest r = Request(false);
  ASSERT_TRUE(RegisterStartTaskAsync(registrar, r.taskName, r.executablePath, r.arguments, r.workingFolder, false));
  begun.get_future().wait();
  std::future<bool> started = std::async(std::launch::async, [&] {
    return registrar.WaitForTaskStart(std::chrono::milliseconds(0));
  });
  // The wait is past its limit and has chosen to wait for the end; only then
  // may the registration finish, so a wait that gave up at its limit instead
  // would answer false.
  auto waitingSeen = waiting.get_future();
  if (waitingSeen.wait_for(test::Limit(std::chrono::seconds(10))) != std::future_status::ready) {
    release.set_value();  // lets the registration and the wait end before failing
    started.wait();
    FAIL() << "the wait never went on to wait for the registration's end; it answered "
           << (started.get() ? "true" : "false");
  }
  // Checks that the wait is still pending while the registration remains blocked.
  EXPECT_EQ(started.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "it answered before the end";
  release.set_value();
  EXPECT_TRUE(started.get());
  EXPECT_EQ(Runs().size(), 1u);
  EXPECT_EQ(test::WaitForJsonLines(records(), 1).size(), 1u) << "the program ran";
}

}  // namespace
}  // namespace ravo
