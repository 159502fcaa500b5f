/*
 * Tests the update manifest module against a loopback HTTPS server: parsing a manifest file into
 * an UpdateManifest record, the allow-list for update URLs, the choice of manifest URL, reading
 * the server time from a "Date" header, the rollback rule, and fetching through the process-wide
 * downloader. The fixture resets the shared remote manifest, sets the storefront to Steam and
 * clears the URL variable. Its downloader hooks record each retry pause in sleeps_ instead of
 * waiting, always report a route and download into temp()/tmp. The destructor resets the hooks and
 * the platform, which outlive a test. Log expectations read the main log that mainLog_ writes to
 * logFile_.
 */
#include "updater/update_manifest.h"

#include <gtest/gtest.h>

#include "foundation/logger.h"
#include "foundation/process_facts.h"
#include "foundation/text.h"
#include "support/https_fixture.h"
#include "support/main_log_reader.h"
#include "support/scoped_main_log.h"
#include "updater/downloader.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using test::ScriptedResponse;

class ManifestTest : public test::HttpsTest {
 protected:
  ManifestTest() {
    RemoteManifest() = UpdateManifest{};
    SetPatcherPlatform("Steam");
    env_.Set("tarvilauncherupdateurl", std::nullopt);
    DownloaderHooks hooks;
    // Records each retry pause in seconds, so FailedDownloadIsLoggedAfterFourAttempts can check
    // the pauses without waiting.
    hooks.sleep = [this](std::chrono::seconds s) { sleeps_.push_back(static_cast<int>(s.count())); };
    hooks.hasDefaultRoute = [] { return true; };
    hooks.defaultFolder = [this] { return temp() / "tmp"; };
    Downloader::Instance().SetHooks(hooks);
  }
  ~ManifestTest() override {
    Downloader::Instance().SetHooks({});
    SetPatcherPlatform("");
  }
  // Every call overwrites the same temp()/manifest.json.
  fs::path Write(const std::string& text) {
    fs::path file = temp() / "manifest.json";
    test::WriteFile(file, text);
    return file;
  }
  std::vector<std::string> Lines(const std::string& fragment) { return test::MainLogMessagesContaining(logFile_, fragment); }

  fs::path logFile_ = temp() / "tidewell.log";
  test::ScopedMainLog mainLog_{logFile_};
  std::vector<int> sleeps_;
};

TEST_F(ManifestTest, ParsesEveryMember) {
  UpdateManifest m;
  // rollout_skipped is set before the parse and is false after it, although the document has no
  // such key: parsing clears the members the document does not set.
  m.rollout_skipped = true;
  ASSERT_TRUE(ParseManifest(Write(R"({
    "installer_uri": "https://download.ravo.example/launcher/app-2.0.0.0.zip",
    "installer_sha256_hash": "ab12", "version": "2.0.0.0", "mandatory_version": "1.5.0.0",
    "vc_runtime": "14.38.33130.0", "windows_version": "10.0.17134", "optional": true,
    "delay_until": 1700000000, "rollback_time": 1600000000, "update_groups": "90,10",
    "post_install_executable": "setup\u00e9.exe", "unknown": [1, 2],
    "patcher": {"uri": "https://download.ravo.example/p/zov.zip", "sha256_hash": "cd34", "version": "1.0.0.2"}})"),
                            m));
  EXPECT_EQ(m.installer_uri, "https://download.ravo.example/launcher/app-2.0.0.0.zip");
  EXPECT_EQ(m.installer_sha256_hash, "ab12");
  EXPECT_EQ(m.version, "2.0.0.0");
  EXPECT_EQ(m.mandatory_version, "1.5.0.0");
  EXPECT_EQ(m.vc_runtime, "14.38.33130.0");
  EXPECT_EQ(m.windows_version, "10.0.17134");
  EXPECT_TRUE(m.optional);
  EXPECT_FALSE(m.rollout_skipped);
  EXPECT_EQ(m.delay_until, 1700000000);
  EXPECT_EQ(m.rollback_time, 1600000000);
  EXPECT_EQ(m.update_group_low, 10);
  // "90,10" is stored in order, lower bound first.
  EXPECT_EQ(m.update_group_high, 90);
  // Widened byte by byte, not decoded: "é" is two UTF-8 bytes, so two units.
  EXPECT_EQ(m.post_install_executable, (platform::WString{u's', u'e', u't', u'u', u'p', char16_t(0xC3), char16_t(0xA9), u'.', u'e', u'x', u'e'}));
  EXPECT_EQ(m.patcher_uri, "https://download.ravo.example/p/zov.zip");
  EXPECT_EQ(m.patcher_sha256_hash, "cd34");
  EXPECT_EQ(m.patcher_version, "1.0.0.2");
  // A file parse has no HTTP header, so the server time stays 0, which counts as unknown.
  EXPECT_EQ(m.server_date, 0);
}

