/*
 * Drives the error reporter against a scripted HTTPS server and checks what reaches it, on the
 * wire, in the log and on disk. Each test builds an EventReporter from a copy of the fixture's
 * start settings, calls Report, waits on Client().Flush, then reads the posted bodies back through
 * ParseEnvelope. The fixture points the process-wide Logger at a temporary file so tests can count
 * logged lines, and scripts a success answer for the envelope path that single tests replace with
 * failures or delays. Kept reports live under databaseFolder/pending, which several tests inspect
 * directly.
 */
#include "foundation/event_reporting.h"

#include <gtest/gtest.h>


#include "foundation/logger.h"
#include "foundation/process_facts.h"
#include "platform/file_io.h"
#include "support/https_fixture.h"
#include "support/main_log_reader.h"
#include "support/odd_entries.h"
#include "support/test_time.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ScriptedResponse;

// Every envelope is posted to this path; the scripted answers and the request lookups all key on
// it.
constexpr const char* kEnvelopePath = "/api/42/envelope/";

// The three lines of an envelope with one event item.
struct ParsedEnvelope {
  json header, item, event;
};

// Splits the body at its first two newlines and parses each part; the payload is cut to the item's
// "length" bytes rather than to the next newline.
ParsedEnvelope ParseEnvelope(const std::string& body) {
  ParsedEnvelope e;
  auto first = body.find('\n');
  auto second = body.find('\n', first + 1);
  e.header = json::parse(body.substr(0, first));
  e.item = json::parse(body.substr(first + 1, second - first - 1));
  std::string payload = body.substr(second + 1, e.item["length"].get<std::size_t>());
  e.event = json::parse(payload);
  return e;
}

