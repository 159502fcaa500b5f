// The relaunch from the versioned copy: in this process with argv_echo as the
// copy (what it was started with, and whether the launcher's instance mutex
// was free when it started), and as whole runs of the program from a
// storefront's folder.
#include "patcher/relaunch.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/process_facts.h"
#include "patcher/instance_mutex.h"
#include "patcher/patcher_state.h"
#include "platform/fault_injection.h"
#include "platform/handle.h"
#include "platform/process.h"
#include "platform/task_scheduler.h"
#include "support/file_size_limit.h"
#include "support/json_lines.h"
#include "support/main_log_reader.h"
#include "support/scoped_main_log.h"
#include "support/spawned_process.h"
#include "support/test_launcher.h"
#include "support/test_machine.h"
#include "support/test_time.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::Contains;
using ::testing::Not;

std::vector<platform::WString> StoredTasks() {
  platform::TaskService service;
  service.Connect();
  return service.TaskNames();
}

class RelaunchTest : public test::MachineTest {
 protected:
  RelaunchTest() {
    env_.Set(platform::kElevationVariable, std::nullopt);
    env_.Set("ARGV_ECHO_OUT", records().string());  // for a copy started directly
    env_.Set("ARGV_ECHO_MUTEXES", "Local\\ravolauncherinstanceEpic");
    env_.Set("tarvilauncherupdateurl", "https://download.ravo.example/beta.json");
    // A copy started by the task sees only the session's variables.
    WriteMachineFacts(json{{"session",
                            {{"environment",
                              {{"ARGV_ECHO_OUT", records().string()},
                               {"ARGV_ECHO_MUTEXES", "Local\\ravolauncherinstanceEpic"}}}}}}
                          .dump());
    SetPatcherPlatform("Epic");
    test::WriteFile(home() / ".config" / "RAVO Launcher" / "Epic" / ".args",
                    "-EpicPortal --update-url=https://download.ravo.example/beta.json");
  }
  ~RelaunchTest() override {
    platform::ClearFaultRules();
    if (LauncherInstanceMutexHandle != nullptr) platform::CloseHandle(LauncherInstanceMutexHandle);
    LauncherInstanceMutexHandle = nullptr;
    SetPatcherPlatform("");
  }

  fs::path records() const { return temp() / "records.jsonl"; }
  fs::path installRoot() const { return home() / ".local" / "share" / "RAVO Launcher"; }
  fs::path newerCopy() const { return installRoot() / "zov-9.0.0.0"; }
  static fs::path programFolder() { return fs::canonical(test::BinPath("")); }

  // The state the relaunch meets in a run: the start-up has already taken the
  // launcher's instance mutex, so this process holds it.
  void HoldLauncherMutex() {
    LauncherInstanceMutexHandle = CreateOwnedMutex(LauncherInstanceMutexName());
    ASSERT_NE(LauncherInstanceMutexHandle, nullptr);
  }

  // The program's wait for the registration to begin, stretched: a loaded
  // machine may start the registration thread late.
  static RelaunchSeams Seams() {
    RelaunchSeams seams;
    seams.taskWait = test::Limit(seams.taskWait);
    return seams;
  }

  json WaitForCopy() {
    return test::WaitForJsonLine(records(), [](const json&) { return true; }, std::chrono::seconds(20));
  }

  std::vector<std::string> Log() const { return MessagesOf(log_.path()); }
  static std::vector<std::string> MessagesOf(const fs::path& file) {
    std::vector<std::string> out;
    for (const auto& entry : test::ReadMainLog(file)) out.push_back(entry.message);
    return out;
  }

  test::LauncherSigners signers_{temp() / "pki"};
  test::ScopedMainLog log_{temp() / "main.log"};
};

