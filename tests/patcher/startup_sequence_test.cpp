// The program's start-up decisions, run as real processes of Tidewell.exe on
// a stand-in machine of their own: command line, environment and machine
// state in, exit code and main-log lines out.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/deployment_settings.h"
#include "foundation/sha256.h"
#include "foundation/text.h"
#include "foundation/vault.h"
#include "support/fake_launcher.h"
#include "support/json_lines.h"
#include "support/main_log_reader.h"
#include "support/spawned_process.h"
#include "support/test_launcher.h"
#include "support/test_machine.h"
#include "support/test_time.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;

constexpr char kNoRoute[] = R"({"network": {"ipv4_routes": []}})";

using LogEntry = test::MainLogEntry;

class StartupSequenceTest : public test::MachineTest {
 protected:
  StartupSequenceTest() {
    for (const char* name : {"SteamAppId", "SteamGameId", "SteamOverlayGameId", "tarvilauncherupdateurl", "SteamDeck",
                             "RAVO_REGISTRY_FILE", "RAVO_ELEVATED"}) {
      env_.Set(name, std::nullopt);
    }
    env_.Set("LC_ALL", "en_US.UTF-8");  // the message boxes' texts in English
    // The remote app configuration and the online services are refused at
    // once instead of going out.
    env_.Set("RAVO_CONNECT_TO",
             "content.ravo.example:443:127.0.0.1:1,discovery.ravo.example:443:127.0.0.1:1,"
             "services.ravo.example:443:127.0.0.1:1");
    // No network route: the update check, which these runs do not study,
    // ends at once instead of retrying the manifest.
    WriteMachineFacts(kNoRoute);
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

  int Run(const std::vector<std::string>& args, int timeoutSeconds = 60) {
    std::vector<std::string> argv = {test::BinPath("Tidewell.exe").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::RunProgram(test::BinPath("Tidewell.exe"), argv, work_, timeoutSeconds).exitCode;
  }

  static std::vector<std::string> Messages(const std::vector<LogEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.message);
    return out;
  }

  // The lines of a category log ("vorda.log") that hold `fragment`.
  static std::vector<std::string> CategoryLogLines(const fs::path& file, const std::string& fragment) {
    std::vector<std::string> out;
    for (const auto& e : test::ReadCategoryLog(file)) {
      if (e.message.find(fragment) != std::string::npos) out.push_back(e.message);
    }
    return out;
  }

  static bool Has(const std::vector<LogEntry>& entries, const std::string& message) {
    for (const auto& e : entries) {
      if (e.message == message) return true;
    }
    return false;
  }

  // The one message box the run showed: OK only, no owner, the caption "Error".
  void ExpectOneErrorBox(const std::string& text) {
    auto boxes = MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0]["type"], 0);
    EXPECT_EQ(boxes[0]["owner"], 0);
    EXPECT_EQ(boxes[0]["caption"], "Error");
    EXPECT_EQ(boxes[0]["text"], text);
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
  auto log = test::ReadMainLog(dataFolder() / "tidewell.log");
  ASSERT_EQ(log.size(), 2u);
  for (const auto& entry : log) {
    EXPECT_EQ(entry.message, "NoDRM: another instance is still running. Quitting.");
    EXPECT_EQ(entry.level, "INFO");
    EXPECT_EQ(entry.source, "tidewell.cpp");
  }
  EXPECT_FALSE(fs::exists(dataFolder() / ".args"));
}

TEST_F(StartupSequenceTest, NoStorefrontAndNoLauncherEndsWithNineAndSavesNone) {
  EXPECT_EQ(Run({}), 9);
  EXPECT_EQ(test::ReadFile(dataFolder() / ".args"), "None");
  auto log = test::ReadMainLog(dataFolder() / "tidewell.log");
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
    auto entries = test::ReadMainLog(log);
    ASSERT_FALSE(entries.empty()) << label;
    if (c.exitCode == 0) {
      std::string expected = "Platform: [" + (c.storefront.empty() ? std::string("Tarvi Launcher") : c.storefront) + "]";
      bool found = false;
      for (const auto& e : entries) found = found || e.message.rfind(expected, 0) == 0;
      EXPECT_TRUE(found) << label;
      EXPECT_EQ(test::LastRunMessage(Messages(entries)), "Quitting instance") << label;
    }
  }
}