// 8-4-4-4-12 lower-case hex digits.
bool IsUuidText(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Positions 8, 13, 18 and 23 must be dashes, and every other position a hex digit that is not
    // upper case, so "a" passes where "A" fails.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i])) || std::isupper(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

class EventReportingTest : public test::HttpsTest {
 protected:
  EventReportingTest() {
    // The logger is process-wide, so each test points it at its own temporary file, which the
    // log-reading checks then read.
    logFile_ = temp() / "tidewell.log";
    Logger::Instance().SetPath(logFile_);
    Logger::Instance().Open(true);
    start_.databaseFolder = temp() / "user" / "sdata" / "prod";
    start_.dsn = "https://publickey@errors.ravo.example/42";
    start_.releaseName = "ravo-launcher@1.0.0.1-abc123";
    // Facts hold JSON texts or plain strings; the send test expects the scalar members of the JSON
    // ones to become tags, and the "empty" fact, the null ram.swap and the nested os.vcruntime to
    // give none.
    start_.contextFacts = {
        {"os", R"({"os.name":"Windows","os.version":"10.0.19045","os.code_page":1252,"os.vcruntime":{"x64":"14.38"}})"},
        {"ram", R"({"ram.total":16.0,"ram.usage_percentage":42,"ram.swap":null,"ram.ok":true})"},
        {"drm", "Steam"},
        {"patcher.version", "1.0.0.1"},
        {"empty", ""},
    };
    // Default answer; tests that need failures or delays script the same path again.
    server_->Script(kEnvelopePath, ScriptedResponse{.body = R"({"id":"x"})"});
  }
  ~EventReportingTest() override {
    // Clears the path and closes the logger so the process-wide logger does not keep this
    // fixture's file after the test.
    Logger::Instance().SetPath({});
    Logger::Instance().Open(false);
  }
  std::unique_ptr<EventReporter> MakeReporter(bool underWine = false) {
    EventReporterStart start = start_;
    // The start lambda holds a copy taken now, so a test must change start_ before calling
    // MakeReporter; the second lambda answers whether the process runs under Wine.
    return std::make_unique<EventReporter>([start] { return start; }, [underWine] { return underWine; });
  }
  std::vector<ParsedEnvelope> Sent() {
    std::vector<ParsedEnvelope> out;
    // Parses every body posted to the envelope path, in the order the server recorded them.
    for (const auto& r : server_->RequestsFor(kEnvelopePath)) out.push_back(ParseEnvelope(r.body));
    return out;
  }

  fs::path logFile_;
  EventReporterStart start_;
};

TEST_F(EventReportingTest, SendsOneEnvelopeWithLevelCategoryReleaseTagsAndExtras) {
  auto reporter = MakeReporter();
  reporter->Report(kEventError, "Could not parse manifest file", "updater",
                   {{"manifest_url", "https://download.ravo.example/launcher/release/ravo_installer.json"},
                    {"installed_version", "NONE"},
                    {"details", R"({"a":1,"b":"x","c":[1],"d":true,"e":2.5,"f":{"g":1},"h":5000000000})"},
                    {"", "no key"}});
  // Waits for the worker to finish posting; the slow-service test shows Flush returning false
  // while a post is still out.
  ASSERT_TRUE(reporter->Client().Flush(test::Limit(std::chrono::seconds(20))));
  auto requests = server_->RequestsFor(kEnvelopePath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-sentry-envelope");
  ASSERT_TRUE(requests[0].Header("X-Sentry-Auth"));
  EXPECT_NE(requests[0].Header("X-Sentry-Auth")->find("sentry_key=publickey"), std::string::npos);

  ParsedEnvelope e = ParseEnvelope(requests[0].body);
  EXPECT_EQ(e.item["type"], "event");
  // The envelope header repeats the event's id, so the two must match.
  EXPECT_EQ(e.header["event_id"], e.event["event_id"]);
  EXPECT_EQ(e.header["dsn"], "https://publickey@errors.ravo.example/42");
  EXPECT_EQ(e.event["level"], "error");
  EXPECT_EQ(e.event["logger"], "updater");
  EXPECT_EQ(e.event["message"]["formatted"], "Could not parse manifest file");
  EXPECT_EQ(e.event["release"], "ravo-launcher@1.0.0.1-abc123");
  EXPECT_EQ(e.event["environment"], "prod");
  // Tag values are strings: 1252 becomes "1252", the double 16.0 becomes "16.000000" and true
  // becomes "true".
  EXPECT_EQ(e.event["tags"], (json{{"os.name", "Windows"},
                                   {"os.version", "10.0.19045"},
                                   {"os.code_page", "1252"},
                                   {"ram.total", "16.000000"},
                                   {"ram.usage_percentage", "42"},
                                   {"ram.ok", "true"},
                                   {"drm", "Steam"},
                                   {"patcher.version", "1.0.0.1"}}));
  // Plain texts stay strings and a text starting with a brace becomes an object, of which only the
  // scalar members are expected, so the array c and the object f drop out; the entry with an empty
  // key is absent too.
  EXPECT_EQ(e.event["extra"],
            (json{{"manifest_url", "https://download.ravo.example/launcher/release/ravo_installer.json"},
                  {"installed_version", "NONE"},
                  {"details", {{"a", 1}, {"b", "x"}, {"d", true}, {"e", 2.5}, {"h", static_cast<std::int32_t>(5000000000LL)}}}}));
  // The user id is checked only for its UUID shape.
  EXPECT_TRUE(IsUuidText(e.event["user"]["id"].get<std::string>())) << e.event["user"];
}

TEST_F(EventReportingTest, ExtrasDoNotCarryOverToTheNextEvent) {
  auto reporter = MakeReporter();
  // The empty string here is kept as an extra, unlike the empty fact, which gives no tag.
  reporter->Report(kEventWarning, "first", "updater", {{"object", R"({"a":1})"}, {"text", "plain"}, {"empty", ""}});
  reporter->Report(kEventInfo, "second", "launch", {});
  reporter->Report(kEventFatal, "third", "updater", {{"other", "x"}});
  ASSERT_TRUE(reporter->Client().Flush(test::Limit(std::chrono::seconds(20))));
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].event["extra"], (json{{"object", {{"a", 1}}}, {"text", "plain"}, {"empty", ""}}));
  EXPECT_EQ(sent[0].event["level"], "warning");
  // An empty extras list must give an empty object, not the previous event's extras.
  EXPECT_EQ(sent[1].event["extra"], json::object());
  EXPECT_EQ(sent[1].event["level"], "info");
  EXPECT_EQ(sent[1].event["logger"], "launch");
  EXPECT_EQ(sent[2].event["extra"], (json{{"other", "x"}}));
  EXPECT_EQ(sent[2].event["level"], "fatal");
  EXPECT_EQ(sent[0].event["user"], sent[2].event["user"]);  // one user id per process
}

