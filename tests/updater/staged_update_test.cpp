// Completing at start an update that the background updater staged for the
// own store: the staged package goes into the registered folder through the
// real installer program, and every refusal leaves a state that the next
// background check can repair instead of failing on every star
#include "updater/staged_update.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/paths.h"
#include "foundation/text.h"
#include "platform/process.h"
#include "platform/signature.h"
#include "support/json_lines.h"
#include "support/main_log_reader.h"
#include "updater/background_fixture.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class StagedUpdateTest : public test::BackgroundUpdaterTest {
 protected:
  StagedUpdateTest() : BackgroundUpdaterTest("Tarvi Launcher") {
    target_ = InstallLauncher("1.0.0.0");
    std::string error;
    // The step runs this signed copy in the target folder, so a signing failure fails the test and
    // prints the error text.
    EXPECT_TRUE(platform::SignFileCopy(test::BinPath("RAVO_Installer.exe"), target_ / "RAVO_Installer.exe",
                                       signer_.keyFile, signer_.certFile, {}, &error))
        << error;
    // The installer program appends its runs to this file, which InstallerRuns reads back; the
    // next three variables are cleared so no run starts with a forced exit code, delay or
    // elevation.
    env_.Set("RAVO_INSTALLER_RECORD", (temp() / "installer.jsonl").string());
    env_.Set("RAVO_INSTALLER_EXIT", std::nullopt);
    env_.Set("RAVO_INSTALLER_DELAY_MS", std::nullopt);
    env_.Set(platform::kElevationVariable, std::nullopt);
    package_ = MakePackage("pkg-1.3.0.0.zip", "1.3.0.0", {{"data/readme.txt", "new"}});
  }

  // What a background check leaves: the package, its ".complete" and the manifest copy.
  void Stage(const std::string& stagedVersion, const json& manifest) {
    // The version in ".complete" is written apart from the manifest's, so tests can stage a
    // package older than the manifest names.
    test::WriteFile(Zip(), package_.bytes);
    test::WriteFile(UpdateFolder() / ".complete", stagedVersion);
    test::WriteFile(UpdateFolder() / "manifest.json", manifest.dump());
  }
  fs::path Zip() const { return UpdateFolder() / package_.name; }
  std::vector<json> InstallerRuns() const { return test::ReadJsonLines(temp() / "installer.jsonl"); }

  // The lines this step wrote under the start-up sequence's unit at `level`.
  std::vector<std::string> Lines(const std::string& level) const {
    std::vector<std::string> lines;
    for (const auto& e : test::ReadMainLog(logPath_)) {
      if (e.source == "tidewell.cpp" && e.level == level) lines.push_back(e.message);
    }
    return lines;
  }

  std::string InstalledVersion() const { return Utf16ToUtf8(FileVersionOf(target_ / "launcher.exe")); }

  // ASSERT_EQ returns at once unless exactly one installer run is recorded, so the later checks
  // only look at a completed install.
  void ExpectInstalled() {
    ASSERT_EQ(InstallerRuns().size(), 1u);
    EXPECT_EQ(InstalledVersion(), "1.3.0.0");
    EXPECT_EQ(test::ReadFile(target_ / "data" / "readme.txt"), "new");
    EXPECT_FALSE(fs::exists(UpdateFolder())) << "the whole update folder goes";
  }

  fs::path target_;
  test::TestPackage package_;
};

TEST_F(StagedUpdateTest, AStagedPackageOfTheManifestVersionIsInstalled) {
  Stage("1.3.0.0", Manifest("1.3.0.0", package_));
  bool rollback = false;
  // The rollback flag is passed by reference; the step may clear it.
  CompleteStagedUpdate(rollback);
  ExpectInstalled();
  EXPECT_FALSE(rollback);
  EXPECT_THAT(Lines("INFO"), ElementsAre("Staged update found; completing installation (rollback: N)",
                                         "Update has been installed successfully"));
  EXPECT_THAT(Lines("ERROR"), IsEmpty());
}

