// The next start of the own store completing the update that the background
// updater staged, run by the completion probe program: the elevated installer
// it starts is killed at every write, flush, rename and removal, and the probe
// at seeded moments.
#include <nlohmann/json.hpp>

#include "crash/crash_fixture.h"
#include "foundation/paths.h"
#include "platform/signature.h"
#include "support/spawned_process.h"
#include "support/test_time.h"
#include "updater/version_folders.h"

namespace ravo::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::microseconds;

class StagedCompletionCrashTest : public CrashTest {};

// While the registered folder is a mix of two builds it is never started;
// the staged package stays staged until it is installed whole, and the next
// start installs it by itself.
TEST_F(StagedCompletionCrashTest, TheStagedBuildIsInstalledWholeByALaterStart) {
  UseStorefront("Tarvi Launcher");
  const LauncherBuild v1 = MakeBuild("1.0.0.1", 0);
  const LauncherBuild v2 = MakeBuild("2.0.0.1", 1);
  const fs::path folder = RegisteredFolder();
  InstallBuild(v1, folder);
  // The completion starts the installer program of the installed launcher.
  std::string error;
  ASSERT_TRUE(platform::SignFileCopy(BinPath("RAVO_Installer.exe"), folder / "RAVO_Installer.exe", signer_.keyFile,
                                     signer_.certFile, {}, &error))
      << error;
  const fs::path updateFolder = WritableTempFolder() / "KXUPD";
  fs::create_directories(updateFolder);
  fs::copy_file(v2.package, updateFolder / v2.package.filename());
  WriteFile(updateFolder / kCompleteMarker, v2.version);
  WriteFile(updateFolder / kManifestCopyFile,
            nlohmann::json{{"version", v2.version}, {"installer_uri", v2.PackageUrl()}, {"installer_sha256_hash", v2.sha256}}
                .dump());
  Snapshot(folder);
  Snapshot(updateFolder);

  int refused = 0;
  CrashOperation completion;
  completion.program = "RAVO_Installer.exe";
  completion.restore = [&] {
    RestoreSnapshot(folder);
    RestoreSnapshot(updateFolder);
  };
  // Killed: the installer or the probe ended while the update was still staged.
  completion.run = [&](std::optional<microseconds> limit) {
    const fs::path probe = BinPath("completion_probe");
    const auto run = RunProgramFor(probe, {probe.string(), (temp() / "probe.log").string()},
                                   limit.value_or(Limit(std::chrono::seconds(60))));
    return run.exitCode == 128 + 9 || run.output != "none\n";
  };
  completion.checkAfterKill = [&] {
    if (NextStartFolder().empty()) {
      ++refused;
    } else {
      EXPECT_TRUE(HoldsWhole(folder, v1) || HoldsWhole(folder, v2));
    }
    // Until the new build is whole the package it comes from stays staged.
    if (!HoldsWhole(folder, v2)) {
      EXPECT_EQ(ReadFile(updateFolder / kCompleteMarker), v2.version);
      EXPECT_EQ(ReadFile(updateFolder / v2.package.filename()), ReadFile(v2.package));
    }
  };
  completion.checkFinished = [&] {
    EXPECT_FALSE(IsRegularFile(updateFolder / kCompleteMarker));
    EXPECT_EQ(NextStartFolder(), folder);
    EXPECT_TRUE(HoldsWhole(folder, v2));
  };
  const int killed = RunKillSchedule(completion);
  EXPECT_GE(killed, 30);
  EXPECT_GT(refused, 0);
  RecordProperty("kill_points", killed);
}

}  // namespace
}  // namespace ravo::test
