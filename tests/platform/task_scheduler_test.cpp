/*
 * Tests a task scheduler that stores tasks as JSON files in the test machine's folder and runs
 * them as detached processes. Each test connects a TaskService and registers a definition whose
 * action is the argv_echo helper, then reads it back, runs it or deletes it. When run, argv_echo
 * writes a JSON line describing how it was started to records(), and WaitForRecord reads that
 * line. The fixture writes the session environment into the machine facts so the recording path
 * reaches the task's program, and it clears injected faults after each test.
 */
#include "platform/task_scheduler.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/fault_injection.h"
#include "platform/process.h"
#include "platform/unicode.h"
#include "platform/file_io.h"
#include "support/fifo_release.h"
#include "support/json_lines.h"
#include "support/odd_entries.h"
#include "support/platform_notes.h"
#include "support/test_machine.h"

namespace ravo::platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class TaskSchedulerTest : public test::MachineTest {
 protected:
  TaskSchedulerTest() {
    // The caller's elevation variable starts unset. The run test later sets it to show that it
    // does not carry into the program.
    env_.Set(kElevationVariable, std::nullopt);
    // A task's program sees only the session's variables: where argv_echo
    // records comes from the user's persistent environment.
    WriteMachineFacts(json{{"session", {{"environment", {{"ARGV_ECHO_OUT", records().string()}}}}}}.dump());
  }
  // Fault rules stay in force until cleared, and this clears them even when an assertion ends a
  // test early.
  ~TaskSchedulerTest() override { ClearFaultRules(); }

  fs::path records() const { return temp() / "records.jsonl"; }

  // Marks the test failed, without stopping it, when Connect does not return S_OK.
  TaskService Connected() {
    TaskService service;
    EXPECT_EQ(service.Connect(), S_OK);
    return service;
  }

  // The definition the program registers, with argv_echo as its program.
  TaskDefinition Definition(const TaskService& service, const WString& arguments = u"a \"b c\"") {
    // The first test reads back each field set here. The trigger boundaries carry no time zone,
    // since registration rejects a zoned boundary.
    TaskDefinition d = service.NewTask();
    d.RegistrationInfo.Author = u"RAVO Launcher";
    d.Principal.LogonType = TASK_LOGON_INTERACTIVE_TOKEN;
    d.Settings.DisallowStartIfOnBatteries = false;
    d.Settings.StartWhenAvailable = true;
    d.Settings.Priority = 4;
    d.Settings.IdleWaitTimeout = u"PT1M";
    d.Triggers.push_back({u"Start RAVO Launcher", u"2024-03-01T15:04:05", u"2024-07-28T10:04:05"});
    // The argument string is parsed as a command line, so the default a "b c" gives argv_echo the
    // two arguments a and b c.
    d.Actions.push_back({ToUtf16(test::BinPath("argv_echo").string()), ToUtf16(temp().string()), arguments});
    return d;
  }

  // Returns the first JSON line found in records() within 20 seconds. The tests treat a null
  // result as no record.
  json WaitForRecord() {
    return test::WaitForJsonLine(records(), [](const json&) { return true; }, std::chrono::seconds(20));
  }
};