TEST_F(StagedUpdateTest, ADueRollbackInstallsAnOlderStagedVersionAndIsCleared) {
  Stage("1.3.0.0", Manifest("1.4.0.0", package_));
  bool rollback = true;
  CompleteStagedUpdate(rollback);
  ExpectInstalled();
  EXPECT_FALSE(rollback) << "the start-up decision hands over to what was installed";
  EXPECT_THAT(Lines("INFO"), ElementsAre("Staged update found; completing installation (rollback: Y)",
                                         "Update has been installed successfully"));
}

// Each refusal: its one ERROR line, what is left of the staging, no installer run.
struct Refusal {
  const char* name;
  std::function<void()> stage;
  std::vector<std::string> errors;
  // The three flags say which of the staged files still exist after the step: ".complete", the
  // package and the manifest copy.
  bool completeKept;
  bool zipKept;
  bool manifestKept;
};

TEST_F(StagedUpdateTest, RefusalsInstallNothingAndLeaveWhatTheNextCheckRepairs) {
  const Refusal cases[] = {
      {"older than the manifest, no rollback: only the manifest copy goes",
       [this] { Stage("1.3.0.0", Manifest("1.4.0.0", package_)); },
       {"Skipping version staged; Staged version: 1.3.0.0 Manifest version: 1.4.0.0"},
       true, true, false},
      {"a package URL without '/' names the update folder itself",
       [this] {
         json manifest = Manifest("1.3.0.0", package_);
         // With no '/' in the URI, the file name taken from it is empty, so the package path is
         // the update folder plus a separator, which the expected line shows.
         manifest["installer_uri"] = package_.name;
         Stage("1.3.0.0", manifest);
       },
       {"ZIP file doesn't exist (" + (UpdateFolder() / "").string() + ")"},
       false, true, true},
      {"the package is missing",
       [this] {
         Stage("1.3.0.0", Manifest("1.3.0.0", package_));
         // Only the package goes; ".complete" and the manifest copy are written before the step
         // runs, and only the manifest copy remains after it.
         fs::remove(Zip());
       },
       {"ZIP file doesn't exist (" + Zip().string() + ")"},
       false, false, true},
      {"the hash is compared as exact text",
       [this] {
         json manifest = Manifest("1.3.0.0", package_);
         std::string upper = package_.sha256;
         // The upper-case copy stands for the same digest, yet the step refuses it and deletes the
         // package, so the comparison is on exact text.
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         manifest["installer_sha256_hash"] = upper;
         Stage("1.3.0.0", manifest);
       },
       {"Hash doesn't match"}, false, false, true},
      {"a damaged package fails its hash",
       [this] {
         Stage("1.3.0.0", Manifest("1.3.0.0", package_));
         std::string bytes = package_.bytes;
         // XOR with 0x20 flips one bit of the middle byte, keeping the size, so only the hash
         // check can catch it.
         bytes[bytes.size() / 2] ^= 0x20;
         test::WriteFile(Zip(), bytes);
       },
       {"Hash doesn't match"}, false, false, true},
      {"a staged version with a part that is no number",
       [this] { Stage("1.x.0.0", Manifest("1.3.0.0", package_)); },
       {"Unreadable staged version; Staged version: 1.x.0.0 Manifest version: 1.3.0.0"},
       false, false, true},
      {"a damaged manifest copy is reported by its parser and left for the next check to replace",
       [this] {
         Stage("1.3.0.0", Manifest("1.3.0.0", package_));
         // Truncated JSON; its error line comes from the parser's own source, so no ERROR line
         // here, and all three files stay.
         test::WriteFile(UpdateFolder() / "manifest.json", "{\"version\": ");
       },
       {}, true, true, true},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the folder and log first keeps a case from seeing what the previous case left.
    fs::remove_all(UpdateFolder());
    fs::remove(logPath_);
    c.stage();
    bool rollback = false;
    CompleteStagedUpdate(rollback);
    EXPECT_EQ(Lines("ERROR"), c.errors);
    // The "Staged update found" INFO line is written only once every check has passed.
    EXPECT_THAT(Lines("INFO"), IsEmpty());
    EXPECT_EQ(fs::exists(UpdateFolder() / ".complete"), c.completeKept);
    EXPECT_EQ(fs::exists(Zip()), c.zipKept);
    EXPECT_EQ(fs::exists(UpdateFolder() / "manifest.json"), c.manifestKept);
    EXPECT_THAT(InstallerRuns(), IsEmpty());
    EXPECT_EQ(InstalledVersion(), "1.0.0.0");
  }
}

