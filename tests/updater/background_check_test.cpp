// One background check: the staged rollout with the installation's bucket
// file, the version decision for manual and background checks (heard by a
// real launcher process), the manifest copy, and failures that must leave the
// loop running.
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/text.h"
#include "platform/file_io.h"
#include "support/fake_launcher.h"
#include "support/odd_entries.h"
#include "updater/background_fixture.h"
#include "updater/launcher_notifications.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::int64_t kNow = 1700000000;  // the updater's clock in these tests

// ---- the version decision -------------------------------------------------

struct DecisionRow {
  const char* name;
  std::string remote;          // the manifest's version; 2.0.0.0 is installed
  bool rollbackDue = false;    // rollback_time after the server's Date
  bool installedComplete = false;  // the installed version folder holds ".complete"
  bool remoteStaged = false;   // "app-<remote>" holds ".complete" and the package
  bool rolloutHoldsBack = false;   // a running rollout whose groups miss this installation
  std::vector<platform::UINT> manual;
  std::vector<platform::UINT> background;
  std::string logLine;         // a line the check must write ("" for none)
};

const DecisionRow kDecisionRows[] = {
    {"RolloutHoldsBack", "3.0.0.0", false, false, false, true,
     {kLauncherMsgDownloadStarting, kLauncherMsgCheckFailed}, {}, ""},
    {"NewerAndStaged", "3.0.0.0", false, false, true, false, {kLauncherMsgUpdateReady}, {kLauncherMsgUpdateReady},
     "Skipping downloading of update - already staged version 3.0.0.0"},
    {"NewerNotStaged", "3.0.0.0", false, false, false, false, {kLauncherMsgDownloadStarting, kLauncherMsgCheckFailed},
     {kLauncherMsgDownloadStarting, kLauncherMsgCheckFailed}, "Downloading [pkg-3.0.0.0.zip] to "},
    // Versions compare as unsigned numbers: a first part above 32767 is newer.
    {"NewerWithAHighFirstPart", "40000.0.0.0", false, false, false, false,
     {kLauncherMsgDownloadStarting, kLauncherMsgCheckFailed}, {kLauncherMsgDownloadStarting, kLauncherMsgCheckFailed},
     ""},
    {"Equal", "2.0.0.0", false, false, false, false, {kLauncherMsgNoUpdate}, {}, ""},
    {"OlderWithoutRollback", "1.0.0.0", false, false, false, false, {kLauncherMsgNoUpdate}, {},
     "Version installed: 2.0.0.0 Remote version: 1.0.0.0"},
    {"OlderRollbackNotReady", "1.0.0.0", true, false, false, false,
     {kLauncherMsgDownloadStarting, kLauncherMsgCheckFailed}, {kLauncherMsgDownloadStarting, kLauncherMsgCheckFailed},
     "Rollback version to 1.0.0.0"},
    {"OlderRollbackReady", "1.0.0.0", true, true, false, false, {kLauncherMsgUpdateReady}, {kLauncherMsgUpdateReady},
     "Version installed: 2.0.0.0 Remote version: 1.0.0.0"},
};

void PrintTo(const DecisionRow& row, std::ostream* out) { *out << row.name; }

class VersionDecisionTest : public test::BackgroundUpdaterTest,
                            public ::testing::WithParamInterface<std::tuple<DecisionRow, bool>> {};

