// The program killed while the elevated installer applies the own store's
// staged update: the installer goes on as an orphan. It holds the folder for
// its whole run, so no launcher is started from the folder meanwhile, and the
// next start's installer waits for it (or, past its time-out, gives up
// without touching the folder) instead of writing into the same files.
// Everything runs as real processes: the completion probe stands for the
// program's start-up, and RAVO_Installer.exe is the installer program.
#include <signal.h>

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "crash/crash_fixture.h"
#include "foundation/crc32.h"
#include "foundation/paths.h"
#include "platform/handle.h"
#include "platform/process.h"
#include "platform/signature.h"
#include "support/json_lines.h"
#include "support/main_log_reader.h"
#include "support/spawned_process.h"
#include "support/test_time.h"
#include "updater/folder_locks.h"
#include "updater/installed_files.h"
#include "updater/version_folders.h"

namespace ravo::test {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;

class OrphanedInstallerTest : public CrashTest {
 protected:
  OrphanedInstallerTest() {
    env_.Set("RAVO_INSTALLER_RECORD", record().string());
    env_.Set("RAVO_INSTALLER_EXIT", std::nullopt);
    env_.Set("RAVO_INSTALLER_DELAY_MS", std::nullopt);
    env_.Set("RAVO_INSTALL_LOCK_WAIT_MS", std::nullopt);
  }
  ~OrphanedInstallerTest() override {
    for (auto& installer : orphans_) {
      platform::TerminateProcess(installer.get(), 0);
      platform::WaitForSingleObject(installer.get(), 10000);
    }
  }

  fs::path record() const { return temp() / "installer.jsonl"; }
  fs::path updateFolder() const { return WritableTempFolder() / "KXUPD"; }

  // The own store with `installed` in its registered folder and `staged`
  // waiting in the update folder, as the background updater leaves it.
  void Stage(const LauncherBuild& installed, const LauncherBuild& staged) {
    UseStorefront("Tarvi Launcher");
    InstallBuild(installed, RegisteredFolder());
    std::string error;
    ASSERT_TRUE(platform::SignFileCopy(BinPath("RAVO_Installer.exe"), RegisteredFolder() / "RAVO_Installer.exe",
                                       signer_.keyFile, signer_.certFile, {}, &error))
        << error;
    fs::create_directories(updateFolder());
    fs::copy_file(staged.package, updateFolder() / staged.package.filename(), fs::copy_options::overwrite_existing);
    WriteFile(updateFolder() / kCompleteMarker, staged.version);
    WriteFile(updateFolder() / kManifestCopyFile,
              nlohmann::json{
                  {"version", staged.version}, {"installer_uri", staged.PackageUrl()}, {"installer_sha256_hash", staged.sha256}}
                  .dump());
  }

  // The start-up's completion of the staged update, run to its end: true when
  // the update is still staged afterwards.
  bool CompleteStaged() {
    const fs::path probe = BinPath("completion_probe");
    const RunResult run = RunProgram(probe, {probe.string(), logPath_.string()}, {}, LimitSeconds(120));
    EXPECT_EQ(run.exitCode, 0);
    return run.output == "staged\n";
  }

  // Starts the completion with an installer that waits `delayMs` before it
  // installs, and kills the completion once that installer runs: the
  // installer is left running on its own, holding the folder. Returns it.
  platform::HANDLE OrphanAnInstaller(int delayMs) {
    const std::size_t before = ReadJsonLines(record()).size();
    env_.Set("RAVO_INSTALLER_DELAY_MS", std::to_string(delayMs));
    const fs::path probe = BinPath("completion_probe");
    SpawnedProcess completion(probe, {probe.string(), logPath_.string()});
    // Started, and holding the folder.
    const bool started = WaitUntil(
        [&] { return ReadJsonLines(record()).size() > before && !FolderInstallLock(RegisteredFolder(), 0).held(); },
        std::chrono::seconds(30));
    env_.Set("RAVO_INSTALLER_DELAY_MS", std::nullopt);
    completion.Kill();
    completion.Wait();
    if (!started) return nullptr;
    const auto pid = ReadJsonLines(record()).back()["pid"].get<platform::DWORD>();
    orphans_.emplace_back(platform::OpenProcess(platform::PROCESS_QUERY_LIMITED_INFORMATION, 0, pid));
    return orphans_.back().get();
  }