TEST_F(EventReportingTest, SampleRateZeroSendsNothing) {
  // With a rate of zero every event is dropped before sending, yet the reporter counts as started
  // and no capture failure is logged, which tells sampling apart from a failed capture.
  start_.sampleRate = 0.0;
  auto reporter = MakeReporter();
  for (int i = 0; i < 5; ++i) reporter->Report(kEventError, "sampled", "updater", {});
  ASSERT_TRUE(reporter->Client().Flush(test::Limit(std::chrono::seconds(20))));
  EXPECT_TRUE(reporter->Started());
  EXPECT_TRUE(server_->Requests().empty());
  EXPECT_TRUE(test::MainLogMessagesContaining(logFile_, "Could not capture event").empty());
}

TEST_F(EventReportingTest, SampleRateAboveOneIsClampedToAlways) {
  // A rate of 7 behaves like 1: each of the three events is posted.
  start_.sampleRate = 7.0;
  auto reporter = MakeReporter();
  for (int i = 0; i < 3; ++i) reporter->Report(kEventError, "kept", "updater", {});
  ASSERT_TRUE(reporter->Client().Flush(test::Limit(std::chrono::seconds(20))));
  EXPECT_EQ(server_->RequestsFor(kEnvelopePath).size(), 3u);
}

TEST_F(EventReportingTest, NoEndpointMeansNoReporting) {
  // An empty DSN makes start-up fail: the database folder is never created, the start failure is
  // logged once and each of the two reports logs a capture failure.
  start_.dsn = "";
  auto reporter = MakeReporter();
  reporter->Report(kEventError, "one", "updater", {});
  reporter->Report(kEventError, "two", "updater", {});
  EXPECT_FALSE(reporter->Started());
  EXPECT_FALSE(fs::exists(start_.databaseFolder));
  EXPECT_EQ(test::MainLogMessagesContaining(logFile_, "Initialization failed; certain features won't be available").size(), 1u);
  EXPECT_EQ(test::MainLogMessagesContaining(logFile_, "Could not capture event").size(), 2u);
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(EventReportingTest, UnderWineTheReporterStartsButSendsNothing) {
  // Under Wine start-up succeeds, but the single report is refused, logged once as a capture
  // failure and never posted.
  auto reporter = MakeReporter(/*underWine=*/true);
  reporter->Report(kEventError, "one", "updater", {});
  ASSERT_TRUE(reporter->Client().Flush(test::Limit(std::chrono::seconds(20))));
  EXPECT_TRUE(reporter->Started());
  EXPECT_EQ(test::MainLogMessagesContaining(logFile_, "Could not capture event").size(), 1u);
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(EventReportingTest, SecretsInTagsExtrasAndMessageAreMasked) {
  // A secret goes into a fact, the message, a plain extra and an object extra, covering each place
  // the event takes text from.
  start_.contextFacts["os"] = R"({"os.name":"steam userid=76561198000000001"})";
  auto reporter = MakeReporter();
  reporter->Report(kEventError, "failed for steam userid=76561198000000002", "updater",
                   {{"user", "steam userid=76561198000000003"}, {"obj", R"({"who":"epicuserid=abcdef"})"}});
  ASSERT_TRUE(reporter->Client().Flush(test::Limit(std::chrono::seconds(20))));
  auto requests = server_->RequestsFor(kEnvelopePath);
  ASSERT_EQ(requests.size(), 1u);
  // This digit run is shared by all three ids, so one search covers each of them.
  EXPECT_EQ(requests[0].body.find("7656119800000000"), std::string::npos) << requests[0].body;
  EXPECT_EQ(requests[0].body.find("abcdef"), std::string::npos) << requests[0].body;
  ParsedEnvelope e = ParseEnvelope(requests[0].body);
  // The prefix stays and each character after it is masked, so the text keeps its length.
  EXPECT_EQ(e.event["extra"]["user"], "steam userid******************");
}

TEST_F(EventReportingTest, LoginCodesTokensAndKeysNeverReachAReport) {
  // A fact member named as a token never becomes a tag, while auth.kind beside it does.
  start_.contextFacts["auth"] = R"({"session_token":"fact-token-1","auth.kind":"exchange"})";
  auto reporter = MakeReporter();
  // The restart path reports the command line it could not start again.
  reporter->Report(kEventError, "Could not restart with -AUTH_PASSWORD=msg-code-2", "updater",
                   {{"args", "restart 42 -- -AUTH_LOGIN=unused -AUTH_PASSWORD=arg-code-3 -AUTH_TYPE=exchangecode"},
                    {"password", "plain-secret-4"},
                    {"response", R"({"refresh_token":"json-token-5","ticket":12345678,"status":"ok"})"},
                    {"header", "Authorization: Bearer header-token-6"}});
  ASSERT_TRUE(reporter->Client().Flush(test::Limit(std::chrono::seconds(20))));
  auto requests = server_->RequestsFor(kEnvelopePath);
  ASSERT_EQ(requests.size(), 1u);
  // Each secret is searched for in the raw body, so a copy in any part of the envelope fails the
  // test.
  for (const char* secret : {"fact-token-1", "msg-code-2", "arg-code-3", "plain-secret-4", "json-token-5", "12345678",
                             "header-token-6"}) {
    EXPECT_EQ(requests[0].body.find(secret), std::string::npos) << secret << " in " << requests[0].body;
  }
  ParsedEnvelope e = ParseEnvelope(requests[0].body);
  // Only the value after -AUTH_PASSWORD= is masked, one asterisk per character, ten in all; the
  // login and type switches stay readable.
  EXPECT_EQ(e.event["extra"]["args"], "restart 42 -- -AUTH_LOGIN=unused -AUTH_PASSWORD=********** -AUTH_TYPE=exchangecode");
  // A whole extra named password is masked; its fourteen characters become fourteen asterisks.
  EXPECT_EQ(e.event["extra"]["password"], "**************");
  // Inside the parsed response, refresh_token and ticket are masked while status stays readable.
  EXPECT_EQ(e.event["extra"]["response"]["status"], "ok");
  EXPECT_EQ(e.event["tags"]["auth.kind"], "exchange");
}

TEST_F(EventReportingTest, ReportReturnsWhileTheServiceIsSlow) {
  // A 30-second delay keeps the post open past every wait in this test.
  server_->Script(kEnvelopePath, ScriptedResponse{.delay = test::Limit(std::chrono::seconds(30))});
  auto reporter = MakeReporter();
  reporter->Report(kEventError, "slow", "updater", {});
  // The caller is back while the worker still waits for the answer.
  EXPECT_TRUE(server_->WaitForRequests(1, std::chrono::seconds(20)));
  // The post is still out, so a 50 ms flush must fail.
  EXPECT_FALSE(reporter->Client().Flush(std::chrono::milliseconds(50)));
  reporter.reset();  // closing aborts the post in flight and keeps the envelope
  std::size_t kept = 0;
  // Counts only .envelope files, so other entries in pending are not counted.
  for (auto& entry : fs::directory_iterator(start_.databaseFolder / "pending")) kept += entry.path().extension() == ".envelope";
  EXPECT_EQ(kept, 1u);
}

TEST_F(EventReportingTest, UnsentEnvelopeIsKeptAndSentAfterTheNextStart) {
  // The first post fails with 503 and the next one succeeds.
  server_->Script(kEnvelopePath, {ScriptedResponse{.status = 503}, ScriptedResponse{.status = 200}});
  {
    auto reporter = MakeReporter();
    reporter->Report(kEventError, "kept for later", "updater", {});
    // Flush still succeeds after the 503; the report is left on disk, as the next assertion
    // checks.
    ASSERT_TRUE(reporter->Client().Flush(test::Limit(std::chrono::seconds(20))));
  }
  ASSERT_EQ(server_->RequestsFor(kEnvelopePath).size(), 1u);
  ASSERT_FALSE(fs::is_empty(start_.databaseFolder / "pending"));
  // A kept report can carry what the user typed: private to the user.
  const fs::path database = start_.databaseFolder;
  // The sdata folder, the database folder and pending must each be 0700, and each kept file 0600.
  for (const fs::path& folder : {database.parent_path(), database, database / "pending"}) {
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all) << folder;
  }
  for (const auto& kept : fs::directory_iterator(start_.databaseFolder / "pending")) {
    EXPECT_EQ(kept.status().permissions(), fs::perms::owner_read | fs::perms::owner_write) << kept.path();
  }
  // The next reporter sends the kept envelope as well as its own new event.
  auto next = MakeReporter();
  next->Report(kEventError, "new", "updater", {});
  ASSERT_TRUE(next->Client().Flush(test::Limit(std::chrono::seconds(20))));
  auto sent = Sent();
  // Three posts: the failed first attempt, the resend of that report and the new event, so "kept
  // for later" appears twice.
  ASSERT_EQ(sent.size(), 3u);
  std::vector<std::string> messages;
  for (const auto& e : sent) messages.push_back(e.event["message"]["formatted"]);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "kept for later"), 2);
  // The resent envelope is removed once the server accepts it.
  EXPECT_TRUE(fs::is_empty(start_.databaseFolder / "pending"));
}

