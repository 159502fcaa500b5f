// The whole update cycle across real processes: Tidewell.exe started from
// where the storefront installed it runs on as its versioned copy and hands
// over to the installed launcher; the launcher asks for a check, the
// background updater stages the release that the download service now
// publishes, the launcher asks to apply it and exits, the program restarts
// itself, and the next start brings up the new launcher. The own store
// installs the staged package through the installer program at that start;
// Steam promotes it into its version folder at once and selects it then.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/paths.h"
#include "foundation/sha256.h"
#include "foundation/text.h"
#include "patcher/splash_window.h"
#include "platform/task_scheduler.h"
#include "platform/unicode.h"
#include "platform/window.h"
#include "support/fake_launcher.h"
#include "support/https_fixture.h"
#include "support/json_lines.h"
#include "support/main_log_reader.h"
#include "support/spawned_process.h"
#include "support/test_launcher.h"
#include "support/test_time.h"
#include "updater/launcher_notifications.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kProgramVersion[] = "1.0.0.5";
constexpr char kOldVersion[] = "1.0.0.0";
constexpr char kNewVersion[] = "2.0.0.0";
// Every wait below is for a state that must come; the bound (stretched by
// RAVO_TEST_TIME_SCALE) only keeps a broken run from hanging the suite.
constexpr auto kStateLimit = std::chrono::seconds(30);

class UpdateCycleTest : public test::HttpsTest {
 protected:
  explicit UpdateCycleTest(const std::string& storefront) : storefront_(storefront) {
    TrustAlso(signers_.caFile());
    // The online services are refused at once instead of asking real hosts.
    env_.Set("RAVO_CONNECT_TO", server_->ConnectTo("download.ravo.example") + "," +
                                    server_->ConnectTo("content.ravo.example") +
                                    ",discovery.ravo.example:443:127.0.0.1:1,services.ravo.example:443:127.0.0.1:1");
    for (const char* name : {"tarvilauncherupdateurl", "RAVO_ELEVATED", "SteamDeck", "KXUPDATEINTERVAL",
                             "RAVO_DOWNLOAD_HOST", "RAVO_INSTALLER_EXIT", "RAVO_INSTALLER_DELAY_MS"}) {
      env_.Set(name, std::nullopt);
    }
    // What Steam sets for a game it starts; without the SDK the user comes from STEAMID.
    const bool steam = storefront == "Steam";
    for (const char* name : {"SteamAppId", "SteamGameId", "SteamOverlayGameId"}) {
      env_.Set(name, steam ? std::optional<std::string>("480") : std::nullopt);
    }
    env_.Set("STEAMID", steam ? std::optional<std::string>("76561197960287930") : std::nullopt);
    env_.Set("LC_ALL", "en_US.UTF-8");
    env_.Set("RAVO_INSTALLER_RECORD", (temp() / "installer.jsonl").string());
    // Where the storefront put this program: signed, stamped with its own version.
    test::InstallTestProgram(test::BinPath("Tidewell.exe"), storeFolder() / "Tidewell.exe", kProgramVersion,
                             &signers_.listed());
  }

  ~UpdateCycleTest() override {
    // Whatever is left running ends with the test.
    if (platform::HWND window = LauncherWindow()) platform::PostMessageW(window, test::kFakeLauncherExit, 0, 0);
    WaitForRunsToEnd(runsStarted_);
    EXPECT_TRUE(test::SanitizerReportLines(machine() / "task_output.log").empty())
        << test::ReadFile(machine() / "task_output.log");
  }

  fs::path storeFolder() const { return temp() / "store" / "RAVO Launcher"; }
  fs::path installRoot() const { return home() / ".local" / "share" / "RAVO Launcher"; }
  fs::path copyFolder() const { return installRoot() / (std::string("zov-") + kProgramVersion); }
  std::string manifestPath() const {
    return storefront_ == "Steam" ? "/launcher/release/ravo_installer_shared.json"
                                  : "/launcher/release/ravo_installer.json";
  }
  static std::string PackagePath(const std::string& version) { return "/launcher/release/app-" + version + ".zip"; }