TEST_P(VersionDecisionTest, EndsWithTheLaunchersMessage) {
  const auto& [row, manual] = GetParam();
  hooks_.now = [] { return kNow; };
  InstallLauncher("2.0.0.0", row.installedComplete);
  // The package is never served: a download that starts fails.
  const test::TestPackage package{"pkg-" + row.remote + ".zip", "", std::string(64, 'a')};
  json manifest = Manifest(row.remote, package);
  if (row.rollbackDue) manifest["rollback_time"] = test::ServerNow() + 3600;
  if (row.rolloutHoldsBack) {
    manifest["delay_until"] = kNow + 3600;
    manifest["update_groups"] = "10,20";
    test::WriteFile(UserData() / ".update", "50");
  }
  if (row.remoteStaged) {
    const fs::path staged = InstallRoot() / ("app-" + row.remote);
    test::WriteFile(staged / ".complete", row.remote);
    test::WriteFile(staged / package.name, "zip");
  }
  ServeManifest(manifest);
  test::FakeLauncher launcher(temp() / "launcher", json::object(), {"Steam", "480", "--"});

  Start(7200, {}, /*realLauncher=*/true);
  Check(manual);
  Stop();

  std::vector<platform::UINT> heard;
  std::uint64_t announced = 0;
  for (const json& line : test::LauncherMessages(launcher)) {
    heard.push_back(line["msg"].get<platform::UINT>());
    if (heard.back() == kLauncherMsgUpdateReady) {
      announced = line["wparam"].get<std::uint64_t>() | (line["lparam"].get<std::uint64_t>() << 32);
    }
  }
  EXPECT_EQ(heard, manual ? row.manual : row.background);
  if (!heard.empty() && heard.front() == kLauncherMsgUpdateReady) {
    EXPECT_EQ(announced, ParseVersion(row.remote));
  }
  if (!row.logLine.empty()) {
    EXPECT_EQ(Log(row.logLine).size(), 1u) << row.logLine;
  }
  if (row.rolloutHoldsBack) {
    EXPECT_EQ(Log("Skipping 3.0.0.0 update").size(), manual ? 0u : 1u);
  }
  EXPECT_EQ(Log("Version installed: ").size(), row.remote < "2.0.0.0" ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, VersionDecisionTest, ::testing::Combine(::testing::ValuesIn(kDecisionRows), ::testing::Bool()),
                         [](const auto& test) {
                           return std::string(std::get<0>(test.param).name) +
                                  (std::get<1>(test.param) ? "Manual" : "Background");
                         });

// ---- the staged rollout -------------------------------------------------

class RolloutTest : public test::BackgroundUpdaterTest {
 protected:
  RolloutTest() {
    hooks_.now = [] { return kNow; };
    InstallLauncher("2.0.0.0");
    // 3.0.0.0 is staged already, so an update that is taken is announced at once.
    test::WriteFile(InstallRoot() / "app-3.0.0.0" / ".complete", "3.0.0.0");
    test::WriteFile(InstallRoot() / "app-3.0.0.0" / "pkg.zip", "zip");
  }

  // One background check against a 3.0.0.0 manifest; true when the update
  // was taken, false when the rollout held it back.
  bool Taken(const json& rollout) {
    json manifest = Manifest("3.0.0.0", {"pkg.zip", "", std::string(64, 'a')});
    manifest.update(rollout);
    ServeManifest(manifest);
    ClearRecords();
    const auto skippedBefore = Log("Skipping 3.0.0.0 update").size();
    Check(false);
    const bool taken = !Results().empty();
    EXPECT_EQ(Log("Skipping 3.0.0.0 update").size() - skippedBefore, taken ? 0u : 1u);
    EXPECT_EQ(Results(), taken ? std::vector<std::string>{"3.0.0.0"} : std::vector<std::string>());
    EXPECT_THAT(Messages(), IsEmpty());
    return taken;
  }
  fs::path BucketFile() const { return UserData() / ".update"; }
};

TEST_F(RolloutTest, OnlyARunningRolloutReadsTheBucket) {
  Start();
  const json groups = {{"update_groups", "10,20"}};
  EXPECT_TRUE(Taken(groups));  // no delay at all
  EXPECT_TRUE(Taken(json{{"update_groups", "10,20"}, {"delay_until", kNow - 1}}));
  EXPECT_TRUE(Taken(json{{"update_groups", "10,20"}, {"delay_until", kNow}}));
  EXPECT_FALSE(fs::exists(BucketFile())) << "no bucket is drawn while no rollout runs";

  // The first check that meets a rollout draws the bucket and keeps it.
  const bool first = Taken(json{{"update_groups", "10,20"}, {"delay_until", kNow + 1}});
  const std::string drawn = test::ReadFile(BucketFile());
  const int bucket = std::stoi(drawn);
  EXPECT_EQ(drawn, std::to_string(bucket));
  EXPECT_GE(bucket, 1);
  EXPECT_LE(bucket, 100);
  EXPECT_EQ(first, bucket >= 10 && bucket <= 20);
  Taken(json{{"update_groups", "10,20"}, {"delay_until", kNow + 1}});
  EXPECT_EQ(test::ReadFile(BucketFile()), drawn);
}

// Anything in the bucket file's place but a regular file of the user (a
// FIFO, a folder, a link of any kind, another user's file) holds no bucket:
// it is never read through or waited on, the log names it once, and a drawn
// bucket's file takes its place (a folder stays, and the check goes on
// without a bucket).
TEST_F(RolloutTest, AnOddEntryAsTheBucketFileHoldsNoBucketAndIsReplaced) {
  Start();
  const json rollout = {{"update_groups", "10,20"}, {"delay_until", kNow + 3600}};
  for (const test::OddEntry kind : test::OddEntryKinds()) {
    SCOPED_TRACE(test::OddEntryTrace(kind));
    std::error_code ec;
    platform::RemoveOddEntry(BucketFile(), ec);
    fs::remove(BucketFile().string() + ".loop", ec);
    test::MakeOddEntry(BucketFile(), kind, temp() / "outside");
    if (kind == test::OddEntry::kLink) {
      test::WriteFile(temp() / "outside" / ".update.linked", "15");
    }
    Taken(rollout);
    EXPECT_EQ(Log("Ignoring rollout bucket file \"" + BucketFile().string() + "\": it is " +
                  test::OddEntryDescription(kind))
                  .size(),
              1u);
    if (kind == test::OddEntry::kFolder) {
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(BucketFile())));
      continue;
    }
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(BucketFile())));
    const int bucket = std::stoi(test::ReadFile(BucketFile()));
    EXPECT_GE(bucket, 1);
    EXPECT_LE(bucket, 100);
    if (kind == test::OddEntry::kLink) {
      EXPECT_EQ(test::ReadFile(temp() / "outside" / ".update.linked"), "15");
    }
  }
}

