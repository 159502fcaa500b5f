// A package download and its staging: resume from a partial file, the hash
// check, the own store's ".complete", the promotion of an unpacked folder to a
// version folder with its markers, the rollback marking, pruning, and
// failures (a stalled or garbage answer, a full disk, a second process on the
// same update folder) that must leave nothing half staged.
#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/process_facts.h"
#include "foundation/sha256.h"
#include "foundation/text.h"
#include "platform/event.h"
#include "platform/fault_injection.h"
#include "support/fake_launcher.h"
#include "support/main_log_reader.h"
#include "support/spawned_process.h"
#include "support/test_time.h"
#include "updater/background_fixture.h"
#include "updater/folder_locks.h"
#include "updater/launcher_notifications.h"
#include "updater/version_folders.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ScriptedResponse;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> FolderNames(const fs::path& folder, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ---- the own store --------------------------------------------------------

class OwnStoreStagingTest : public test::BackgroundUpdaterTest {
 protected:
  OwnStoreStagingTest() : BackgroundUpdaterTest("Tarvi Launcher") {
    InstallLauncher("1.0.0.0");
    package_ = MakePackage("pkg-2.0.0.0.zip", "2.0.0.0", {{"data/blob.bin", test::RandomBytes(65536, 7)}});
    ServeManifest(Manifest("2.0.0.0", package_));
  }
  // The own store keeps the downloaded zip under its own name in the update folder.
  fs::path Staged() const { return UpdateFolder() / package_.name; }

  test::TestPackage package_;
};

TEST_F(OwnStoreStagingTest, APartialPackageResumesAndIsStagedForTheNextStart) {
  ServePackage(package_);
  test::WriteFile(Staged(), package_.bytes.substr(0, 1000));
  test::WriteFile(UpdateFolder() / "pkg-1.5.0.0.zip", "older package");
  test::WriteFile(UpdateFolder() / ".complete", "1.5.0.0");
  test::FakeLauncher launcher(temp() / "launcher", json::object());
  // realLauncher makes the updater's messages reach the fake launcher, which records them for
  // LauncherMessages.
  Start(7200, {}, /*realLauncher=*/true);
  Check(true);

  EXPECT_EQ(test::ReadFile(Staged()), package_.bytes);
  EXPECT_EQ(test::ReadFile(UpdateFolder() / ".complete"), "2.0.0.0");
  EXPECT_FALSE(fs::exists(UpdateFolder() / "pkg-1.5.0.0.zip"));
  EXPECT_THAT(Log("Removing staged file "), ElementsAre("Removing staged file " + (UpdateFolder() / "pkg-1.5.0.0.zip").string()));
  EXPECT_THAT(Log("Deleting .complete file from "), ElementsAre("Deleting .complete file from " + UpdateFolder().string()));
  EXPECT_THAT(Log("Resuming from "), ElementsAre("Resuming from 1000"));
  const auto requests = server_->RequestsFor("/launcher/release/" + package_.name);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Range").value_or(""), "bytes=1000-");

  auto heard = test::LauncherMessages(launcher);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0]["msg"], kLauncherMsgDownloadStarting);
  EXPECT_EQ(heard[1]["msg"], kLauncherMsgUpdateReady);
  EXPECT_EQ(heard[1]["lparam"], 0x20000) << "2.0.0.0 packed, high half";

  // The next check finds it staged and only tells the launcher again.
  Check(true);
  EXPECT_EQ(Log("Skipping downloading of update - already staged version 2.0.0.0").size(), 1u);
  EXPECT_EQ(server_->RequestsFor("/launcher/release/" + package_.name).size(), 1u);
  heard = test::LauncherMessages(launcher);
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard[2]["msg"], kLauncherMsgUpdateReady);
}