TEST_F(TaskSchedulerTest, KeepsEveryPropertyAndFindsTheTaskWithoutCase) {
  TaskService service = Connected();
  TaskDefinition d = Definition(service);
  d.Principal.RunLevel = TASK_RUNLEVEL_HIGHEST;
  // The task is registered under one spelling and looked up under another, so names compare
  // without regard to case while the stored name keeps the registered spelling.
  ASSERT_EQ(service.RegisterTaskDefinition(u"Tarvi Launcher Steam", d, TASK_CREATE_OR_UPDATE,
                                           TASK_LOGON_INTERACTIVE_TOKEN, u""),
            S_OK);

  auto task = service.GetTask(u"tarvi launcher STEAM");
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->Name, u"Tarvi Launcher Steam");
  EXPECT_EQ(task->LogonType, TASK_LOGON_INTERACTIVE_TOKEN);
  EXPECT_EQ(task->UserId, u"");
  const TaskDefinition& got = task->Definition;
  EXPECT_EQ(got.RegistrationInfo.Author, u"RAVO Launcher");
  EXPECT_EQ(got.Principal.LogonType, TASK_LOGON_INTERACTIVE_TOKEN);
  EXPECT_EQ(got.Principal.RunLevel, TASK_RUNLEVEL_HIGHEST);
  // AllowDemandStart comes back true even though Definition never sets it.
  EXPECT_TRUE(got.Settings.AllowDemandStart);
  EXPECT_FALSE(got.Settings.DisallowStartIfOnBatteries);
  EXPECT_TRUE(got.Settings.StartWhenAvailable);
  EXPECT_EQ(got.Settings.Priority, 4);
  EXPECT_EQ(got.Settings.IdleWaitTimeout, u"PT1M");
  ASSERT_EQ(got.Triggers.size(), 1u);
  EXPECT_EQ(got.Triggers[0].Id, u"Start RAVO Launcher");
  EXPECT_EQ(got.Triggers[0].StartBoundary, u"2024-03-01T15:04:05");
  EXPECT_EQ(got.Triggers[0].EndBoundary, u"2024-07-28T10:04:05");
  ASSERT_EQ(got.Actions.size(), 1u);
  EXPECT_EQ(got.Actions[0].Path, d.Actions[0].Path);
  EXPECT_EQ(got.Actions[0].WorkingDirectory, d.Actions[0].WorkingDirectory);
  EXPECT_EQ(got.Actions[0].Arguments, u"a \"b c\"");
  EXPECT_EQ(service.TaskNames(), std::vector<WString>{u"Tarvi Launcher Steam"});

  // An unset run level stays unset; a second service sees the same store.
  TaskService other = Connected();
  // The second registration has no run level and no password argument, so it replaces the task,
  // and the first service then sees RunLevel cleared.
  ASSERT_EQ(other.RegisterTaskDefinition(u"Tarvi Launcher Steam", Definition(other), TASK_CREATE_OR_UPDATE,
                                         TASK_LOGON_INTERACTIVE_TOKEN),
            S_OK);
  EXPECT_FALSE(service.GetTask(u"Tarvi Launcher Steam")->Definition.Principal.RunLevel.has_value());

  EXPECT_EQ(service.DeleteTask(u"TARVI LAUNCHER STEAM"), S_OK);
  EXPECT_FALSE(service.GetTask(u"Tarvi Launcher Steam").has_value());
  // Deleting also ignores case, and deleting the same name a second time reports
  // ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(service.DeleteTask(u"Tarvi Launcher Steam"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(service.TaskNames().empty());
}

