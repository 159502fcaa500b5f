// The foreground update against the loopback download service: the
// optional-update question, the refusals before any download, the failed
// and the corrupt download, the splash window's states and the failure of
// the launcher start after an install.
#include "updater/foreground_update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/event.h"
#include "update_flow_fixture.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ScriptedResponse;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Path the loopback service has no file for, so every attempt to fetch it fails; the count of
// requests for it shows how many attempts a check made, and one download takes four in the cases
// below.
constexpr char kMissingPackage[] = "/packages/missing.zip";

// The constructor shows the splash window before each test, so splash_ counts closes and status
// texts from the start.
class ForegroundUpdateTest : public test::UpdateFlowTest {
 protected:
  ForegroundUpdateTest() { ShowSplash(); }

  // A manifest whose package cannot be fetched (404 on every attempt).
  json MissingPackageManifest(const std::string& version) const {
    return {{"version", version}, {"installer_uri", DownloadUrl(kMissingPackage)}, {"installer_sha256_hash", "00"}};
  }

  // Fetches `manifest` into RemoteManifest as the start-up check does.
  void Fetch(const json& manifest) {
    ServeManifest(manifest);
    // An ASSERT in a helper returns only from the helper, and the calling test goes on running
    // with whatever RemoteManifest already held.
    ASSERT_TRUE(FetchUpdateManifest());
  }

  void AnswerOptionalUpdate(int answer) {
    // The machine facts script the fake message box: a box captioned "update-available" returns
    // `answer` instead of waiting for a user.
    WriteMachineFacts(json{{"messageBoxAnswers", {{{"caption", "update-available"}, {"answer", answer}}}}}.dump());
  }
};

TEST_F(ForegroundUpdateTest, AnOptionalUpdateIsOfferedOnlyWhenNewerAndHonoursTheAnswer) {
  // Read the rows as follows: a declined update records its version in skip_remote_version, and if
  // the installed launcher then cannot be started, the package is downloaded anyway. A version
  // already skipped is neither asked about again nor downloaded. An accepted update clears an
  // older skip and downloads at once.
  struct Case {
    const char* name;
    std::string remote;
    std::optional<std::string> skipped;  // "skip_remote_version" before the check
    int answer;                          // 6 yes, 7 no
    // Results for successive attempts to hand over to the installed launcher, consumed one per
    // attempt; an empty queue means no attempt is expected.
    std::deque<bool> handOvers;
    bool asked;
    std::optional<std::string> skippedAfter;
    bool downloaded;
  } cases[] = {
      {"not newer", "1.0.0.0", std::nullopt, 7, {true}, false, std::nullopt, false},
      {"declined", "2.0.0.0", std::nullopt, 7, {true}, true, "2.0.0.0", false},
      {"declined, launcher fails", "2.0.0.0", std::nullopt, 7, {false}, true, "2.0.0.0", true},
      {"declined earlier in the run", "2.0.0.0", "2.0.0.0", 6, {true}, false, "2.0.0.0", false},
      {"declined another version", "2.0.0.0", "1.5.0.0", 6, {}, true, std::nullopt, true},
      {"accepted", "2.0.0.0", std::nullopt, 6, {}, true, std::nullopt, true},
  };
  InstallLauncher("1.0.0.0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the box log so that boxes[0] belongs to this case and not to an earlier one.
    test::WriteFile(machine() / "message_boxes.jsonl", "");
    AnswerOptionalUpdate(c.answer);
    if (c.skipped) {
      UpdateSettings().SetString("skip_remote_version", *c.skipped);
    } else {
      UpdateSettings().Remove("skip_remote_version");
    }
    handOverResults_ = c.handOvers;
    handOverSawReady_.clear();
    // Requests accumulate across cases, so only the difference from this count belongs to the
    // current case.
    const std::size_t before = RequestsFor(kMissingPackage);
    json manifest = MissingPackageManifest(c.remote);
    // Only this flag makes the check ask before downloading; the next test shows the download
    // without it.
    manifest["optional"] = true;
    Fetch(manifest);

    CheckLauncherUpdate(false);
    auto boxes = MessageBoxes();
    if (c.asked) {
      ASSERT_FALSE(boxes.empty());
      EXPECT_EQ(boxes[0]["caption"], "update-available") << "no translation: the key itself";
      EXPECT_EQ(boxes[0]["text"], "An optional update is available.\nDo you want to apply it now?");
      EXPECT_EQ(boxes[0]["type"], 4);
      // Owned by a window, unlike the refusals further down, which the desktop owns (owner 0).
      EXPECT_NE(boxes[0]["owner"], 0);
    } else {
      EXPECT_TRUE(boxes.empty() || boxes[0]["caption"] != "update-available");
    }
    std::string skipped;
    const bool hasSkipped = UpdateSettings().GetString("skip_remote_version", skipped);
    EXPECT_EQ(hasSkipped ? std::optional<std::string>(skipped) : std::nullopt, c.skippedAfter);
    // Four requests are one download's attempts against the missing package; zero means the
    // download was never started.
    EXPECT_EQ(RequestsFor(kMissingPackage) - before, c.downloaded ? 4u : 0u);
    // Accepted updates are downloaded without trying the installed launcher.
    EXPECT_EQ(handOverSawReady_.size(), c.handOvers.size());
  }
}

