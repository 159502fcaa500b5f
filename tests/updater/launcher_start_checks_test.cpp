// The verified starts of the installed launcher: what is refused, which file
// check runs, the start marker's build rule, the Steam prefix, and the start
// without a storefront. Launchers that pass are started as real processes.
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/paths.h"
#include "foundation/process_facts.h"
#include "foundation/process_state.h"
#include "foundation/text.h"
#include "support/main_log_reader.h"
#include "support/scoped_main_log.h"
#include "support/spawned_process.h"
#include "support/test_launcher.h"
#include "support/test_machine.h"
#include "support/test_time.h"
#include "updater/folder_locks.h"
#include "updater/launcher_start_checks.h"
#include "updater/startup_hooks.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::WString;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

class LauncherStartChecksTest : public test::MachineTest {
 protected:
  LauncherStartChecksTest() {
    env_.Set("SteamAppId", std::nullopt);
    SetStartedLauncherFolder({});
    StartupHooks hooks;
    hooks.savedLauncherArguments = [this] { return savedArguments_; };
    hooks.releaseInstanceMutexes = [this] { ++releases_; };
    SetStartupHooks(std::move(hooks));
  }
  ~LauncherStartChecksTest() override {
    test::EndStartedLauncher();
    SetStartupHooks({});
    SetStartedLauncherFolder({});
    SetPatcherPlatform("");
  }

  // The own store starts its launcher from the registered install folder.
  void RegisterInstallPath(const fs::path& folder) {
    json registry = {
        {"HKLM\\Software\\KX\\RAVO Launcher", {{"InstallPath", {{"type", "REG_SZ"}, {"data", folder.string()}}}}}};
    test::WriteFile(machine() / "registry.json", registry.dump());
  }

  test::InstalledTestLauncher InstallOwnStoreLauncher(const fs::path& folder, test::TestLauncherOptions options) {
    SetPatcherPlatform("Tarvi Launcher");
    RegisterInstallPath(folder);
    return test::InstallTestLauncher(folder, options);
  }

  test::TestLauncherOptions Signed(const std::string& version = "1.0.0.1248") const {
    test::TestLauncherOptions options;
    options.signer = &signers_.listed();
    options.fileVersion = version;
    return options;
  }

  // Every message of the main log, oldest first.
  std::vector<std::string> LogMessages() const { return test::MainLogMessagesContaining(log_.path(), ""); }

  test::LauncherSigners signers_{temp() / "pki"};
  test::ScopedMainLog log_{temp() / "tidewell.log"};
  WString savedArguments_;
  int releases_ = 0;
};

// A folder that an installation holds (another process, or an installer
// left running by a program that was killed) is half old, half new: no
// launcher is started from it. The start waits for the installation to end,
// and gives up when it does not end within the wait.
TEST_F(LauncherStartChecksTest, NoLauncherStartsFromAFolderAnInstallationHolds) {
  const fs::path folder = temp() / "own";
  auto launcher = InstallOwnStoreLauncher(folder, Signed());
  std::optional<FolderInstallLock> installation(std::in_place, folder, 0);
  ASSERT_TRUE(installation->held());

  env_.Set("RAVO_INSTALL_LOCK_WAIT_MS", "100");
  EXPECT_FALSE(StartLauncher(u"launcher.exe", false));
  EXPECT_EQ(LauncherProcessHandle, nullptr);
  EXPECT_THAT(LogMessages(),
              Contains("Not starting the launcher in " + folder.string() + ": an installation holds the folder"));
  EXPECT_EQ(OpenLauncherExe(folder), 0);
  EXPECT_EQ(LauncherProcessHandle, nullptr);
  EXPECT_TRUE(launcher.Starts().empty());

  // Within the wait, the start goes on once the installation has ended.
  env_.Set("RAVO_INSTALL_LOCK_WAIT_MS", std::nullopt);
  std::future<bool> start = std::async(std::launch::async, [] { return StartLauncher(u"launcher.exe", false); });
  const auto waiting = [&] {
    return test::MainLogMessagesContaining(log_.path(), "Waiting for the installation into " + folder.string()).size();
  };
  ASSERT_TRUE(test::WaitUntil([&] { return waiting() == 3; }));
  EXPECT_TRUE(launcher.Starts().empty());
  installation.reset();
  EXPECT_TRUE(start.get());
  EXPECT_FALSE(launcher.WaitForStart().is_null());
}