TEST_F(TaskSchedulerTest, RegistrationFlagsAndDefinitionsAreChecked) {
  TaskService service = Connected();
  const TaskDefinition good = Definition(service);
  // TASK_UPDATE alone needs an existing task, and TASK_CREATE alone refuses a name that already
  // exists in any case, as "T" shows.
  EXPECT_EQ(service.RegisterTaskDefinition(u"t", good, TASK_UPDATE, TASK_LOGON_INTERACTIVE_TOKEN),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(service.RegisterTaskDefinition(u"t", good, TASK_CREATE, TASK_LOGON_INTERACTIVE_TOKEN), S_OK);
  EXPECT_EQ(service.RegisterTaskDefinition(u"T", good, TASK_CREATE, TASK_LOGON_INTERACTIVE_TOKEN),
            HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(service.RegisterTaskDefinition(u"t", good, TASK_UPDATE, TASK_LOGON_INTERACTIVE_TOKEN), S_OK);

  struct Case {
    const char* name;
    WString taskName;
    LONG flags;
    std::function<void(TaskDefinition&)> change;
  } cases[] = {
      {"empty name", u"", TASK_CREATE_OR_UPDATE, [](TaskDefinition&) {}},
      {"name with a folder", u"sub\\t2", TASK_CREATE_OR_UPDATE, [](TaskDefinition&) {}},
      {"name with a slash", u"../t2", TASK_CREATE_OR_UPDATE, [](TaskDefinition&) {}},
      {"no flags", u"t2", 0, [](TaskDefinition&) {}},
      {"no action", u"t2", TASK_CREATE_OR_UPDATE, [](TaskDefinition& d) { d.Actions.clear(); }},
      {"action without path", u"t2", TASK_CREATE_OR_UPDATE, [](TaskDefinition& d) { d.Actions[0].Path.clear(); }},
      {"boundary with a zone", u"t2", TASK_CREATE_OR_UPDATE,
       [](TaskDefinition& d) { d.Triggers[0].StartBoundary = u"2024-03-01T15:04:05Z"; }},
      {"boundary without time", u"t2", TASK_CREATE_OR_UPDATE,
       [](TaskDefinition& d) { d.Triggers[0].EndBoundary = u"2024-03-01"; }},
  };
  // Each case starts from the good definition and must be refused with E_INVALIDARG without adding
  // a task, which the name list checked afterwards confirms.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskDefinition d = good;
    c.change(d);
    EXPECT_EQ(service.RegisterTaskDefinition(c.taskName, d, c.flags, TASK_LOGON_INTERACTIVE_TOKEN), E_INVALIDARG);
  }
  EXPECT_EQ(service.TaskNames(), std::vector<WString>{u"t"});
}

TEST_F(TaskSchedulerTest, AStoppedServiceRefusesEveryOperation) {
  // A service that never connected still gives a definition through NewTask, but it refuses each
  // operation with SCHED_E_SERVICE_NOT_RUNNING.
  TaskService never;  // not connected
  EXPECT_EQ(never.RegisterTaskDefinition(u"t", Definition(never), TASK_CREATE_OR_UPDATE, TASK_LOGON_INTERACTIVE_TOKEN),
            SCHED_E_SERVICE_NOT_RUNNING);
  EXPECT_EQ(never.RunTask(u"t"), SCHED_E_SERVICE_NOT_RUNNING);
  EXPECT_EQ(never.DeleteTask(u"t"), SCHED_E_SERVICE_NOT_RUNNING);

  // When the machine facts mark the scheduler unavailable, Connect itself fails and the service
  // stays unconnected.
  WriteMachineFacts(R"({"taskScheduler": {"available": false}})");
  TaskService service;
  EXPECT_EQ(service.Connect(), SCHED_E_SERVICE_NOT_RUNNING);
  EXPECT_FALSE(service.Connected());
  EXPECT_EQ(service.RunTask(u"t"), SCHED_E_SERVICE_NOT_RUNNING);
}

TEST_F(TaskSchedulerTest, ARunStartsTheProgramDetachedInAFreshLoginSession) {
  // What the caller has but a login session would not.
  env_.Set("SteamAppId", "480");
  env_.Set("tarvilauncherupdateurl", "https://download.ravo.example/beta.json");
  env_.Set(kElevationVariable, "1");
  env_.Set("ARGV_ECHO_EXIT", "3");
  env_.Set("RAVO_EXTRA_CA_FILE", (temp() / "ca.pem").string());
  // The program gets the session's environment, not the caller's. The session's KXUPDATEINTERVAL
  // passes through, and its RAVO_ELEVATED appears only when the task runs at the highest level.
  WriteMachineFacts(json{{"session",
                          {{"environment",
                            {{"ARGV_ECHO_OUT", records().string()},
                             {"KXUPDATEINTERVAL", "120"},
                             {"RAVO_ELEVATED", "1"}}}}}}
                        .dump());

  // Both run levels are tried. records() is removed first so that WaitForRecord reads only this
  // run's line.
  for (bool highest : {false, true}) {
    SCOPED_TRACE(highest ? "highest run level" : "run level unset");
    fs::remove(records());
    TaskService service = Connected();
    TaskDefinition d = Definition(service);
    if (highest) d.Principal.RunLevel = TASK_RUNLEVEL_HIGHEST;
    ASSERT_EQ(service.RegisterTaskDefinition(u"Run me", d, TASK_CREATE_OR_UPDATE, TASK_LOGON_INTERACTIVE_TOKEN), S_OK);
    DWORD pid = 0;
    // The run is started under a differently cased name and gives back the process id, which must
    // match the pid in argv_echo's record.
    ASSERT_EQ(service.RunTask(u"run ME", &pid), S_OK);
    json r = WaitForRecord();
    ASSERT_FALSE(r.is_null());
    EXPECT_EQ(r["pid"], pid);
    EXPECT_EQ(r["argv"], json({test::BinPath("argv_echo").string(), "a", "b c"}));
    EXPECT_EQ(r["cwd"], temp().string());
    EXPECT_NE(r["ppid"], ::getpid()) << "the service's program is no child of the caller";
    EXPECT_EQ(r["sid"], r["pid"]) << "it leads a session of its own";
    EXPECT_EQ(r["stdin"], "/dev/null");
    EXPECT_EQ(r["stdout"], (machine() / "task_output.log").string()) << "no stream of the caller, who may wait for its end";
    EXPECT_EQ(r["stderr"], r["stdout"]);
    EXPECT_EQ(r["elevated"], highest);
    const json& env = r["env"];
    EXPECT_FALSE(env.contains("SteamAppId"));
    EXPECT_FALSE(env.contains("tarvilauncherupdateurl"));
    EXPECT_FALSE(env.contains("ARGV_ECHO_EXIT"));
    // RAVO_EXTRA_CA_FILE is the one caller variable here that reaches the program.
    // RAVO_PLATFORM_ROOT and HOME point into the test machine.
    EXPECT_EQ(env.value("RAVO_EXTRA_CA_FILE", ""), (temp() / "ca.pem").string());
    EXPECT_EQ(env.value("RAVO_PLATFORM_ROOT", ""), machine().string());
    EXPECT_EQ(env.value("HOME", ""), home().string());
    EXPECT_EQ(env.value("KXUPDATEINTERVAL", ""), "120");
    EXPECT_EQ(env.contains("RAVO_ELEVATED"), highest);
  }
  // Each run appends a line to task_runs.jsonl. The second run, at the highest level, is recorded
  // as elevated with error 0.
  auto runs = test::ReadJsonLines(machine() / "task_runs.jsonl");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1]["name"], "Run me");
  EXPECT_EQ(runs[1]["elevated"], true);
  EXPECT_EQ(runs[1]["error"], 0);
}