TEST_F(OwnStoreStagingTest, AHashMismatchDeletesThePackageAndReleasesTheLock) {
  std::string damaged = package_.bytes;
  // XOR with 0x5A changes one byte in the middle and keeps the length, so only the hash check can
  // notice it.
  damaged[damaged.size() / 2] ^= 0x5A;
  server_->Script("/launcher/release/" + package_.name,
                  std::vector<ScriptedResponse>{{.body = damaged}, {.body = package_.bytes, .serveRanges = true}});
  Start();
  // false makes this a background check, which reports no result for a bad package.
  Check(false);
  EXPECT_THAT(Messages(), ElementsAre(kLauncherMsgDownloadStarting));
  EXPECT_THAT(Results(), IsEmpty()) << "a background check hears of a bad package only as its download";
  EXPECT_FALSE(fs::exists(Staged()));
  EXPECT_FALSE(fs::exists(UpdateFolder() / ".complete"));
  // The lock is gone after the failure, so the next check can take it again.
  EXPECT_FALSE(LockFileExists());
  auto critical = test::ReadMainLog(logPath_);
  EXPECT_TRUE(std::any_of(critical.begin(), critical.end(), [](const test::MainLogEntry& e) {
    return e.level == "CRITICAL" && e.message == "Invalid signature, deleting file";
  }));
  EXPECT_EQ(Log("Could not download update").size(), 1u);

  // The next check takes the lock again and downloads from the start.
  ClearRecords();
  Check(false);
  const auto requests = server_->RequestsFor("/launcher/release/" + package_.name);
  ASSERT_EQ(requests.size(), 2u);
  // The damaged file was deleted, so the retry has nothing to resume and sends no Range header.
  EXPECT_FALSE(requests[1].Header("Range").has_value());
  EXPECT_THAT(Results(), ElementsAre("2.0.0.0"));
  EXPECT_EQ(test::ReadFile(Staged()), package_.bytes);
  // After a successful staging the lock stays held while the updater runs.
  EXPECT_TRUE(LockFileExists());
}

// A stall ends the same way once the transfer's low-speed limit gives up on
// it (the downloader's own tests show that); a dropped connection is quicker.
TEST_F(OwnStoreStagingTest, ATransferCutShortResumesWithARange) {
  const std::size_t half = package_.bytes.size() / 2;
  // The server closes the connection after half the bytes. The second answer honours ranges, so
  // the retry must ask for the rest from exactly that offset.
  server_->Script("/launcher/release/" + package_.name,
                  std::vector<ScriptedResponse>{{.body = package_.bytes, .closeAfter = half},
                                                {.body = package_.bytes, .serveRanges = true}});
  Start();
  Check(true);
  const auto requests = server_->RequestsFor("/launcher/release/" + package_.name);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].Header("Range").value_or(""), "bytes=" + std::to_string(half) + "-");
  EXPECT_EQ(test::ReadFile(Staged()), package_.bytes);
  EXPECT_THAT(Results(), ElementsAre("2.0.0.0"));
}

TEST_F(OwnStoreStagingTest, TurningChecksOffPausesABackgroundDownload) {
  const std::size_t half = package_.bytes.size() / 2;
  // The transfer stops sending after half the package and neither finishes nor closes.
  server_->Script("/launcher/release/" + package_.name, ScriptedResponse{.body = package_.bytes, .stallAfter = half});
  // Periodic checks with the update event set means automatic checks are on.
  periodic_ = true;
  Start();
  SetEvent(updateEvent_.get());
  // Checks are turned off while the package's transfer hangs halfway.
  test::WaitUntil([&] { return fs::exists(Staged()) && fs::file_size(Staged()) >= half; }, std::chrono::seconds(30),
                  std::chrono::milliseconds(10));
  // The stall holds the file at exactly half, and the resume offset below relies on that.
  ASSERT_EQ(fs::file_size(Staged()), half);
  // Clearing the event turns automatic checks off while the transfer hangs.
  ResetEvent(updateEvent_.get());
  WaitForChecks(1);
  EXPECT_THAT(Messages(), ElementsAre(kLauncherMsgDownloadStarting, kLauncherMsgCheckFailed));
  EXPECT_EQ(Log("Auto-update setting has changed. Pausing the download").size(), 4u) << "once per attempt";
  EXPECT_FALSE(fs::exists(UpdateFolder() / ".complete"));

  // The next check goes on from the part on disk.
  ServePackage(package_);
  ClearRecords();
  Check(true);
  EXPECT_THAT(Log("Resuming from "), ElementsAre("Resuming from " + std::to_string(half)));
  EXPECT_EQ(server_->RequestsFor("/launcher/release/" + package_.name).back().Header("Range").value_or(""),
            "bytes=" + std::to_string(half) + "-");
  EXPECT_EQ(test::ReadFile(Staged()), package_.bytes);
  EXPECT_THAT(Results(), ElementsAre("2.0.0.0"));
}