TEST_F(RelaunchTest, StartsANewerSignedCopyWithTheStorefrontPrefixAndTheLauncherMutexFree) {
  test::InstallTestProgram(test::BinPath("argv_echo"), newerCopy() / "Tidewell.exe", "9.0.0.0", &signers_.listed());
  for (bool throughTask : {true, false}) {
    SCOPED_TRACE(throughTask ? "through the task" : "directly");
    fs::remove(records());
    fs::remove(machine() / "task_runs.jsonl");
    HoldLauncherMutex();
    EXPECT_EQ(RestartFromVersionedFolder("Epic", u"Epic -- ", false, throughTask, Seams()), kRelaunchStarted);
    EXPECT_EQ(LauncherInstanceMutexHandle, nullptr) << "released for the copy";

    json copy = WaitForCopy();
    ASSERT_FALSE(copy.is_null());
    EXPECT_EQ(copy["argv"], json({(newerCopy() / "Tidewell.exe").string(), "Epic", "--", "-EpicPortal",
                                  "--update-url=https://download.ravo.example/beta.json"}));
    EXPECT_EQ(copy["cwd"], programFolder().string()) << "the storefront's folder stays the working folder";
    EXPECT_EQ(copy["mutexes"]["Local\\ravolauncherinstanceEpic"], false);
    EXPECT_EQ(copy["elevated"], false);
    // A task's copy starts in a fresh session; a direct start inherits.
    EXPECT_EQ(copy["env"].contains("tarvilauncherupdateurl"), !throughTask);
    EXPECT_EQ(test::ReadJsonLines(machine() / "task_runs.jsonl").size(), throughTask ? 1u : 0u);
    EXPECT_TRUE(StoredTasks().empty());
  }
  // Nothing was copied: the newer copy's folder got the marker naming where it came from.
  EXPECT_EQ(test::ReadFile(newerCopy() / "epic.dir"), programFolder().string());
  std::vector<fs::path> folders;
  for (const auto& entry : fs::directory_iterator(installRoot())) folders.push_back(entry.path());
  EXPECT_EQ(folders, std::vector<fs::path>{newerCopy()});
}

TEST_F(RelaunchTest, AnElevatedRunStartsItsCopyThroughAHighestLevelTask) {
  test::InstallTestProgram(test::BinPath("argv_echo"), newerCopy() / "Tidewell.exe", "9.0.0.0", &signers_.listed());
  EXPECT_EQ(RestartFromVersionedFolder("Epic", u"Epic -- ", true, true, Seams()), kRelaunchStarted);
  json copy = WaitForCopy();
  ASSERT_FALSE(copy.is_null());
  EXPECT_EQ(copy["elevated"], true);
  auto runs = test::ReadJsonLines(machine() / "task_runs.jsonl");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["name"], "Tarvi Launcher Epic");
  EXPECT_EQ(runs[0]["task"]["principal"]["runLevel"], platform::TASK_RUNLEVEL_HIGHEST);
}

TEST_F(RelaunchTest, AFailedStartGivesTenAndTheLauncherMutexBack) {
  test::InstallTestProgram(test::BinPath("argv_echo"), newerCopy() / "Tidewell.exe", "9.0.0.0", &signers_.listed());
  const platform::FaultRule spawnFails{platform::FaultOp::kSpawn, 1, 0, "zov-", {}, EACCES};
  struct Case {
    const char* name;
    bool throughTask;
    std::optional<platform::FaultRule> fault;
    bool serviceDown;
  } cases[] = {
      {"the task's run fails", true, spawnFails, false},
      {"no task service", true, std::nullopt, true},
      {"the direct start fails", false, spawnFails, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.serviceDown) WriteMachineFacts(R"({"taskScheduler": {"available": false}})");
    if (c.fault) platform::SetFaultRules({*c.fault});
    HoldLauncherMutex();
    EXPECT_EQ(RestartFromVersionedFolder("Epic", u"Epic -- ", false, c.throughTask, Seams()), kRelaunchFailed);
    platform::ClearFaultRules();
    EXPECT_NE(LauncherInstanceMutexHandle, nullptr) << "this process goes on and holds it again";
    EXPECT_TRUE(IsLauncherInstanceRunning());
    platform::CloseHandle(LauncherInstanceMutexHandle);
    LauncherInstanceMutexHandle = nullptr;
    EXPECT_TRUE(StoredTasks().empty()) << "a task whose run failed is deleted";
    EXPECT_THAT(Log(), Contains("Warning: Patcher could not be restarted; continuing current process execution"));
  }
  EXPECT_FALSE(fs::exists(records()));
}