// Kept reports are the client's own files in a folder of the user's own: an
// odd entry among them (a link to any file of the user, a FIFO, a folder) is
// never read, sent or waited on, and one in the place of the folder itself
// never takes a report elsewhere; each is named once in the log, and the
// reports go on without it.
TEST_F(EventReportingTest, OddEntriesAmongKeptReportsAreNeitherSentNorWrittenThrough) {
  const fs::path pending = start_.databaseFolder / "pending";
  fs::create_directories(pending);
  test::WriteFile(temp() / "secret.txt", "a file of the user's that is no report");
  std::vector<fs::path> odd;
  // One entry per odd kind, each named like a kept report, so only its kind can keep it from being
  // read.
  for (const test::OddEntry kind : test::OddEntryKinds()) {
    odd.push_back(pending / ("odd-" + std::to_string(static_cast<int>(kind)) + ".envelope"));
    test::MakeOddEntry(odd.back(), kind, temp() / "outside");
  }
  // A link to a user file named like a report; the file must be neither posted nor changed.
  fs::create_symlink(temp() / "secret.txt", pending / "secret.envelope");
  {
    auto reporter = MakeReporter();
    reporter->Report(kEventError, "new", "updater", {});
    ASSERT_TRUE(reporter->Client().Flush(test::Limit(std::chrono::seconds(20))));
  }
  const auto sent = Sent();
  // Only the new report is posted: no odd entry and not the link's target.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event["message"]["formatted"], "new");
  for (std::size_t i = 0; i < odd.size(); ++i) {
    const std::string what = test::OddEntryDescription(test::OddEntryKinds()[i]);
    EXPECT_EQ(test::MainLogMessagesContaining(logFile_, "Ignoring error report \"" + odd[i].string() + "\": it is " + what)
                  .size(),
              1u)
        << odd[i];
    // Each odd entry is still there, with the same kind, after the reporter has run.
    EXPECT_EQ(platform::OddEntryAt(odd[i]), what) << "left as it was";
  }
  EXPECT_EQ(test::ReadFile(temp() / "secret.txt"), "a file of the user's that is no report");

  // In the place of the folder: a link to a folder elsewhere, or any odd entry.
  server_->Script(kEnvelopePath, ScriptedResponse{.status = 503});
  fs::create_directories(temp() / "elsewhere");
  std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> places = {
      {"a symbolic link", [this](const fs::path& p) { fs::create_directory_symlink(temp() / "elsewhere", p); }}};
  for (const test::OddEntry kind : test::OddEntryKinds()) {
    if (kind == test::OddEntry::kFolder) continue;  // the folder's own kind
    places.emplace_back(test::OddEntryDescription(kind),
                        [this, kind](const fs::path& p) { test::MakeOddEntry(p, kind, temp() / "outside"); });
  }
  for (std::size_t i = 0; i < places.size(); ++i) {
    SCOPED_TRACE(i);
    // A fresh user folder per case, so each log line names a path no other case used and the count
    // of one holds.
    start_.databaseFolder = temp() / ("user" + std::to_string(i)) / "sdata" / "prod";
    fs::create_directories(start_.databaseFolder);
    // Puts the odd entry where pending belongs before the reporter starts.
    places[i].second(start_.databaseFolder / "pending");
    {
      auto reporter = MakeReporter();
      reporter->Report(kEventError, "not sent", "updater", {});
      ASSERT_TRUE(reporter->Client().Flush(test::Limit(std::chrono::seconds(20))));
    }
    EXPECT_EQ(test::MainLogMessagesContaining(logFile_, "Cannot keep error reports in \"" +
                                                            (start_.databaseFolder / "pending").string() +
                                                            "\": it is " + places[i].first)
                  .size(),
              1u);
    // Nothing may be written through the link into the folder it points at.
    EXPECT_TRUE(fs::is_empty(temp() / "elsewhere"));
  }
}