// Without the flag there is no question and no hand-over attempt, and the check returns false
// because the download fails.
TEST_F(ForegroundUpdateTest, WithoutTheOptionalFlagThePackageIsDownloadedWithoutAQuestion) {
  InstallLauncher("1.0.0.0");
  Fetch(MissingPackageManifest("2.0.0.0"));
  EXPECT_FALSE(CheckLauncherUpdate(false));
  EXPECT_TRUE(LogHas(
      "Non-mandatory update is available and is being downloaded. Current version: 1.0.0.0 New version: 2.0.0.0"));
  EXPECT_EQ(RequestsFor(kMissingPackage), 4u);
  EXPECT_TRUE(handOverSawReady_.empty());
}

TEST_F(ForegroundUpdateTest, AFailedDownloadShowsItsBoxAndClosesTheWindow) {
  InstallLauncher("1.0.0.0");
  json manifest = MissingPackageManifest("2.0.0.0");
  // A mandatory_version equal to the remote version makes the update mandatory, which the log line
  // below reports.
  manifest["mandatory_version"] = "2.0.0.0";
  Fetch(manifest);
  EXPECT_FALSE(CheckLauncherUpdate(false));
  EXPECT_TRUE(
      LogHas("A mandatory update is available for the currently installed version 1.0.0.0 - New version: 2.0.0.0"));
  auto boxes = MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]["text"], "Could not complete the operation");
  EXPECT_EQ(boxes[0]["caption"], "Error");
  EXPECT_NE(boxes[0]["owner"], 0);
  // The failure closes the splash exactly once, after it showed only the downloading status.
  EXPECT_EQ(splash_->Closes(), 1);
  EXPECT_EQ(splash_->StatusTexts(), std::vector<std::string>{"Downloading update..."});
}

TEST_F(ForegroundUpdateTest, NothingIsDownloadedWithoutARouteOrAValidVersion) {
  struct Case {
    const char* name;
    bool installed;
    bool route;
    std::string version;
    std::string box;   // "" for none
    std::string line;  // a line the refusal writes
  } cases[] = {
      {"no route", true, false, "2.0.0.0", "", "No internet connection, skipping update check"},
      {"nothing installed, no version", false, true, "", "Could not download installer information",
       "Non-mandatory update is available and is being downloaded. Current version: NONE New version: "},
      {"nothing installed, no valid version", false, true, "2.0", "Could not download installer information", ""},
      {"a version that is no version", true, true, "2.0.x.0", "",
       "Refusing the manifest's version 2.0.x.0: not a valid version"},
      {"a version that would leave the root", true, true, "2.0.0.0/../../x", "",
       "Refusing the manifest's version 2.0.0.0/../../x: not a valid version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(installRoot());
    if (c.installed) InstallLauncher("1.0.0.0");
    test::WriteFile(machine() / "message_boxes.jsonl", "");
    // False stands for a machine with no default route: the check stops with the log line and
    // shows no box.
    routeAvailable_ = c.route;
    // Setting RemoteManifest directly skips Fetch, so each version reaches the update check as
    // written and is not refused by manifest parsing first.
    RemoteManifest() = UpdateManifest{};
    RemoteManifest().version = c.version;
    RemoteManifest().installer_uri = DownloadUrl(kMissingPackage);

    EXPECT_FALSE(CheckLauncherUpdate(false));
    auto boxes = MessageBoxes();
    if (c.box.empty()) {
      EXPECT_TRUE(boxes.empty());
    } else {
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0]["text"], c.box);
      EXPECT_EQ(boxes[0]["caption"], "Error") << "the key \"Error\" has no translation";
      // Refusals come with no splash owner; the desktop owns the box.
      EXPECT_EQ(boxes[0]["owner"], 0) << "the desktop owns it";
    }
    if (!c.line.empty()) {
      EXPECT_TRUE(LogHas(c.line));
    }
  }
  // Checked after all cases: no refusal fetched the package, and none closed the splash.
  EXPECT_EQ(RequestsFor(kMissingPackage), 0u);
  EXPECT_EQ(splash_->Closes(), 0);
}