TEST_F(LauncherStartChecksTest, UntrustedOrIncompleteLaunchersAreNeverStarted) {
  struct Case {
    const char* name;
    bool install;
    const test::TestSigner* signer;
    const char* removeFile;   // listed in the map, gone before the start
    const char* reason;       // the log line that says why
  } cases[] = {
      {"missing", false, nullptr, nullptr, "The launcher is missing at "},
      {"unsigned", true, nullptr, nullptr, "has no accepted signature"},
      {"unlisted", true, &signers_.unlisted(), nullptr, "has no accepted signature"},
      {"incomplete", true, &signers_.listed(), "data.bin", "File integrity check failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = temp() / c.name;
    fs::create_directories(folder);
    test::TestLauncherOptions options;
    options.signer = c.signer;
    options.extraFiles = {{"data.bin", "payload"}};
    auto launcher = InstallOwnStoreLauncher(folder, options);
    if (!c.install) fs::remove(launcher.exe);
    if (c.removeFile) fs::remove(folder / c.removeFile);

    EXPECT_FALSE(StartLauncher(u"launcher.exe", false));
    EXPECT_EQ(LauncherProcessHandle, nullptr);
    EXPECT_EQ(StartedLauncherFolder(), fs::path());
    EXPECT_THAT(LogMessages(), Contains(HasSubstr(c.reason)));
    EXPECT_TRUE(launcher.Starts().empty());
  }
}

TEST_F(LauncherStartChecksTest, HoldingCChecksEveryFilesCrcInsteadOfItsPresence) {
  // A listed file whose bytes changed but whose size did not: only the full
  // check sees it.
  auto launcher = InstallOwnStoreLauncher(temp() / "app", [&] {
    auto options = Signed();
    options.extraFiles = {{"data.bin", "payload"}};
    return options;
  }());
  test::WriteFile(launcher.folder / "data.bin", "PAYLOAD");
  struct Case {
    const char* keyFacts;  // platform.json
    bool started;
  } cases[] = {
      {R"({})", true},
      {R"({"keys": {"67": 32768}})", false},  // down now
      {R"({"keys": {"67": 1}})", false},      // pressed since the last look
      {R"({"keys": {"68": 32768}})", true},   // another key
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyFacts);
    WriteMachineFacts(c.keyFacts);
    EXPECT_EQ(StartLauncher(u"launcher.exe", false), c.started);
    EXPECT_EQ(LauncherProcessHandle != nullptr, c.started);
    test::EndStartedLauncher();
  }
  EXPECT_THAT(LogMessages(), Contains("Performing file integrity checks"));
  EXPECT_THAT(LogMessages(), Contains("CRC32 mismatch"));
}

TEST_F(LauncherStartChecksTest, StartsInItsFolderAndMarksOnlyStorefrontStarts) {
  savedArguments_ = u"-a \"b c\"";
  // The own store: its registered folder, no marker.
  auto own = InstallOwnStoreLauncher(temp() / "own", Signed());
  ASSERT_TRUE(StartLauncher(u"launcher.exe", false));
  ASSERT_NE(LauncherProcessHandle, nullptr);
  EXPECT_EQ(StartedLauncherFolder(), own.folder);
  json start = own.WaitForStart();
  ASSERT_FALSE(start.is_null());
  EXPECT_EQ(start["argv"], json({own.exe.string(), "-a", "b c"}));
  EXPECT_EQ(start["cwd"], own.folder.string());
  EXPECT_FALSE(fs::exists(own.folder / ".start"));
  test::EndStartedLauncher();

  // Epic: the newest installed version folder, with the marker.
  SetPatcherPlatform("Epic");
  auto epic = test::InstallTestLauncher(InstallRootFolder(true) / "app-1.0.0.1248", Signed());
  ASSERT_TRUE(StartLauncher(u"launcher.exe", false));
  EXPECT_EQ(StartedLauncherFolder(), epic.folder);
  start = epic.WaitForStart();
  ASSERT_FALSE(start.is_null());
  EXPECT_EQ(start["argv"], json({epic.exe.string(), "-a", "b c"}));
  EXPECT_TRUE(fs::exists(epic.folder / ".start"));
  EXPECT_EQ(fs::file_size(epic.folder / ".start"), 0u);
  EXPECT_THAT(LogMessages(), Contains("Got build 1248"));

  // A later failed start clears the handle but keeps the last folder.
  test::EndStartedLauncher();
  fs::remove(epic.exe);
  EXPECT_FALSE(StartLauncher(u"launcher.exe", false));
  EXPECT_EQ(LauncherProcessHandle, nullptr);
  EXPECT_EQ(StartedLauncherFolder(), epic.folder);
}