TEST_F(ManifestTest, TextMembersAcceptNumbersAndMissingMembersGiveDefaults) {
  UpdateManifest m;
  // A member missing from the document goes back to its default, so "old" becomes empty.
  m.installer_uri = "old";
  ASSERT_TRUE(ParseManifest(Write(R"({"version": 3, "vc_runtime": 14.5, "windows_version": true, "optional": 1})"), m));
  EXPECT_EQ(m.version, "3");
  EXPECT_EQ(m.vc_runtime, "14.5");
  EXPECT_EQ(m.windows_version, "true");
  EXPECT_TRUE(m.optional);
  EXPECT_EQ(m.installer_uri, "");
  EXPECT_EQ(m.patcher_uri, "");
  EXPECT_EQ(m.patcher_version, "");
  EXPECT_EQ(m.delay_until, 0);
}

TEST_F(ManifestTest, UpdateGroupsRules) {
  struct Case {
    std::string groups;
    std::int32_t startLow, startHigh, low, high;
  };
  // From the cases: values outside 1..100 and overflowing ones are dropped, the first two left
  // become the range in ascending order, one left gives 0 up to it, and none left keeps the
  // earlier range; "0,150,5,20" keeps 5 and 20, "5" gives 0 to 5.
  const Case cases[] = {
      {R"("90,10")", 0, 0, 10, 90},     {R"("1,100")", 0, 0, 1, 100},    {R"("0,101")", 7, 8, 7, 8},
      {R"("5")", 0, 0, 0, 5},           {R"("0,150,5,20")", 0, 0, 5, 20}, {R"(" 7x, +9")", 0, 0, 7, 9},
      {R"("")", 3, 4, 3, 4},            {R"("a,,b")", 3, 4, 3, 4},        {R"("99999999999,2")", 0, 0, 0, 2},
      {R"("30,40,50")", 0, 0, 30, 40},
  };
  for (const auto& c : cases) {
    UpdateManifest m;
    m.update_group_low = c.startLow;
    m.update_group_high = c.startHigh;
    ASSERT_TRUE(ParseManifest(Write(R"({"version": "1.0.0.0", "update_groups": )" + c.groups + "}"), m)) << c.groups;
    EXPECT_EQ(m.update_group_low, c.low) << c.groups;
    EXPECT_EQ(m.update_group_high, c.high) << c.groups;
  }
  // Unlike the other members, a missing "update_groups" keeps the earlier range instead of
  // resetting it.
  UpdateManifest missing;
  missing.update_group_low = 3;
  missing.update_group_high = 4;
  ASSERT_TRUE(ParseManifest(Write(R"({"version": "1"})"), missing));
  EXPECT_EQ(missing.update_group_low, 3);
  EXPECT_EQ(missing.update_group_high, 4);
}