// The machine's output file is the stand-in's own record: anything else in
// its place (a FIFO with no reader, a link, a folder) is never written nor
// waited on; the program still starts, its output going nowhere, and a note
// names the entry.
TEST_F(TaskSchedulerTest, AnOddEntryAsTheOutputFileSendsTheOutputNowhere) {
  const fs::path output = machine() / "task_output.log";
  // A note comes once per text and process: the kinds of links share one.
  test::NotesCollector notes;
  for (const test::OddEntry kind : test::OddEntryKinds()) {
    SCOPED_TRACE(test::OddEntryTrace(kind));
    fs::remove(records());
    // Link kinds point into temp()/outside, whose file must keep its text after the run.
    test::MakeOddEntry(output, kind, temp() / "outside");
    TaskService service = Connected();
    ASSERT_EQ(service.RegisterTaskDefinition(u"Run me", Definition(service), TASK_CREATE_OR_UPDATE,
                                             TASK_LOGON_INTERACTIVE_TOKEN),
              S_OK);
    HRESULT run = E_FAIL;
    EXPECT_TRUE(test::EndsWithoutAReader(output, [&] { run = service.RunTask(u"Run me"); }, std::chrono::seconds(10)));
    EXPECT_EQ(run, S_OK);
    json r = WaitForRecord();
    ASSERT_FALSE(r.is_null());
    // The program still starts, but its output goes to /dev/null instead of to the odd entry.
    EXPECT_EQ(r["stdout"], "/dev/null");
    // The note names the output path and the kind of entry, and its count stays 1 because the
    // collector keeps notes from earlier kinds.
    EXPECT_EQ(notes.Count("Cannot write the program output \"" + output.string() + "\": it is " +
                          test::OddEntryDescription(kind)),
              1u);
    EXPECT_EQ(OddEntryAt(output), test::OddEntryDescription(kind)) << "left as it was";
    if (kind == test::OddEntry::kLink) {
      EXPECT_EQ(test::ReadFile(temp() / "outside" / "task_output.log.linked"), test::LinkedFileText());
    }
    // The entry and any sibling with a .loop suffix are removed so the next kind starts from an
    // empty path. Errors are absorbed by ec.
    std::error_code ec;
    RemoveOddEntry(output, ec);
    fs::remove(output.string() + ".loop", ec);
  }
}