TEST_F(RelaunchTest, ARegistrationThatDoesNotBeginInTimeGivesTenAndStartsNothingLater) {
  test::InstallTestProgram(test::BinPath("argv_echo"), newerCopy() / "Tidewell.exe", "9.0.0.0", &signers_.listed());
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  // Shared with the registration thread, which may outlive a failed test.
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> registrationEnded = finished->get_future();
  RelaunchSeams seams;
  seams.taskWait = std::chrono::milliseconds(50);
  seams.beforeRegistration = [go] { go.wait(); };
  seams.afterRegistration = [finished] { finished->set_value(); };
  HoldLauncherMutex();
  EXPECT_EQ(RestartFromVersionedFolder("Epic", u"Epic -- ", false, true, seams), kRelaunchFailed);
  EXPECT_NE(LauncherInstanceMutexHandle, nullptr);
  release.set_value();
  // The registration now finds the relaunch gone on: nothing is registered or run.
  ASSERT_EQ(registrationEnded.wait_for(test::Limit(std::chrono::seconds(10))), std::future_status::ready);
  EXPECT_FALSE(fs::exists(machine() / "task_runs.jsonl"));
  EXPECT_TRUE(StoredTasks().empty());
}

TEST_F(RelaunchTest, AnUnsignedNewerCopyIsPassedOverAndAProgramWithoutAVersionStartsFromItsFolder) {
  test::InstallTestProgram(test::BinPath("argv_echo"), newerCopy() / "Tidewell.exe", "9.0.0.0", nullptr);
  // This test program carries no version, so there is no folder to copy it
  // to: the run would start again from its own folder, whose Tidewell.exe
  // carries no accepted signature either.
  EXPECT_EQ(RestartFromVersionedFolder("Epic", u"Epic -- ", false, true), kRelaunchInvalidProgram);
  auto log = Log();
  EXPECT_THAT(log, Contains("Warning: Could not copy patcher to versioned folder"));
  EXPECT_THAT(log, Contains("Error: Invalid program"));
  EXPECT_FALSE(fs::exists(newerCopy() / "epic.dir")) << "no marker when the program starts from its own folder";
  EXPECT_FALSE(fs::exists(machine() / "task_runs.jsonl"));
  EXPECT_EQ(test::ReadJsonLines(machine() / "message_boxes.jsonl").size(), 1u);
}

// Whole runs: the program started by the own store from its install folder.
class RelaunchRunTest : public test::MachineTest {
 protected:
  RelaunchRunTest() {
    for (const char* name : {"SteamAppId", "SteamGameId", "SteamOverlayGameId", "tarvilauncherupdateurl",
                             "RAVO_ELEVATED"}) {
      env_.Set(name, std::nullopt);
    }
    env_.Set("LC_ALL", "en_US.UTF-8");
    env_.Set("RAVO_CONNECT_TO", "content.ravo.example:443:127.0.0.1:1");
    WriteMachineFacts(R"({"network": {"ipv4_routes": []}})");
    fs::create_directories(store_);
    test::WriteFile(store_ / "steam_api.dll", "library");
    nlohmann::json registry = {
        {"HKLM\\Software\\KX\\RAVO Launcher", {{"InstallPath", {{"type", "REG_SZ"}, {"data", store_.string()}}}}}};
    test::WriteFile(machine() / "registry.json", registry.dump());
  }

  // The program as the store installed it: stamped with `version`, signed.
  void InstallProgram(const std::string& version) {
    test::InstallTestProgram(test::BinPath("Tidewell.exe"), store_ / "Tidewell.exe", version, &signers_.listed());
  }