TEST_F(OwnStoreStagingTest, AQuitStopsADownloadAndItsPausesAtOnce) {
  server_->Script("/launcher/release/" + package_.name,
                  ScriptedResponse{.body = package_.bytes, .stallAfter = package_.bytes.size() / 2});
  // With the test's sleep hook removed, the pauses between attempts are the updater's own, and a
  // quit can cut them short.
  hooks_.downloader.sleep = nullptr;  // the updater's own pause, which a quit ends
  Start();
  SetEvent(manualEvent_.get());
  ASSERT_TRUE(server_->WaitForRequests(2, std::chrono::seconds(30)));  // the manifest, then the package
  const auto before = std::chrono::steady_clock::now();
  // The 5-second bound below holds only if the quit ends both the hanging transfer and each pause
  // at once.
  Stop();
  // Four attempts with pauses of 1, 2 and 3 seconds would take six.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_EQ(Log("Quit event signaled, stopping the download").size(), 4u);
  EXPECT_THAT(Messages(), ElementsAre(kLauncherMsgDownloadStarting, kLauncherMsgCheckFailed));
  EXPECT_FALSE(fs::exists(UpdateFolder() / ".complete"));
  // No ".complete" is written, but the partial file is kept.
  EXPECT_TRUE(fs::exists(Staged())) << "the partial package stays for the next run";
}

TEST_F(OwnStoreStagingTest, AMarkerThatCannotBeSavedDropsThePackage) {
  ServePackage(package_);
  // The rule fails the rename that puts ".complete" in place, so the marker cannot be saved
  // although the package downloaded in full.
  platform::SetFaultRules({{.op = platform::FaultOp::kRename, .count = 0, .path = ".complete"}});
  Start();
  Check(true);
  platform::ClearFaultRules();
  EXPECT_THAT(Log("Could not save "), ElementsAre("Could not save " + (UpdateFolder() / ".complete").string()));
  EXPECT_THAT(Messages(), ElementsAre(kLauncherMsgDownloadStarting));
  // The empty result tells a manual check that its update failed.
  EXPECT_THAT(Results(), ElementsAre("")) << "a manual check hears that its update failed";
  EXPECT_FALSE(fs::exists(UpdateFolder() / ".complete"));
  // The package is deleted with its marker, so it cannot later pass as staged.
  EXPECT_FALSE(fs::exists(Staged())) << "a package without its marker is fetched again";
}

TEST_F(OwnStoreStagingTest, AFullDiskLeavesTheLoopRunningAndNothingStaged) {
  ServePackage(package_);
  // The package is larger than this limit, so the other process's download fails partway through.
  const std::uint64_t limit = 32768;
  ASSERT_GT(package_.bytes.size(), limit);
  // Two manual checks in another process whose files cannot grow past the limit.
  {
    // The probe runs the updater loop in its own process, and its file sizes cannot grow past
    // limit.
    test::UpdaterProbe probe("Tarvi Launcher", temp() / "probe.log", limit);
    const std::vector<std::string> failed = {"message " + std::to_string(kLauncherMsgDownloadStarting),
                                             "message " + std::to_string(kLauncherMsgCheckFailed)};
    EXPECT_EQ(probe.Check(), failed);
    EXPECT_EQ(probe.Check(), failed) << "the loop goes on";
    // End returns 0: the probe process exits normally after its failed checks.
    EXPECT_EQ(probe.End(), 0);
  }
  EXPECT_FALSE(fs::exists(UpdateFolder() / ".complete"));
  // The failed checks left neither the marker nor a held lock file.
  EXPECT_FALSE(LockFileExists());
  // The partial file is kept, at no more than the limit, for the next download to resume.
  EXPECT_LE(fs::file_size(Staged()), limit);

  // With room again the partial package is continued and staged.
  Start();
  Check(true);
  // This process resumes from the partial file the probe left, exactly once.
  EXPECT_EQ(Log("Resuming from ").size(), 1u);
  EXPECT_EQ(test::ReadFile(Staged()), package_.bytes);
  EXPECT_THAT(Results(), ElementsAre("2.0.0.0"));
}

// ---- Steam and Epic -------------------------------------------------------

