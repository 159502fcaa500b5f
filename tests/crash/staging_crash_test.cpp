// The background updater's check that downloads a newer launcher package and
// stages it, run by the updater probe program and killed at every write,
// flush and rename and at seeded moments.
#include <thread>

#include <nlohmann/json.hpp>

#include "crash/crash_fixture.h"
#include "foundation/paths.h"
#include "foundation/sha256.h"
#include "support/spawned_process.h"
#include "updater/update_manifest.h"
#include "updater/version_folders.h"

namespace ravo::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::microseconds;

class StagingCrashTest : public CrashTest {
 protected:
  // Serves `build` as the newest version: the manifest at the storefront's
  // URL and the package with byte ranges, so a download resumes.
  void Publish(const LauncherBuild& build) {
    const nlohmann::json manifest = {
        {"version", build.version}, {"installer_uri", build.PackageUrl()}, {"installer_sha256_hash", build.sha256}};
    server_->Script(fs::path(ManifestUrl()).filename().string() == "ravo_installer.json"
                        ? "/launcher/release/ravo_installer.json"
                        : "/launcher/release/ravo_installer_shared.json",
                    ScriptedResponse{.body = manifest.dump()});
    server_->Script("/launcher/release/" + build.package.filename().string(),
                    ScriptedResponse{.body = ReadFile(build.package), .serveRanges = true});
  }

  // One manual check by the updater probe, ended after `limit` when given.
  // True when the probe was killed before the check ended.
  bool RunCheck(std::optional<microseconds> limit) {
    SpawnedProcess probe(BinPath("updater_probe"), {"updater_probe", storefront(), (temp() / "probe.log").string()});
    EXPECT_TRUE(probe.WriteLine("manual"));
    if (limit) {
      std::this_thread::sleep_for(*limit);
      probe.Kill();
    }
    bool checked = false;
    for (std::string line = probe.ReadLine(); !line.empty(); line = probe.ReadLine()) {
      if (line == "checked") {
        checked = true;
        break;
      }
    }
    probe.CloseInput();
    const int exitCode = probe.Wait();
    return !checked && exitCode == kKilledExitCode;
  }

  // Kills the check of a Steam install at the points of `schedule`: the
  // next start finds the old build or the new one whole, and the check
  // run again leaves the new one.
  int KillSteamCheck(const VersionFolders& folders, const KillSchedule& schedule) {
    Snapshot(folders.root);
    Publish(folders.newBuild);
    CrashOperation staging;
    staging.program = "updater_probe";
    staging.restore = [&] { RestoreSnapshot(folders.root); };
    staging.run = [&](std::optional<microseconds> limit) { return RunCheck(limit); };
    staging.checkAfterKill = [&] { ExpectStartsOldOrNew(folders); };
    staging.checkFinished = [&] { ExpectStartsNew(folders); };
    return RunKillSchedule(staging, schedule);
  }
};

// Steam and Epic unpack the package into the update folder and rename it to
// the version folder: the next start finds the old version or the new one,
// whole, and the next check finishes what was cut short.
TEST_F(StagingCrashTest, AVersionFolderIsStartedOnlyOnceWhole) {
  const int killed = KillSteamCheck(InstallOldVersionFolder(), {.maxStride = 3});
  EXPECT_GE(killed, 40);
  RecordProperty("kill_points", killed);
}

// A version whose launcher crashed at its start (".start") is not chosen;
// the next check fetches it again and replaces its folder. A deletion cut
// short never leaves a folder that is chosen with files missing.
TEST_F(StagingCrashTest, AReplacedVersionFolderIsNeverStartedHalfDeleted) {
  const VersionFolders folders = InstallOldVersionFolder();
  InstallBuild(folders.newBuild, folders.newFolder);
  WriteFile(folders.newFolder / kStartMarker, "");
  const int killed = KillSteamCheck(folders, {.ops = {"remove", "rename"}, .timedKills = 0});
  EXPECT_GE(killed, 20);
  RecordProperty("kill_points", killed);
}

// The own store keeps the verified package with ".complete" for the next
// start: the marker never names a package that is not whole, and the
// installed launcher is never touched.
TEST_F(StagingCrashTest, ACompleteMarkerNamesOnlyAWholePackage) {
  UseStorefront("Tarvi Launcher");
  const LauncherBuild v1 = MakeBuild("1.0.0.1", 0);
  const LauncherBuild v2 = MakeBuild("2.0.0.1", 1);
  InstallBuild(v1, RegisteredFolder());
  const fs::path updateFolder = WritableTempFolder() / "KXUPD";
  const fs::path package = updateFolder / v2.package.filename();
  Snapshot(updateFolder);
  Publish(v2);

  auto staged = [&] {
    return IsRegularFile(updateFolder / kCompleteMarker) && ReadFile(updateFolder / kCompleteMarker) == v2.version &&
           IsRegularFile(package) && HashFileSha256(package) == v2.sha256 &&
           IsRegularFile(updateFolder / kManifestCopyFile);
  };
  CrashOperation staging;
  staging.program = "updater_probe";
  staging.restore = [&] { RestoreSnapshot(updateFolder); };
  staging.run = [&](std::optional<microseconds> limit) { return RunCheck(limit); };
  staging.checkAfterKill = [&] {
    EXPECT_TRUE(!IsRegularFile(updateFolder / kCompleteMarker) || staged());
    EXPECT_EQ(NextStartFolder(), RegisteredFolder());
    EXPECT_TRUE(HoldsWhole(RegisteredFolder(), v1));
  };
  staging.checkFinished = [&] { EXPECT_TRUE(staged()); };
  const int killed = RunKillSchedule(staging, {.maxStride = 3});
  EXPECT_GE(killed, 25);
  RecordProperty("kill_points", killed);
}

}  // namespace
}  // namespace ravo::test