  // What the fake launcher of every version runs with: its window class and
  // one record for all of them.
  json LauncherScript() const { return json{{"storefront", storefront_}, {"record", launcherRecord().string()}}; }
  fs::path launcherRecord() const { return temp() / "launcher.jsonl"; }

  // Publishes `version`: the signed launcher packed with its script, and the
  // manifest naming the package with its hash. Returns the package's bytes.
  std::string Publish(const std::string& version) {
    const fs::path folder = temp() / ("release-" + version);
    test::InstallTestProgram(test::BinPath("fake_launcher"), folder / "launcher.exe", version, &signers_.listed());
    test::WriteFile(folder / "fake_launcher.json", LauncherScript().dump());
    const fs::path zip = temp() / ("app-" + version + ".zip");
    test::ZipFolder(folder, zip);
    const std::string bytes = test::ReadFile(zip);
    server_->Script(PackagePath(version), test::ScriptedResponse{.body = bytes, .serveRanges = true});
    const json manifest = {{"version", version},
                           {"installer_uri", DownloadUrl(PackagePath(version))},
                           {"installer_sha256_hash", HashTextSha256(bytes)}};
    server_->Script(manifestPath(), test::ScriptedResponse{.body = manifest.dump()});
    return bytes;
  }

  // Starts the program from the storefront's folder as the storefront does;
  // its exit code (the relaunch ends it at once, before it writes its last line).
  int StartFromStore() {
    const fs::path program = storeFolder() / "Tidewell.exe";
    return test::RunProgram(program, {program.string()}, storeFolder()).exitCode;
  }

  fs::path mainLog() const {
    return storefront_ == "Steam" ? home() / ".config" / "RAVO Launcher" / "Steam" / "tidewell.log"
                                  : home() / ".config" / "RAVO Launcher" / "tidewell.log";
  }
  std::vector<std::string> Log() const { return test::MainLogMessagesContaining(mainLog(), ""); }
  std::string LogText() const {
    std::string text;
    for (const std::string& line : Log()) text += line + "\n";
    return text;
  }
  bool WaitForLog(const std::string& line) const {
    return test::WaitUntil([&] { return ::testing::Value(Log(), Contains(line)); }, kStateLimit,
                           std::chrono::milliseconds(20));
  }
  // Every run of the program that got past its relaunch ends with this line;
  // the relaunching run and the restart helper write none.
  bool WaitForRunsToEnd(int count) const {
    return test::WaitUntil(
        [&] {
          const auto log = Log();
          return std::count(log.begin(), log.end(), "Quitting instance") >= count;
        },
        kStateLimit, std::chrono::milliseconds(20));
  }

  // The launcher's start with this version, waited for.
  // A start of the launcher at `exe` by a process not seen before, waited for.
  json WaitForLauncherStart(const fs::path& exe) {
    json start = test::WaitForJsonLine(
        launcherRecord(),
        [&](const json& line) {
          return line.value("event", "") == "start" && line["argv"][0] == exe.string() &&
                 std::find(launcherPids_.begin(), launcherPids_.end(), line["pid"]) == launcherPids_.end();
        },
        kStateLimit);
    if (!start.is_null()) launcherPids_.push_back(start["pid"]);
    return start;
  }
  // A message the launcher's window received, waited for.
  json WaitForLauncherMessage(platform::UINT msg) const {
    return test::WaitForJsonLine(
        launcherRecord(), [&](const json& line) { return line.value("event", "") == "message" && line["msg"] == msg; },
        kStateLimit);
  }
  std::vector<platform::UINT> LauncherUpdateMessages() const {
    std::vector<platform::UINT> out;
    for (const json& line : test::ReadJsonLines(launcherRecord())) {
      if (line.value("event", "") != "message") continue;
      const auto msg = line["msg"].get<platform::UINT>();
      if (msg >= kLauncherMsgUpdateReady && msg <= kLauncherMsgUpdateFailed) out.push_back(msg);
    }
    return out;
  }