class SteamStagingTest : public test::BackgroundUpdaterTest {
 protected:
  // Steam unpacks the package and promotes the update folder to a version folder under
  // InstallRoot.
  SteamStagingTest() : BackgroundUpdaterTest("Steam") {}

  // An installed launcher that runs: its folder is the started one.
  fs::path RunningLauncher(const std::string& version) {
    // Marks this version folder as the started launcher's folder, which the rollback marking and
    // the pruning take as the running version.
    const fs::path folder = InstallLauncher(version);
    SetStartedLauncherFolder(folder);
    return folder;
  }
};

TEST_F(SteamStagingTest, TheUnpackedPackageBecomesItsVersionFolder) {
  const fs::path running = RunningLauncher("1.0.0.0");
  const test::TestPackage package = MakePackage("pkg-2.0.0.0.zip", "2.0.0.0-rc");
  ServePackage(package);
  ServeManifest(Manifest("2.0.0.0", package));
  test::WriteFile(UpdateFolder() / "stale.Zip", "an older package");
  test::WriteFile(InstallRoot() / "app-2.0.0.0" / "left-over.txt", "from an earlier install");
  // The fake launcher is started with the Steam prefix "Steam 480 --".
  test::FakeLauncher launcher(temp() / "launcher", json::object(), {"Steam", "480", "--"});
  Start(7200, running, /*realLauncher=*/true);
  Check(true);

  const fs::path staged = InstallRoot() / "app-2.0.0.0";
  EXPECT_EQ(test::ReadFile(staged / ".install"), "2.0.0.0-rc");
  EXPECT_EQ(test::ReadFile(staged / ".complete"), "2.0.0.0-rc");
  EXPECT_EQ(test::ReadFile(staged / "data" / "readme.txt"), "hello");
  EXPECT_EQ(test::ReadFile(staged / package.name), package.bytes);
  EXPECT_TRUE(fs::exists(staged / "manifest.json"));
  EXPECT_FALSE(fs::exists(staged / "left-over.txt")) << "the earlier folder of that version was replaced";
  EXPECT_FALSE(fs::exists(staged / ".lock"));
  // The update folder itself became the version folder, so it no longer exists.
  EXPECT_FALSE(fs::exists(UpdateFolder()));
  EXPECT_THAT(Log("Deleting stale.Zip"), ::testing::SizeIs(1));
  EXPECT_THAT(Log("Successfully downloaded version "), ElementsAre("Successfully downloaded version 2.0.0.0"));
  EXPECT_TRUE(fs::exists(running / ".install")) << "no rollback: the running version stays installed";
  EXPECT_FALSE(fs::exists(running / ".skip"));

  auto heard = test::LauncherMessages(launcher);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0]["msg"], kLauncherMsgDownloadStarting);
  EXPECT_EQ(heard[1]["msg"], kLauncherMsgUpdateReady);
  EXPECT_EQ(heard[1]["lparam"], 0x20000);

  // The staged folder is what a later start takes: it is now the installed version.
  Check(true);
  heard = test::LauncherMessages(launcher);
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard[2]["msg"], kLauncherMsgNoUpdate);
  EXPECT_EQ(Utf16ToUtf8(LauncherVersionText()), "2.0.0.0-rc");
}

TEST_F(SteamStagingTest, MarkersThatCannotBeWrittenLeaveTheFolderUninstalled) {
  InstallLauncher("1.0.0.0");
  const test::TestPackage package = MakePackage("pkg-2.0.0.0.zip", "2.0.0.0");
  ServePackage(package);
  ServeManifest(Manifest("2.0.0.0", package));
  const fs::path target = InstallRoot() / "app-2.0.0.0";
  // Only the rename that puts the new folder's ".complete" in place fails. The folder move itself
  // succeeds, so the copy fallback is never used.
  platform::SetFaultRules({{.op = platform::FaultOp::kRename, .count = 0, .path = "app-2.0.0.0/.complete"}});
  Start();
  Check(true);
  platform::ClearFaultRules();
  EXPECT_THAT(Log("Could not write the version markers of "), ::testing::SizeIs(1));
  EXPECT_THAT(Log("Could not copy directory"), IsEmpty()) << "a moved folder is never copied from where it was";
  EXPECT_THAT(Results(), ElementsAre(""));
  EXPECT_TRUE(fs::exists(target / "launcher.exe"));
  EXPECT_FALSE(fs::exists(target / ".install"));
  EXPECT_FALSE(fs::exists(target / ".complete"));
  EXPECT_EQ(Utf16ToUtf8(LauncherVersionText()), "1.0.0.0") << "the folder is not taken as installed";

  ClearRecords();
  // With the fault rule cleared, the next check completes the folder and writes its ".complete".
  Check(true);
  EXPECT_THAT(Results(), ElementsAre("2.0.0.0"));
  EXPECT_EQ(test::ReadFile(target / ".complete"), "2.0.0.0");
}

