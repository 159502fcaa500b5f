/*
 * Tests for FetchRemotePatcherConfig, which fetches one JSON document over HTTPS from a scripted
 * server into a folder, returns its text and deletes the downloaded file. On a failing status, an
 * oversized body, a stalled transfer, an unreachable host or no network route it returns nothing
 * and leaves no file; the log shows why. The fixture gives its own Downloader hooks before any
 * fetch, and each test scripts the server and then calls Fetch.
 */
#include "updater/remote_app_config.h"

#include <gtest/gtest.h>

#include <string>

#include "support/https_fixture.h"
#include "support/main_log_reader.h"
#include "support/scoped_main_log.h"
#include "updater/downloader.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using test::ScriptedResponse;

// Served as the body in the success case; Fetch must return it byte for byte.
constexpr const char* kDocument = R"({"settings": {"launcher": {"patcher": {"x": 1}}}})";

class RemoteAppConfigTest : public test::HttpsTest {
 protected:
  RemoteAppConfigTest() {
    DownloaderHooks hooks;
    // A no-op sleep, so any wait between attempts costs the tests no time.
    hooks.sleep = [](std::chrono::seconds) {};
    // Captures this, so a test can flip route_ after construction and before Fetch.
    hooks.hasDefaultRoute = [this] { return route_; };
    hooks.limits.lowSpeedSeconds = 30;  // generous: transfers here must not fail on a loaded machine
    downloader_.SetHooks(hooks);
  }

  std::optional<std::string> Fetch() {
    return FetchRemotePatcherConfig(downloader_, folder_, "content.ravo.example", kAppConfigPath, limits_);
  }
  // The file is named after the last segment of the request path, so its absence after Fetch shows
  // the fetch removed it.
  bool FileLeft() const { return fs::exists(folder_ / "getApplicationConfiguration"); }

  Downloader downloader_;
  RemoteAppConfigLimits limits_;
  bool route_ = true;
  // The folder name holds a space.
  fs::path folder_ = temp() / "user data";
  test::ScopedMainLog log_{temp() / "tidewell.log"};
};

TEST_F(RemoteAppConfigTest, TheDocumentIsReadAndItsFileRemoved) {
  server_->Script(kAppConfigPath, ScriptedResponse{.body = kDocument});
  EXPECT_EQ(Fetch(), kDocument);
  EXPECT_FALSE(FileLeft());
  ASSERT_EQ(server_->Requests().size(), 1u);
  EXPECT_EQ(server_->Requests()[0].line, "GET /en/api/getApplicationConfiguration HTTP/1.1");
}

// A server that fails, sends more than a document or takes longer than a
// start-up can wait gives no document, leaves no file and says why.
TEST_F(RemoteAppConfigTest, AFailingOrHostileServerGivesNothing) {
  limits_.maxBytes = 4096;
  // 1 MiB of '{' is 256 times the 4096-byte limit set above, whether its size is announced by
  // length or only seen as chunks arrive.
  const std::string huge(1 << 20, '{');
  // A clock that stands still, and one that jumps past the deadline once the
  // server has the request.
  const NanosecondClock still = [] { return std::int64_t{0}; };
  std::size_t asked = 0;
  // Returns 0 until the server has recorded a request beyond `asked`, then 31 s in nanoseconds,
  // which is past the 30000 ms named in the expected log line.
  const NanosecondClock late = [&] { return server_->Requests().size() > asked ? std::int64_t{31'000'000'000} : 0; };
  struct Case {
    const char* name;
    ScriptedResponse response;
    NanosecondClock clock;
    const char* logged;  // the line that says why; empty: the downloader's own line only
  } cases[] = {
      {"not found", ScriptedResponse{.status = 404, .body = "{}"}, still, ""},
      {"too large by its length", ScriptedResponse{.body = huge}, still, "Remote app config refused: more than 4096 bytes"},
      {"too large while it arrives", ScriptedResponse{.body = huge, .chunked = true, .chunkSize = 1000}, still,
       "Remote app config refused: more than 4096 bytes"},
      {"too slow", ScriptedResponse{.body = kDocument, .stallAfter = 10}, late,
       "Remote app config refused: no answer within 30000 ms"},
  };
  for (const Case& c : cases) {
    server_->Script(kAppConfigPath, c.response);
    // Taken after scripting and before Fetch, so the late clock jumps only once this case's
    // request arrives.
    asked = server_->Requests().size();
    limits_.clock = c.clock;
    // The log file grows across cases, so counts are taken first and each case must add exactly
    // one line.
    const std::size_t failures = test::MainLogMessagesContaining(log_.path(), "Error downloading").size();
    const std::size_t reasons = *c.logged ? test::MainLogMessagesContaining(log_.path(), c.logged).size() : 0;
    EXPECT_EQ(Fetch(), std::nullopt) << c.name;
    EXPECT_FALSE(FileLeft()) << c.name;
    EXPECT_EQ(test::MainLogMessagesContaining(log_.path(), "Error downloading").size(), failures + 1) << c.name;
    if (*c.logged) {
      EXPECT_EQ(test::MainLogMessagesContaining(log_.path(), c.logged).size(), reasons + 1) << c.name;
    }
  }
}

TEST_F(RemoteAppConfigTest, AnUnreachableServerGivesNothing) {
  // Routes the host to port 1 on loopback, so the connection itself fails and the downloader logs
  // one error.
  env_.Set("RAVO_CONNECT_TO", "content.ravo.example:443:127.0.0.1:1");  // nothing listens there
  EXPECT_EQ(Fetch(), std::nullopt);
  EXPECT_FALSE(FileLeft());
  EXPECT_EQ(test::MainLogMessagesContaining(log_.path(), "Error downloading").size(), 1u);
}

TEST_F(RemoteAppConfigTest, WithoutANetworkRouteNothingIsAsked) {
  route_ = false;
  server_->Script(kAppConfigPath, ScriptedResponse{.body = kDocument});
  EXPECT_EQ(Fetch(), std::nullopt);
  // With no route, not even one request reaches the server.
  EXPECT_TRUE(server_->Requests().empty());
}

}  // namespace
}  // namespace ravo