TEST_F(StartupSequenceTest, ARelaunchedOwnStoreCopyRunsTheWholeSequenceInOrder) {
  EXPECT_EQ(Run({"Tarvi Launcher", "--", "--from-store"}), 0);
  auto log = test::ReadMainLog(dataFolder() / "tidewell.log");
  auto messages = Messages(log);
  const std::vector<std::string> inOrder = {
      "Forcing Tarvi DRM",
      "Platform: [Tarvi Launcher] Started from tests_patcher -> \"Tarvi Launcher\" -- --from-store",
      "Skipping check",
      "App config saved to cache",
      "Waiting for ready state",
      "Ready",
      "Message loop exited, cleaning up",
      "Exiting update check",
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
  // The built-in configuration names the services: the layer starts, and the
  // end of the run stops it.
  EXPECT_FALSE(Has(log, "Could not initialize telemetry"));
  EXPECT_EQ(CategoryLogLines(dataFolder() / "vorda.log", "Shutdown process completed").size(), 1u);
  // The background updater ran and the stop order waited for it.
  EXPECT_TRUE(Has(log, "Waiting for update thread"));
  EXPECT_TRUE(Has(log, "Quitting update check thread"));
  EXPECT_EQ(test::ReadFile(dataFolder() / ".args"), "\"Tarvi Launcher\" -- --from-store");
}

// The own store's "app.config" lies in RoamingAppData itself; what it says
// reaches the steps after the configuration.
TEST_F(StartupSequenceTest, TheLocalAppConfigOverridesTheBuiltInOne) {
  test::WriteFile(roaming() / "app.config", R"({"launcher": {"common": {"shared": {"prod": {"yorl": null}}}}})");
  EXPECT_EQ(Run({"Tarvi Launcher", "--"}), 0);
  EXPECT_TRUE(Has(test::ReadMainLog(dataFolder() / "tidewell.log"), "Could not initialize telemetry"));
  EXPECT_FALSE(fs::exists(dataFolder() / "vorda.log")) << "no services named: the layer is not started at all";
}

TEST_F(StartupSequenceTest, StartsFromTheRegisteredFolderAsTheOwnStoreEvenWithALink) {
  RegisterInstallPath(work_);
  EXPECT_EQ(Run({"ravo://open?x=1"}), 0);
  auto log = test::ReadMainLog(dataFolder() / "tidewell.log");
  EXPECT_FALSE(Has(log, "Started via custom protocol handler \"ravo://open?x=1"));
  EXPECT_FALSE(Has(log, "Restarting via custom protocol handler")) << "the link flag stays clear";
  EXPECT_TRUE(Has(log, "Quitting instance"));
}

TEST_F(StartupSequenceTest, ALinkStartTriesTheRelaunch) {
  EXPECT_EQ(Run({"ravo://open"}), 0);
  auto log = test::ReadMainLog(dataFolder() / "tidewell.log");
  EXPECT_TRUE(Has(log, "Started via custom protocol handler \"ravo://open"));
  EXPECT_TRUE(Has(log, "Restarting via custom protocol handler"));
  // The built program carries no accepted signature: its copy is not started.
  EXPECT_TRUE(Has(log, "Patcher could not be restarted. Code: 7"));
  EXPECT_EQ(test::LastRunMessage(Messages(log)), "Quitting instance");
}

TEST_F(StartupSequenceTest, ARunningLauncherIsActivatedOrTheRunGoesOn) {
  RegisterInstallPath(work_);
  HoldInOtherProcess({"Local\\ravolauncherinstanceTarvi Launcher"});
  EXPECT_EQ(Run({}), 0);
  auto log = test::ReadMainLog(dataFolder() / "tidewell.log");
  EXPECT_TRUE(Has(log, "Mutex already exists, activate existing instance"));
  EXPECT_TRUE(Has(log, "Warning: cannot activate existing instance"));
  EXPECT_TRUE(Has(log, "Quitting instance"));
}

TEST_F(StartupSequenceTest, AnotherCopyForTheSameStorefrontEndsWithFive) {
  HoldInOtherProcess({"PatcherInstanceMutexSteam"});
  EXPECT_EQ(Run({"Steam", "480", "--"}), 5);
  ExpectOneErrorBox("Another instance is already running");
  auto log = test::ReadMainLog(dataFolder("Steam") / "tidewell.log");
  EXPECT_TRUE(Has(log, "Skipping check")) << "the box comes after the self-update decision";
  EXPECT_FALSE(Has(log, "Waiting for ready state"));

  // The Steam copy's mutex does not stop an Epic copy.
  EXPECT_EQ(Run({"-EpicPortal"}), 0);
}

TEST_F(StartupSequenceTest, NoNamedObjectsMeansExitEight) {
  // The machine's object folder cannot be made: no mutex can be created.
  test::WriteFile(machine() / "objects", "not a folder");
  EXPECT_EQ(Run({"Tarvi Launcher", "--"}), 8);
  ExpectOneErrorBox("Cannot create mutex");
}

TEST_F(StartupSequenceTest, InstallModeNeedsExactlyFourArgumentsAndAnInstaller) {
  RegisterInstallPath(work_);
  // This run holds the launcher's instance mutex itself, so no launcher runs;
  // the destination holds no elevated installer, so the installation fails.
  test::WriteFile(work_ / "package.zip", "a package");
  fs::create_directories(work_ / "dest");
  EXPECT_EQ(Run({"--install-update", "package.zip", "dest"}), 2);
  // A fifth argument makes it an ordinary start.
  EXPECT_EQ(Run({"--install-update", "package.zip", "dest", "extra"}), 0);
}

TEST_F(StartupSequenceTest, InstallModeWithTheLauncherStillRunningEndsWithFour) {
  RegisterInstallPath(work_);
  HoldInOtherProcess({"Local\\ravolauncherinstanceTarvi Launcher"});
  env_.Set("RAVO_LAUNCHER_EXIT_POLL_MS", "1");  // the ten looks without their half seconds
  EXPECT_EQ(Run({"--install-update", "package.zip", "dest"}), 4);
  ExpectOneErrorBox("The launcher process is still running.Cannot continue");
  auto log = test::ReadMainLog(dataFolder() / "tidewell.log");
  EXPECT_TRUE(Has(log, "Could not start Launcher process")) << "no launcher is installed to hand over to";
}

}  // namespace
}  // namespace ravo

