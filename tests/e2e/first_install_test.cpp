// The program's main job across real processes: Tidewell.exe, started the
// way Steam starts it on a machine with nothing installed, fetches the
// manifest from the release server, downloads, verifies and installs the
// launcher package, and starts the launcher from its version folder; the
// next start, with the manifest already current, hands over at once.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/json_lines.h"
#include "support/main_log_reader.h"
#include "support/spawned_process.h"
#include "support/steam_store_start.h"
#include "support/test_machine.h"
#include "support/test_time.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::Contains;
using ::testing::Not;

constexpr char kVersion[] = "1.2.0.1300";

class FirstInstallTest : public test::MachineTest {
 protected:
  FirstInstallTest() {
    test::SetSteamGameVariables(env_);
    server_ = std::make_unique<test::SpawnedProcess>(
        test::BinPath("release_server"),
        std::vector<std::string>{"release_server", "--folder", serverFolder().string(), "--version", kVersion,
                                 "--mandatory"});
    // The port file is written last: the server is ready once it is there.
    if (!test::WaitUntil([this] { return fs::exists(serverFolder() / "port.txt"); }, std::chrono::seconds(30),
                         std::chrono::milliseconds(50))) {
      throw std::runtime_error("the release server did not start");
    }
    // The remote app configuration and the online services are refused at once.
    env_.Set("RAVO_CONNECT_TO", FirstLine(serverFolder() / "connect_to.txt") +
                                    ",content.ravo.example:443:127.0.0.1:1,discovery.ravo.example:443:127.0.0.1:1,"
                                    "services.ravo.example:443:127.0.0.1:1");
    env_.Set("RAVO_EXTRA_CA_FILE", (serverFolder() / "trust.pem").string());
    env_.Set("RAVO_SIGNER_THUMBPRINTS", FirstLine(serverFolder() / "signers.txt"));
  }
  ~FirstInstallTest() override {
    if (launcherPid_ > 0) ::kill(launcherPid_, SIGKILL);
    ::kill(server_->pid(), SIGTERM);
    server_->Wait();
  }

  static std::string FirstLine(const fs::path& file) {
    std::string text = test::ReadFile(file);
    return text.substr(0, text.find('\n'));
  }

  fs::path serverFolder() const { return temp() / "server"; }
  fs::path versionFolder() const { return home() / ".local/share/RAVO Launcher" / (std::string("app-") + kVersion); }
  fs::path mainLog() const { return home() / ".config/RAVO Launcher/Steam/tidewell.log"; }

  std::vector<std::string> Requests() const {
    std::vector<std::string> lines;
    for (const auto& r : test::ReadJsonLines(serverFolder() / "requests.jsonl")) lines.push_back(r["line"]);
    return lines;
  }

  std::vector<std::string> LogMessages() const { return test::MainLogMessagesContaining(mainLog(), ""); }

  // Runs Tidewell.exe until the launcher it starts records its start; then
  // ends that launcher, which ends the program. The program's exit code, or
  // -1 when the program ended (or a minute, stretched, passed) without a launcher.
  int RunUntilTheLauncherStarts(json& start) {
    const fs::path program = test::BinPath("Tidewell.exe");
    test::SpawnedProcess run(program, {program.string()}, temp());
    const auto isNewStart = [this](const json& line) {
      return line.value("event", "") == "start" && !seen_.count(line["pid"]);
    };
    start = nullptr;
    test::WaitUntil(
        [&] {
          for (const json& line : test::ReadJsonLines(versionFolder() / "fake_launcher.jsonl")) {
            if (isNewStart(line)) {
              start = line;
              return true;
            }
          }
          return test::LastRunMessage(LogMessages()) == "Quitting instance";
        },
        std::chrono::seconds(60), std::chrono::milliseconds(50));
    if (start.is_null()) {
      run.Kill();
      run.Wait();
      return -1;
    }
    launcherPid_ = start["pid"];
    seen_.insert(launcherPid_);
    ::kill(launcherPid_, SIGTERM);
    launcherPid_ = 0;
    return run.Wait();
  }

  std::unique_ptr<test::SpawnedProcess> server_;
  int launcherPid_ = 0;
  std::set<int> seen_;
};

TEST_F(FirstInstallTest, InstallsTheReleaseAndStartsItThenHandsOverWhenCurrent) {
  json start;
  ASSERT_EQ(RunUntilTheLauncherStarts(start), 0) << ::testing::PrintToString(LogMessages());
  EXPECT_EQ(start["argv"][0], (versionFolder() / "launcher.exe").string());
  EXPECT_EQ(start["cwd"], versionFolder().string());
  EXPECT_EQ(test::ReadFile(versionFolder() / ".install"), kVersion);
  EXPECT_TRUE(fs::exists(versionFolder() / ".crcmap"));
  const std::string package = std::string("app-") + kVersion + ".zip";
  EXPECT_FALSE(fs::exists(home() / ".local/share/Temp" / package)) << "the downloaded package is deleted";
  // The manifest is read twice: by this program's own update check, then by
  // the launcher's.
  EXPECT_EQ(Requests(), (std::vector<std::string>{
                            "GET /launcher/release/ravo_installer_shared.json HTTP/1.1",
                            "GET /launcher/release/ravo_installer_shared.json HTTP/1.1",
                            "GET /launcher/release/" + package + " HTTP/1.1",
                        }));
  auto log = LogMessages();
  EXPECT_THAT(log, Contains("Installing due to mandatory update 1.2.0.1300. Current version is NONE"));
  EXPECT_THAT(log, Contains("Launcher process has been started"));
  EXPECT_EQ(test::LastRunMessage(log), "Quitting instance");

  // The next start finds the release installed and current: no download.
  // (A launcher that came up removes its start marker; this one was ended.)
  fs::remove(versionFolder() / ".start");
  fs::remove(mainLog());
  ASSERT_EQ(RunUntilTheLauncherStarts(start), 0);
  EXPECT_EQ(Requests().size(), 5u);
  EXPECT_EQ(Requests().back(), "GET /launcher/release/ravo_installer_shared.json HTTP/1.1");
  log = LogMessages();
  EXPECT_THAT(log, Contains("Current: 1.2.0.1300 Mandatory: 1.2.0.1300"));
  EXPECT_THAT(log, Not(Contains(::testing::HasSubstr("Installing due to"))));
  EXPECT_THAT(log, Contains("Launcher process has been started"));
}

}  // namespace
}  // namespace ravo
