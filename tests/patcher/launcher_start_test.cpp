// The launch step: game mode instead of the launcher on too old a Windows or
// a Steam Deck, the existing-instance decision, and the launch event.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/paths.h"
#include "foundation/process_facts.h"
#include "foundation/process_state.h"
#include "patcher/launcher_start.h"
#include "patcher/patcher_state.h"
#include "platform/mutex.h"
#include "support/main_log_reader.h"
#include "support/scoped_main_log.h"
#include "support/test_launcher.h"
#include "support/test_machine.h"
#include "updater/update_manifest.h"
#include "yorl/yorl_manager.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::Not;

// The constructor clears the Steam variables, sets Steam as the storefront and creates the owned
// patcher_running mutex as the running marker. The destructor ends any started launcher and undoes
// each of these, so no state reaches the next test.
class LauncherStartTest : public test::MachineTest {
 protected:
  LauncherStartTest() {
    for (const char* name : {"SteamAppId", "SteamDeck"}) env_.Set(name, std::nullopt);
    SetPatcherPlatform("Steam");
    SetPatcherAlreadyRunning(false);
    BindStartupHooks();
    runningMarker_ = platform::CreateMutexW(nullptr, 1, u"patcher_running");
    PatcherRunningMutexHandle = runningMarker_;
    LauncherInstanceExists = false;
  }
  ~LauncherStartTest() override {
    test::EndStartedLauncher();
    RemoteManifest().windows_version.clear();
    PatcherRunningMutexHandle = nullptr;
    platform::CloseHandle(runningMarker_);
    LauncherInstanceExists = false;
    SetStartedLauncherFolder({});
    SetPatcherPlatform("");
  }

  test::InstalledTestLauncher InstallSteamLauncher() {
    test::TestLauncherOptions options;
    options.signer = &signers_.listed();
    // The launcher is signed by the listed signer and installed into the install root's
    // app-1.0.0.1248 folder; a start later logs build 1248.
    return test::InstallTestLauncher(InstallRootFolder(true) / "app-1.0.0.1248", options);
  }

  // Starts through StartLauncherProcess; `gameMode` gets the argument of a
  // game-mode run, if one happened.
  bool Start(std::optional<bool>& gameMode) {
    // gameMode is cleared first so it stays empty unless this start runs game mode.
    gameMode.reset();
    return StartLauncherProcess([&gameMode](bool steamDeck) { gameMode = steamDeck; });
  }

  // Every message of the main log, oldest first.
  std::vector<std::string> LogMessages() const { return test::MainLogMessagesContaining(log_.path(), ""); }

  // Collects the payloads of pending events whose index is 51. Callers compare the count with one
  // taken earlier, since events can already be pending.
  static std::vector<std::string> LaunchEventPayloads() {
    std::vector<std::string> payloads;
    for (const auto& event : YorlManager::Instance()->PendingEvents()) {
      if (event.index == 51) payloads.push_back(event.payload);
    }
    return payloads;
  }

  test::LauncherSigners signers_{temp() / "pki"};
  test::ScopedMainLog log_{temp() / "tidewell.log"};
  platform::HANDLE runningMarker_ = nullptr;
};

// A minimum of exactly three dotted parts is compared part by part with the machine's major, minor
// and build. A lower machine runs game mode with false, a Steam Deck runs it with true, and an
// empty minimum skips both tests. For 10.1.0 against 10.0.19045, the minor 0 is below 1, so the
// higher build does not matter.
TEST_F(LauncherStartTest, MinimumWindowsVersionOrASteamDeckRunsGameModeInstead) {
  struct Case {
    const char* minimum;
    unsigned build;  // of Windows 10.0
    bool steamDeck;
    std::optional<bool> gameMode;  // empty: the launcher start was tried
  } cases[] = {
      {"10.0.17763", 19045, false, std::nullopt},
      {"10.0.17763", 17134, false, false},
      {"10.0.17763", 17763, false, std::nullopt},  // equal is enough
      {"10.0", 17134, false, std::nullopt},         // not three parts: no minimum
      {"10.0.17763.1", 17134, false, std::nullopt},
      {"10.1.0", 19045, false, false},              // the minor version counts above the build
      {"10.0.x", 0, false, std::nullopt},           // a part that is no number is 0
      {"10.0.17763", 19045, true, true},            // a Deck with any minimum
      {"", 10, true, std::nullopt},                 // no manifest yet: no test at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.minimum) + " on build " + std::to_string(c.build) + (c.steamDeck ? " Deck" : ""));
    RemoteManifest().windows_version = c.minimum;
    WriteMachineFacts(json({{"windows", {{"major", 10}, {"minor", 0}, {"build", c.build}}},
                            {"cpu", {{"name", "AMD Custom APU 0405"}}}})
                          .dump());
    // SteamDeck set to 1 marks the machine as a Deck; the variable is left unset otherwise.
    env_.Set("SteamDeck", c.steamDeck ? std::optional<std::string>("1") : std::nullopt);
    std::optional<bool> gameMode;
    // No launcher is installed: a start that is tried fails.
    EXPECT_EQ(Start(gameMode), c.gameMode.has_value());
    EXPECT_EQ(gameMode, c.gameMode);
  }
  // Leading blanks and trailing text are accepted, and a part of 4294967296, one past the 32-bit
  // range, reads as 0.
  EXPECT_EQ(ParseMinimumWindowsVersion(" 10.0.17763abc"), (std::array<std::uint32_t, 3>{10, 0, 17763}));
  EXPECT_EQ(ParseMinimumWindowsVersion("10.0.4294967296"), (std::array<std::uint32_t, 3>{10, 0, 0}));
}

