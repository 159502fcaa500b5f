// A start that ends in the pause between two attempts of its package
// download, seen from outside the program: Tidewell.exe, started the way
// Steam starts it on a machine with nothing installed, cannot fetch the
// package, is killed after its first failed attempt, and its partial
// download stays in the temporary folder; the next start's download of the
// package removes it.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_online_services.h"
#include "support/main_log_reader.h"
#include "support/missing_package_release.h"
#include "support/spawned_process.h"
#include "support/steam_store_start.h"
#include "support/test_machine.h"
#include "support/test_time.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeOnlineServices;
using test::kMissingPackagePath;
using test::kReleaseDownloadHost;

class EndedDownloadTest : public test::MachineTest {
 protected:
  EndedDownloadTest() {
    test::SetSteamGameVariables(env_);
    server_ = test::ServeMissingPackageRelease(FakeOnlineServices::ServerScript({}), temp() / "server", env_);
  }

  fs::path tempFolder() const { return home() / ".local" / "share" / "Temp"; }
  fs::path logFile() const { return home() / ".config" / "RAVO Launcher" / "Steam" / "tidewell.log"; }

  // The package's private downloads in the temporary folder.
  std::vector<fs::path> PartialPackages() const {
    std::vector<fs::path> found;
    std::error_code ec;
    for (auto it = fs::directory_iterator(tempFolder(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.rfind("app-1.2.0.1300.", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".zip") {
        found.push_back(it->path());
      }
    }
    return found;
  }

  std::unique_ptr<test::HttpsServerProcess> server_;
};

TEST_F(EndedDownloadTest, APartialDownloadOfAStartKilledInARetryPauseIsRemovedByTheNextStart) {
  const fs::path program = test::BinPath("Tidewell.exe");
  const std::string failedAttempt = std::string("Error downloading https://") + kReleaseDownloadHost + kMissingPackagePath;
  std::string pid;
  {
    test::SpawnedProcess start(program, {program.string()}, temp());
    start.CloseInput();
    // The first attempt has failed: the program pauses before the next one.
    ASSERT_TRUE(test::WaitUntil(
        [&] { return !test::MainLogMessagesContaining(logFile(), failedAttempt).empty(); },
        std::chrono::seconds(60)))
        << test::ReadFile(logFile());
    pid = std::to_string(start.pid());
    start.Kill();
    EXPECT_EQ(start.Wait(), 128 + 9);
  }
  const std::vector<fs::path> left = PartialPackages();
  ASSERT_EQ(left.size(), 1u) << "the killed start left its partial download";
  EXPECT_EQ(left[0].filename().string().rfind("app-1.2.0.1300." + pid + "-", 0), 0u) << left[0];

  EXPECT_EQ(test::RunProgram(program, {program.string()}, temp(), 120).exitCode, 0);
  EXPECT_EQ(PartialPackages(), std::vector<fs::path>{}) << "nothing of either start is left";
  EXPECT_EQ(test::MainLogMessagesContaining(logFile(), "Removing " + left[0].string() + ": a download that process " +
                                                           pid + " left unfinished")
                .size(),
            1u)
      << test::ReadFile(logFile());
}

}  // namespace
}  // namespace ravo