  platform::HWND LauncherWindow() const {
    return platform::FindWindowW(platform::ToUtf16("ravowndclass" + storefront_).c_str(), nullptr);
  }
  // Has the launcher send (and wait for) or post `msg` to this program's window now.
  void LauncherTellsProgram(const std::string& action, platform::UINT msg) {
    const platform::HWND window = LauncherWindow();
    ASSERT_NE(window, nullptr);
    std::string step = json{{"action", action}, {"msg", msg}}.dump();
    platform::COPYDATASTRUCT cds;
    cds.dwData = test::kFakeLauncherStepTag;
    cds.cbData = static_cast<platform::DWORD>(step.size());
    cds.lpData = step.data();
    ASSERT_TRUE(platform::SendMessageTimeoutW(window, platform::WM_COPYDATA, 0, reinterpret_cast<platform::LPARAM>(&cds),
                                              platform::SMTO_NORMAL,
                                              test::LimitMilliseconds(std::chrono::seconds(10)), nullptr));
  }


  // Runs the cycle up to the launcher's exit with the update pending; the
  // checks every storefront shares are made on the way.
  void RunUntilTheUpdateIsApplied(const fs::path& oldLauncher) {
    Publish(kOldVersion);
    // First start: the program runs on as its versioned copy, started through
    // a task that is gone afterwards.
    ASSERT_EQ(StartFromStore(), 0);
    EXPECT_TRUE(fs::exists(copyFolder() / "Tidewell.exe"));
    const auto taskRuns = test::ReadJsonLines(machine() / "task_runs.jsonl");
    ASSERT_EQ(taskRuns.size(), 1u);
    EXPECT_EQ(taskRuns[0]["path"], (copyFolder() / "Tidewell.exe").string());
    platform::TaskService tasks;
    tasks.Connect();
    EXPECT_TRUE(tasks.TaskNames().empty());

    // The copy finds the installed launcher current and hands over to it.
    ++runsStarted_;
    ASSERT_FALSE(WaitForLauncherStart(oldLauncher).is_null()) << LogText();
    EXPECT_THAT(Log(), Contains("Current: " + std::string(kOldVersion) + " Mandatory: 0.0.0.0"));
    EXPECT_THAT(Log(), Not(Contains(HasSubstr("Patcher could not be restarted"))));

    // A release is published; the launcher asks for a check, which stages it.
    const std::string package = Publish(kNewVersion);
    LauncherTellsProgram("post", kMsgManualUpdateCheck);
    const json ready = WaitForLauncherMessage(kLauncherMsgUpdateReady);
    ASSERT_FALSE(ready.is_null()) << LogText();
    EXPECT_EQ(ready["wparam"], 0u);
    EXPECT_EQ(ready["lparam"], 0x20000u) << "2.0.0.0 packed, high half";
    EXPECT_THAT(LauncherUpdateMessages(), ElementsAre(kLauncherMsgDownloadStarting, kLauncherMsgUpdateReady));
    EXPECT_THAT(Log(), Contains("Starting manual launcher update check"));
    EXPECT_EQ(server_->RequestsFor(PackagePath(kNewVersion)).size(), 1u);
    packageBytes_ = package;

    // The launcher asks to apply it and exits; the program restarts itself.
    LauncherTellsProgram("send", kMsgApplyUpdate);
    platform::PostMessageW(LauncherWindow(), test::kFakeLauncherExit, 0, 0);
    ASSERT_TRUE(WaitForLog("Tidewell is restarting")) << LogText();
    EXPECT_THAT(Log(), Contains("Launcher asked to apply update"));
    EXPECT_THAT(Log(), Contains("Restarting launcher to apply update"));
    ++runsStarted_;
  }

  // The new launcher started by the next start; then it is ended and every
  // run of the program must end too.
  void ExpectTheNewLauncherRunning(const fs::path& newLauncher) {
    const json start = WaitForLauncherStart(newLauncher);
    ASSERT_FALSE(start.is_null()) << LogText();
    EXPECT_EQ(platform::ToUtf8(FileVersionOf(newLauncher)), kNewVersion);
    platform::PostMessageW(LauncherWindow(), test::kFakeLauncherExit, 0, 0);
    EXPECT_TRUE(WaitForRunsToEnd(runsStarted_)) << LogText();
    EXPECT_EQ(server_->RequestsFor(PackagePath(kNewVersion)).size(), 1u) << "fetched once, by the check";
    EXPECT_TRUE(test::ReadJsonLines(machine() / "message_boxes.jsonl").empty());
  }