namespace ravo {
namespace {

TEST_F(StartupSequenceTest, GameModeOnOldWindowsOrASteamDeckEndsWith255) {
  // Windows older than 10.0.17134: game mode for Steam and Epic starts only.
  WriteMachineFacts(R"({"windows": {"major": 10, "minor": 0, "build": 16299}, "network": {"ipv4_routes": []}})");
  EXPECT_EQ(Run({"-EpicPortal"}), 255);
  EXPECT_EQ(Run({"Tarvi Launcher", "--"}), 0) << "the own store never enters game mode";

  // A Steam Deck: the relaunch is tried through the shell first; on its
  // failure game mode runs. The launcher's instance mutex is not touched.
  WriteMachineFacts(R"({"cpu": {"name": "AMD Custom APU 0405"}, "network": {"ipv4_routes": []}})");
  test::ScopedEnv env;
  env.Set("SteamDeck", "1");
  HoldInOtherProcess({"Local\\ravolauncherinstanceSteam"});
  for (const char* name : {"SteamAppId", "SteamGameId", "SteamOverlayGameId"}) env.Set(name, "480");
  EXPECT_EQ(Run({}), 255);
  auto log = test::ReadMainLog(dataFolder("Steam") / "tidewell.log");
  EXPECT_TRUE(Has(log, "Patcher could not be restarted. Code: 7"));
  EXPECT_FALSE(Has(log, "Mutex already exists, activate existing instance"));
  // A relaunched copy on the Deck goes to game mode at once, without a relaunch.
  fs::remove(dataFolder("Steam") / "tidewell.log");
  EXPECT_EQ(Run({"Steam", "480", "--"}), 255);
  EXPECT_FALSE(Has(test::ReadMainLog(dataFolder("Steam") / "tidewell.log"), "Patcher could not be restarted. Code: 7"));
}

// Game mode on an old Windows starts the game of the launch-options file
// in the current folder itself, with the arguments of this start.
TEST_F(StartupSequenceTest, GameModeStartsTheGameOfTheLaunchOptionsFile) {
  WriteMachineFacts(R"({"windows": {"major": 10, "minor": 0, "build": 16299}, "network": {"ipv4_routes": []}})");
  fs::create_directories(work_ / "bin");
  fs::copy_file(test::BinPath("argv_echo"), work_ / "bin" / "game.exe");
  env_.Set("ARGV_ECHO_OUT", (temp() / "starts.jsonl").string());
  test::WriteFile(work_ / "launch_options.json", R"([{"drm": "Epic", "ids": [{"Fig": "Fig"}],
      "launchOptions": [{"any": [{"title": "Fig", "relativePath": "bin\\game.exe", "extraArgs": "-x"}]}]}])");
  EXPECT_EQ(Run({"-EpicPortal", "-epicapp=Fig", "--update-url=https://h.example/m.json"}), 255);
  EXPECT_TRUE(Has(test::ReadMainLog(dataFolder("Epic") / "tidewell.log"), "Game should be running"));
  // The game runs on by itself; its record comes when it has started.
  auto start = test::WaitForJsonLine(
      temp() / "starts.jsonl", [](const nlohmann::json&) { return true; }, std::chrono::seconds(20));
  EXPECT_EQ(start["argv"], nlohmann::json({(work_ / "bin" / "game.exe").string(), "-x", "-EpicPortal", "-epicapp=Fig"}));
}

