// Restart mode: recognising the command line, waiting for the old process,
// starting the program again (or the Epic link), and the helper that starts a
// restart-mode copy, end to end through the restart probe tool.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/logger.h"
#include "foundation/text.h"
#include "patcher/restart_mode.h"
#include "platform/process.h"
#include "platform/window.h"
#include "support/fake_launcher.h"
#include "support/json_lines.h"
#include "support/main_log_reader.h"
#include "support/spawned_process.h"
#include "support/scoped_main_log.h"
#include "support/test_machine.h"
#include "support/test_time.h"
#include "updater/launcher_notifications.h"

namespace ravo {
namespace {

using namespace platform;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

class RestartModeTest : public test::MachineTest {
 protected:
  RestartModeTest() {
    saved_ = LauncherWaitSettings();
  }
  ~RestartModeTest() override {
    LauncherWaitSettings() = saved_;
  }

  std::unique_ptr<test::FakeLauncher> StartLauncher(const std::vector<std::string>& args) {
    auto launcher = std::make_unique<test::FakeLauncher>(temp() / "launcher", json::object(), args);
    // Programs that restart mode starts read the same script.
    env_.Set("RAVO_FAKE_LAUNCHER_SCRIPT", (temp() / "launcher" / "fake_launcher_script.json").string());
    return launcher;
  }
  std::vector<json> Starts(const test::FakeLauncher& launcher) {
    std::vector<json> starts;
    for (const auto& line : launcher.Lines()) {
      if (line.value("event", "") == "start") starts.push_back(line);
    }
    return starts;
  }
  // Ends a launcher that restart mode started (found by its window).
  void EndStartedLauncher(const char16_t* className) {
    HWND w = nullptr;
    if (!test::WaitUntil([&] { return (w = FindWindowW(className, nullptr)) != nullptr; })) {
      ADD_FAILURE() << "no started launcher";
      return;
    }
    EXPECT_TRUE(test::EndLauncherOfWindow(w));
  }