  int Run() {
    const fs::path program = store_ / "Tidewell.exe";
    return test::RunProgram(program, {program.string(), "--from-store"}, store_).exitCode;
  }

  fs::path logFile() const { return home() / ".config" / "RAVO Launcher" / "tidewell.log"; }
  std::vector<std::string> Log() const {
    std::vector<std::string> out;
    for (const auto& entry : test::ReadMainLog(logFile())) out.push_back(entry.message);
    return out;
  }
  fs::path copyFolder(const std::string& version) const {
    return home() / ".local" / "share" / "RAVO Launcher" / ("zov-" + version);
  }
  // The temporary files of atomic writers in `folder` ("<name>.<12 hex>.tmp").
  static std::vector<std::string> Temporaries(const fs::path& folder) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.size() > 4 && name.substr(name.size() - 4) == ".tmp") found.push_back(name);
    }
    return found;
  }

  // Waits until `count` runs have logged their last line.
  bool WaitForRunsToEnd(std::size_t count) {
    return test::WaitUntil(
        [&] {
          const auto log = Log();
          return static_cast<std::size_t>(std::count(log.begin(), log.end(), "Quitting instance")) >= count;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(10));
  }

  ~RelaunchRunTest() override {
    // The copies write into the machine's task output, which no run reads.
    EXPECT_TRUE(test::SanitizerReportLines(machine() / "task_output.log").empty())
        << test::ReadFile(machine() / "task_output.log");
  }

  test::LauncherSigners signers_{temp() / "pki"};
  fs::path store_ = temp() / "store";
};

TEST_F(RelaunchRunTest, AStartFromTheInstallFolderRunsOnAsItsVersionedCopy) {
  InstallProgram("1.2.3.4-beta");
  EXPECT_EQ(Run(), 0);
  const fs::path copy = copyFolder("1.2.3.4");
  EXPECT_EQ(test::ReadFile(copy / "Tidewell.exe"), test::ReadFile(store_ / "Tidewell.exe"));
  EXPECT_EQ(test::ReadFile(copy / "steam_api.dll"), "library");
  EXPECT_EQ(test::ReadFile(copy / "tarvi.dir"), fs::canonical(store_).string());
  auto runs = test::ReadJsonLines(machine() / "task_runs.jsonl");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["name"], "Tarvi Launcher Tarvi Launcher");
  EXPECT_EQ(runs[0]["path"], (copy / "Tidewell.exe").string());
  EXPECT_EQ(runs[0]["arguments"], "\"Tarvi Launcher\" -- --from-store");
  EXPECT_EQ(runs[0]["workingDirectory"], fs::canonical(store_).string());
  EXPECT_TRUE(StoredTasks().empty());

  // The copy runs the whole sequence as a relaunched copy of the own store.
  ASSERT_TRUE(WaitForRunsToEnd(1)) << ::testing::PrintToString(Log());
  auto log = Log();
  EXPECT_THAT(log, Contains("Setting up folder " + copy.string()));
  // Its parent is whoever adopted the detached program, not this test.
  EXPECT_THAT(log, Contains(::testing::AllOf(::testing::StartsWith("Platform: [Tarvi Launcher] Started from "),
                                             ::testing::EndsWith(" -> \"Tarvi Launcher\" -- --from-store"))));
  EXPECT_THAT(log, Contains("Skipping check")) << "the copy does not check for its own update";
  EXPECT_THAT(log, Not(Contains("Mutex already exists, activate existing instance")))
      << "the copy never takes its parent for a running launcher";
  EXPECT_THAT(log, Not(Contains(::testing::HasSubstr("Patcher could not be restarted"))));
  EXPECT_TRUE(test::ReadJsonLines(machine() / "message_boxes.jsonl").empty());
}