// The only test of the process-wide reporter, which starts once per process.
TEST_F(EventReportingTest, ReportEventLogsOneErrorLineAndSendsWithTheMachineFacts) {
  // The process-wide reporter reads its endpoint and key from these variables; the key shows up in
  // the auth header below.
  env_.Set("RAVO_ERROR_REPORT_ENDPOINT", "https://errors.ravo.example/42");
  env_.Set("RAVO_ERROR_REPORT_KEY", "deploymentkey");
  SetPatcherPlatform("Steam");
  ReportEvent(kEventError, "disk full", "updater", {{"a", "b"}});
  // Level 7 is unknown: the log line carries the bare message and the event is sent as an error.
  ReportEvent(7, "bare message", "updater", {});
  ReportEvent(kEventInfo, "just so", "updater", {});
  // Level -1 writes nothing to the log but is still sent, as debug.
  ReportEvent(-1, "not logged", "updater", {});
  ASSERT_TRUE(EventReporter::Instance().Client().Flush(test::Limit(std::chrono::seconds(20))));
  // Resets the platform so later tests do not see "Steam".
  SetPatcherPlatform("");

  std::vector<std::string> events;
  for (const auto& e : test::ReadMainLog(logFile_)) {
    // Every line is logged at ERROR from updater_shared.cpp whatever the event's level; only the
    // text prefix differs.
    EXPECT_EQ(e.level, "ERROR") << e.message;
    EXPECT_EQ(e.source, "updater_shared.cpp");
    events.push_back(e.message);
  }
  EXPECT_EQ(events, (std::vector<std::string>{"Error: disk full", "bare message", "Info: just so"}));

  auto sent = Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].event["level"], "error");
  EXPECT_EQ(sent[0].event["extra"], (json{{"a", "b"}}));
  EXPECT_EQ(sent[1].event["level"], "error");  // an unknown level is sent as an error
  EXPECT_EQ(sent[3].event["level"], "debug");
  // The process-wide reporter uses the build's ReleaseName, not a value set by the test.
  EXPECT_EQ(sent[0].event["release"], ReleaseName());
  const json& tags = sent[0].event["tags"];
  EXPECT_EQ(tags["drm"], "Steam");
  EXPECT_TRUE(std::any_of(tags.items().begin(), tags.items().end(), [](const auto& t) { return t.key().rfind("os.", 0) == 0; }))
      << tags;
  auto auth = server_->RequestsFor(kEnvelopePath)[0].Header("X-Sentry-Auth");
  ASSERT_TRUE(auth);
  EXPECT_NE(auth->find("sentry_key=deploymentkey"), std::string::npos);
  // The database folder is built from home, the product folder and the platform set above.
  EXPECT_TRUE(fs::is_directory(home() / ".config" / "RAVO Launcher" / "Steam" / "sdata" / "prod"));
}

// Only a text whose first character is a brace and that parses as JSON gives an object; a leading
// space, an array, empty text or broken text give null.
TEST(ParseJsonObjectOrNull, OnlyTextsStartingWithABraceParse) {
  EXPECT_EQ(ParseJsonObjectOrNull(R"({"a":1})"), (json{{"a", 1}}));
  EXPECT_TRUE(ParseJsonObjectOrNull("").is_null());
  EXPECT_TRUE(ParseJsonObjectOrNull(" {\"a\":1}").is_null());
  EXPECT_TRUE(ParseJsonObjectOrNull("[1]").is_null());
  EXPECT_TRUE(ParseJsonObjectOrNull("{broken").is_null());
}

TEST(ReleaseName, NamesTheBuildVersionAndRevision) {
  std::string name = ReleaseName();
  ASSERT_EQ(name.rfind("ravo-launcher@", 0), 0u) << name;
  std::string rest = name.substr(14);
  auto dash = rest.find('-');
  ASSERT_NE(dash, std::string::npos) << name;
  EXPECT_EQ(std::count(rest.begin(), rest.begin() + dash, '.'), 3) << name;
  EXPECT_GT(rest.size(), dash + 1) << name;
}

}  // namespace
}  // namespace ravo