  static bool Running(platform::HANDLE process) { return platform::WaitForSingleObject(process, 0) == platform::WAIT_TIMEOUT; }

  std::size_t StampsIn(const fs::path& map) const {
    const std::string text = ReadFile(map);
    std::size_t count = 0;
    for (std::size_t at = text.find(kCrcStampMarker); at != std::string::npos; at = text.find(kCrcStampMarker, at + 1)) {
      ++count;
    }
    return count;
  }

  std::vector<platform::UniqueHandle> orphans_;
};

// While the orphan holds the folder: no launcher is started from it, and the
// next start's installer gives up after its time-out without writing a file.
TEST_F(OrphanedInstallerTest, NothingStartsFromNorWritesIntoTheFolderWhileTheOrphanHoldsIt) {
  const LauncherBuild v1 = MakeBuild("1.0.0.1", 0);
  const LauncherBuild v2 = MakeBuild("2.0.0.1", 1);
  Stage(v1, v2);
  // It sleeps (as if it wrote for long) until the test ends it.
  platform::HANDLE orphan = OrphanAnInstaller(60000);
  ASSERT_NE(orphan, nullptr);

  env_.Set("RAVO_INSTALL_LOCK_WAIT_MS", "300");
  EXPECT_EQ(NextStartFolder(), fs::path()) << "no launcher from a folder an installer holds";
  EXPECT_THAT(MainLogMessagesContaining(logPath_, "Not starting the launcher in "),
              Contains("Not starting the launcher in " + RegisteredFolder().string() +
                       ": an installation holds the folder"));

  EXPECT_TRUE(CompleteStaged()) << "the update stays staged";
  EXPECT_THAT(MainLogMessagesContaining(logPath_, "Install status: "), Contains("Install status: GeneralFailure"));
  EXPECT_TRUE(Running(orphan));
  EXPECT_TRUE(HoldsWhole(RegisteredFolder(), v1)) << "the second installer wrote nothing";
  EXPECT_EQ(StampsIn(RegisteredFolder() / kCrcMapFile), 1u);
}

// The next start's installer waits for the orphan to end, then installs; the
// folder ends whole with one stamp in its map and the launcher starts.
TEST_F(OrphanedInstallerTest, TheNextInstallerWaitsForTheOrphanAndTheFolderEndsWhole) {
  const LauncherBuild v1 = MakeBuild("1.0.0.1", 0);
  const LauncherBuild v2 = MakeBuild("2.0.0.1", 1);
  Stage(v1, v2);
  const std::size_t installersBefore = ReadJsonLines(record()).size();
  platform::HANDLE orphan = OrphanAnInstaller(static_cast<int>(Limit(std::chrono::seconds(3)).count()));
  ASSERT_NE(orphan, nullptr);

  EXPECT_FALSE(CompleteStaged()) << "installed by this start";
  EXPECT_FALSE(Running(orphan)) << "the second installer waited for the orphan";
  EXPECT_EQ(ReadJsonLines(record()).size(), installersBefore + 2);
  EXPECT_THAT(MainLogMessagesContaining(logPath_, "Install status: "), Contains("Install status: Ok"));
  EXPECT_FALSE(fs::exists(updateFolder()));
  EXPECT_EQ(StampsIn(RegisteredFolder() / kCrcMapFile), 1u);
  EXPECT_TRUE(HoldsWhole(RegisteredFolder(), v2));
  EXPECT_EQ(NextStartFolder(), RegisteredFolder());
}

}  // namespace
}  // namespace ravo::test