// A Steam start with the Steam client running beside the game: its launch
// command line leads the saved arguments, and the user's app ticket is in
// the vault, readable with the user's key, and in no other file.
TEST_F(StartupSequenceTest, ASteamStartCachesTheTicketAndSavesTheLaunchCommandLine) {
  const std::string ticketHex = "5EC12E7A11C0FFEE";
  WriteMachineFacts(nlohmann::json({{"steam",
                                     {{"steam_id", "76561198000000001"},
                                      {"persona", "Ann"},
                                      {"ticket_hex", ticketHex},
                                      {"launch_command_line", "+connect 127.0.0.1:27015"}}},
                                    {"network", {{"ipv4_routes", nlohmann::json::array()}}}})
                        .dump());
  test::WriteFile(work_ / "steam_api.dll", "");
  for (const char* name : {"SteamAppId", "SteamGameId", "SteamOverlayGameId"}) env_.Set(name, "480");
  EXPECT_EQ(Run({"-foo"}), 0);
  auto log = test::ReadMainLog(dataFolder("Steam") / "tidewell.log");
  EXPECT_TRUE(Has(log, "Using Steam API"));
  EXPECT_EQ(test::ReadFile(dataFolder("Steam") / ".args"), "+connect 127.0.0.1:27015 -foo");

  Vault vault;
  vault.SetLocation(dataFolder("Steam") / "data" / "prod", Utf8ToUtf16(DeploymentSettings::Current().vaultKeyName));
  std::string stored;
  ASSERT_TRUE(vault.ReadEntry(kVaultContainerName, HashTextSha256("steamappticketAnn76561198000000001") + "tkt", stored));
  EXPECT_EQ(stored, ticketHex);
  for (const auto& entry : fs::recursive_directory_iterator(temp())) {
    if (!entry.is_regular_file() || entry.path() == machine() / "platform.json") continue;
    EXPECT_EQ(test::ReadFile(entry.path()).find("C0FFEE"), std::string::npos) << entry.path();
  }
}

TEST_F(StartupSequenceTest, AStorefrontLoginCodeStaysOutOfTheLogButReachesThePrivateArgumentsFile) {
  const std::string code = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(Run({"-AUTH_LOGIN=unused", "-AUTH_PASSWORD=" + code, "-AUTH_TYPE=exchangecode", "-epicapp=Sun",
                 "-EpicPortal"}),
            0);
  const fs::path log = dataFolder("Epic") / "tidewell.log";
  EXPECT_EQ(test::ReadFile(log).find(code), std::string::npos);
  bool masked = false;
  for (const auto& e : test::ReadMainLog(log)) masked = masked || e.message.find("-AUTH_PASSWORD=" + std::string(32, '*')) != std::string::npos;
  EXPECT_TRUE(masked) << "the start-up line shows that a code was passed";
  // The launcher needs the code: the arguments file keeps it, readable by the user alone.
  const fs::path args = dataFolder("Epic") / ".args";
  EXPECT_NE(test::ReadFile(args).find("-AUTH_PASSWORD=" + code), std::string::npos);
  constexpr auto kPrivateFile = fs::perms::owner_read | fs::perms::owner_write;
  EXPECT_EQ(fs::status(args).permissions(), kPrivateFile);
  EXPECT_EQ(fs::status(log).permissions(), kPrivateFile);
  for (const fs::path& folder : {dataFolder(), dataFolder("Epic")}) {
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all) << folder;
  }
}