// The .start marker of a new launcher appears only when this process holds the running marker and
// no launcher instance existed. In the other cases the start activates the existing instance
// instead, and both paths return true.
TEST_F(LauncherStartTest, AStartWithoutTheRunningMarkerOnlyActivates) {
  auto launcher = InstallSteamLauncher();
  struct Case {
    bool runningMarker;
    bool launcherExisted;
    bool marker;
  } cases[] = {
      {true, false, true},
      {false, false, false},  // the marker mutex could not be created
      {true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.runningMarker) + std::to_string(c.launcherExisted));
    PatcherRunningMutexHandle = c.runningMarker ? runningMarker_ : nullptr;
    LauncherInstanceExists = c.launcherExisted;
    // The log is emptied so the checks below see only this case's messages.
    fs::resize_file(log_.path(), 0);
    std::optional<bool> gameMode;
    EXPECT_TRUE(Start(gameMode));
    EXPECT_EQ(fs::exists(launcher.folder / ".start"), c.marker);
    if (c.marker) {
      EXPECT_THAT(LogMessages(), Contains("Got build 1248"));
    } else {
      EXPECT_THAT(LogMessages(), Contains("Activating existing instance"));
    }
    // Each case ends its launcher and removes the marker so the next case starts clean.
    test::EndStartedLauncher();
    fs::remove(launcher.folder / ".start");
  }
}

// With no launcher installed the start fails, logs the failure and adds no event.
TEST_F(LauncherStartTest, ALaunchSendsItsEventWithSortedMembersAndAFailureSendsNone) {
  const std::size_t before = LaunchEventPayloads().size();
  std::optional<bool> gameMode;
  EXPECT_FALSE(Start(gameMode));
  EXPECT_THAT(LogMessages(), Contains("Could not start Launcher process"));
  EXPECT_EQ(LaunchEventPayloads().size(), before);

  InstallSteamLauncher();
  ASSERT_TRUE(Start(gameMode));
  EXPECT_THAT(LogMessages(), Contains("Launcher process has been started"));
  auto payloads = LaunchEventPayloads();
  // A successful start adds exactly one such event.
  ASSERT_EQ(payloads.size(), before + 1);
  // Keys in the order the text carries them.
  auto payload = nlohmann::ordered_json::parse(payloads.back());
  std::vector<std::string> keys;
  for (const auto& item : payload.items()) keys.push_back(item.key());
  // No download happened, so no download speed.
  const std::vector<std::string> expected = {"drm",           "locale",         "os",           "os.code_page",
                                             "os.locale",     "os.name",        "os.platform",  "os.user_locale",
                                             "os.vcruntime",  "os.version",     "updater"};
  // The top-level keys come out in sorted order, and drm names the storefront.
  EXPECT_THAT(keys, ElementsAreArray(expected));
  EXPECT_EQ(payload["drm"], "Steam");
  keys.clear();
  for (const auto& item : payload["updater"].items()) keys.push_back(item.key());
  // The updater's nested keys are sorted too, and its file attributes are an unsigned number.
  EXPECT_THAT(keys, ElementsAreArray({"creationTime", "driveType", "fileAttributes", "lastAccessTime", "lastWriteTime"}));
  EXPECT_TRUE(payload["updater"]["fileAttributes"].is_number_unsigned());
  // Reading the drive information succeeded, so no failure line was logged.
  EXPECT_THAT(LogMessages(), Not(Contains("Could not get drive information")));
}

}  // namespace
}  // namespace ravo