// The download succeeds, but its digest differs from the manifest's upper-case spelling of the
// same digest.
TEST_F(ForegroundUpdateTest, ACorruptPackageIsDeletedNotInstalledAndEndsTheRun) {
  InstallLauncher("1.0.0.0");
  const std::string bytes = "package bytes";
  json manifest = PackageManifest("2.0.0.0", bytes);
  // The same digest in upper case: an exact comparison calls it corrupt.
  std::string upper = manifest["installer_sha256_hash"];
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  manifest["installer_sha256_hash"] = upper;
  Fetch(manifest);

  // True because the download itself worked; the corrupt package is reported through the box
  // below.
  EXPECT_TRUE(CheckLauncherUpdate(false)) << "the download itself succeeded";
  auto boxes = MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]["text"],
            "The downloaded file is corrupt\n\nPlease try again, and contact us if the problem persists.");
  // The downloaded archive is removed from the temp folder, and no version folder is created.
  EXPECT_FALSE(fs::exists(tempFolder() / "launcher.zip"));
  EXPECT_FALSE(fs::exists(installRoot() / "app-2.0.0.0"));
  EXPECT_EQ(splash_->Closes(), 1);
  EXPECT_TRUE(handOverSawReady_.empty()) << "no launcher is started";
  EXPECT_TRUE(EventsSent(kTelemetryLauncherInstalled).empty());
  // The log names both digests, so the case-only difference can be seen in it.
  EXPECT_THAT(LogMessages(),
              Contains(HasSubstr("has SHA-256 " + HashTextSha256(bytes) + ", the manifest names " + upper)));
}

TEST_F(ForegroundUpdateTest, ALauncherThatCannotStartAfterAnInstallEndsTheRun) {
  // Created unset; the failing start must set it so that the run ends.
  QuitEvent = platform::CreateEventW(nullptr, 1, 0, nullptr);
  // No hand-over result is queued, so starting the installed launcher fails.
  LaunchAfterInstall(installRoot() / "app-2.0.0.0");
  auto boxes = MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]["text"],
            "Could not install the update\n\nPlease try again, and contact us if the problem persists.");
  EXPECT_TRUE(LogHas("Fatal: Update installation failure"));
  EXPECT_EQ(platform::WaitForSingleObject(QuitEvent, 0), platform::WAIT_OBJECT_0);
  platform::CloseHandle(QuitEvent);
  // Cleared so that the second call runs with no quit event and its success cannot be mistaken for
  // a set event.
  QuitEvent = nullptr;

  // A launcher that starts ends nothing.
  handOverResults_ = {true};
  LaunchAfterInstall(installRoot() / "app-2.0.0.0");
  // Still one box: the successful start added none.
  EXPECT_EQ(MessageBoxes().size(), 1u);
}

// Downloading shows all four controls; installing hides the close button and the speed text.
TEST_F(ForegroundUpdateTest, TheSplashWindowShowsTheDownloadThenTheInstall) {
  ShowDownloadingState(true);
  EXPECT_TRUE(splash_->WindowVisible());
  for (auto control : {SplashUi::StatusText, SplashUi::SpeedText, SplashUi::ProgressBar, SplashUi::CloseButton}) {
    EXPECT_TRUE(splash_->Visible(control));
  }
  ShowInstallingState();
  EXPECT_FALSE(splash_->Visible(SplashUi::CloseButton));
  EXPECT_FALSE(splash_->Visible(SplashUi::SpeedText));
  EXPECT_TRUE(splash_->Visible(SplashUi::StatusText));
  EXPECT_TRUE(splash_->Visible(SplashUi::ProgressBar));
  // Called with false it adds no status text: the list still holds only the two states' texts.
  ShowDownloadingState(false);
  EXPECT_THAT(splash_->StatusTexts(), ElementsAre("Downloading update...", "Installing update..."));
}

// A suffix after four numbers is dropped, even one holding "/../" after "-rc". Three parts, a part
// above 65535, a leading "..", an empty string or "/.." straight after the numbers give no folder.
TEST_F(ForegroundUpdateTest, InstallFoldersComeOnlyFromValidVersions) {
  struct Case {
    std::string version;
    std::optional<std::string> folder;
  } cases[] = {
      {"1.2.3.4", "app-1.2.3.4"},         {"1.2.3.4-beta", "app-1.2.3.4"}, {"1.2.3.4-rc/../../x", "app-1.2.3.4"},
      {"1.2.3", std::nullopt},            {"1.2.3.65536", std::nullopt},   {"../1.2.3.4", std::nullopt},
      {"", std::nullopt},                 {"1.2.3.4/..", std::nullopt},
  };
  for (const auto& c : cases) {
    auto folder = LauncherInstallFolder(c.version);
    EXPECT_EQ(folder ? std::optional<fs::path>(*folder) : std::nullopt,
              c.folder ? std::optional<fs::path>(installRoot() / *c.folder) : std::nullopt)
        << c.version;
  }
  // The own store installs into its registered folder, whatever the version.
  SetPatcherPlatform("Tarvi Launcher");
  json registry = {{"HKLM\\Software\\KX\\RAVO Launcher",
                    {{"InstallPath", {{"type", "REG_SZ"}, {"data", (temp() / "own").string()}}}}}};
  // The fake registry is read from the machine folder, so this value is what the lookup sees.
  test::WriteFile(machine() / "registry.json", registry.dump());
  EXPECT_EQ(LauncherInstallFolder("2.0.0.0"), std::optional<fs::path>(temp() / "own"));
}

}  // namespace
}  // namespace ravo