// A folder, a FIFO, a device or a dangling link where the program reads or
// writes a small file: the run takes its normal road, never waits on it, and
// the log names the file.
TEST_F(StartupSequenceTest, OddFilesInPlaceOfSettingsNeitherStopNorHangTheRun) {
  const std::vector<std::string> args = {"Tarvi Launcher", "--"};
  struct Kind {
    const char* name;
    const char* damage;
    const char* odd;  // how the program's own files name it
    void (*make)(const fs::path& file, const fs::path& elsewhere);
  } const kinds[] = {
      {"folder", "not a regular file", "a folder", [](const fs::path& f, const fs::path&) { fs::create_directory(f); }},
      {"fifo", "not a regular file", "a FIFO",
       [](const fs::path& f, const fs::path&) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
      {"device", "not a regular file", "a symbolic link",
       [](const fs::path& f, const fs::path&) { fs::create_symlink("/dev/zero", f); }},
      {"dangling link", "a link to nothing", "a symbolic link",
       [](const fs::path& f, const fs::path& e) { fs::create_symlink(e, f); }},
  };
  const fs::path files[] = {machine() / "registry.json", machine() / "platform.json", dataFolder() / "locale.json",
                            dataFolder() / ".args"};
  for (const fs::path& file : files) {
    for (const Kind& kind : kinds) {
      const std::string label = file.filename().string() + " as " + kind.name;
      fs::create_directories(file.parent_path());
      fs::remove_all(file);  // what an earlier run saved there
      kind.make(file, temp() / "nowhere");

      const auto started = std::chrono::steady_clock::now();
      EXPECT_EQ(Run(args, 20), 0) << label;
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      ::testing::Test::RecordProperty(label, std::to_string(took.count()) + " ms");

      const std::string log = test::ReadFile(dataFolder() / "tidewell.log");
      if (file.filename() == ".args") {
        if (std::string(kind.name) == "folder") {
          EXPECT_NE(log.find("Could not save the launcher arguments to " + file.string() + ": Is a directory"),
                    std::string::npos) << label;
        } else {
          // Replaced by the new arguments, never written through or waited on.
          ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << label;
          EXPECT_EQ(test::ReadFile(file), "\"Tarvi Launcher\" --") << label;
        }
      } else if (file.filename() == "locale.json") {
        // The program's own settings file: an odd entry is named as what it is.
        EXPECT_NE(log.find("Ignoring settings file \"" + file.string() + "\": it is " + kind.odd), std::string::npos)
            << label << "\n" << log;
      } else {
        EXPECT_NE(log.find("\"" + file.string() + "\": " + kind.damage), std::string::npos) << label << "\n" << log;
      }
      EXPECT_NE(log.find("Quitting instance"), std::string::npos) << label;
      fs::remove_all(file);
      // The machine facts again, so the later runs have no route and their
      // update check ends at once instead of retrying the manifest.
      if (file.filename() == "platform.json") WriteMachineFacts(kNoRoute);
      fs::remove(dataFolder() / "tidewell.log");
    }
  }
}

// Damaged texts in the JSON files read at start (empty, unparsable, not
// UTF-8, nested so deep that copying the document would overflow the stack):
// each is ignored with a log line naming the file, and the run goes on.
TEST_F(StartupSequenceTest, DamagedSettingsTextsAreLoggedAndTheRunGoesOn) {
  const std::vector<std::string> args = {"Tarvi Launcher", "--"};
  struct Kind {
    const char* name;
    const char* damage;
    std::string text;
  } const kinds[] = {
      {"empty", "empty", ""},
      {"unparsable", "not JSON", "{\"locale\": "},
      {"not UTF-8", "not UTF-8 text", "{\"locale\": \"\xC3\x28\"}"},
      {"nested 100,000 deep", "nested more than 512 levels deep", [] {
         std::string deep;
         for (int i = 0; i < 100000; ++i) deep += "{\"a\":";
         return deep + "1" + std::string(100000, '}');
       }()},
  };
  const fs::path files[] = {machine() / "registry.json", machine() / "platform.json", dataFolder() / "locale.json"};
  for (const fs::path& file : files) {
    for (const Kind& kind : kinds) {
      const std::string label = file.filename().string() + " " + kind.name;
      fs::create_directories(file.parent_path());
      test::WriteFile(file, kind.text);
      EXPECT_EQ(Run(args, 20), 0) << label;
      const std::string log = test::ReadFile(dataFolder() / "tidewell.log");
      EXPECT_NE(log.find("\"" + file.string() + "\": " + kind.damage), std::string::npos) << label << "\n" << log;
      EXPECT_NE(log.find("Quitting instance"), std::string::npos) << label;
      fs::remove_all(file);
      if (file.filename() == "platform.json") WriteMachineFacts(kNoRoute);
      fs::remove(dataFolder() / "tidewell.log");
    }
  }
}

// The vault is read at every start; a FIFO in place of its container must
// neither stop nor hang the run: it is no container, the vault starts empty
// and its first save takes the FIFO's place.
TEST_F(StartupSequenceTest, AFifoInPlaceOfTheVaultNeitherStopsNorHangsTheRun) {
  const fs::path container = dataFolder() / "data" / "prod" / "user.dat";
  fs::create_directories(container.parent_path());
  ASSERT_EQ(::mkfifo(container.c_str(), 0600), 0);
  EXPECT_EQ(Run({"Tarvi Launcher", "--"}, 30), 0);
  const auto log = test::ReadMainLog(dataFolder() / "tidewell.log");
  EXPECT_TRUE(Has(log, "Ignoring vault container \"" + container.string() + "\": it is a FIFO"))
      << test::ReadFile(dataFolder() / "tidewell.log");
  EXPECT_EQ(test::LastRunMessage(Messages(log)), "Quitting instance");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(container)));
}