// Windows deletes the task once it has run; the machine's record of the run
// stays, so a login code among the arguments must not be kept in it.
TEST_F(TaskSchedulerTest, TheRunRecordKeepsNoSecretOfTheArguments) {
  const std::string code = "0123456789abcdef0123456789abcdef";
  TaskService service = Connected();
  // The code follows -AUTH_PASSWORD= in the argument string, and the program still receives it
  // unmasked as its fourth argv entry.
  const WString arguments = u"\"Tarvi Launcher\" -- -AUTH_PASSWORD=" + ToUtf16(code) + u" -AUTH_TYPE=exchangecode";
  ASSERT_EQ(service.RegisterTaskDefinition(u"Start", Definition(service, arguments), TASK_CREATE_OR_UPDATE,
                                           TASK_LOGON_INTERACTIVE_TOKEN),
            S_OK);
  ASSERT_EQ(service.RunTask(u"Start"), S_OK);
  json r = WaitForRecord();
  ASSERT_FALSE(r.is_null());
  EXPECT_EQ(r["argv"][3], "-AUTH_PASSWORD=" + code) << "the program itself gets the code";
  ASSERT_EQ(service.DeleteTask(u"Start"), S_OK);

  // In the run record, the code is replaced by as many asterisks as it has characters, both in the
  // top-level arguments and in the saved action.
  const std::string masked = "\"Tarvi Launcher\" -- -AUTH_PASSWORD=" + std::string(code.size(), '*') +
                             " -AUTH_TYPE=exchangecode";
  auto runs = test::ReadJsonLines(machine() / "task_runs.jsonl");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["arguments"], masked);
  EXPECT_EQ(runs[0]["task"]["actions"][0]["arguments"], masked);
  // Every regular file under the machine folder is scanned for the code, not only the run record.
  for (const auto& entry : fs::recursive_directory_iterator(machine())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(test::ReadFile(entry.path()).find(code), std::string::npos) << entry.path();
  }
}