TEST_F(LauncherStartChecksTest, StartMarkerFollowsTheLaunchersBuild) {
  struct Case {
    const char* fileVersion;  // "" for a program without a version
    bool existingInstance;
    bool marker;
    std::vector<std::string> log;
  } cases[] = {
      {"1.2.3.1247", false, false, {"Got build 1247", "No startup failure check support is available"}},
      {"1.2.3.1248", false, true, {"Got build 1248"}},
      {"1.2.3.70000", false, true, {"Got build 70000"}},
      {"1.2.3.x", false, false, {"Got build 0", "No startup failure check support is available"}},
      {"1.2.3.4.5", false, false, {"Got build 4", "No startup failure check support is available"}},
      {"1.2.3.99999999999", false, false, {"Got build 0", "No startup failure check support is available"}},
      {"1.2.3", false, false, {"Could not get launcher version"}},
      {"", false, false, {"Could not get launcher version"}},
      {"1.2.3.1248", true, false, {"Activating existing instance"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fileVersion) + (c.existingInstance ? " existing" : ""));
    const fs::path folder = temp() / ("app-" + std::to_string(n++));
    test::TestLauncherOptions options;
    options.fileVersion = c.fileVersion;
    auto launcher = test::InstallTestLauncher(folder, options);
    fs::resize_file(log_.path(), 0);
    WriteStartMarker(launcher.exe, c.existingInstance, folder);
    EXPECT_EQ(fs::exists(folder / ".start"), c.marker);
    EXPECT_EQ(LogMessages(), c.log);
  }
}

TEST_F(LauncherStartChecksTest, SteamPrefixIsAddedOnceWithADigitsOnlyAppId) {
  struct Case {
    const char* storefront;
    std::optional<std::string> appId;
    const char16_t* arguments;
    const char16_t* prefix;
  } cases[] = {
      {"Steam", "480", u"-foo", u"Steam 480 -- "},
      {"Steam", std::nullopt, u"-foo", u"Steam 0 -- "},
      {"Steam", "", u"", u"Steam 0 -- "},
      {"Steam", "480 --update-url=x", u"-foo", u"Steam 0 -- "},  // would add arguments of its own
      {"Steam", "48\"0", u"-foo", u"Steam 0 -- "},
      {"Steam", "123", u"Steam 123 -- -foo", u""},
      {"Steam", "123", u"-x Steam 1 -- y", u"Steam 123 -- "},  // "Steam " later than the start
      {"Steam", "123", u"steam 1 -- y", u"Steam 123 -- "},     // compared case-sensitively
      {"Steam", "123", u"Steam", u"Steam 123 -- "},
      {"Epic", "123", u"-foo", u""},
      {"Tarvi Launcher", "123", u"-foo", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.storefront) + " " + c.appId.value_or("(unset)"));
    env_.Set("SteamAppId", c.appId);
    EXPECT_EQ(LauncherArgumentPrefix(c.storefront, c.arguments), WString(c.prefix));
  }
}

TEST_F(LauncherStartChecksTest, StartWithoutStorefrontChecksOnlyTheSignature) {
  SetPatcherPlatform("Tarvi Launcher");
  savedArguments_ = u"None";
  // Unsigned: refused with 7, after the instance mutexes were released.
  auto refused = test::InstallTestLauncher(temp() / "unsigned", {});
  EXPECT_EQ(OpenLauncherExe(refused.folder), 7);
  EXPECT_EQ(releases_, 1);
  EXPECT_EQ(LauncherProcessHandle, nullptr);
  EXPECT_EQ(StartedLauncherFolder(), fs::path());

  // Missing: refused the same way, and said to be missing, not unsigned.
  const fs::path missing = temp() / "none" / "launcher.exe";
  EXPECT_EQ(OpenLauncherExe(missing.parent_path()), 7);
  EXPECT_EQ(LauncherProcessHandle, nullptr);
  EXPECT_THAT(LogMessages(), Contains("The launcher is missing at " + missing.string()));
  EXPECT_THAT(LogMessages(), Not(Contains(HasSubstr(missing.string() + " has no accepted signature"))));

  // Signed: started with the saved arguments as they are, although its map
  // fails the file check; no marker.
  auto options = Signed();
  options.extraFiles = {{"data.bin", "payload"}};
  auto launcher = test::InstallTestLauncher(temp() / "signed", options);
  fs::remove(launcher.folder / "data.bin");
  EXPECT_EQ(OpenLauncherExe(launcher.folder), 0);
  EXPECT_NE(LauncherProcessHandle, nullptr);
  EXPECT_EQ(StartedLauncherFolder(), launcher.folder);
  json start = launcher.WaitForStart();
  ASSERT_FALSE(start.is_null());
  EXPECT_EQ(start["argv"], json({launcher.exe.string(), "None"}));
  EXPECT_EQ(start["cwd"], launcher.folder.string());
  EXPECT_FALSE(fs::exists(launcher.folder / ".start"));
  EXPECT_THAT(LogMessages(), Not(Contains("File integrity check failure")));
}

}  // namespace
}  // namespace ravo