TEST_F(ManifestTest, UnusableDocumentLeavesRecordAndIsLoggedAndReported) {
  // Not JSON, not an object, wrong member types, a non-object "patcher" and a number too large for
  // the time fields.
  const std::string documents[] = {
      "not json",
      "[1, 2]",
      R"({"version": ["2.0.0.0"]})",
      R"({"version": "2.0.0.0", "patcher": 5})",
      R"({"version": "2.0.0.0", "patcher": {"uri": {}}})",
      R"({"version": "2.0.0.0", "optional": "yes"})",
      R"({"version": "2.0.0.0", "delay_until": "tomorrow"})",
      R"({"version": "2.0.0.0", "rollback_time": [1]})",
      R"({"version": "2.0.0.0", "delay_until": 1e30})",
      R"({"version": "2.0.0.0", "update_groups": {"a": 1}})",
  };
  for (const auto& doc : documents) {
    UpdateManifest m;
    m.version = "1.0.0.0";
    m.update_group_low = 5;
    // A failed parse leaves every member as it was, including version and update_group_low.
    EXPECT_FALSE(ParseManifest(Write(doc), m)) << doc;
    EXPECT_EQ(m.version, "1.0.0.0") << doc;
    EXPECT_EQ(m.update_group_low, 5) << doc;
  }
  UpdateManifest m;
  EXPECT_FALSE(ParseManifest(temp() / "missing.json", m));
  auto lines = Lines("Could not parse manifest file. Installed version: ");
  // One line for each document plus one for the missing file; with no launcher installed the
  // version reads NONE.
  ASSERT_EQ(lines.size(), std::size(documents) + 1);
  EXPECT_EQ(lines[0], "Could not parse manifest file. Installed version: NONE");
  // Every line comes from the parser's own source, which the staged-update tests filter out.
  for (const auto& e : test::ReadMainLog(logFile_)) EXPECT_EQ(e.source, "updater_shared.cpp") << e.message;
}