// The updater's own clock decides, not the server's: every delay here lies
// long before the server's Date, yet holds back while the local clock is before it.
TEST_F(RolloutTest, BucketsInsideTheGroupsTakeTheUpdate) {
  Start();
  const json rollout = {{"update_groups", "10,20"}, {"delay_until", kNow + 3600}};
  struct Row {
    const char* bucket;
    bool taken;
  } rows[] = {{"9", false}, {"10", true}, {"15", true}, {"20", true}, {"21", false}, {"100", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bucket);
    test::WriteFile(BucketFile(), row.bucket);
    EXPECT_EQ(Taken(rollout), row.taken);
  }
  // Groups in the wrong order mean the same range.
  test::WriteFile(BucketFile(), "15");
  EXPECT_TRUE(Taken(json{{"update_groups", "20,10"}, {"delay_until", kNow + 3600}}));
}

TEST_F(RolloutTest, GroupsNeverGivenHoldEveryBucketBack) {
  Start();
  test::WriteFile(BucketFile(), "50");
  EXPECT_FALSE(Taken(json{{"delay_until", kNow + 3600}}));
  test::WriteFile(BucketFile(), "1");
  EXPECT_FALSE(Taken(json{{"delay_until", kNow + 3600}}));
}

TEST_F(RolloutTest, ASingleGroupValueIsTheUpperBound) {
  Start();
  const json rollout = {{"update_groups", "15"}, {"delay_until", kNow + 3600}};
  for (const auto& [bucket, taken] : std::vector<std::pair<std::string, bool>>{{"1", true}, {"15", true}, {"16", false}}) {
    SCOPED_TRACE(bucket);
    test::WriteFile(BucketFile(), bucket);
    EXPECT_EQ(Taken(rollout), taken);
  }
}

TEST_F(RolloutTest, OddBucketFilesAreReadOrReplaced) {
  Start();
  const json rollout = {{"update_groups", "10,20"}, {"delay_until", kNow + 3600}};
  struct Row {
    std::string content;
    int reads;  // the bucket read from it, or 0 when a new one is drawn
  } rows[] = {
      {"15", 15},      {"+15", 15},        {" 15", 15},   {"\t\n15", 15}, {"15abc", 15}, {"15\n", 15},
      {"", 0},         {"-15", 0},         {"abc", 0},    {"0", 0},       {"101", 0},    {"+ 15", 0},
      {"99999999999999999999999", 0},     {"4294967311", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("content \"" + row.content + "\"");
    test::WriteFile(BucketFile(), row.content);
    const bool taken = Taken(rollout);
    const std::string after = test::ReadFile(BucketFile());
    if (row.reads != 0) {
      EXPECT_EQ(after, row.content) << "a readable bucket is never rewritten";
      EXPECT_EQ(taken, row.reads >= 10 && row.reads <= 20);
    } else {
      const int drawn = std::stoi(after);
      EXPECT_EQ(after, std::to_string(drawn));
      EXPECT_GE(drawn, 1);
      EXPECT_LE(drawn, 100);
      EXPECT_EQ(taken, drawn >= 10 && drawn <= 20);
    }
  }
}

TEST_F(RolloutTest, ABucketThatCannotBeSavedNeverHoldsBack) {
  Start();
  const json rollout = {{"update_groups", "10,20"}, {"delay_until", kNow + 3600}};
  // A folder in the file's place can be neither read nor replaced.
  fs::create_directories(BucketFile() / "inside");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Taken(rollout));
  EXPECT_TRUE(fs::is_directory(BucketFile()));
}