TEST_F(StagedUpdateTest, NothingStagedDoesNothing) {
  Stage("1.3.0.0", Manifest("1.3.0.0", package_));
  // Without ".complete" the package and manifest copy are ignored; the second call then runs with
  // no update folder at all.
  fs::remove(UpdateFolder() / ".complete");
  bool rollback = true;
  CompleteStagedUpdate(rollback);
  fs::remove_all(UpdateFolder());
  CompleteStagedUpdate(rollback);
  // Neither call touches the rollback flag or writes any main-log line.
  EXPECT_TRUE(rollback);
  EXPECT_THAT(test::ReadMainLog(logPath_), IsEmpty());
  EXPECT_THAT(InstallerRuns(), IsEmpty());
}

TEST_F(StagedUpdateTest, AFailedInstallKeepsTheStagingAndTheRollbackFlag) {
  // The installer program is made to exit with code 5.
  env_.Set("RAVO_INSTALLER_EXIT", "5");
  Stage("1.3.0.0", Manifest("1.4.0.0", package_));
  bool rollback = true;
  CompleteStagedUpdate(rollback);
  // The flag stays true and the package, ".complete" and manifest copy stay as staged, so the next
  // start can try again.
  EXPECT_TRUE(rollback);
  EXPECT_EQ(InstallerRuns().size(), 1u);
  EXPECT_THAT(Lines("ERROR"), ElementsAre("Could not unzip file " + Zip().string() + " to " + target_.string()));
  EXPECT_EQ(test::ReadFile(Zip()), package_.bytes);
  EXPECT_TRUE(fs::exists(UpdateFolder() / ".complete"));
  EXPECT_TRUE(fs::exists(UpdateFolder() / "manifest.json"));
}

// The whole road: a background check stages, the package is damaged on disk,
// the next start refuses it, the next check fetches it again, and the start
// after that installs i
TEST_F(StagedUpdateTest, APackageThatFailsItsHashIsFetchedAgainByTheNextCheck) {
  ServeManifest(Manifest("1.3.0.0", package_));
  ServePackage(package_);
  // The background updater runs against the loopback server; Check(true) makes it stage the served
  // package.
  Start();
  Check(true);
  ASSERT_EQ(test::ReadFile(Zip()), package_.bytes);
  std::string damaged = package_.bytes;
  // The same one-bit flip as in the refusals table, now on the file the check downloaded.
  damaged[damaged.size() / 2] ^= 0x20;
  test::WriteFile(Zip(), damaged);

  bool rollback = false;
  CompleteStagedUpdate(rollback);
  EXPECT_THAT(Lines("ERROR"), ElementsAre("Hash doesn't match"));
  // The refusal deletes the damaged package, so the next check has to download it again.
  EXPECT_FALSE(fs::exists(Zip()));

  Check(true);
  Stop();
  const auto requests = server_->RequestsFor("/launcher/release/" + package_.name);
  ASSERT_EQ(requests.size(), 2u);
  // The second request carries no Range header, so the deleted file was fetched from its first
  // byte.
  EXPECT_FALSE(requests[1].Header("Range").has_value()) << "downloaded from the start, not resumed";
  CompleteStagedUpdate(rollback);
  ExpectInstalled();
}

}  // namespace
}  // namespace ravo