TEST_F(ManifestTest, UpdateUrlCheckParsesTheUrl) {
  struct Case {
    std::string url;
    bool allowed;
  };
  // Allowed only over https, on the default port, with a path, no user part, and a host that is
  // the download host or one of its named staging or beta forms.
  const Case cases[] = {
      {"https://download.ravo.example/launcher/release/ravo_installer.json", true},
      {"https://download-staging.ravo.example/launcher/release/x.json", true},
      {"https://download.beta.ravo.example/x.json", true},
      {"https://download.ravo.example:443/x.json", true},
      {"https://download.ravo.example/x.json?branch=1#top", true},
      {"http://download.ravo.example/x.json", false},
      {"https://download.ravo.example", false},
      {"https://download.ravo.example:8443/x.json", false},
      {"https://download.ravo.example@evil.example/x.json", false},
      {"https://user:pw@download.ravo.example/x.json", false},
      {"https://evil.example/download.ravo.example/x.json", false},
      {"https://evil.example/?u=https://download.ravo.example/", false},
      {"https://download.ravo.example.evil.example/x.json", false},
      {"https://downloadxravo.example/x.json", false},
      {"https://download1.ravo.example/x.json", false},
      {"https://upload.ravo.example/x.json", false},
      {"https://download.ravo.example\\@evil.example/x.json", false},
      {"https://download..ravo.example/x.json", false},
      {"ftp://download.ravo.example/x.json", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAllowedUpdateUrl(Utf8ToUtf16(c.url)), c.allowed) << c.url;
  // Each of the 15 rejected URLs, the empty one included, logs one "Invalid URL" line.
  EXPECT_EQ(Lines("Invalid URL ").size(), 15u);
  EXPECT_EQ(Lines("Invalid URL http://download.ravo.example/x.json").size(), 1u);
}

TEST_F(ManifestTest, ManifestUrlChoosesVariableOrStorefrontDefault) {
  EXPECT_EQ(ManifestUrl(), "https://download.ravo.example/launcher/release/ravo_installer_shared.json");
  SetPatcherPlatform("Tarvi Launcher");
  EXPECT_EQ(ManifestUrl(), "https://download.ravo.example/launcher/release/ravo_installer.json");
  // Setting the variable under either spelling takes effect, as the two expectations show.
  env_.Set("TarviLauncherUpdateUrl", "https://download-beta.ravo.example/launcher/beta.json");
  EXPECT_EQ(ManifestUrl(), "https://download-beta.ravo.example/launcher/beta.json");
  env_.Set("tarvilauncherupdateurl", "https://evil.example/launcher/beta.json");
  // A disallowed override falls back to the storefront default and logs one line.
  EXPECT_EQ(ManifestUrl(), "https://download.ravo.example/launcher/release/ravo_installer.json");
  EXPECT_EQ(Lines("Invalid URL https://evil.example/launcher/beta.json").size(), 1u);
  // 30 characters of prefix plus 226 gives 256; that length is dropped, while the 255-character
  // prefix below is used.
  std::string longUrl = "https://download.ravo.example/" + std::string(226, 'a');
  ASSERT_EQ(longUrl.size(), 256u);
  env_.Set("tarvilauncherupdateurl", longUrl);
  EXPECT_EQ(ManifestUrl(), "https://download.ravo.example/launcher/release/ravo_installer.json");
  EXPECT_EQ(Lines("Invalid URL ").size(), 1u);  // the long value is dropped without a line
  env_.Set("tarvilauncherupdateurl", longUrl.substr(0, 255));
  EXPECT_EQ(ManifestUrl(), longUrl.substr(0, 255));
}

TEST_F(ManifestTest, DateHeaderInAnyCase) {
  struct Case {
    std::string line;
    std::optional<std::int64_t> date;
  };
  // The header name matches in any case and needs no space after the colon; an unreadable date
  // gives -1, and any other header gives no value.
  const Case cases[] = {
      {"Date: Tue, 01 Jun 2021 10:00:00 GMT\r\n", 1622541600},
      {"date: Tue, 01 Jun 2021 10:00:00 GMT\r\n", 1622541600},
      {"DATE:Tue, 01 Jun 2021 10:00:00 GMT", 1622541600},
      {"Date: yesterday-ish\r\n", -1},
      {"X-Date: Tue, 01 Jun 2021 10:00:00 GMT\r\n", std::nullopt},
      {"Last-Modified: Tue, 01 Jun 2021 10:00:00 GMT\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DateFromHeaderLine(c.line), c.date) << c.line;
}

TEST_F(ManifestTest, RollbackNeedsAKnownServerTime) {
  struct Case {
    std::int64_t serverDate, rollbackTime;
    bool due;
  };
  // Due only when the server time is known and earlier than rollback_time: 0 and -1 never,
  // 1599999999 against 1600000000 yes, equal or later no.
  const Case cases[] = {{0, 1600000000, false}, {-1, 1600000000, false}, {1599999999, 1600000000, true},
                        {1600000000, 1600000000, false}, {1600000001, 1600000000, false}};
  for (const auto& c : cases) {
    UpdateManifest m;
    m.server_date = c.serverDate;
    m.rollback_time = c.rollbackTime;
    EXPECT_EQ(RollbackDue(m), c.due) << c.serverDate;
  }
}

TEST_F(ManifestTest, FetchParsesIntoRemoteManifestWithServerTime) {
  ScriptedResponse r{.body = R"({"version": "2.1.0.0", "installer_uri": "https://download.ravo.example/a.zip"})",
                     .dateMode = ScriptedResponse::DateMode::kLowerCase, .dateText = "Tue, 01 Jun 2021 10:00:00 GMT"};
  server_->Script("/launcher/release/ravo_installer_shared.json", r);
  EXPECT_TRUE(FetchUpdateManifest());
  EXPECT_EQ(RemoteManifest().version, "2.1.0.0");
  EXPECT_EQ(RemoteManifest().server_date, 1622541600);
  // Read from a file of this fetch's own, which is gone once parsed.
  EXPECT_TRUE(fs::is_empty(temp() / "tmp"));
  EXPECT_EQ(Lines("Manifest URL: https://download.ravo.example/launcher/release/ravo_installer_shared.json").size(), 1u);
}

TEST_F(ManifestTest, OwnStoreFetchLandsInKxupdFolder) {
  SetPatcherPlatform("Tarvi Launcher");
  server_->Script("/launcher/release/ravo_installer.json",
                  ScriptedResponse{.body = R"({"version": "2.1.0.0"})", .dateMode = ScriptedResponse::DateMode::kAbsent});
  EXPECT_TRUE(FetchUpdateManifest());
  EXPECT_TRUE(fs::is_directory(temp() / "tmp" / "KXUPD"));
  EXPECT_FALSE(fs::exists(temp() / "tmp" / "KXUPD" / "ravo_installer.json")) << "the name the background updater uses";
  // With no "Date" header, server_date stays 0 and no rollback can be due.
  EXPECT_EQ(RemoteManifest().server_date, 0);  // no "Date" header: the service's time stays unknown
}

// Every start fetches the manifest, many at a time: a file at the manifest's
// name (another start's download under way) is neither read nor replaced.
TEST_F(ManifestTest, AFetchNeverReadsNorWritesTheFileAnotherStartDownloads) {
  server_->Script("/launcher/release/ravo_installer_shared.json",
                  ScriptedResponse{.body = R"({"version": "2.1.0.0", "installer_uri": "https://download.ravo.example/a.zip"})"});
  // A half-written file at the manifest's own name, as another start's download in progress leaves
  // it.
  test::WriteFile(temp() / "tmp" / "ravo_installer_shared.json", R"({"version": "2.1)");
  EXPECT_TRUE(FetchUpdateManifest());
  EXPECT_EQ(RemoteManifest().version, "2.1.0.0");
  EXPECT_EQ(test::ReadFile(temp() / "tmp" / "ravo_installer_shared.json"), R"({"version": "2.1)");
  EXPECT_TRUE(Lines("Could not parse manifest file").empty());
}

TEST_F(ManifestTest, EmptyVersionMakesTheFetchFalse) {
  server_->Script("/launcher/release/ravo_installer_shared.json", ScriptedResponse{.body = R"({"version": ""})"});
  EXPECT_FALSE(FetchUpdateManifest());
  // The fetch reports false, but the server time from the default "Date" header is still stored.
  EXPECT_GT(RemoteManifest().server_date, 0);
}

TEST_F(ManifestTest, UnparsableFileKeepsVersionOfEarlierFetch) {
  // The two scripted responses are served in turn, a good manifest then a broken one.
  server_->Script("/launcher/release/ravo_installer_shared.json",
                  {ScriptedResponse{.body = R"({"version": "2.1.0.0"})"}, ScriptedResponse{.body = "{broken"}});
  EXPECT_TRUE(FetchUpdateManifest());
  // The second fetch still returns true because the record keeps the first fetch's version, and
  // the failure logs one line.
  EXPECT_TRUE(FetchUpdateManifest());
  EXPECT_EQ(RemoteManifest().version, "2.1.0.0");
  EXPECT_EQ(Lines("Could not parse manifest file. Installed version: NONE").size(), 1u);
}

TEST_F(ManifestTest, AManifestLargerThanAnyRealOneFailsAsUnparsable) {
  // Valid JSON with a "version", padded past the 4 MiB bound.
  const std::string huge = R"({"version": "9.9.9.9", "pad": ")" + std::string(5u << 20, 'x') + R"("})";
  server_->Script("/launcher/release/ravo_installer_shared.json", ScriptedResponse{.body = huge});
  EXPECT_FALSE(FetchUpdateManifest());
  EXPECT_TRUE(RemoteManifest().version.empty());
  EXPECT_EQ(Lines("Could not parse manifest file. Installed version: NONE").size(), 1u);
  // An oversized body is not retried, and the download is removed from the folder.
  EXPECT_EQ(server_->RequestsFor("/launcher/release/ravo_installer_shared.json").size(), 1u) << "not fetched again";
  EXPECT_TRUE(fs::is_empty(temp() / "tmp"));

  // The same bound holds for a file that is already on disk.
  UpdateManifest m;
  EXPECT_FALSE(ParseManifest(Write(huge), m));
  EXPECT_TRUE(m.version.empty());
}

TEST_F(ManifestTest, FailedDownloadIsLoggedAfterFourAttempts) {
  server_->Script("/launcher/release/ravo_installer_shared.json", ScriptedResponse{.status = 500});
  EXPECT_FALSE(FetchUpdateManifest());
  EXPECT_EQ(server_->RequestsFor("/launcher/release/ravo_installer_shared.json").size(), 4u);
  // Four attempts with pauses of 1, 2 and 3 seconds between them, then one log line.
  EXPECT_EQ(sleeps_, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(Lines("Could not download manifest file").size(), 1u);
  EXPECT_TRUE(RemoteManifest().version.empty());
}

TEST_F(ManifestTest, NoRouteMeansNoFetch) {
  DownloaderHooks hooks = Downloader::Instance().Hooks();
  hooks.hasDefaultRoute = [] { return false; };
  Downloader::Instance().SetHooks(hooks);
  EXPECT_FALSE(FetchUpdateManifest());
  EXPECT_EQ(Lines("No internet connection; cannot check update").size(), 1u);
  // Without a route no request reaches the server at all.
  EXPECT_TRUE(server_->Requests().empty());
}

}  // namespace
}  // namespace ravo
