// The server program that the demo and the end-to-end tests use, driven the
// way they drive it: a script file, its CA file and port file, its request log.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "foundation/logger.h"
#include "support/https_server_process.h"
#include "support/test_machine.h"
#include "updater/downloader.h"
#include "updater/update_manifest.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;

// The machine fixture supplies the temp folder and the env_ overrides used below.
class HttpsServerToolTest : public test::MachineTest {};

TEST_F(HttpsServerToolTest, ServesScriptedRoutesToTheDownloaderAndLogsRequests) {
  // A 70000-byte body, which the script sends chunked.
  test::WriteFile(temp() / "package.bin", std::string(70000, 'p'));
  // The manifest route also sends a Date header with date_mode "lower". The package route answers
  // with 503 first and then with the file, so the package download must retry once.
  nlohmann::json script = {
      {"names", {"download.ravo.example"}},
      {"routes",
       {{"/launcher/release/ravo_installer_shared.json",
         {{{"body", R"({"version": "3.0.0.0"})"}, {"date", "Tue, 01 Jun 2021 10:00:00 GMT"}, {"date_mode", "lower"}}}},
        {"/pkg/app.zip", {{{"status", 503}}, {{"body_file", (temp() / "package.bin").string()}, {"chunked", true}}}}}}};
  test::HttpsServerProcess server(temp() / "server", script.dump());
  // The CA file and connect-to mapping let the downloader reach the loopback server under the
  // scripted host name and accept its certificate.
  env_.Set("RAVO_EXTRA_CA_FILE", server.CaFile().string());
  env_.Set("RAVO_CONNECT_TO", server.ConnectTo("download.ravo.example"));

  Downloader downloader;
  DownloaderHooks hooks;
  // No real sleeping between retries, and a network route is always reported.
  hooks.sleep = [](std::chrono::seconds) {};
  hooks.hasDefaultRoute = [] { return true; };
  downloader.SetHooks(hooks);
  std::vector<std::string> headers;
  DownloadRequest manifest;
  manifest.Folder = temp() / "dl";
  manifest.Quiet = true;
  manifest.OnHeader = [&](const std::string& line) { headers.push_back(line); };
  ASSERT_TRUE(DownloadToFolder(downloader, "https://download.ravo.example/launcher/release/ravo_installer_shared.json", manifest));
  UpdateManifest parsed;
  ASSERT_TRUE(ParseManifest(temp() / "dl" / "ravo_installer_shared.json", parsed));
  EXPECT_EQ(parsed.version, "3.0.0.0");
  std::int64_t date = 0;
  for (const auto& h : headers) {
    // Each header line that parses as a date overwrites `date`, so the last one wins.
    if (auto d = DateFromHeaderLine(h)) date = *d;
  }
  // The scripted Date header, in Unix seconds.
  EXPECT_EQ(date, 1622541600);

  DownloadRequest package;
  package.Folder = temp() / "dl";
  package.Quiet = true;
  package.Attempts = 2;
  ASSERT_TRUE(DownloadToFolder(downloader, "https://download.ravo.example/pkg/app.zip", package));
  EXPECT_EQ(test::ReadFile(temp() / "dl" / "app.zip"), std::string(70000, 'p'));

  std::istringstream log(test::ReadFile(server.RequestLog()));
  std::vector<nlohmann::json> requests;
  for (std::string line; std::getline(log, line);) requests.push_back(nlohmann::json::parse(line));
  // The manifest request, the failed package request and its retry.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["line"], "GET /launcher/release/ravo_installer_shared.json HTTP/1.1");
  // Host is the first header the downloader sends.
  EXPECT_EQ(requests[0]["headers"][0], (nlohmann::json{"Host", "download.ravo.example"}));
  EXPECT_EQ(requests[2]["line"], "GET /pkg/app.zip HTTP/1.1");
}

}  // namespace
}  // namespace ravo