// A version folder that another process installs into, or runs a launcher
// from, is left as it is: nothing is promoted into it, and the next check
// stages again.
TEST_F(SteamStagingTest, AVersionFolderInUseByAnotherProcessIsNotReplaced) {
  InstallLauncher("1.0.0.0");
  const test::TestPackage package = MakePackage("pkg-2.0.0.0.zip", "2.0.0.0");
  ServePackage(package);
  ServeManifest(Manifest("2.0.0.0", package));
  const fs::path target = InstallRoot() / "app-2.0.0.0";
  // A file of another process in the target; it must survive both refused promotions below.
  test::WriteFile(target / "left-over.txt", "the other process's file");
  Start();
  {
    const FolderInstallLock installation(target, 0);
    ASSERT_TRUE(installation.held());
    // The check runs while the installation lock on the target is held, and must leave the folder
    // as it is.
    Check(true);
  }
  EXPECT_THAT(Log("Cannot replace " + target.string() + ": another installation holds it"), ::testing::SizeIs(1));
  EXPECT_THAT(Results(), ElementsAre(""));
  EXPECT_EQ(test::ReadFile(target / "left-over.txt"), "the other process's file");
  EXPECT_FALSE(fs::exists(target / ".install"));

  {
    // A launcher that runs from it: a program that waits, started from the folder.
    fs::copy_file("/bin/sleep", target / "launcher.exe");
    // /bin/sleep, copied as "launcher.exe" and run for 600 seconds, stands as a launcher started
    // from the target folder.
    test::SpawnedProcess launcher(target / "launcher.exe", {"launcher.exe", "600"});
    // Waits until the updater itself sees a launcher running from the folder, so the check below
    // meets that case.
    ASSERT_TRUE(test::WaitUntil([&] { return LauncherRunsFrom(target); }));
    ClearRecords();
    Check(true);
    EXPECT_THAT(Log("Cannot replace the folder of the running launcher " + target.string()), ::testing::SizeIs(1));
    EXPECT_THAT(Results(), ElementsAre(""));
    EXPECT_EQ(test::ReadFile(target / "left-over.txt"), "the other process's file");
  }

  ClearRecords();
  // The lock and the sleeping process are both gone by now, so this check promotes the folder.
  Check(true);
  EXPECT_THAT(Results(), ElementsAre("2.0.0.0"));
  EXPECT_EQ(test::ReadFile(target / ".complete"), "2.0.0.0");
}

// When the update folder cannot be renamed, its files are copied instead; a
// copy that fails keeps them for the next attempt and marks nothing.
TEST_F(SteamStagingTest, AFolderThatCannotBeRenamedIsCopied) {
  InstallLauncher("1.0.0.0");
  const test::TestPackage package = MakePackage("pkg-2.0.0.0.zip", "2.0.0.0");
  ServePackage(package);
  ServeManifest(Manifest("2.0.0.0", package));
  const fs::path target = InstallRoot() / "app-2.0.0.0";
  int renames = 0;
  // Every rename of the folder fails with permission_denied, including the ones in the second
  // check, so both checks take the copy path.
  hooks_.renameFolder = [&](const fs::path&, const fs::path&) {
    ++renames;
    return std::make_error_code(std::errc::permission_denied);
  };
  // The disk is full once the copy begins.
  platform::SetFaultRules({{.op = platform::FaultOp::kWrite, .count = 0, .path = "app-2.0.0.0/"}});
  Start();

  Check(true);
  platform::ClearFaultRules();
  // The folder rename is tried three times before the updater falls back to copying.
  EXPECT_EQ(renames, 3);
  EXPECT_THAT(Log("Could not copy directory "), ::testing::SizeIs(1));
  EXPECT_THAT(Results(), ElementsAre(""));
  EXPECT_FALSE(fs::exists(target / ".install"));
  EXPECT_FALSE(fs::exists(target / ".complete"));
  EXPECT_EQ(test::ReadFile(UpdateFolder() / package.name), package.bytes) << "the source is kept";
  EXPECT_TRUE(fs::exists(UpdateFolder() / "data" / "readme.txt"));

  // Removes whatever the failed copy wrote, so the retry begins with no target folder.
  fs::remove_all(target);
  ClearRecords();
  Check(true);
  EXPECT_THAT(Log("Update files copied successfully"), ::testing::SizeIs(1));
  EXPECT_THAT(Results(), ElementsAre("2.0.0.0"));
  EXPECT_EQ(test::ReadFile(target / ".install"), "2.0.0.0");
  EXPECT_EQ(test::ReadFile(target / package.name), package.bytes);
  // After a good copy the source's contents are removed, and only the empty update folder remains.
  EXPECT_TRUE(fs::is_empty(UpdateFolder())) << "the copied source is emptied";
}