// The copy of the running version must be this program: one cut short by a
// crash, or any other file in its place, would be refused at every later start
// ("Code: 7" for good). It is made again from this program, beside it and
// renamed into place, and then started.
TEST_F(RelaunchRunTest, ACopyThatFailsItsSizeOrSignatureCheckIsMadeAgainFromThisProgram) {
  InstallProgram("1.2.3.4");
  const std::string program = test::ReadFile(store_ / "Tidewell.exe");
  const fs::path copy = copyFolder("1.2.3.4") / "Tidewell.exe";
  std::string flipped = program;
  flipped[flipped.size() / 2] = static_cast<char>(~flipped[flipped.size() / 2]);
  // The previous case's copy may still be ending after its last log line, and
  // a program that runs cannot be written to: each file is put beside and
  // renamed into place, as a crash or another tool would leave it.
  const fs::path beside = temp() / "next-copy";
  fs::create_directories(copy.parent_path());
  const auto putInPlace = [&](const std::string& bytes) {
    test::WriteFile(beside, bytes);
    fs::rename(beside, copy);
  };
  struct Case {
    const char* name;
    std::function<void()> put;
  } cases[] = {
      {"cut short by a crash", [&] { putInPlace(program.substr(0, program.size() / 2)); }},
      {"empty", [&] { putInPlace(""); }},
      {"another program",
       [&] {
         test::InstallTestProgram(test::BinPath("argv_echo"), beside, "1.2.3.4", nullptr);
         fs::rename(beside, copy);
       }},
      {"of the same size, damaged", [&] { putInPlace(flipped); }},
  };
  std::size_t runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.put();
    EXPECT_EQ(Run(), 0);
    ++runs;
    EXPECT_TRUE(test::ReadFile(copy) == program) << "the copy is this program again";
    EXPECT_THAT(Log(), Contains("Replacing " + copy.string() + " with " + (store_ / "Tidewell.exe").string()));
    EXPECT_THAT(Log(), Not(Contains(::testing::HasSubstr("Patcher could not be restarted"))));
    EXPECT_FALSE(fs::exists(machine() / "message_boxes.jsonl"));
    const auto taskRuns = test::ReadJsonLines(machine() / "task_runs.jsonl");
    ASSERT_EQ(taskRuns.size(), runs);
    EXPECT_EQ(taskRuns.back()["path"], copy.string());
    EXPECT_EQ(taskRuns.back()["error"], 0);
    ASSERT_TRUE(WaitForRunsToEnd(runs)) << ::testing::PrintToString(Log());
    // Nothing is left beside it.
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(copy.parent_path())) files.push_back(entry.path().filename());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<fs::path>{"Tidewell.exe", "steam_api.dll", "tarvi.dir"}));
  }
}

// A start killed while it writes the copy leaves no copy at all, never a
// part of one: the next start makes it and runs on as it.
TEST_F(RelaunchRunTest, AStartKilledWhileItWritesTheCopyLeavesNoPartOfIt) {
  InstallProgram("1.2.3.4");
  const fs::path copy = copyFolder("1.2.3.4") / "Tidewell.exe";
  for (int nth : {1, 2}) {
    SCOPED_TRACE("killed at write " + std::to_string(nth));
    WriteMachineFacts(json{{"network", {{"ipv4_routes", json::array()}}},
                           {"faults", {{{"op", "write"}, {"path", copy.string()}, {"nth", nth}, {"kill", true}}}}}
                          .dump());
    EXPECT_EQ(Run(), 128 + 9) << "ended by SIGKILL";
    EXPECT_FALSE(fs::exists(copy));
  }
  WriteMachineFacts(R"({"network": {"ipv4_routes": []}})");
  EXPECT_EQ(Run(), 0);
  EXPECT_TRUE(test::ReadFile(copy) == test::ReadFile(store_ / "Tidewell.exe"));
  ASSERT_TRUE(WaitForRunsToEnd(1)) << ::testing::PrintToString(Log());
  EXPECT_THAT(Log(), Not(Contains(::testing::HasSubstr("Patcher could not be restarted"))));
  EXPECT_EQ(Temporaries(copy.parent_path()), std::vector<std::string>{}) << "nothing of the killed copies is left";
}

