// The start-up update check against the loopback download service: the
// decision between nothing, a mandatory update and a rollback, the order of
// ReadyState, hand-over and foreground update, and the local package callback.
#include "updater/update_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "update_flow_fixture.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ScriptedResponse;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

using DateMode = ScriptedResponse::DateMode;

// The date text and the number name the same instant: the manifest tests parse this header text to
// 1622541600, and rollback cases set rollback_time relative to it.
constexpr char kServerDate[] = "Tue, 01 Jun 2021 10:00:00 GMT";
constexpr std::int64_t kServerTime = 1622541600;

class UpdateCheckTest : public test::UpdateFlowTest {};

TEST_F(UpdateCheckTest, DecidesBetweenNothingAMandatoryUpdateAndARollback) {
  struct Case {
    const char* name;
    std::string installed;  // "" for no launcher
    json manifest;
    DateMode dateMode;
    bool mandatory, rollback;
    // Empty when the manifest is ignored, as with a three-part version or a non-numeric mandatory
    // version.
    std::string comparison;  // the "Current: ..." line, "" when none is written
  } cases[] = {
      {"below the mandatory version", "1.2.3.4", {{"version", "1.2.3.5"}, {"mandatory_version", "1.2.3.5"}},
       DateMode::kChosen, true, false, "Current: 1.2.3.4 Mandatory: 1.2.3.5"},
      {"at the mandatory version", "1.2.3.5", {{"version", "1.2.3.5"}, {"mandatory_version", "1.2.3.5"}},
       DateMode::kChosen, false, false, "Current: 1.2.3.5 Mandatory: 1.2.3.5"},
      {"nothing installed", "", {{"version", "1.2.3.5"}, {"mandatory_version", "1.0.0.0"}}, DateMode::kChosen, true,
       false, "Current: 0.0.0.0 Mandatory: 1.0.0.0"},
      {"rollback due", "2.0.0.0", {{"version", "1.9.0.0"}, {"rollback_time", kServerTime + 1}}, DateMode::kChosen,
       false, true, "Current: 2.0.0.0 Mandatory: 0.0.0.0"},
      {"rollback due, lower-case date", "2.0.0.0", {{"version", "1.9.0.0"}, {"rollback_time", kServerTime + 1}},
       DateMode::kLowerCase, false, true, "Current: 2.0.0.0 Mandatory: 0.0.0.0"},
      {"rollback time equal to the server's", "2.0.0.0", {{"version", "1.9.0.0"}, {"rollback_time", kServerTime}},
       DateMode::kChosen, false, false, "Current: 2.0.0.0 Mandatory: 0.0.0.0"},
      {"rollback without the server's time", "2.0.0.0", {{"version", "1.9.0.0"}, {"rollback_time", kServerTime + 1}},
       DateMode::kAbsent, false, false, "Current: 2.0.0.0 Mandatory: 0.0.0.0"},
      {"rollback to the installed version", "1.9.0.0", {{"version", "1.9.0.0"}, {"rollback_time", kServerTime + 1}},
       DateMode::kChosen, false, false, "Current: 1.9.0.0 Mandatory: 0.0.0.0"},
      {"mandatory wins over rollback", "2.0.0.0",
       {{"version", "1.9.0.0"}, {"mandatory_version", "3.0.0.0"}, {"rollback_time", kServerTime + 1}},
       DateMode::kChosen, true, false, "Current: 2.0.0.0 Mandatory: 3.0.0.0"},
      {"version of three numbers", "1.0.0.0", {{"version", "1.2.3"}, {"mandatory_version", "1.2.3.5"}},
       DateMode::kChosen, false, false, ""},
      {"mandatory version not a number", "1.0.0.0", {{"version", "1.2.3.5"}, {"mandatory_version", "1.x.3.5"}},
       DateMode::kChosen, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty install root, an empty log and no remote manifest, so nothing
    // from the previous case is decided on.
    fs::remove_all(installRoot());
    if (!c.installed.empty()) InstallLauncher(c.installed);
    test::WriteFile(log_.path(), "");
    RemoteManifest() = UpdateManifest{};
    // kLowerCase sends the header name in lower case, and kAbsent sends no "Date" at all, which
    // leaves the server time unknown.
    ServeManifest(c.manifest, c.dateMode, kServerDate);

    const StartupUpdateDecision decision = DecideStartupUpdate();
    EXPECT_EQ(decision.mandatory, c.mandatory);
    EXPECT_EQ(decision.rollback, c.rollback);
    const auto comparisons = test::MainLogMessagesContaining(log_.path(), "Current: ");
    EXPECT_EQ(comparisons, c.comparison.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.comparison});
    // "Rolling back to version" is logged exactly when the decision is a rollback.
    EXPECT_EQ(LogHas("Rolling back to version 1.9.0.0"), c.rollback);
    if (c.comparison.empty()) {
      EXPECT_THAT(LogMessages(), Contains(::testing::HasSubstr("Ignoring the manifest")));
    }
  }
}

