// A failed download seen from outside the program: Tidewell.exe, started the
// way Steam starts it on a machine with nothing installed, cannot fetch the
// mandatory package; the online services (the fake's routes, served by the
// server program on the same loopback port) receive event 52 for it, and
// the run ends as it does without them.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_online_services.h"
#include "support/json_lines.h"
#include "support/missing_package_release.h"
#include "support/spawned_process.h"
#include "support/steam_store_start.h"
#include "support/test_machine.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeOnlineServices;
using test::kMissingPackagePath;
using test::kReleaseDownloadHost;

class DownloadFailedTelemetryTest : public test::MachineTest {
 protected:
  DownloadFailedTelemetryTest() {
    test::SetSteamGameVariables(env_);
    env_.Set("RAVO_YORL_TICK_MS", "20");
    // A queue with retries that only the exit flushes, so both events go out
    // in the exit's own flush, which the exit waits for.
    server_ = test::ServeMissingPackageRelease(FakeOnlineServices::ServerScript({{"flushRetries", 1}}), temp() / "server", env_);
  }

  int RunProgram() {
    const fs::path program = test::BinPath("Tidewell.exe");
    return test::RunProgram(program, {program.string()}, temp(), 120).exitCode;
  }
  fs::path dataFolder() const { return home() / ".config/RAVO Launcher/Steam"; }
  std::size_t PackageRequests() const {
    std::size_t count = 0;
    for (const auto& request : test::ReadJsonLines(server_->RequestLog())) {
      count += request["line"] == std::string("GET ") + kMissingPackagePath + " HTTP/1.1";
    }
    return count;
  }

  std::unique_ptr<test::HttpsServerProcess> server_;
};

// A failed download closes the window and the run ends as usual (exit 0,
// as without the online services): telemetry changes nothing of that.
TEST_F(DownloadFailedTelemetryTest, TheFailedDownloadReachesTheServicesAsEvent52AndTheExitCodeStays) {
  EXPECT_EQ(RunProgram(), 0);
  EXPECT_EQ(PackageRequests(), 4u) << "every attempt of the download failed";

  ASSERT_TRUE(fs::exists(dataFolder() / "vorda.log"));
  // The remote app configuration's failed fetch is an event 52 too, sent
  // before the layer was ready; both go out once, in the order they happened.
  const std::vector<json> posted = FakeOnlineServices::PostedEventsInLog(server_->RequestLog());
  ASSERT_EQ(posted.size(), 2u) << ::testing::PrintToString(posted);
  EXPECT_EQ(posted[0]["eventData"]["url"], "https://content.ravo.example/en/api/getApplicationConfiguration");
  EXPECT_EQ(posted[1]["eventData"]["url"], std::string("https://") + kReleaseDownloadHost + kMissingPackagePath);
  for (std::size_t i = 0; i < posted.size(); ++i) {
    EXPECT_EQ(posted[i]["eventId"], "download-failed");
    EXPECT_EQ(posted[i]["sequenceNumber"], i + 1);
  }
  EXPECT_EQ(test::ReadFile(dataFolder() / "GuaranteedTelemetry.json"), "[]") << "nothing left to send";
}

}  // namespace
}  // namespace ravo