// The copy of a staged folder takes folders and files only: a link in it
// could lead anywhere (a package has none), so it is left out with a line,
// and nothing it points to is copied or touched.
TEST_F(SteamStagingTest, TheCopyOfAStagedFolderFollowsNoLinkInIt) {
  InstallLauncher("1.0.0.0");
  const test::TestPackage package = MakePackage("pkg-2.0.0.0.zip", "2.0.0.0");
  ServePackage(package);
  ServeManifest(Manifest("2.0.0.0", package));
  const fs::path target = InstallRoot() / "app-2.0.0.0";
  const fs::path outside = temp() / "outside";
  test::WriteFile(outside / "folder" / "private.txt", "not the package's");
  test::WriteFile(outside / "file.txt", "not the package's either");
  // The links are placed in the staged folder just before the rename fails. The symlink_status
  // check adds them only once, because create_symlink fails on an entry that already exists and
  // the rename is tried more than once.
  hooks_.renameFolder = [&](const fs::path& from, const fs::path&) {
    if (!fs::exists(fs::symlink_status(from / "data" / "linked-folder"))) {
      fs::create_symlink(outside / "folder", from / "data" / "linked-folder");
      fs::create_symlink(outside / "file.txt", from / "linked-file");
    }
    return std::make_error_code(std::errc::permission_denied);
  };
  Start();
  Check(true);

  EXPECT_THAT(Results(), ElementsAre("2.0.0.0"));
  EXPECT_EQ(test::ReadFile(target / "data" / "readme.txt"), "hello");
  // symlink_status looks at the link itself, so this catches a link that was copied as a link as
  // well as one whose target was copied.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target / "data" / "linked-folder")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(target / "linked-file")));
  EXPECT_THAT(Log("Not copying "),
              ::testing::UnorderedElementsAre(
                  "Not copying " + (UpdateFolder() / "data" / "linked-folder").string() +
                      ": a symbolic link in the staged folder",
                  "Not copying " + (UpdateFolder() / "linked-file").string() + ": a symbolic link in the staged folder"));
  EXPECT_EQ(test::ReadFile(outside / "folder" / "private.txt"), "not the package's");
  EXPECT_EQ(test::ReadFile(outside / "file.txt"), "not the package's either");
}

// A link where the version folder goes is no folder of the program's: it is
// removed as a link (the removal of an earlier folder there would reach
// through it, taking the markers of whatever it points to), and the staged
// folder takes its place.
TEST_F(SteamStagingTest, ALinkWhereTheVersionFolderGoesIsReplacedNeverFollowed) {
  InstallLauncher("1.0.0.0");
  const test::TestPackage package = MakePackage("pkg-2.0.0.0.zip", "2.0.0.0");
  ServePackage(package);
  ServeManifest(Manifest("2.0.0.0", package));
  const fs::path target = InstallRoot() / "app-2.0.0.0";
  const fs::path outside = temp() / "elsewhere";
  test::WriteFile(outside / ".install", "another install's marker");
  test::WriteFile(outside / ".complete", "another install's marker");
  test::WriteFile(outside / "launcher.exe", "another launcher");
  // The version folder's place is taken by a link to a folder that holds markers and a launcher of
  // its own.
  fs::create_symlink(outside, target);
  Start();
  Check(true);

  EXPECT_THAT(Results(), ElementsAre("2.0.0.0"));
  // The link is reported and removed as a link; removing it as a folder would delete the markers
  // it points to.
  EXPECT_THAT(Log("Removing "), ElementsAre("Removing " + target.string() +
                                            ": a symbolic link in place of a folder of the package"));
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(test::ReadFile(target / ".install"), "2.0.0.0");
  EXPECT_EQ(test::ReadFile(outside / ".install"), "another install's marker");
  EXPECT_EQ(test::ReadFile(outside / ".complete"), "another install's marker");
  EXPECT_EQ(test::ReadFile(outside / "launcher.exe"), "another launcher");
}