TEST_F(UpdateCheckTest, WithoutAUsableManifestNothingIsDecided) {
  struct Case {
    const char* name;
    bool route;
    ScriptedResponse response;
  } cases[] = {
      {"no network route", false,
       ScriptedResponse{200, {}, R"({"version": "9.0.0.0", "mandatory_version": "9.0.0.0"})"}},
      {"not JSON", true, ScriptedResponse{200, {}, "{\"version\": \"9.0.0.0\""}},
      {"no version", true, ScriptedResponse{200, {}, R"({"mandatory_version": "9.0.0.0"})"}},
      {"not found", true, ScriptedResponse{404, {}, "no"}},
  };
  InstallLauncher("1.0.0.0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The downloader's hasDefaultRoute hook returns this flag, so false stops the fetch before any
    // request.
    routeAvailable_ = c.route;
    RemoteManifest() = UpdateManifest{};
    server_->Script(test::kManifestPath, c.response);
    const StartupUpdateDecision decision = DecideStartupUpdate();
    EXPECT_FALSE(decision.mandatory);
    EXPECT_FALSE(decision.rollback);
    EXPECT_TRUE(test::MainLogMessagesContaining(log_.path(), "Current: ").empty());
  }
  // 6 = 0 with no route + 1 for the bad JSON + 1 for the missing version + 4 retried attempts for
  // the 404.
  EXPECT_EQ(RequestsFor(test::kManifestPath), 6u) << "none without a route, four for the missing one";
}

TEST_F(UpdateCheckTest, NothingToDoHandsOverBeforeReadyStateAndStartsTheUpdaterLast) {
  InstallLauncher("1.2.3.5");
  ServeManifest({{"version", "1.2.3.5"}, {"mandatory_version", "1.2.3.4"}});
  // The first hand-over succeeds; any later one would get false from the fixture hook.
  handOverResults_ = {true};
  StartCheckUpdate();
  // The main thread waits until everything is decided: a launcher that was
  // handed over to needs no splash window.
  EXPECT_THAT(handOverSawReady_, ElementsAre(false));
  EXPECT_TRUE(ReadyFlag());
  EXPECT_NE(UpdateThreadHandle.load(), nullptr) << "published for the stop order";
  auto log = LogMessages();
  EXPECT_THAT(log, Not(Contains(::testing::HasSubstr("Installing due to"))));
  EXPECT_THAT(log, Contains("No manifest file")) << "the local package was looked for";
  EXPECT_THAT(log, Contains("StartCheckUpdate was called"));
}

TEST_F(UpdateCheckTest, OwnStoreSignalsReadyStateBeforeTheStagedCompletionAndTheHandOver) {
  // The own store is served at its own manifest path by ServeManifest.
  SetPatcherPlatform("Tarvi Launcher");
  ServeManifest({{"version", "1.2.3.5"}});
  handOverResults_ = {true};
  CheckUpdateAndStartUpdater();
  // On the own store ReadyState is already set when the hand-over runs.
  EXPECT_THAT(handOverSawReady_, ElementsAre(true));
  auto log = LogMessages();
  EXPECT_THAT(log, Not(Contains("No manifest file"))) << "the own store has no local packages";
}