TEST_F(StartupSequenceTest, ASelfUpdateThatCouldNotCheckIsNoSuccess) {
  EXPECT_EQ(Run({"-EpicPortal"}), 0);
  auto log = test::ReadMainLog(dataFolder("Epic") / "tidewell.log");
  // The self-update is built; without a network route its manifest is not fetched.
  EXPECT_TRUE(Has(log, "Error while checking for patcher update")) << "an unchecked update is no success";
}

TEST_F(StartupSequenceTest, LogsMissingConnectivityAndGoesOn) {
  WriteMachineFacts(R"({"network": {"ipv4_routes": ["10.0.0.0"]}})");
  EXPECT_EQ(Run({"Tarvi Launcher", "--"}), 0);
  auto log = test::ReadMainLog(dataFolder() / "tidewell.log");
  EXPECT_TRUE(Has(log, "Internet connectivity is not available"));
  EXPECT_EQ(test::LastRunMessage(Messages(log)), "Quitting instance");
}

}  // namespace
}  // namespace ravo

namespace ravo {
namespace {

using nlohmann::json;

// The launcher installed where each storefront's run looks for it, and runs
// of the program that hand over to it or refuse it.
class LauncherHandOverTest : public StartupSequenceTest {
 protected:
  fs::path versionFolder() const { return home() / ".local" / "share" / "RAVO Launcher" / "app-1.0.0.1248"; }

  // A single-instance launcher that also records the update URL it inherits.
  test::TestLauncherOptions Launcher(const test::TestSigner* signer) const {
    test::TestLauncherOptions options;
    options.signer = signer;
    options.script = {{"exit_if_running", true}, {"record_env", {"tarvilauncherupdateurl"}}};
    return options;
  }

  // A launcher of `storefront` that runs already and holds its instance mutex.
  std::unique_ptr<test::FakeLauncher> RunningLauncher(const std::string& storefront) {
    return std::make_unique<test::FakeLauncher>(temp() / ("running-" + std::to_string(runningLaunchers_++)),
                                                json{{"storefront", storefront}});
  }

