// The installation of a launcher package, as the elevated installer program
// runs it, killed at every write, flush and rename and at seeded moments.
#include "crash/crash_fixture.h"

#include "foundation/paths.h"

namespace ravo::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::microseconds;

class InstallCrashTest : public CrashTest {};

// Steam and Epic install a new version into a folder of its own: the next
// start keeps starting the old version until the new one is whole and marked.
TEST_F(InstallCrashTest, NewVersionFolderIsUsedOnlyOnceWhole) {
  const VersionFolders folders = InstallOldVersionFolder();
  fs::create_directories(folders.newFolder);  // the foreground install makes it before the install starts
  Snapshot(folders.root);

  CrashOperation install;
  install.program = "RAVO_Installer.exe";
  install.restore = [&] { RestoreSnapshot(folders.root); };
  install.run = [&](std::optional<microseconds> limit) {
    return RunInstaller(folders.newBuild, folders.newFolder, limit) == kKilledExitCode;
  };
  install.checkAfterKill = [&] { ExpectStartsOldOrNew(folders); };
  install.checkFinished = [&] { ExpectStartsNew(folders); };
  const int killed = RunKillSchedule(install);
  EXPECT_GE(killed, 30);
  RecordProperty("kill_points", killed);
}

// The own store installs over the registered folder in place: while the
// files are a mix of two builds the folder never passes the start check, and
// the install run again leaves the new build whole.
TEST_F(InstallCrashTest, InPlaceInstallIsNeverStartedHalfWritten) {
  UseStorefront("Tarvi Launcher");
  const LauncherBuild v1 = MakeBuild("1.0.0.1", 0);
  const LauncherBuild v2 = MakeBuild("2.0.0.1", 1);
  const fs::path folder = RegisteredFolder();
  InstallBuild(v1, folder);
  Snapshot(folder);

  int refused = 0;
  CrashOperation install;
  install.program = "RAVO_Installer.exe";
  install.restore = [&] { RestoreSnapshot(folder); };
  install.run = [&](std::optional<microseconds> limit) { return RunInstaller(v2, folder, limit) == kKilledExitCode; };
  install.checkAfterKill = [&] {
    // A refusal (a program cut short fails its signature, a mix of files
    // its ".crcmap" check) is safe; a start must find one build whole.
    if (NextStartFolder().empty()) {
      ++refused;
    } else {
      EXPECT_TRUE(HoldsWhole(folder, v1) || HoldsWhole(folder, v2));
    }
  };
  install.checkFinished = [&] {
    EXPECT_EQ(NextStartFolder(), folder);
    EXPECT_TRUE(HoldsWhole(folder, v2));
  };
  const int killed = RunKillSchedule(install);
  EXPECT_GE(killed, 30);
  // Most kills leave a mix of the two builds, which must have been refused.
  EXPECT_GT(refused, killed / 2);
  RecordProperty("kill_points", killed);
}

}  // namespace
}  // namespace ravo::test