TEST_F(UpdateCheckTest, AMandatoryUpdateSkipsTheHandOverAndRunsTheForegroundUpdate) {
  struct Case {
    std::string installed;
    std::string line;
  } cases[] = {
      {"1.2.3.4", "Installing due to mandatory update 1.2.3.5. Current version is 1.2.3.4"},
      {"", "Installing due to mandatory update 1.2.3.5. Current version is NONE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installed);
    fs::remove_all(installRoot());
    if (!c.installed.empty()) InstallLauncher(c.installed);
    RemoteManifest() = UpdateManifest{};
    // Cleared so the hand-over expectation counts only this run.
    handOverSawReady_.clear();
    // The package cannot be fetched: the foreground update fails and the
    // installed launcher is tried once, after it.
    json manifest = {{"version", "1.2.3.5"},
                     {"mandatory_version", "1.2.3.5"},
                     {"installer_uri", DownloadUrl("/packages/missing.zip")},
                     {"installer_sha256_hash", "00"}};
    ServeManifest(manifest);
    ShowSplash();
    CheckUpdateAndStartUpdater();
    EXPECT_TRUE(LogHas(c.line));
    // One hand-over, after the failed foreground update, and it already sees ReadyState set.
    EXPECT_THAT(handOverSawReady_, ElementsAre(true));
    EXPECT_EQ(splash_->Closes(), 1);
    splash_.reset();
    // Waits for this run's background updater so the next run publishes a fresh handle.
    EndUpdaterThread();
  }
  // 8 = 2 runs × 4 download attempts.
  EXPECT_EQ(RequestsFor("/packages/missing.zip"), 8u) << "four attempts in each run";
}

TEST_F(UpdateCheckTest, ARollbackMarksTheInstalledVersionSkippedAndDownloadsTheOlderOne) {
  auto installed = InstallLauncher("2.0.0.0");
  json manifest = PackageManifest("1.9.0.0", "an older package");
  // One second after the server time, so the rollback is due.
  manifest["rollback_time"] = kServerTime + 1;
  ServeManifest(manifest, DateMode::kChosen, kServerDate);
  ShowSplash();
  CheckUpdateAndStartUpdater();
  EXPECT_TRUE(LogHas("Rolling back to version 1.9.0.0"));
  EXPECT_TRUE(LogHas("Installing due to rollback requirement 1.9.0.0. Current version is 2.0.0.0"));
  // The ".skip" marker goes into the folder of the installed 2.0.0.0.
  EXPECT_TRUE(fs::exists(installed.folder / ".skip"));
  EXPECT_EQ(RequestsFor("/packages/launcher.zip"), 1u);
}

TEST_F(UpdateCheckTest, WhenHandOverAndForegroundUpdateFailTheWindowClosesAndTheUpdaterStillStarts) {
  // No manifest and no launcher: nothing can be installed or started.
  server_->Script(test::kManifestPath, ScriptedResponse{404, {}, ""});
  // The window closes only once the updater is published, so the stop order
  // that the close leads to always finds it.
  std::atomic<bool> publishedAtClose{false};
  ShowSplash([&] { publishedAtClose = UpdateThreadHandle.load() != nullptr; });
  CheckUpdateAndStartUpdater();
  // The hand-over is tried before and after the foreground update, and both fail because
  // handOverResults_ is empty.
  EXPECT_EQ(handOverSawReady_.size(), 2u) << "before and after the foreground update";
  EXPECT_EQ(splash_->Closes(), 1);
  EXPECT_TRUE(publishedAtClose);
  auto boxes = MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  // The one message box reports the missing manifest.
  EXPECT_EQ(boxes[0]["text"], "Could not download installer information");
  EXPECT_NE(UpdateThreadHandle.load(), nullptr) << "the background updater is started all the same";
  EXPECT_TRUE(ReadyFlag());
}

TEST_F(UpdateCheckTest, ALocalPackageIsInstalledUnlessItsVersionIsMarkedSkipped) {
  const fs::path zip = temp() / "local" / "launcher.zip";
  test::WriteFile(zip, "not installed by the stand-in");
  test::WriteFile(installRoot() / "app-1.5.0.0" / ".skip", "");
  InstallLocalPackage(zip.u16string(), "1.5.0.0", "unused");
  EXPECT_TRUE(LogHas("Skipping local ZIP file installation; it was marked as skipped"));
  // A skipped version returns before ReadyState is set.
  EXPECT_FALSE(ReadyFlag()) << "nothing is shown";

  // A version holding path parts is refused before the install root is touched.
  InstallLocalPackage(zip.u16string(), "1.5.0/../x", "unused");
  EXPECT_TRUE(LogHas("Refusing the local package's version 1.5.0/../x: not a valid version"));
  EXPECT_FALSE(ReadyFlag());

  ShowSplash();
  InstallLocalPackage(zip.u16string(), "1.6.0.0", "unused");
  // A valid version that is not skipped sets ReadyState.
  EXPECT_TRUE(ReadyFlag());
  EXPECT_TRUE(LogHas("Not skipping local ZIP file installation; it was not marked as skipped"));
  EXPECT_TRUE(fs::exists(zip)) << "a local package stays where it is";
}

}  // namespace
}  // namespace ravo