  std::vector<std::string> LogOf(const std::string& storefront) {
    return Messages(test::ReadMainLog(dataFolder(storefront) / "tidewell.log"));
  }

  test::LauncherSigners signers_{temp() / "pki"};
  int runningLaunchers_ = 0;
};

TEST_F(LauncherHandOverTest, HandsOverToTheRunningLauncherWithEachStorefrontsArguments) {
  auto own = test::InstallTestLauncher(work_, Launcher(&signers_.listed()));
  auto shared = test::InstallTestLauncher(versionFolder(), Launcher(&signers_.listed()));
  const std::string url = "https://download.ravo.example/launcher/beta.json";
  struct Case {
    const char* name;
    std::string storefront;  // "" for the own store
    std::vector<std::string> args;
    std::optional<std::string> steamAppId;  // with the other two Steam variables
    std::vector<std::string> launcherArgs;
    std::optional<std::string> updateUrl;  // what the launcher inherits
  } cases[] = {
      {"own store", "", {"--from-store", "a b"}, std::nullopt, {"--from-store", "a b"}, std::nullopt},
      {"Steam with app id", "Steam", {"-foo"}, "480", {"Steam", "480", "--", "-foo"}, std::nullopt},
      {"Steam app id not digits", "Steam", {"-foo"}, "480 -x", {"Steam", "0", "--", "-foo"}, std::nullopt},
      {"Steam without app id", "Steam", {"steam", "x", "-foo"}, std::nullopt,
       {"Steam", "0", "--", "steam", "x", "-foo"}, std::nullopt},
      {"prefix given", "Steam", {"Steam", "480", "--", "-foo"}, std::nullopt, {"Steam", "480", "--", "-foo"},
       std::nullopt},
      {"Epic", "Epic", {"-EpicPortal", "-epicapp=abc"}, std::nullopt, {"-EpicPortal", "-epicapp=abc"}, std::nullopt},
      {"update URL", "Epic", {"-EpicPortal", "--update-url=" + url, "-x"}, std::nullopt, {"-EpicPortal", "-x"}, url},
      {"refused update URL", "Epic", {"-EpicPortal", "--update-url=https://evil.example/m.json"}, std::nullopt,
       {"-EpicPortal"}, std::nullopt},
  };
  RegisterInstallPath(work_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv env;
    if (c.steamAppId) {
      env.Set("SteamAppId", *c.steamAppId);
      env.Set("SteamGameId", "1");
      env.Set("SteamOverlayGameId", "1");
    }
    const auto& installed = c.storefront.empty() ? own : shared;
    fs::remove(installed.record);
    fs::remove(dataFolder(c.storefront) / "tidewell.log");
    auto running = RunningLauncher(c.storefront.empty() ? "Tarvi Launcher" : c.storefront);

    EXPECT_EQ(Run(c.args), 0);
    json start = installed.WaitForStart();
    ASSERT_FALSE(start.is_null()) << ::testing::PrintToString(LogOf(c.storefront));
    std::vector<std::string> argv = {installed.exe.string()};
    argv.insert(argv.end(), c.launcherArgs.begin(), c.launcherArgs.end());
    EXPECT_EQ(start["argv"], json(argv));
    EXPECT_EQ(start["cwd"], installed.folder.string());
    EXPECT_EQ(start["env"]["tarvilauncherupdateurl"], c.updateUrl ? json(*c.updateUrl) : json(nullptr));
    EXPECT_EQ(start["activated"], true);
    EXPECT_FALSE(running->WaitFor([](const json& l) { return l.value("msg", 0u) == test::kFakeLauncherActivated; })
                     .is_null());
    auto log = LogOf(c.storefront);
    EXPECT_THAT(log, ::testing::Contains("Mutex already exists, activate existing instance"));
    EXPECT_THAT(log, ::testing::Contains("Launcher process has been started"));
    EXPECT_THAT(log, ::testing::Not(::testing::Contains("Waiting for ready state"))) << "the run ends at the hand-over";
    EXPECT_EQ(installed.Starts().size(), 1u);
  }
  EXPECT_FALSE(fs::exists(shared.folder / ".start")) << "an activation leaves no start marker";
}

TEST_F(LauncherHandOverTest, AnUntrustedLauncherIsNeverStartedAndTheRunGoesOn) {
  RegisterInstallPath(work_);
  struct Case {
    const char* name;
    const test::TestSigner* signer;
    bool remove;          // the launcher's file
    bool removeListed;    // a file its map lists
    std::string reason;
  } cases[] = {
      {"missing", &signers_.listed(), true, false, "The launcher is missing at " + (work_ / "launcher.exe").string()},
      {"unsigned", nullptr, false, false, "The launcher at " + (work_ / "launcher.exe").string() + " has no accepted signature"},
      {"unlisted signer", &signers_.unlisted(), false, false,
       "The launcher at " + (work_ / "launcher.exe").string() + " has no accepted signature"},
      {"incomplete", &signers_.listed(), false, true, "File integrity check failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = Launcher(c.signer);
    options.extraFiles = {{"data.bin", "payload"}};
    auto installed = test::InstallTestLauncher(work_, options);
    if (c.remove) fs::remove(installed.exe);
    if (c.removeListed) fs::remove(work_ / "data.bin");
    fs::remove(installed.record);
    fs::remove(dataFolder() / "tidewell.log");
    auto running = RunningLauncher("Tarvi Launcher");

    EXPECT_EQ(Run({}), 0);
    auto log = LogOf("");
    EXPECT_THAT(log, ::testing::Contains(c.reason));
    EXPECT_THAT(log, ::testing::Contains("Could not start Launcher process"));
    EXPECT_THAT(log, ::testing::Contains("Warning: cannot activate existing instance"));
    EXPECT_THAT(log, ::testing::Not(::testing::Contains("Launcher process has been started")));
    EXPECT_EQ(test::LastRunMessage(log), "Quitting instance");
    EXPECT_TRUE(installed.Starts().empty());
  }
  EXPECT_TRUE(MessageBoxes().empty());
}

TEST_F(LauncherHandOverTest, WithoutStorefrontTheNewestSignedLauncherGetsNone) {
  // This launcher is the only one: it ends by itself once it has started.
  auto options = Launcher(&signers_.listed());
  options.script["steps"] = {{{"after_ms", 0}, {"action", "exit"}}};
  auto installed = test::InstallTestLauncher(versionFolder(), options);
  EXPECT_EQ(Run({"-x"}), 9);
  json start = installed.WaitForStart();
  ASSERT_FALSE(start.is_null());
  EXPECT_EQ(start["argv"], json({installed.exe.string(), "None"}));
  EXPECT_EQ(start["cwd"], installed.folder.string());
  auto log = LogOf("");
  EXPECT_THAT(log, ::testing::Contains("Launcher started with no DRM"));
  EXPECT_THAT(log, ::testing::Contains("Path " + installed.folder.string()));
  EXPECT_FALSE(fs::exists(installed.folder / ".start"));
}

TEST_F(LauncherHandOverTest, InstallModeGoesOnOnceTheLauncherHasExited) {
  RegisterInstallPath(work_);
  test::WriteFile(work_ / "package.zip", "a package");
  fs::create_directories(work_ / "dest");
  auto running = RunningLauncher("Tarvi Launcher");
  std::vector<std::string> argv = {test::BinPath("Tidewell.exe").string(), "--install-update", "package.zip", "dest"};
  test::SpawnedProcess program(test::BinPath("Tidewell.exe"), argv, work_);
  // No launcher is installed, so the hand-over fails and install mode waits
  // for the running one to end.
  const fs::path logFile = dataFolder() / "tidewell.log";
  ASSERT_TRUE(test::WaitUntil(
      [&] { return Has(test::ReadMainLog(logFile), "Warning: cannot activate existing instance"); },
      std::chrono::seconds(10), std::chrono::milliseconds(10)))
      << "the hand-over to the running launcher never failed, so install mode never had to wait for it";
  running->Kill();
  running->Wait();
  // The package cannot be installed without an installer: install mode's failure.
  EXPECT_EQ(program.Wait(), 2);
  EXPECT_TRUE(MessageBoxes().empty());
}

}  // namespace
}  // namespace ravo
