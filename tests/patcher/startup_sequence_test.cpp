// The program's start-up decisions, run as real processes of Tidewell.exe on
// a stand-in machine of their own: command line, environment and machine
// state in, exit code and main-log lines out.
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/spawned_process.h"
#include "support/test_machine.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;

struct LogEntry {
  std::string level;
  std::string unit;
  std::string message;
};

class StartupSequenceTest : public test::MachineTest {
 protected:
  StartupSequenceTest() {
    for (const char* name : {"SteamAppId", "SteamGameId", "SteamOverlayGameId", "tarvilauncherupdateurl", "SteamDeck",
                             "RAVO_REGISTRY_FILE", "RAVO_ELEVATED"}) {
      env_.Set(name, std::nullopt);
    }
    work_ = temp() / "work";
    fs::create_directories(work_);
  }

  fs::path roaming() const { return home() / ".config"; }
  fs::path dataFolder(const std::string& storefront = "") const {
    return storefront.empty() ? roaming() / "RAVO Launcher" : roaming() / "RAVO Launcher" / storefront;
  }

  // Registers `folder` as the own store's install folder.
  void RegisterInstallPath(const fs::path& folder) {
    nlohmann::json registry = {
        {"HKLM\\Software\\KX\\RAVO Launcher", {{"InstallPath", {{"type", "REG_SZ"}, {"data", folder.string()}}}}}};
    test::WriteFile(machine() / "registry.json", registry.dump());
  }

  // Holds named mutexes in another process for the rest of the test.
  void HoldInOtherProcess(const std::vector<std::string>& names) {
    std::vector<std::string> args = {"mutex_holder", "hold"};
    args.insert(args.end(), names.begin(), names.end());
    holder_ = std::make_unique<test::SpawnedProcess>(test::BinPath("mutex_holder"), args);
    while (holder_->ReadLine() != "ready") {
    }
  }

  int Run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {test::BinPath("Tidewell.exe").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::RunProgram(test::BinPath("Tidewell.exe"), argv, work_).exitCode;
  }

  // The entries of a main log; each must have the full entry layout.
  static std::vector<LogEntry> Log(const fs::path& file) {
    std::vector<LogEntry> entries;
    std::string text = test::ReadFile(file);
    std::size_t pos = 0;
    while ((pos = text.find("\r\n", pos)) != std::string::npos) {
      std::size_t next = text.find("\r\n", pos + 2);
      std::string line = text.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      pos = next;
      // date TAB [level] TAB [pid] TAB unit:line TAB [tid] TAB message
      std::vector<std::string> fields;
      std::size_t start = 0;
      for (int i = 0; i < 5; ++i) {
        std::size_t tab = line.find('\t', start);
        if (tab == std::string::npos) break;
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
      }
      EXPECT_EQ(fields.size(), 5u) << "malformed entry: " << line;
      if (fields.size() != 5) continue;
      std::string level = fields[1].substr(1, fields[1].size() - 2);
      while (!level.empty() && level.back() == ' ') level.pop_back();
      entries.push_back({level, fields[3].substr(0, fields[3].find(':')), line.substr(start)});
    }
    return entries;
  }