  std::string storefront_;
  test::LauncherSigners signers_{temp() / "pki"};
  std::string packageBytes_;
  int runsStarted_ = 0;
  std::vector<int> launcherPids_;
};

class OwnStoreUpdateCycleTest : public UpdateCycleTest {
 protected:
  OwnStoreUpdateCycleTest() : UpdateCycleTest("Tarvi Launcher") {
    json registry = {{"HKLM\\Software\\KX\\RAVO Launcher",
                      {{"InstallPath", {{"type", "REG_SZ"}, {"data", storeFolder().string()}}}}}};
    test::WriteFile(machine() / "registry.json", registry.dump());
    test::InstallTestProgram(test::BinPath("RAVO_Installer.exe"), storeFolder() / "RAVO_Installer.exe", "",
                             &signers_.listed());
    test::InstallTestLauncher(storeFolder(), {.fileVersion = kOldVersion, .signer = &signers_.listed(),
                                              .script = LauncherScript()});
  }
  fs::path stagedFolder() const { return home() / ".local" / "share" / "Temp" / "KXUPD"; }
};

TEST_F(OwnStoreUpdateCycleTest, TheNextStartCompletesTheStagedUpdateAndStartsTheNewLauncher) {
  const fs::path launcher = storeFolder() / "launcher.exe";
  RunUntilTheUpdateIsApplied(launcher);
  if (HasFatalFailure()) return;
  // Staged for the next start, not unpacked while the launcher ran.
  EXPECT_EQ(test::ReadFile(stagedFolder() / "app-2.0.0.0.zip"), packageBytes_);
  EXPECT_EQ(test::ReadFile(stagedFolder() / ".complete"), kNewVersion);
  EXPECT_THAT(test::ReadJsonLines(temp() / "installer.jsonl"), ::testing::IsEmpty());

  ExpectTheNewLauncherRunning(launcher);
  const auto log = Log();
  EXPECT_THAT(log, Contains("Staged update found; completing installation (rollback: N)"));
  EXPECT_THAT(log, Contains("Update has been installed successfully"));
  EXPECT_EQ(test::ReadJsonLines(temp() / "installer.jsonl").size(), 1u) << "installed by the installer program";
  EXPECT_FALSE(fs::exists(stagedFolder()));
  EXPECT_EQ(test::ReadFile(copyFolder() / "tarvi.dir"), fs::canonical(storeFolder()).string());
}

class SteamUpdateCycleTest : public UpdateCycleTest {
 protected:
  SteamUpdateCycleTest() : UpdateCycleTest("Steam") {
    test::WriteFile(storeFolder() / "steam_api.dll", "library");
    test::InstallTestLauncher(installRoot() / (std::string("app-") + kOldVersion),
                              {.fileVersion = kOldVersion, .signer = &signers_.listed(), .script = LauncherScript()});
  }
};

TEST_F(SteamUpdateCycleTest, ThePromotedVersionFolderIsSelectedAtTheNextStart) {
  const fs::path newFolder = installRoot() / (std::string("app-") + kNewVersion);
  RunUntilTheUpdateIsApplied(installRoot() / (std::string("app-") + kOldVersion) / "launcher.exe");
  if (HasFatalFailure()) return;
  // Promoted at once into its own version folder with its markers.
  EXPECT_EQ(test::ReadFile(newFolder / ".install"), kNewVersion);
  EXPECT_EQ(test::ReadFile(newFolder / ".complete"), kNewVersion);
  EXPECT_FALSE(fs::exists(installRoot() / "upd"));

  ExpectTheNewLauncherRunning(newFolder / "launcher.exe");
  EXPECT_THAT(Log(), Contains("Current: " + std::string(kNewVersion) + " Mandatory: 0.0.0.0"));
  EXPECT_EQ(test::ReadFile(copyFolder() / "steam.dir"), fs::canonical(storeFolder()).string());
}

}  // namespace
}  // namespace ravo