  LauncherWaits saved_;
  fs::path log_ = temp() / "tidewell.log";
  test::ScopedMainLog mainLog_{log_};
};

TEST_F(RestartModeTest, RecognisesOnlyItsOwnCommandLine) {
  struct Case {
    const char16_t* line;
    bool restartMode;
  } cases[] = {
      {u"Tidewell.exe", false},
      {u"Tidewell.exe restart 12 --x", false},
      {u"Tidewell.exe restart 12", false},
      {u"Tidewell.exe Restart 12 -- a", false},  // the word is case-sensitive
      {u"Tidewell.exe restart 12 - a", false},
      {u"Tidewell.exe restart abc -- a", true},  // well-formed: ends with 0, starts nothing
      {u"Tidewell.exe restart 0 -- a", true},
      {u"Tidewell.exe restart 99999999999 -- a", true},
      {u"Tidewell.exe restart 2147483646 --", true},  // no such process
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HandleRestartCommandLine(c.line), c.restartMode) << Utf16ToUtf8(c.line);
  }
  EXPECT_TRUE(test::ReadMainLog(log_).empty());  // restart mode writes no log line
}

TEST_F(RestartModeTest, ParametersDropTheProgramPathAndItsQuotes) {
  struct Case {
    const char16_t* commandLine;
    const char16_t* exe;
    const char16_t* expected;
  } cases[] = {
      {u"\"/opt/R L/Tidewell.exe\" Steam 480 -- -x", u"/opt/R L/Tidewell.exe", u"restart 42 --  Steam 480 -- -x"},
      {u"/opt/Tidewell.exe \"\" a", u"/opt/Tidewell.exe", u"restart 42 --  \"\" a"},  // an empty argument stays
      {u"/OPT/TIDEWELL.EXE a", u"/opt/Tidewell.exe", u"restart 42 -- /OPT/TIDEWELL.EXE a"},  // other case: kept
      {u"/opt/Tidewell.exe", u"/opt/Tidewell.exe", u"restart 42 -- "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf16ToUtf8(RestartParameters(42, c.commandLine, c.exe)), Utf16ToUtf8(c.expected));
  }
}

TEST_F(RestartModeTest, WaitsForTheOldProcessThenStartsItsProgramAgain) {
  auto launcher = StartLauncher({"Steam", "480", "--", "-x"});
  LauncherWaitSettings().restartModeWaitMs = test::LimitMilliseconds(10s);
  // A "--" inside the program's folder name does not count.
  const WString line = u"\"/games/R--L/Tidewell.exe\" restart " + Utf8ToUtf16(std::to_string(launcher->pid())) +
                       u" -- Steam 480 -- \"a b\" \"\"";
  bool result = false;
  const int before = test::CountProcessHandles(getpid(), launcher->pid());
  std::thread copy([&] { result = HandleRestartCommandLine(line); });
  EXPECT_TRUE(test::WaitForProcessHandle(getpid(), launcher->pid(), before));
  EXPECT_EQ(Starts(*launcher).size(), 1u);  // still waiting while the old one runs
  PostMessageW(launcher->Window(), test::kFakeLauncherExit, 0, 0);
  copy.join();
  EXPECT_TRUE(result);
  auto second = launcher->WaitFor([&](const json& l) {
    return l.value("event", "") == "start" && l.value("pid", 0) != launcher->pid();
  });
  ASSERT_FALSE(second.is_null());
  EXPECT_EQ(second["argv"], (json{test::BinPath("fake_launcher").string(), "Steam", "480", "--", "a b", ""}));
  EXPECT_EQ(fs::path(second["cwd"].get<std::string>()), test::BinPath("fake_launcher").parent_path());
  EndStartedLauncher(u"ravowndclassSteam");
}

TEST_F(RestartModeTest, OldProcessStillRunningAtTheLimitStartsNothing) {
  auto launcher = StartLauncher({"Steam", "480"});
  LauncherWaitSettings().restartModeWaitMs = 100;
  const WString line = u"Tidewell.exe restart " + Utf8ToUtf16(std::to_string(launcher->pid())) + u" -- Steam 480";
  const auto startedBefore = ProgramsStarted();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(HandleRestartCommandLine(line));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
  EXPECT_EQ(ProgramsStarted(), startedBefore) << "nothing was started";
  EXPECT_EQ(Starts(*launcher).size(), 1u);
}

TEST_F(RestartModeTest, EpicStartGoesThroughTheLaunchLink) {
  struct Case {
    const char16_t* tail;
    const char* link;
  } cases[] = {
      {u" -- Epic -- -EpicPortal -epicapp=first \"-epicapp=Sun Flower\"",
       "com.epicgames.launcher://apps/Sun%20Flower?action=launch&silent=true"},
      {u" -- Epic -- -EpicPortal", "com.epicgames.launcher://apps/?action=launch&silent=true"},
  };
  WriteMachineFacts(json{{"uriHandlers", {{"com.epicgames.launcher", test::BinPath("fake_launcher").string()}}}}.dump());
  for (const auto& c : cases) {
    auto launcher = StartLauncher({"Steam", "480"});
    LauncherWaitSettings().restartModeWaitMs = test::LimitMilliseconds(10s);
    const WString line = u"Tidewell.exe restart " + Utf8ToUtf16(std::to_string(launcher->pid())) + c.tail;
    bool result = false;
    const int before = test::CountProcessHandles(getpid(), launcher->pid());
    std::thread copy([&] { result = HandleRestartCommandLine(line); });
    // The old process ends while the copy waits on the handle it opened.
    EXPECT_TRUE(test::WaitForProcessHandle(getpid(), launcher->pid(), before));
    PostMessageW(launcher->Window(), test::kFakeLauncherExit, 0, 0);
    copy.join();
    EXPECT_TRUE(result);
    auto handler = launcher->WaitFor([&](const json& l) {
      return l.value("event", "") == "start" && l.value("pid", 0) != launcher->pid();
    });
    ASSERT_FALSE(handler.is_null());
    ASSERT_EQ(handler["argv"].size(), 2u);
    EXPECT_EQ(handler["argv"][1], c.link);
    // The handler ends before its record goes, so that no line of it reaches
    // the next case's record.
    UniqueHandle handlerProcess(OpenProcess(SYNCHRONIZE, 0, handler["pid"].get<DWORD>()));
    EndStartedLauncher(u"ravowndclassTarvi Launcher");
    if (handlerProcess) {
      EXPECT_EQ(WaitForSingleObject(handlerProcess.get(), test::LimitMilliseconds(30s)), WAIT_OBJECT_0);
    }
    launcher->Wait();
    fs::remove(temp() / "launcher" / "fake_launcher.jsonl");
  }
}

// The probe restarts itself as Tidewell.exe would: the helper starts a
// restart-mode copy, which waits for the probe to end and starts it again
// with the same arguments in its own folder.
TEST_F(RestartModeTest, HelperRestartsTheProgramWithTheSameArguments) {
  const auto record = temp() / "probe.jsonl";
  env_.Set("RAVO_RESTART_PROBE_RECORD", record.string());
  test::WriteFile(record.string() + ".helper", "");
  auto run = test::RunProgram(test::BinPath("restart_probe"),
                              {test::BinPath("restart_probe").string(), "Steam", "480", "--", "a b", ""});
  EXPECT_EQ(run.exitCode, 0);
  const std::vector<json> lines = test::WaitForJsonLines(record, 4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["event"], "start");
  EXPECT_EQ(lines[1]["event"], "helper");
  EXPECT_EQ(lines[1]["ok"], true);
  // The copy and the new start may record in either order.
  json restarted = lines[2]["event"] == "start" ? lines[2] : lines[3];
  json copy = lines[2]["event"] == "start" ? lines[3] : lines[2];
  EXPECT_EQ(copy["event"], "restart_mode");
  EXPECT_EQ(restarted["event"], "start");
  EXPECT_EQ(restarted["argv"], lines[0]["argv"]);
  EXPECT_EQ(restarted["argv"], (json{"Steam", "480", "--", "a b", ""}));
  EXPECT_EQ(fs::path(restarted["cwd"].get<std::string>()), test::BinPath("restart_probe").parent_path());
}

}  // namespace
}  // namespace ravo