  static std::vector<std::string> Messages(const std::vector<LogEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.message);
    return out;
  }

  static bool Has(const std::vector<LogEntry>& entries, const std::string& message) {
    for (const auto& e : entries) {
      if (e.message == message) return true;
    }
    return false;
  }

  std::vector<nlohmann::json> MessageBoxes() {
    std::vector<nlohmann::json> out;
    std::istringstream in(test::ReadFile(machine() / "message_boxes.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  fs::path work_;
  std::unique_ptr<test::SpawnedProcess> holder_;
};

TEST_F(StartupSequenceTest, NoStorefrontWithTheLauncherRunningEndsWithOne) {
  HoldInOtherProcess({"Local\\ravolauncherinstanceTarvi Launcher"});
  // Neither a link nor the forcing argument gets past a running launcher.
  EXPECT_EQ(Run({"ravo://open"}), 1);
  EXPECT_EQ(Run({"Tarvi Launcher", "--"}), 1);
  auto log = Log(dataFolder() / "tidewell.log");
  ASSERT_EQ(log.size(), 2u);
  for (const auto& entry : log) {
    EXPECT_EQ(entry.message, "NoDRM: another instance is still running. Quitting.");
    EXPECT_EQ(entry.level, "INFO");
    EXPECT_EQ(entry.unit, "tidewell.cpp");
  }
  EXPECT_FALSE(fs::exists(dataFolder() / ".args"));
}

TEST_F(StartupSequenceTest, NoStorefrontAndNoLauncherEndsWithNineAndSavesNone) {
  EXPECT_EQ(Run({}), 9);
  EXPECT_EQ(test::ReadFile(dataFolder() / ".args"), "None");
  auto log = Log(dataFolder() / "tidewell.log");
  EXPECT_TRUE(Has(log, "Could not start Launcher with no DRM"));
  EXPECT_EQ(log.back().level, "ERROR");
  EXPECT_FALSE(fs::exists(dataFolder("Steam")));
}

TEST_F(StartupSequenceTest, ChoosesTheStorefrontByTheRulesInOrder) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> steamVariables;  // set to "1"
    int exitCode;
    std::string storefront;  // "" for the own store's folder
  } cases[] = {
      {{"Tarvi Launcher", "--"}, {}, 0, ""},
      {{"tarvi launcher", "--"}, {}, 9, ""},   // compared exactly
      {{"Tarvi Launcher"}, {}, 9, ""},         // needs a further argument
      {{"steam", "480"}, {}, 0, "Steam"},      // any case, with one more argument
      {{"steam"}, {}, 9, ""},
      {{}, {"SteamAppId", "SteamGameId", "SteamOverlayGameId"}, 0, "Steam"},
      {{}, {"SteamAppId", "SteamGameId"}, 9, ""},
      {{"x", "-EpicPortal", "-epicapp=abc"}, {}, 0, "Epic"},
      {{"x-EpicPortal"}, {}, 9, ""},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env;
    for (const auto& name : c.steamVariables) env.Set(name, "1");
    std::string label = ::testing::PrintToString(c.args) + " " + ::testing::PrintToString(c.steamVariables);
    fs::path log = dataFolder(c.storefront) / "tidewell.log";
    std::error_code ec;
    fs::remove(log, ec);
    EXPECT_EQ(Run(c.args), c.exitCode) << label;
    auto entries = Log(log);
    ASSERT_FALSE(entries.empty()) << label;
    if (c.exitCode == 0) {
      std::string expected = "Platform: [" + (c.storefront.empty() ? std::string("Tarvi Launcher") : c.storefront) + "]";
      bool found = false;
      for (const auto& e : entries) found = found || e.message.rfind(expected, 0) == 0;
      EXPECT_TRUE(found) << label;
      EXPECT_EQ(entries.back().message, "Quitting instance") << label;
    }
  }
}

TEST_F(StartupSequenceTest, ARelaunchedOwnStoreCopyRunsTheWholeSequenceInOrder) {
  EXPECT_EQ(Run({"Tarvi Launcher", "--", "--from-store"}), 0);
  auto log = Log(dataFolder() / "tidewell.log");
  auto messages = Messages(log);
  const std::vector<std::string> inOrder = {
      "Forcing Tarvi DRM",
      "Platform: [Tarvi Launcher] Started from tests_patcher -> \"Tarvi Launcher\" -- --from-store",
      "Skipping check",
      "Waiting for ready state",
      "Ready",
      "Message loop exited, cleaning up",
      "Shutdown Downloader",
      "Quitting instance",
  };
  std::size_t at = 0;
  for (const auto& expected : inOrder) {
    while (at < messages.size() && messages[at] != expected) ++at;
    EXPECT_LT(at, messages.size()) << "missing or out of order: " << expected;
  }
  for (const auto& e : log) {
    if (e.message.rfind("Instance started - PID: ", 0) == 0) {
      EXPECT_NE(e.message.find(" Translations loaded for locale: "), std::string::npos);
    }
  }
  EXPECT_TRUE(Has(log, "Could not initialize telemetry")) << "no app configuration: no telemetry";
  EXPECT_FALSE(Has(log, "Waiting for update thread"));
  EXPECT_EQ(test::ReadFile(dataFolder() / ".args"), "\"Tarvi Launcher\" -- --from-store");
}

TEST_F(StartupSequenceTest, StartsFromTheRegisteredFolderAsTheOwnStoreEvenWithALink) {
  RegisterInstallPath(work_);
  EXPECT_EQ(Run({"ravo://open?x=1"}), 0);
  auto log = Log(dataFolder() / "tidewell.log");
  EXPECT_FALSE(Has(log, "Started via custom protocol handler \"ravo://open?x=1"));
  EXPECT_FALSE(Has(log, "Restarting via custom protocol handler")) << "the link flag stays clear";
  EXPECT_TRUE(Has(log, "Quitting instance"));
}

TEST_F(StartupSequenceTest, ALinkStartTriesTheRelaunch) {
  EXPECT_EQ(Run({"ravo://open"}), 0);
  auto log = Log(dataFolder() / "tidewell.log");
  EXPECT_TRUE(Has(log, "Started via custom protocol handler \"ravo://open"));
  EXPECT_TRUE(Has(log, "Restarting via custom protocol handler"));
  EXPECT_TRUE(Has(log, "Patcher could not be restarted. Code: 10"));
}