TEST_F(SteamStagingTest, AStagedRollbackMarksTheRunningVersionSkippedAndIsKeptByThePruning) {
  const fs::path running = RunningLauncher("2.0.0.0");
  InstallLauncher("1.5.0.0");
  InstallLauncher("1.6.0.0");
  const test::TestPackage package = MakePackage("pkg-1.0.0.0.zip", "1.0.0.0");
  ServePackage(package);
  json manifest = Manifest("1.0.0.0", package);
  // A rollback time one hour ahead of the server's clock turns this manifest into a rollback to
  // 1.0.0.0.
  manifest["rollback_time"] = test::ServerNow() + 3600;
  ServeManifest(manifest);
  Start(7200, running);
  Check(false);

  EXPECT_THAT(Results(), ElementsAre("1.0.0.0"));
  EXPECT_EQ(test::ReadFile(InstallRoot() / "app-1.0.0.0" / ".install"), "1.0.0.0");
  EXPECT_FALSE(fs::exists(running / ".install"));
  EXPECT_EQ(test::ReadFile(running / ".skip"), "");
  EXPECT_THAT(Log("marked as skipped"), ElementsAre("Folder app-2.0.0.0 marked as skipped"));
  // Four version folders, and the oldest is the rollback just staged: it stays.
  EXPECT_THAT(FolderNames(InstallRoot(), "app-"),
              ElementsAre("app-1.0.0.0", "app-1.5.0.0", "app-1.6.0.0", "app-2.0.0.0"));
  EXPECT_THAT(Log("Keeping "), ElementsAre("Keeping " + (InstallRoot() / "app-1.0.0.0").string() + " - in use"));
}

TEST_F(SteamStagingTest, WithoutAStartedLauncherARollbackMarksNothing) {
  const fs::path installed = InstallLauncher("2.0.0.0");
  const test::TestPackage package = MakePackage("pkg-1.0.0.0.zip", "1.0.0.0");
  ServePackage(package);
  json manifest = Manifest("1.0.0.0", package);
  manifest["rollback_time"] = test::ServerNow() + 3600;
  ServeManifest(manifest);
  Start();
  Check(false);
  EXPECT_THAT(Results(), ElementsAre("1.0.0.0"));
  // With no started launcher folder, the only installed version keeps its ".install" and gets no
  // ".skip".
  EXPECT_TRUE(fs::exists(installed / ".install"));
  EXPECT_FALSE(fs::exists(installed / ".skip"));
  EXPECT_THAT(Log("marked as skipped"), ElementsAre("No launcher started in this run; no folder marked as skipped"));
}

TEST_F(SteamStagingTest, ANewerVersionAfterARollbackThatFailedMarksNothing) {
  const fs::path running = RunningLauncher("2.0.0.0");
  // The rollback names a package that is never served, so it fails after being logged.
  json rollback = Manifest("1.0.0.0", {"missing-1.0.0.0.zip", "", std::string(64, 'a')});
  rollback["rollback_time"] = test::ServerNow() + 3600;
  ServeManifest(rollback);
  Start(7200, running);
  Check(false);
  ASSERT_THAT(Log("Rollback version to 1.0.0.0"), ::testing::SizeIs(1));

  const test::TestPackage package = MakePackage("pkg-3.0.0.0.zip", "3.0.0.0");
  ServePackage(package);
  ServeManifest(Manifest("3.0.0.0", package));
  Check(false);
  EXPECT_THAT(Results(), ElementsAre("3.0.0.0"));
  EXPECT_TRUE(fs::exists(running / ".install"));
  EXPECT_FALSE(fs::exists(running / ".skip"));
}

