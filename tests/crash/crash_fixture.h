// Crash tests: an operation of the program runs as a real process on a
// stand-in machine and is ended with SIGKILL at one point after another: at
// each write, flush, rename and removal of its files in turn (the platform's fault
// seam, aimed at that program through platform.json), then after delays drawn
// from a seeded generator. After every kill the next start runs and the test
// checks what it finds; then the operation runs again and must finish.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/code_signing_ca.h"
#include "support/https_fixture.h"
#include "support/scoped_main_log.h"

namespace ravo::test {

// The exit code of a program that SIGKILL ended.
inline constexpr int kKilledExitCode = 128 + 9;

// A launcher build: its files and its package.
struct LauncherBuild {
  std::string version;
  std::map<std::string, std::string> files;  // relative path -> bytes
  std::filesystem::path package;             // a zip made by Info-ZIP
  std::string sha256;                        // of the package, lower-case hex
  std::string PackageUrl() const;
};

// Steam and Epic keep each version in a folder of its own: the old build
// installed in "app-1.0.0.1" under `root`, the new one meant for "app-2.0.0.1".
struct VersionFolders {
  LauncherBuild oldBuild;
  LauncherBuild newBuild;
  std::filesystem::path root;
  std::filesystem::path oldFolder;
  std::filesystem::path newFolder;
};

// Where one run is ended: at the nth write, flush, rename or removal of the
// program, or after a delay.
struct KillPoint {
  std::string op;  // empty for a timed kill
  int nth = 0;
  std::chrono::microseconds delay{0};
  std::string Describe() const;
};

// Which kill points a schedule visits.
struct KillSchedule {
  std::vector<std::string> ops = {"write", "flush", "rename", "remove"};
  int maxStride = 1;   // each point a seeded 1 to maxStride calls after the one before
  int timedKills = 8;  // then this many kills after seeded delays
};

// One operation under test.
struct CrashOperation {
  std::string program;           // the file name of the program that is killed
  std::function<void()> restore;  // the state before the operation
  // Runs the operation once, ending it after `limit` when one is given. True
  // when the process was killed before the operation had finished.
  std::function<bool(std::optional<std::chrono::microseconds> limit)> run;
  std::function<void()> checkAfterKill;  // what the next start finds after a kill
  std::function<void()> checkFinished;   // what it finds once the operation finished
};

class CrashTest : public HttpsTest {
 protected:
  CrashTest();
  ~CrashTest() override;

  // RAVO_CRASH_SEED when set, else a fixed seed; every failure names it.
  static unsigned Seed();

  // Kills the operation at the calls of each kind of the schedule in turn
  // (every call with a stride of 1) until a run finishes before its point,
  // then after seeded delays within the time of a whole run. After each
  // kill: checkAfterKill, then a run to the end; after every run
  // checkFinished. Stops at the first failure. Returns the number of runs
  // that were killed.
  int RunKillSchedule(const CrashOperation& operation, const KillSchedule& schedule = {});

  // Sets the storefront of this process; for the own store the registry
  // names temp()/"registered" as the install folder.
  void UseStorefront(const std::string& storefront);
  const std::string& storefront() const { return storefront_; }
  std::filesystem::path RegisteredFolder() const { return temp() / "registered"; }

  // A build of `version`: launcher.exe (stamped, signed by the listed
  // signer), texts and binary assets in folders; `variant` changes some of
  // the bytes, adds "data/added-<variant>.txt" and drops "data/dropped.txt"
  // when it is not 0.
  LauncherBuild MakeBuild(const std::string& version, unsigned variant);

  // A Steam install with the old build in its version folder (see VersionFolders).
  VersionFolders InstallOldVersionFolder();
  // The next start finds the old build or the new one whole, each in its own
  // folder / the new build whole.
  void ExpectStartsOldOrNew(const VersionFolders& folders);
  void ExpectStartsNew(const VersionFolders& folders);

  // Installs `build` into `folder` with the elevated installer program, as a
  // finished install leaves it.
  void InstallBuild(const LauncherBuild& build, const std::filesystem::path& folder);
  // Runs the elevated installer program; its exit code, 137 when killed.
  int RunInstaller(const LauncherBuild& build, const std::filesystem::path& folder,
                   std::optional<std::chrono::microseconds> limit = std::nullopt);

  // Copies `folder` aside / puts the copy back in its place (removing what
  // the folder holds now; a folder that was missing goes again).
  void Snapshot(const std::filesystem::path& folder);
  void RestoreSnapshot(const std::filesystem::path& folder);

  // What the next start of the program does with the installed launcher:
  // the folder it started it from, or empty when it refused to start one.
  std::filesystem::path NextStartFolder();
  // True when `folder` holds every file of `build` with its bytes and passes
  // the full check of its ".crcmap".
  bool HoldsWhole(const std::filesystem::path& folder, const LauncherBuild& build);

  std::string storefront_;
  CodeSigningCa codeCa_;
  TestSigner signer_;
  std::filesystem::path logPath_;
  ScopedMainLog mainLog_;
  std::map<std::filesystem::path, std::filesystem::path> snapshots_;
};

}  // namespace ravo::test