TEST_F(StartupSequenceTest, ARunningLauncherIsActivatedOrTheRunGoesOn) {
  RegisterInstallPath(work_);
  HoldInOtherProcess({"Local\\ravolauncherinstanceTarvi Launcher"});
  EXPECT_EQ(Run({}), 0);
  auto log = Log(dataFolder() / "tidewell.log");
  EXPECT_TRUE(Has(log, "Mutex already exists, activate existing instance"));
  EXPECT_TRUE(Has(log, "Warning: cannot activate existing instance"));
  EXPECT_TRUE(Has(log, "Quitting instance"));
}

TEST_F(StartupSequenceTest, AnotherCopyForTheSameStorefrontEndsWithFive) {
  HoldInOtherProcess({"PatcherInstanceMutexSteam"});
  EXPECT_EQ(Run({"Steam", "480", "--"}), 5);
  auto boxes = MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]["type"], 0);
  EXPECT_EQ(boxes[0]["owner"], 0);
  EXPECT_NE(boxes[0]["text"], "") << boxes[0].dump();
  auto log = Log(dataFolder("Steam") / "tidewell.log");
  EXPECT_TRUE(Has(log, "Skipping check")) << "the box comes after the self-update decision";
  EXPECT_FALSE(Has(log, "Waiting for ready state"));

  // The Steam copy's mutex does not stop an Epic copy.
  EXPECT_EQ(Run({"-EpicPortal"}), 0);
}

TEST_F(StartupSequenceTest, NoNamedObjectsMeansExitEight) {
  // The machine's object folder cannot be made: no mutex can be created.
  test::WriteFile(machine() / "objects", "not a folder");
  EXPECT_EQ(Run({"Tarvi Launcher", "--"}), 8);
  auto boxes = MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]["type"], 0);
}

TEST_F(StartupSequenceTest, InstallModeNeedsExactlyFourArgumentsAndAnInstaller) {
  RegisterInstallPath(work_);
  // This run holds the launcher's instance mutex itself, so no launcher runs;
  // the installer is not available, so the installation fails.
  EXPECT_EQ(Run({"--install-update", "package.zip", "dest"}), 2);
  // A fifth argument makes it an ordinary start.
  EXPECT_EQ(Run({"--install-update", "package.zip", "dest", "extra"}), 0);
}

TEST_F(StartupSequenceTest, InstallModeWithTheLauncherStillRunningEndsWithFour) {
  RegisterInstallPath(work_);
  HoldInOtherProcess({"Local\\ravolauncherinstanceTarvi Launcher"});
  EXPECT_EQ(Run({"--install-update", "package.zip", "dest"}), 4);
  auto boxes = MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  std::string text = boxes[0]["text"];
  EXPECT_NE(text.find('.'), std::string::npos) << text;
}

}  // namespace
}  // namespace ravo

namespace ravo {
namespace {

TEST_F(StartupSequenceTest, GameModeOnOldWindowsOrASteamDeckEndsWith255) {
  // Windows older than 10.0.17134: game mode for Steam and Epic starts only.
  WriteMachineFacts(R"({"windows": {"major": 10, "minor": 0, "build": 16299}})");
  EXPECT_EQ(Run({"-EpicPortal"}), 255);
  EXPECT_EQ(Run({"Tarvi Launcher", "--"}), 0) << "the own store never enters game mode";

  // A Steam Deck: the relaunch is tried through the shell first; on its
  // failure game mode runs. The launcher's instance mutex is not touched.
  WriteMachineFacts(R"({"cpu": {"name": "AMD Custom APU 0405"}})");
  test::ScopedEnv env;
  env.Set("SteamDeck", "1");
  HoldInOtherProcess({"Local\\ravolauncherinstanceSteam"});
  for (const char* name : {"SteamAppId", "SteamGameId", "SteamOverlayGameId"}) env.Set(name, "480");
  EXPECT_EQ(Run({}), 255);
  auto log = Log(dataFolder("Steam") / "tidewell.log");
  EXPECT_TRUE(Has(log, "Patcher could not be restarted. Code: 10"));
  EXPECT_FALSE(Has(log, "Mutex already exists, activate existing instance"));
  // A relaunched copy on the Deck goes to game mode at once, without a relaunch.
  fs::remove(dataFolder("Steam") / "tidewell.log");
  EXPECT_EQ(Run({"Steam", "480", "--"}), 255);
  EXPECT_FALSE(Has(Log(dataFolder("Steam") / "tidewell.log"), "Patcher could not be restarted. Code: 10"));
}

TEST_F(StartupSequenceTest, LogsMissingConnectivityAndGoesOn) {
  WriteMachineFacts(R"({"network": {"ipv4_routes": ["10.0.0.0"]}})");
  EXPECT_EQ(Run({"Tarvi Launcher", "--"}), 0);
  auto log = Log(dataFolder() / "tidewell.log");
  EXPECT_TRUE(Has(log, "Internet connectivity is not available"));
  EXPECT_EQ(log.back().message, "Quitting instance");
}

}  // namespace
}  // namespace ravo