TEST_F(SteamStagingTest, PruningLeavesThreeVersionsWithTheRunningOne) {
  InstallLauncher("1.0.0.0");
  InstallLauncher("1.1.0.0");
  InstallLauncher("1.2.0.0");
  const fs::path running = RunningLauncher("1.3.0.0");
  const test::TestPackage package = MakePackage("pkg-2.0.0.0.zip", "2.0.0.0");
  ServePackage(package);
  ServeManifest(Manifest("2.0.0.0", package));
  Start(7200, running);
  // Five version folders would exist (1.0, 1.1, 1.2, the running 1.3 and the new 2.0). Pruning
  // removes the two oldest, leaving 1.2, 1.3 and 2.0.
  Check(false);
  EXPECT_THAT(Results(), ElementsAre("2.0.0.0"));
  EXPECT_THAT(FolderNames(InstallRoot(), "app-"), ElementsAre("app-1.2.0.0", "app-1.3.0.0", "app-2.0.0.0"));
  EXPECT_THAT(Log("Remaining versions: "), ElementsAre("Remaining versions: 3"));
}

TEST_F(SteamStagingTest, APackageThatCannotBeInstalledStagesNothing) {
  InstallLauncher("1.0.0.0");
  struct Row {
    const char* name;
    std::string bytes;
  } rows[] = {
      {"garbage", "this is no zip archive"},
      // A sound package whose program is not ours.
      {"unsigned", MakePackage("unsigned.zip", "2.0.0.0", {}, /*signedLauncher=*/false).bytes},
  };
  Start();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The hash is taken from the served bytes, so the download passes its hash check and the
    // failure comes from the install step.
    const test::TestPackage package{std::string(row.name) + ".zip", row.bytes, HashTextSha256(row.bytes)};
    ServePackage(package);
    ServeManifest(Manifest("2.0.0.0", package));
    ClearRecords();
    Check(true);
    EXPECT_THAT(Messages(), ElementsAre(kLauncherMsgDownloadStarting));
    EXPECT_THAT(Results(), ElementsAre("")) << "a manual check hears that its update failed";
    EXPECT_FALSE(fs::exists(InstallRoot() / "app-2.0.0.0"));
    EXPECT_FALSE(fs::exists(UpdateFolder() / ".install"));
    EXPECT_EQ(Utf16ToUtf8(LauncherVersionText()), "1.0.0.0");
  }
}

// ---- two processes ----------------------------------------------------------

TEST_F(SteamStagingTest, ASecondProcessOnTheSameFolderWaitsForTheLock) {
  InstallLauncher("2.0.0.0");
  // The manifest announces the installed version, so no package is fetched; the check only takes
  // and keeps the update folder's lock.
  ServeManifest(Manifest("2.0.0.0", {"pkg.zip", "", std::string(64, 'a')}));
  Start();
  Check(true);
  ASSERT_TRUE(LockFileExists());

  const fs::path probeLog = temp() / "probe.log";
  auto probe = std::make_unique<test::UpdaterProbe>("Steam", probeLog);
  // The probe in another process cannot open the lock file, and reports only a failed check.
  EXPECT_THAT(probe->Check(), ElementsAre("message " + std::to_string(kLauncherMsgCheckFailed)));
  std::vector<std::string> refused;
  for (const auto& e : test::ReadMainLog(probeLog)) {
    if (e.level == "ERROR") refused.push_back(e.message);
  }
  EXPECT_THAT(refused, ElementsAre("Cannot start check for updates - file already opened by another instance",
                                   "Could not start updates. Using " + UpdateFolder().string()));

  // Once this process lets go, the other one checks.
  Stop();
  // Stop releases the lock and removes its file.
  EXPECT_FALSE(LockFileExists());
  EXPECT_THAT(probe->Check(), ElementsAre("message " + std::to_string(kLauncherMsgNoUpdate)));
  // The probe now holds the lock for as long as its process lives.
  EXPECT_TRUE(LockFileExists());

  // A holder that dies frees the lock with it, even though its file stays.
  probe->Kill();
  // The quit event is reset and the old updater destroyed, so that the next Start builds a fresh
  // updater whose loop is not ended at once.
  platform::ResetEvent(quitEvent_.get());
  updater_.reset();
  ClearRecords();
  Start();
  Check(true);
  EXPECT_THAT(Messages(), ElementsAre(kLauncherMsgNoUpdate));
}

}  // namespace
}  // namespace ravo