namespace ravo {
namespace {

// The program itself in restart mode: it waits for the old process, starts
// its program again with the arguments after "--", ends with 0 and leaves no
// main log behind.
TEST_F(RestartModeTest, ProgramInRestartModeEndsWithZeroAndWritesNoLog) {
  auto launcher = StartLauncher({"Steam", "480"});
  env_.Set("RAVO_RESTART_WAIT_MS", std::to_string(test::LimitMilliseconds(10s)));
  test::SpawnedProcess copy(test::BinPath("Tidewell.exe"),
                            {test::BinPath("Tidewell.exe").string(), "restart", std::to_string(launcher->pid()), "--",
                             "Steam", "480", "--", "-y"});
  EXPECT_TRUE(test::WaitForProcessHandle(copy.pid(), launcher->pid()));
  PostMessageW(launcher->Window(), test::kFakeLauncherExit, 0, 0);
  EXPECT_EQ(copy.Wait(), 0);
  auto second = launcher->WaitFor([&](const json& l) {
    return l.value("event", "") == "start" && l.value("pid", 0) != launcher->pid();
  });
  ASSERT_FALSE(second.is_null());
  EXPECT_EQ(second["argv"], (json{test::BinPath("fake_launcher").string(), "Steam", "480", "--", "-y"}));
  EndStartedLauncher(u"ravowndclassSteam");
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home(), ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    EXPECT_NE(it->path().filename(), "tidewell.log") << it->path();
  }
}

}  // namespace
}  // namespace ravo