TEST_F(TaskSchedulerTest, ARunThatCannotStartReportsWhy) {
  TaskService service = Connected();
  // Running a task that was never registered reports ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(service.RunTask(u"none"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));

  // Each case changes the definition, may inject a fault, and expects one error from RunTask. The
  // injected rule makes starting argv_echo fail with EACCES, which surfaces as
  // ERROR_ACCESS_DENIED.
  struct Case {
    const char* name;
    std::function<void(TaskDefinition&)> change;
    std::optional<FaultRule> fault;
    HRESULT expected;
  } cases[] = {
      {"no demand start", [](TaskDefinition& d) { d.Settings.AllowDemandStart = false; }, std::nullopt,
       SCHED_E_START_ON_DEMAND},
      {"missing program", [&](TaskDefinition& d) { d.Actions[0].Path = ToUtf16((temp() / "gone.exe").string()); },
       std::nullopt, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
      {"missing working folder",
       [&](TaskDefinition& d) { d.Actions[0].WorkingDirectory = ToUtf16((temp() / "gone").string()); }, std::nullopt,
       HRESULT_FROM_WIN32(267)},
      {"injected start failure", [](TaskDefinition&) {}, FaultRule{FaultOp::kSpawn, 1, 1, "argv_echo", {}, EACCES},
       HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskDefinition d = Definition(service);
    c.change(d);
    ASSERT_EQ(service.RegisterTaskDefinition(u"t", d, TASK_CREATE_OR_UPDATE, TASK_LOGON_INTERACTIVE_TOKEN), S_OK);
    if (c.fault) SetFaultRules({*c.fault});
    EXPECT_EQ(service.RunTask(u"t"), c.expected);
    // Rules are cleared inside the loop so that a fault set for one case cannot affect the next
    // registration or run.
    ClearFaultRules();
  }
  // No case may have started argv_echo, so the record file must not exist.
  EXPECT_FALSE(fs::exists(records())) << "nothing ran";
}

// A record's whole numbers are read only when an int holds them: anything
// else (past int's range, a fraction, text) makes the record damaged, as a
// missing field of it does, and no task is made of it.
TEST_F(TaskSchedulerTest, ARecordWithANumberNoIntHoldsIsNoTask) {
  TaskService service = Connected();
  ASSERT_EQ(service.RegisterTaskDefinition(u"t", Definition(service), TASK_CREATE_OR_UPDATE,
                                           TASK_LOGON_INTERACTIVE_TOKEN),
            S_OK);
  // The saved task is the JSON file named after the task under tasks. Each field listed below is
  // an int in that file.
  const fs::path file = machine() / "tasks" / "t.json";
  const json saved = json::parse(test::ReadFile(file));
  const std::vector<json::json_pointer> fields = {json::json_pointer("/principal/logonType"),
                                                  json::json_pointer("/principal/runLevel"),
                                                  json::json_pointer("/settings/priority"),
                                                  json::json_pointer("/registration/logonType")};
  // The values fall just outside int's range either way, such as 2147483648 and -2147483649, or
  // far outside it, or are a fraction or a numeric string. They are written as unsigned, signed
  // and floating JSON numbers.
  const std::vector<json> values = {json::parse("18446744073709551616"), 1e300, -1e300, 4294967296.0,
                                    json(std::uint64_t{2147483648}), json(std::int64_t{-2147483649}), 2.5, "3"};
  for (const auto& field : fields) {
    for (const auto& value : values) {
      json record = saved;
      record[field] = value;
      test::WriteFile(file, record.dump());
      EXPECT_FALSE(service.GetTask(u"t").has_value()) << field.to_string() << " = " << value.dump();
    }
    // The limits themselves are numbers of a record.
    json record = saved;
    record[field] = INT_MAX;
    test::WriteFile(file, record.dump());
    EXPECT_TRUE(service.GetTask(u"t").has_value()) << field.to_string();
  }
}

TEST_F(TaskSchedulerTest, AFailedSaveKeepsTheTaskThatWasThere) {
  TaskService service = Connected();
  ASSERT_EQ(service.RegisterTaskDefinition(u"t", Definition(service, u"old"), TASK_CREATE_OR_UPDATE,
                                           TASK_LOGON_INTERACTIVE_TOKEN),
            S_OK);
  // One write under tasks fails with ENOSPC, so the update returns HRESULT_FROM_WIN32(112).
  SetFaultRules({FaultRule{FaultOp::kWrite, 1, 1, "tasks", {}, ENOSPC}});
  EXPECT_EQ(service.RegisterTaskDefinition(u"t", Definition(service, u"new"), TASK_CREATE_OR_UPDATE,
                                           TASK_LOGON_INTERACTIVE_TOKEN),
            HRESULT_FROM_WIN32(112));
  // The stored task still has the first definition's arguments, so the failed write did not
  // replace it.
  EXPECT_EQ(service.GetTask(u"t")->Definition.Actions[0].Arguments, u"old");
}

}  // namespace
}  // namespace ravo::platform