TEST_F(RolloutTest, AnUnwritableDataFolderNeverHoldsBack) {
  // The user data folder lies below a file: nothing can be created there.
  test::WriteFile(temp() / "afile", "a file");
  userData_ = temp() / "afile" / "userdata";
  Start();
  EXPECT_TRUE(Taken(json{{"update_groups", "10,20"}, {"delay_until", kNow + 3600}}));
}

TEST_F(RolloutTest, AManualCheckIgnoresTheRollout) {
  test::WriteFile(BucketFile(), "50");
  json manifest = Manifest("3.0.0.0", {"pkg.zip", "", std::string(64, 'a')});
  manifest.update(json{{"update_groups", "10,20"}, {"delay_until", kNow + 3600}});
  ServeManifest(manifest);
  Start();
  Check(true);
  EXPECT_THAT(Results(), ElementsAre("3.0.0.0"));
  EXPECT_THAT(Log("Skipping 3.0.0.0 update"), IsEmpty());
}

// ---- the manifest ---------------------------------------------------------

TEST_F(RolloutTest, TheManifestIsCopiedAndItsUrlLoggedOnce) {
  const json manifest = Manifest("2.0.0.0", {"pkg.zip", "", std::string(64, 'a')});
  ServeManifest(manifest);
  Start();
  Check(true);
  Check(true);
  EXPECT_THAT(Log("Manifest URL: "),
              ElementsAre("Manifest URL: https://download.ravo.example/launcher/release/ravo_installer_shared.json"));
  EXPECT_EQ(Log("Checking for update. Path: " + UpdateFolder().string()).size(), 2u);
  EXPECT_EQ(test::ReadFile(UpdateFolder() / "manifest.json"), manifest.dump());
  EXPECT_THAT(Messages(), ElementsAre(kLauncherMsgNoUpdate, kLauncherMsgNoUpdate));
}

TEST_F(RolloutTest, GarbageFromTheServerFailsTheCheckAndTheLoopGoesOn) {
  ServeManifestText("<html>gateway error</html>");
  Start();
  Check(true);
  Check(false);
  // Reported once; the record of no earlier check is taken for an answer.
  EXPECT_THAT(Messages(), ElementsAre(kLauncherMsgCheckFailed));
  EXPECT_EQ(test::ReadFile(UpdateFolder() / "manifest.json"), "<html>gateway error</html>");
  EXPECT_THAT(Log("Version installed"), IsEmpty());

  // A version that could name a folder outside the install root is refused.
  ServeManifest(Manifest("../../2.0.0.0", {"pkg.zip", "", std::string(64, 'a')}));
  Check(true);
  EXPECT_THAT(Log("Invalid manifest version ../../2.0.0.0"), ::testing::SizeIs(1));

  ServeManifest(Manifest("2.0.0.0", {"pkg.zip", "", std::string(64, 'a')}));
  ClearRecords();
  Check(true);
  EXPECT_THAT(Messages(), ElementsAre(kLauncherMsgNoUpdate));
}

TEST_F(RolloutTest, AManifestThatCannotBeFetchedIsReportedToAManualCheck) {
  server_->Script(ManifestPath(), test::ScriptedResponse{.status = 503});
  Start();
  Check(false);
  EXPECT_THAT(Messages(), IsEmpty());
  Check(true);
  // Once by the download's completion, once by the check.
  EXPECT_THAT(Messages(), ElementsAre(kLauncherMsgCheckFailed, kLauncherMsgCheckFailed));
  EXPECT_EQ(Log("Could not download manifest file").size(), 2u);
  EXPECT_EQ(server_->RequestsFor(ManifestPath()).size(), 8u);
}

TEST_F(RolloutTest, ACheckThatThrowsIsLoggedReleasesTheLockAndTheLoopGoesOn) {
  // A launcher version with a part that is no number makes reading the
  // installed version throw.
  test::WriteFile(InstallRoot() / "app-2.0.0.0" / "launcher.exe", LauncherProgram("2.x.0.0"));
  ServeManifest(Manifest("2.0.0.0", {"pkg.zip", "", std::string(64, 'a')}));
  Start();
  Check(true);
  EXPECT_THAT(Messages(), ElementsAre(kLauncherMsgCheckFailed));
  EXPECT_EQ(Log("Update check failed: ").size(), 1u);
  EXPECT_FALSE(LockFileExists());

  InstallLauncher("2.0.0.0");
  ClearRecords();
  Check(true);
  EXPECT_THAT(Messages(), ElementsAre(kLauncherMsgNoUpdate));
  EXPECT_TRUE(LockFileExists()) << "the next check takes the lock again";
  Stop();
  EXPECT_FALSE(LockFileExists());
}

}  // namespace
}  // namespace ravo