// A start killed just as its copy got its name leaves the copy whole and its
// temporary file (8 to 69 MB) beside it. Later starts find a good copy and
// make none that would clear the temporaries of the copy's name, so each
// relaunch removes them itself; one more kill never leaves one more for good.
TEST_F(RelaunchRunTest, ATemporaryThatAKilledCopyLeftBesideAWholeCopyIsRemovedByTheNextStart) {
  InstallProgram("1.2.3.4");
  const fs::path copy = copyFolder("1.2.3.4") / "Tidewell.exe";
  WriteMachineFacts(json{{"network", {{"ipv4_routes", json::array()}}},
                         {"faults", {{{"op", "rename"}, {"path", copy.string()}, {"kill", true}}}}}
                        .dump());
  EXPECT_EQ(Run(), 128 + 9) << "ended by SIGKILL";
  EXPECT_TRUE(test::ReadFile(copy) == test::ReadFile(store_ / "Tidewell.exe")) << "the copy is whole";
  const std::vector<std::string> left = Temporaries(copy.parent_path());
  ASSERT_EQ(left.size(), 1u) << "the kill left the copy's temporary file";

  WriteMachineFacts(R"({"network": {"ipv4_routes": []}})");
  EXPECT_EQ(Run(), 0);
  ASSERT_TRUE(WaitForRunsToEnd(1)) << ::testing::PrintToString(Log());
  EXPECT_EQ(Temporaries(copy.parent_path()), std::vector<std::string>{});
  EXPECT_THAT(Log(), Contains("Removed \"" + (copy.parent_path() / left[0]).string() +
                              "\": a temporary file that an ended writer left unfinished"));
  EXPECT_THAT(Log(), Not(Contains(::testing::HasSubstr("Replacing "))))
      << "the whole copy was kept, not made again";
}

// A file size limit below the program's size (as a full disk would) fails
// the copy's write instead of ending the start with SIGXFSZ (exit 153) in
// the middle of it: the start says why, leaves no part of the copy and runs
// on from where it is.
TEST_F(RelaunchRunTest, AFileSizeLimitFailsTheCopyWithALogLineAndTheStartGoesOnFromItsFolder) {
  InstallProgram("1.2.3.4");
  const fs::path program = store_ / "Tidewell.exe";
  const fs::path folder = copyFolder("1.2.3.4");
  const auto limit = fs::file_size(program) / 2;
  EXPECT_EQ(test::RunProgramWithFileSizeLimit(limit, program, {program.string(), "--from-store"}, store_), 0);
  ASSERT_TRUE(WaitForRunsToEnd(1)) << ::testing::PrintToString(Log());
  EXPECT_THAT(Log(), Contains("Could not copy " + program.string() + " to " + folder.string() +
                              " - err: 27 (File too large)"));
  EXPECT_TRUE(fs::is_empty(folder)) << "no part of the copy";
  const auto runs = test::ReadJsonLines(machine() / "task_runs.jsonl");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["path"], program.string()) << "started again from where it is";
  EXPECT_TRUE(test::ReadJsonLines(machine() / "message_boxes.jsonl").empty());
}

TEST_F(RelaunchRunTest, AnInjectedStartFailureGivesTenAndTheRunGoesOn) {
  InstallProgram("1.2.3.4");
  WriteMachineFacts(R"({"network": {"ipv4_routes": []}, "faults": [{"op": "spawn", "path": "zov-", "error": 13}]})");
  EXPECT_EQ(Run(), 0);
  auto log = Log();
  EXPECT_THAT(log, Contains("Warning: Patcher could not be restarted; continuing current process execution"));
  EXPECT_THAT(log, Contains("Patcher could not be restarted. Code: 10"));
  EXPECT_EQ(test::LastRunMessage(log), "Quitting instance");
  EXPECT_EQ(std::count(log.begin(), log.end(), "Quitting instance"), 1) << "no copy ran";
  auto runs = test::ReadJsonLines(machine() / "task_runs.jsonl");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["error"], 5);
  EXPECT_TRUE(StoredTasks().empty());
}

}  // namespace
}  // namespace ravo
