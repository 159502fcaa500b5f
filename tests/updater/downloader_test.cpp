#include "updater/downloader.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/resources.h"

#include <atomic>
#include <csignal>
#include <functional>
#include <map>
#include <set>
#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "foundation/logger.h"
#include "foundation/translator_wrapper.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "support/fifo_release.h"
#include "support/https_fixture.h"
#include "support/odd_entries.h"
#include "support/spawned_process.h"
#include "support/test_time.h"
#include "support/main_log_reader.h"
#include "support/scoped_main_log.h"
#include "support/test_tls.h"
#include "yorl/yorl_manager.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using test::ScriptedResponse;

using test::RandomBytes;

std::vector<PendingTelemetryEvent> DownloadFailedEventsSince(std::size_t before) {
  auto all = YorlManager::Instance()->PendingEvents();
  std::vector<PendingTelemetryEvent> out;
  for (std::size_t i = before; i < all.size(); ++i) {
    if (all[i].index == kTelemetryDownloadFailed) out.push_back(all[i]);
  }
  return out;
}

struct Completion {
  int calls = 0;
  fs::path file;
  bool success = false;
  DownloadCompletionCallable Callable() {
    return [this](const fs::path& f, bool ok) {
      ++calls;
      file = f;
      success = ok;
    };
  }
};

class DownloaderTest : public test::HttpsTest {
 protected:
  DownloaderTest() {
    hooks_.sleep = [this](std::chrono::seconds s) { sleeps_.push_back(static_cast<int>(s.count())); };
    hooks_.hasDefaultRoute = [] { return true; };
    hooks_.defaultFolder = [this] { return temp() / "tmp"; };
    // Generous for transfers that must succeed on a loaded machine; the stall
    // test shortens it to a second.
    hooks_.limits.lowSpeedSeconds = 30;
    downloader_.SetHooks(hooks_);
    eventsBefore_ = YorlManager::Instance()->PendingEvents().size();
  }
  ~DownloaderTest() override {
  }

  DownloadRequest Request(int attempts = 1) {
    DownloadRequest r;
    r.Folder = temp() / "dl";
    r.Quiet = true;
    r.Attempts = attempts;
    r.OnComplete = completion_.Callable();
    return r;
  }
  std::vector<std::string> ErrorLines() { return test::MainLogMessagesContaining(logFile_, "Error downloading "); }

  Downloader downloader_;
  DownloaderHooks hooks_;
  std::vector<int> sleeps_;
  Completion completion_;
  fs::path logFile_ = temp() / "tidewell.log";
  test::ScopedMainLog mainLog_{logFile_};
  std::size_t eventsBefore_ = 0;
};

TEST_F(DownloaderTest, DownloadsBodyIntoFileNamedAfterUrl) {
  std::string body = RandomBytes(100000, 1);
  server_->Script("/launcher/release/pkg.zip", ScriptedResponse{.body = body});
  EXPECT_TRUE(DownloadToFolder(downloader_, DownloadUrl("/launcher/release/pkg.zip?x=1/2"), Request()));
  EXPECT_EQ(completion_.calls, 1);
  EXPECT_TRUE(completion_.success);
  EXPECT_EQ(completion_.file, temp() / "dl" / "pkg.zip");
  EXPECT_EQ(test::ReadFile(temp() / "dl" / "pkg.zip"), body);
  EXPECT_GT(downloader_.LastSpeed(), 0);
  EXPECT_TRUE(ErrorLines().empty());
}

// A private download never touches the file named after the URL, which may
// be another process's download under way: it writes a name of its own, the
// completion reads it whole, and it is gone once the completion returned.
// Two private downloads of one URL at once each get their own file.
TEST_F(DownloaderTest, APrivateDownloadHasAFileOfItsOwnThatGoesAfterTheCompletion) {
  const std::string body = RandomBytes(200000, 4);
  server_->Script("/launcher/release/ravo_installer_shared.json", ScriptedResponse{.body = body});
  test::WriteFile(temp() / "dl" / "ravo_installer_shared.json", "another process's half-written file");
  const std::string url = DownloadUrl("/launcher/release/ravo_installer_shared.json");

  std::vector<std::string> seen(2);
  std::vector<fs::path> files(2);
  std::vector<std::thread> downloads;
  for (std::size_t i = 0; i < 2; ++i) {
    downloads.emplace_back([&, i] {
      DownloadRequest request = Request();
      request.Private = true;
      request.OnComplete = [&, i](const fs::path& file, bool success) {
        files[i] = file;
        if (success) seen[i] = test::ReadFile(file);
      };
      EXPECT_TRUE(DownloadToFolder(downloader_, url, std::move(request)));
    });
  }
  for (auto& download : downloads) download.join();

  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(seen[i], body);
    EXPECT_EQ(files[i].parent_path(), temp() / "dl");
    EXPECT_EQ(files[i].extension(), ".json");
    EXPECT_NE(files[i].filename().string().find("." + std::to_string(::getpid()) + "-"), std::string::npos)
        << files[i];
    EXPECT_FALSE(fs::exists(files[i]));
  }
  EXPECT_NE(files[0], files[1]);
  EXPECT_EQ(test::ReadFile(temp() / "dl" / "ravo_installer_shared.json"), "another process's half-written file");
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(temp() / "dl")) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<fs::path>{"ravo_installer_shared.json"});
}

// A file of a bounded kind stops one byte past the bound instead of reading
// a huge answer whole; its reader then refuses it by its size.
TEST_F(DownloaderTest, ABoundedDownloadStopsOneBytePastItsBound) {
  server_->Script("/p/manifest.json", ScriptedResponse{.body = std::string(300000, 'x')});
  DownloadRequest request = Request(4);
  request.MaxBytes = 100000;
  EXPECT_TRUE(DownloadToFolder(downloader_, DownloadUrl("/p/manifest.json"), std::move(request)));
  EXPECT_TRUE(completion_.success);
  EXPECT_EQ(fs::file_size(temp() / "dl" / "manifest.json"), 100001u);
  EXPECT_EQ(server_->RequestsFor("/p/manifest.json").size(), 1u) << "not fetched again";
}

// Lowers one resource limit of this process (each test runs in its own) for
// the life of the object; a write past the file-size limit fails with EFBIG
// instead of ending the process.
class ScopedSoftLimit {
 public:
  ScopedSoftLimit(int resource, rlim_t value) : resource_(resource) {
    ::getrlimit(resource_, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = value;
    ::setrlimit(resource_, &lowered);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
  }
  ~ScopedSoftLimit() {
    ::setrlimit(resource_, &saved_);
    std::signal(SIGXFSZ, oldHandler_);
  }

 private:
  int resource_;
  rlimit saved_{};
  void (*oldHandler_)(int) = nullptr;
};

// Whether this build checks for undefined behaviour: its checks need
// descriptors of their own on whatever thread runs one (a pipe to probe
// memory), so in a process with none left they report sound code as broken.
#if defined(RAVO_UNDEFINED_BEHAVIOUR_CHECKS)
constexpr bool kChecksNeedDescriptors = true;
#else
constexpr bool kChecksNeedDescriptors = false;
#endif

// A full disk, a temporary folder that cannot exist and no descriptor left
// (not where the checks above run): each fails the download on its first
// attempt with a log line naming the cause, the completion hears of it once,
// and bytes already on disk stay.
TEST_F(DownloaderTest, DiskAndDescriptorFaultsFailWithALogLineAndKeepWhatIsOnDisk) {
  const std::string body = RandomBytes(300000, 3);
  server_->Script("/p/big.zip", ScriptedResponse{.body = body, .serveRanges = true});
  test::WriteFile(temp() / "not-a-folder", "x");
  struct Case {
    const char* name;
    std::function<std::unique_ptr<ScopedSoftLimit>()> fault;
    bool defaultFolder;
    std::string logLine;
    bool takesEveryDescriptor = false;
  } cases[] = {
      {"full disk", [] { return std::make_unique<ScopedSoftLimit>(RLIMIT_FSIZE, 150000); }, false,
       "Could not write the download to " + (temp() / "dl" / "big.zip").string() + ": File too large"},
      {"missing temporary folder", [] { return nullptr; }, true, "Could not open output file"},
      {"no descriptor left",
       [] {
         // Every descriptor number up to the limit is taken already.
         const int next = ::dup(0);
         ::close(next);
         return std::make_unique<ScopedSoftLimit>(RLIMIT_NOFILE, static_cast<rlim_t>(next));
       },
       false, "Could not open output file", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.takesEveryDescriptor && kChecksNeedDescriptors) continue;
    completion_ = Completion{};
    test::WriteFile(temp() / "dl" / "big.zip", "partial");
    DownloaderHooks hooks = hooks_;
    if (c.defaultFolder) hooks.defaultFolder = [this] { return temp() / "not-a-folder" / "tmp"; };
    downloader_.SetHooks(hooks);
    DownloadRequest request = Request();
    if (c.defaultFolder) request.Folder.clear();
    request.ResumeOffset = 7;
    bool downloaded = true;
    // A limit holds for the whole process: the server's thread that may
    // still be ending the previous case's connection would meet it too.
    ASSERT_TRUE(server_->WaitUntilIdle(std::chrono::seconds(30)));
    // The log stays where it is and keeps its descriptor: one opened again
    // while none is left could lose the line looked for.
    const std::size_t linesBefore = test::MainLogMessagesContaining(logFile_, c.logLine).size();
    {
      auto fault = c.fault();
      downloaded = DownloadToFolder(downloader_, DownloadUrl("/p/big.zip"), request);
    }
    EXPECT_FALSE(downloaded);
    EXPECT_EQ(completion_.calls, 1);
    EXPECT_FALSE(completion_.success);
    EXPECT_EQ(test::MainLogMessagesContaining(logFile_, c.logLine).size(), linesBefore + 1);
    EXPECT_EQ(test::ReadFile(temp() / "dl" / "big.zip").substr(0, 7), "partial");
  }
  // With the fault gone the same download resumes and completes.
  downloader_.SetHooks(hooks_);
  completion_ = Completion{};
  DownloadRequest request = Request();
  request.ResumeOffset = 7;
  test::WriteFile(temp() / "dl" / "big.zip", body.substr(0, 7));
  EXPECT_TRUE(DownloadToFolder(downloader_, DownloadUrl("/p/big.zip"), request));
  EXPECT_EQ(test::ReadFile(temp() / "dl" / "big.zip"), body);
}

TEST_F(DownloaderTest, ChunkedBodyAndHeadersReachTheCallables) {
  std::string body = RandomBytes(20000, 2);
  ScriptedResponse r{.headers = {{"X-Custom", "yes"}}, .body = body, .dateMode = ScriptedResponse::DateMode::kLowerCase,
                     .chunked = true, .chunkSize = 777};
  server_->Script("/m.json", r);
  std::vector<std::string> headers;
  DownloadRequest request = Request();
  request.OnHeader = [&](const std::string& line) { headers.push_back(line); };
  ASSERT_TRUE(DownloadToFolder(downloader_, DownloadUrl("/m.json"), request));
  EXPECT_EQ(test::ReadFile(temp() / "dl" / "m.json"), body);
  ASSERT_FALSE(headers.empty());
  EXPECT_EQ(headers.front(), "HTTP/1.1 200 OK\r\n");
  EXPECT_NE(std::find(headers.begin(), headers.end(), "X-Custom: yes\r\n"), headers.end());
  EXPECT_TRUE(std::any_of(headers.begin(), headers.end(), [](const std::string& h) { return h.rfind("date: ", 0) == 0; }));
}

TEST_F(DownloaderTest, FourFailedAttemptsLogSleepReportAndCompleteOnce) {
  server_->Script("/p/fail.zip", ScriptedResponse{.status = 500, .body = "oops"});
  std::string url = DownloadUrl("/p/fail.zip?k=v");
  EXPECT_FALSE(DownloadToFolder(downloader_, url, Request(4)));

  fs::path dest = temp() / "dl" / "fail.zip";
  std::vector<std::string> expected;
  for (int i = 0; i < 4; ++i) {
    expected.push_back("Error downloading " + url + " to " + dest.string() + "(" + (i == 3 ? "final " : "") +
                       "attempt: " + std::to_string(i) + " out of 4) - Err: 22 (HTTP response code said error)");
  }
  EXPECT_EQ(ErrorLines(), expected);
  EXPECT_EQ(sleeps_, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(server_->RequestsFor("/p/fail.zip").size(), 4u);
  EXPECT_EQ(completion_.calls, 1);
  EXPECT_FALSE(completion_.success);
  EXPECT_EQ(completion_.file, dest);

  auto events = DownloadFailedEventsSince(eventsBefore_);
  ASSERT_EQ(events.size(), 1u);
  auto payload = nlohmann::json::parse(events[0].payload);
  EXPECT_EQ(payload, (nlohmann::json{{"url", url}, {"error", 22}, {"error_string", "HTTP response code said error"},
                                     {"error_category", "curl"}}));
  EXPECT_EQ(events[0].payload, payload.dump());  // compact
}

TEST_F(DownloaderTest, SuccessOnSecondAttemptLogsOnceAndSendsNoTelemetry) {
  std::string body = RandomBytes(3000, 3);
  server_->Script("/p/second.zip", {ScriptedResponse{.status = 503}, ScriptedResponse{.body = body}});
  EXPECT_TRUE(DownloadToFolder(downloader_, DownloadUrl("/p/second.zip"), Request(4)));
  EXPECT_EQ(ErrorLines().size(), 1u);
  EXPECT_EQ(sleeps_, (std::vector<int>{1}));
  EXPECT_EQ(completion_.calls, 1);
  EXPECT_TRUE(completion_.success);
  EXPECT_EQ(test::ReadFile(temp() / "dl" / "second.zip"), body);
  EXPECT_TRUE(DownloadFailedEventsSince(eventsBefore_).empty());
}

TEST_F(DownloaderTest, ErrorStatusBodyNeverBecomesTheFile) {
  server_->Script("/p/missing.zip", ScriptedResponse{.status = 404, .body = "<html>not here</html>"});
  EXPECT_FALSE(DownloadToFolder(downloader_, DownloadUrl("/p/missing.zip"), Request()));
  EXPECT_EQ(test::ReadFile(temp() / "dl" / "missing.zip"), "");
  EXPECT_FALSE(completion_.success);
}

TEST_F(DownloaderTest, ResumeAtOffsetAsksForTheRestAndEndsByteIdentical) {
  std::string body = RandomBytes(5000, 4);
  server_->Script("/p/resume.zip", ScriptedResponse{.body = body, .serveRanges = true});
  test::WriteFile(temp() / "dl" / "resume.zip", body.substr(0, 1000));
  DownloadRequest request = Request();
  request.ResumeOffset = 1000;
  ASSERT_TRUE(DownloadToFolder(downloader_, DownloadUrl("/p/resume.zip"), request));
  auto requests = server_->RequestsFor("/p/resume.zip");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Range"), "bytes=1000-");
  EXPECT_EQ(test::ReadFile(temp() / "dl" / "resume.zip"), body);
}

TEST_F(DownloaderTest, RetryAfterDroppedConnectionResumesFromFileSize) {
  std::string body = RandomBytes(50000, 5);
  server_->Script("/p/drop.zip", {ScriptedResponse{.body = body, .closeAfter = 20000, .serveRanges = true},
                                  ScriptedResponse{.body = body, .serveRanges = true}});
  ASSERT_TRUE(DownloadToFolder(downloader_, DownloadUrl("/p/drop.zip"), Request(3)));
  auto requests = server_->RequestsFor("/p/drop.zip");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].Header("Range"));
  EXPECT_EQ(requests[1].Header("Range"), "bytes=20000-");
  EXPECT_EQ(test::ReadFile(temp() / "dl" / "drop.zip"), body);
  ASSERT_EQ(ErrorLines().size(), 1u);
  EXPECT_NE(ErrorLines()[0].find("Err: 18 "), std::string::npos);  // partial file
}

TEST_F(DownloaderTest, ServerWithoutRangesMakesTheRetryStartOver) {
  std::string body = RandomBytes(6000, 9);
  server_->Script("/p/noranges.zip", ScriptedResponse{.body = body});
  test::WriteFile(temp() / "dl" / "noranges.zip", body.substr(0, 1000));
  DownloadRequest request = Request(2);
  request.ResumeOffset = 1000;
  ASSERT_TRUE(DownloadToFolder(downloader_, DownloadUrl("/p/noranges.zip"), request));
  auto requests = server_->RequestsFor("/p/noranges.zip");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("Range"), "bytes=1000-");
  EXPECT_FALSE(requests[1].Header("Range"));
  EXPECT_EQ(test::ReadFile(temp() / "dl" / "noranges.zip"), body);
  ASSERT_EQ(ErrorLines().size(), 1u);
  EXPECT_NE(ErrorLines()[0].find("Err: 33 ("), std::string::npos) << ErrorLines()[0];
}

TEST_F(DownloaderTest, RangeNotSatisfiableOnResumeMeansComplete) {
  std::string body = RandomBytes(4000, 6);
  server_->Script("/p/whole.zip", ScriptedResponse{.body = body, .serveRanges = true});
  test::WriteFile(temp() / "dl" / "whole.zip", body);
  DownloadRequest request = Request();
  request.ResumeOffset = 4000;
  EXPECT_TRUE(DownloadToFolder(downloader_, DownloadUrl("/p/whole.zip"), request));
  EXPECT_EQ(test::ReadFile(temp() / "dl" / "whole.zip"), body);
  EXPECT_TRUE(completion_.success);
}

TEST_F(DownloaderTest, RangeNotSatisfiableWithoutResumeIsAFailure) {
  server_->Script("/p/416.zip", ScriptedResponse{.status = 416});
  EXPECT_FALSE(DownloadToFolder(downloader_, DownloadUrl("/p/416.zip"), Request()));
}

TEST_F(DownloaderTest, ProgressReturningOneCancelsEveryAttempt) {
  server_->Script("/p/cancel.zip", ScriptedResponse{.body = RandomBytes(200000, 7), .chunkDelay = std::chrono::milliseconds(5)});
  DownloadRequest request = Request(2);
  int calls = 0;
  request.OnProgress = [&](TransferContext* context, double, double) {
    EXPECT_NE(context, nullptr);
    ++calls;
    return 1;
  };
  EXPECT_FALSE(DownloadToFolder(downloader_, DownloadUrl("/p/cancel.zip"), request));
  EXPECT_GE(calls, 2);
  auto lines = ErrorLines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_NE(line.find("Err: 42 ("), std::string::npos) << line;
  EXPECT_EQ(completion_.calls, 1);
  EXPECT_FALSE(completion_.success);
  auto events = DownloadFailedEventsSince(eventsBefore_);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(events[0].payload)["error"], 42);
}

TEST_F(DownloaderTest, ThrowingCallablesNeverCrossTheTransfer) {
  server_->Script("/p/t.zip", ScriptedResponse{.body = RandomBytes(5000, 10)});
  DownloadRequest request = Request();
  request.OnHeader = [](const std::string&) { throw std::runtime_error("header"); };
  EXPECT_TRUE(DownloadToFolder(downloader_, DownloadUrl("/p/t.zip"), request));
  request.OnProgress = [](TransferContext*, double, double) -> int { throw std::runtime_error("progress"); };
  EXPECT_FALSE(DownloadToFolder(downloader_, DownloadUrl("/p/t.zip"), request));
  ASSERT_EQ(ErrorLines().size(), 1u);
  EXPECT_NE(ErrorLines()[0].find("Err: 42 ("), std::string::npos);
}

TEST_F(DownloaderTest, FollowsRedirectToHttps) {
  std::string body = "manifest";
  server_->Script("/old/m.json", ScriptedResponse{.redirectTo = "https://content.ravo.example/new/m.json"});
  server_->Script("/new/m.json", ScriptedResponse{.body = body});
  ASSERT_TRUE(DownloadToFolder(downloader_, DownloadUrl("/old/m.json"), Request()));
  EXPECT_EQ(test::ReadFile(temp() / "dl" / "m.json"), body);
}

TEST_F(DownloaderTest, RedirectLoopEndsAfterTenRedirects) {
  server_->Script("/loop.zip", ScriptedResponse{.redirectTo = "/loop.zip"});
  EXPECT_FALSE(DownloadToFolder(downloader_, DownloadUrl("/loop.zip"), Request()));
  EXPECT_EQ(server_->RequestsFor("/loop.zip").size(), 11u);  // the first request and ten redirects
  ASSERT_EQ(ErrorLines().size(), 1u);
  EXPECT_NE(ErrorLines()[0].find("Err: 47 ("), std::string::npos);
}

TEST_F(DownloaderTest, StalledBodyIsAbortedByTheLowSpeedLimit) {
  hooks_.limits.lowSpeedSeconds = 1;  // a stall ends after a second, not a minute
  downloader_.SetHooks(hooks_);
  server_->Script("/stall.zip", ScriptedResponse{.body = RandomBytes(10000, 8), .stallAfter = 0});
  EXPECT_FALSE(DownloadToFolder(downloader_, DownloadUrl("/stall.zip"), Request()));
  ASSERT_EQ(ErrorLines().size(), 1u);
  EXPECT_NE(ErrorLines()[0].find("Err: 28 ("), std::string::npos);
}

// TLS stays verified: each of these fails without a request reaching a
// server it should not trust, without a body written, and (where curl got as
// far as a transfer) with one error line naming curl's code. Only the
// built-in roots and the CA handed in count: the test CA placed in the
// machine's usual trust locations is not enough.
TEST_F(DownloaderTest, TransfersThatCannotBeVerifiedAreRefused) {
  test::TestCertificateAuthority foreignCa("Foreign CA");
  test::HttpsServer foreign(foreignCa);
  foreign.Script("/p.zip", ScriptedResponse{.body = "payload"});
  server_->Script("/p.zip", ScriptedResponse{.body = "payload"});
  server_->Script("/plain.zip", ScriptedResponse{.redirectTo = "http://download.ravo.example/plain.zip"});
  struct Case {
    const char* name;
    std::string url;
    std::function<void()> arrange;   // what makes the transfer unverifiable
    const test::HttpsServer* server;  // the server whose requests are counted
    std::size_t requests;             // requests it sees
    const char* error;                // in the one error line; null: not checked
  };
  const Case cases[] = {
      {"a redirect to http", DownloadUrl("/plain.zip"), [] {}, server_.get(), 1, "Err: 1 ("},  // unsupported protocol
      {"a plain http URL", "http://download.ravo.example/p.zip", [] {}, server_.get(), 0, nullptr},
      {"a server of a foreign CA", DownloadUrl("/p.zip"),
       [&] { ConnectHostsTo(foreign, {"download.ravo.example"}); }, &foreign, 0, "Err: 60 ("},
      {"a wrong host name", "https://wrong.ravo.example/p.zip",
       [&] { ConnectHostsTo(*server_, {"wrong.ravo.example"}); }, server_.get(), 0, "Err: 60 ("},
      {"the machine's trust store only", DownloadUrl("/p.zip"),
       [&] {
         for (const char* name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) env_.Set(name, caFile_.string());
         env_.Set("SSL_CERT_DIR", caFile_.parent_path().string());
         env_.Set("RAVO_EXTRA_CA_FILE", std::nullopt);
       },
       server_.get(), 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a trusted setup, with a downloader of its own
    // so that nothing of an earlier case's transfer is reused.
    ConnectHostsTo(*server_, {"download.ravo.example"});
    env_.Set("RAVO_EXTRA_CA_FILE", caFile_.string());
    for (const char* name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE", "SSL_CERT_DIR"}) env_.Set(name, std::nullopt);
    c.arrange();
    Downloader downloader;
    downloader.SetHooks(hooks_);
    const std::size_t requestsBefore = c.server->Requests().size();
    const std::size_t linesBefore = ErrorLines().size();
    EXPECT_FALSE(DownloadToFolder(downloader, c.url, Request()));
    EXPECT_EQ(c.server->Requests().size() - requestsBefore, c.requests);
    for (const char* name : {"p.zip", "plain.zip"}) {
      std::error_code ec;
      EXPECT_FALSE(fs::file_size(temp() / "dl" / name, ec) > 0 && !ec) << name;
    }
    if (c.error) {
      const auto lines = ErrorLines();
      ASSERT_EQ(lines.size(), linesBefore + 1);
      EXPECT_NE(lines.back().find(c.error), std::string::npos) << lines.back();
    }
  }
}

TEST_F(DownloaderTest, TheRootsBuiltIntoTheProgramAreTrusted) {
  server_->Script("/p.zip", ScriptedResponse{.body = "payload"});
  const std::string pem = test::ReadFile(caFile_);
  platform::ScopedResourceOverride roots(platform::RT_RCDATA, platform::IDR_ROOT_CERTIFICATES, pem);
  env_.Set("RAVO_EXTRA_CA_FILE", std::nullopt);
  EXPECT_TRUE(DownloadToFolder(downloader_, DownloadUrl("/p.zip"), Request()));
  EXPECT_EQ(test::ReadFile(temp() / "dl" / "p.zip"), "payload");
}

// A root may come as a "TRUSTED CERTIFICATE" block marked with the uses it
// is rejected for: marked so for every use, neither as a built-in root nor
// in the CA file handed in does it let a server through; unmarked it does.
TEST_F(DownloaderTest, ARootMarkedAsRejectedLetsNoServerThrough) {
  server_->Script("/p.zip", ScriptedResponse{.body = "payload"});
  const std::string pem = test::ReadFile(caFile_);
  const fs::path marked = temp() / "marked-ca.pem";
  for (bool rejected : {true, false}) {
    SCOPED_TRACE(rejected ? "rejected" : "unmarked");
    const std::string block = test::TrustedCertificateBlock(pem, rejected);
    test::WriteFile(marked, block);
    env_.Set("RAVO_EXTRA_CA_FILE", marked.string());
    Downloader fromFile;
    fromFile.SetHooks(hooks_);
    EXPECT_EQ(DownloadToFolder(fromFile, DownloadUrl("/p.zip"), Request()), !rejected) << "the CA file handed in";

    platform::ScopedResourceOverride roots(platform::RT_RCDATA, platform::IDR_ROOT_CERTIFICATES, block);
    env_.Set("RAVO_EXTRA_CA_FILE", std::nullopt);
    Downloader builtIn;
    builtIn.SetHooks(hooks_);
    EXPECT_EQ(DownloadToFolder(builtIn, DownloadUrl("/p.zip"), Request()), !rejected) << "the built-in roots";
  }
}

TEST_F(DownloaderTest, UrlWithoutSlashIsNotAttemptedAndReportsNothing) {
  EXPECT_FALSE(DownloadToFolder(downloader_, "no-slash.zip?a=1/2", Request(3)));
  EXPECT_EQ(completion_.calls, 0);
  EXPECT_TRUE(test::ReadMainLog(logFile_).empty());
  EXPECT_TRUE(DownloadFailedEventsSince(eventsBefore_).empty());
}

TEST_F(DownloaderTest, NameThatCouldLeaveTheFolderIsRefusedWithOneCompletion) {
  for (std::string url : {DownloadUrl("/a/.."), DownloadUrl("/a/"), DownloadUrl("/a/..%5C..\\evil.zip"), DownloadUrl("/c:evil.zip")}) {
    Completion completion;
    DownloadRequest request = Request(3);
    request.OnComplete = completion.Callable();
    EXPECT_FALSE(DownloadToFolder(downloader_, url, request)) << url;
    EXPECT_EQ(completion.calls, 1) << url;
    EXPECT_FALSE(completion.success);
  }
  EXPECT_TRUE(server_->Requests().empty());
  EXPECT_TRUE(DownloadFailedEventsSince(eventsBefore_).empty());
}

TEST_F(DownloaderTest, AttemptCountBelowOneMeansOneAttempt) {
  server_->Script("/p/bad.zip", ScriptedResponse{.status = 500});
  for (int attempts : {0, -3}) {
    EXPECT_FALSE(DownloadToFolder(downloader_, DownloadUrl("/p/bad.zip"), Request(attempts)));
  }
  EXPECT_EQ(server_->RequestsFor("/p/bad.zip").size(), 2u);
  EXPECT_TRUE(sleeps_.empty());
  auto lines = ErrorLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("(final attempt: 0 out of 1)"), std::string::npos);
}

TEST_F(DownloaderTest, NoNetworkRouteCompletesWithEmptyPathAndNoRequest) {
  hooks_.hasDefaultRoute = [] { return false; };
  downloader_.SetHooks(hooks_);
  server_->Script("/p.zip", ScriptedResponse{.body = "x"});
  EXPECT_FALSE(DownloadToFolder(downloader_, DownloadUrl("/p.zip"), Request(4)));
  EXPECT_EQ(completion_.calls, 1);
  EXPECT_EQ(completion_.file, fs::path());
  EXPECT_FALSE(completion_.success);
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(DownloaderTest, EmptyFolderMeansTheTemporaryFolder) {
  server_->Script("/p.zip", ScriptedResponse{.body = "x"});
  DownloadRequest request = Request();
  request.Folder.clear();
  ASSERT_TRUE(DownloadToFolder(downloader_, DownloadUrl("/p.zip"), request));
  EXPECT_EQ(completion_.file, temp() / "tmp" / "p.zip");
  EXPECT_EQ(test::ReadFile(temp() / "tmp" / "p.zip"), "x");
}

TEST_F(DownloaderTest, ExceptionFromCompletionIsCaughtAndLogged) {
  server_->Script("/p.zip", ScriptedResponse{.body = "x"});
  DownloadRequest request = Request();
  request.OnComplete = [](const fs::path&, bool) { throw std::runtime_error("bad manifest"); };
  EXPECT_TRUE(DownloadToFolder(downloader_, DownloadUrl("/p.zip"), request));
  EXPECT_EQ(test::MainLogMessagesContaining(logFile_, "bad manifest").size(), 1u);
}

// A download replaces its file whole: whatever stands at its name and is no
// file of this user goes with a line naming it, and the download starts
// from nothing (a link to a file is never taken for a part already there),
// never waiting on a FIFO nor writing through a link. A folder may hold a
// user's files: it stays, and the download fails saying so.
TEST_F(DownloaderTest, AnOddEntryAtTheFileIsReplacedButAFolderFailsTheDownload) {
  const std::string body = RandomBytes(30000, 8);
  server_->Script("/p/pkg.zip", ScriptedResponse{.body = body, .serveRanges = true});
  const fs::path file = temp() / "dl" / "pkg.zip";
  int round = 0;
  for (const test::OddEntry kind : test::OddEntryKinds()) {
    SCOPED_TRACE(test::OddEntryTrace(kind));
    fs::remove_all(temp() / "dl");
    fs::create_directories(temp() / "dl");
    fs::remove(logFile_);
    completion_ = Completion{};
    const fs::path outside = temp() / "outside" / std::to_string(++round);
    test::MakeOddEntry(file, kind, outside);
    const auto outsideBefore = test::EntriesBelow(outside);
    DownloadRequest request = Request(2);
    request.ResumeOffset = 7;  // what a caller that took the entry for a partial file asks for
    bool downloaded = false;
    const auto download = [&] { downloaded = DownloadToFolder(downloader_, DownloadUrl("/p/pkg.zip"), request); };
    if (kind == test::OddEntry::kFifo) {
      EXPECT_TRUE(test::EndsWithoutAReader(file, download)) << "the download waited on the FIFO";
    } else {
      download();
    }

    EXPECT_EQ(completion_.calls, 1);
    if (kind == test::OddEntry::kFolder) {
      EXPECT_FALSE(downloaded);
      EXPECT_EQ(test::MainLogMessagesContaining(logFile_, "Could not open output file " + file.string() +
                                                              ": a folder stands there")
                    .size(),
                2u);
      EXPECT_EQ(platform::ReadRegularFile(file / "inside").bytes, "a file of the folder");
    } else {
      EXPECT_TRUE(downloaded);
      EXPECT_EQ(test::MainLogMessagesContaining(logFile_, "Removing "),
                std::vector<std::string>{"Removing " + file.string() + ": " + test::OddEntryDescription(kind) +
                                         " in place of the download"});
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
      // Never read through what may still be a FIFO.
      EXPECT_TRUE(platform::ReadRegularFile(file).bytes == body) << "the whole body, from nothing";
    }
    EXPECT_EQ(test::EntriesBelow(outside), outsideBefore) << "a link's target is untouched";
  }
}

// The private downloads that ended processes left (a kill during a retry's
// pause leaves its partial file) are removed by the next download of the
// same name: a process id that no longer runs, or that another program has
// got since. A running copy of this program, and this process itself, may
// still be writing theirs: those stay, as does every other name.
TEST_F(DownloaderTest, PrivateDownloadsOfEndedProcessesAreRemovedByTheNextOne) {
  server_->Script("/p/pkg.zip", ScriptedResponse{.body = "the package"});
  const fs::path folder = temp() / "dl";
  fs::create_directories(folder);
  test::SpawnedProcess ended("/bin/true", {"true"});
  const pid_t endedPid = ended.pid();
  ASSERT_EQ(ended.Wait(), 0);
  test::SpawnedProcess otherProgram("/bin/sleep", {"sleep", "600"});
  // A copy of this program: an image of the same name, running elsewhere.
  fs::path image;
  ASSERT_GT(platform::GetModuleFileNameW(image), 0u);
  const fs::path copy = temp() / "copy" / image.filename();
  fs::create_directories(copy.parent_path());
  fs::copy_file("/bin/sleep", copy);
  test::SpawnedProcess runningCopy(copy, {copy.string(), "600"});
  ASSERT_TRUE(test::WaitUntil([&] {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(runningCopy.pid()) + "/exe", ec) == copy;
  }));

  const auto name = [&](pid_t pid, int n) { return fmt::format("pkg.{}-{}.zip", pid, n); };
  const std::vector<std::string> gone = {name(endedPid, 1), name(otherProgram.pid(), 3)};
  const std::vector<std::string> kept = {name(runningCopy.pid(), 1), name(::getpid(), 99999),
                                         fmt::format("other.{}-1.zip", endedPid), "pkg.zip",
                                         fmt::format("pkg.{}-1.json", endedPid), fmt::format("pkg.x{}-1.zip", endedPid)};
  for (const auto& file : gone) test::WriteFile(folder / file, "partial");
  for (const auto& file : kept) test::WriteFile(folder / file, "kept");

  DownloadRequest request = Request();
  request.Private = true;
  EXPECT_TRUE(DownloadToFolder(downloader_, DownloadUrl("/p/pkg.zip"), request));
  EXPECT_TRUE(completion_.success);

  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, std::set<std::string>(kept.begin(), kept.end()));
  EXPECT_EQ(test::MainLogMessagesContaining(logFile_, "left unfinished").size(), 2u);
  EXPECT_EQ(test::MainLogMessagesContaining(logFile_, "Removing " + (folder / gone[0]).string() +
                                                          ": a download that process " + std::to_string(endedPid) +
                                                          " left unfinished")
                .size(),
            1u);
}

TEST_F(DownloaderTest, UnopenableOutputFileIsAGenericFailure) {
  server_->Script("/p.zip", ScriptedResponse{.body = "x"});
  fs::create_directories(temp() / "dl" / "p.zip");  // a folder where the file should go
  EXPECT_FALSE(DownloadToFolder(downloader_, DownloadUrl("/p.zip"), Request()));
  EXPECT_EQ(test::MainLogMessagesContaining(logFile_, "Could not open output file ").size(), 1u);
  auto lines = ErrorLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Err: " + std::to_string(EISDIR) + " ("), std::string::npos) << lines[0];
  auto events = DownloadFailedEventsSince(eventsBefore_);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(events[0].payload)["error_category"], "generic");
}

TEST_F(DownloaderTest, UnopenableFileShowsABoxUnlessQuietOrSilent) {
  LoadStrings("en");
  server_->Script("/p.zip", ScriptedResponse{.body = "x"});
  fs::create_directories(temp() / "dl" / "p.zip");
  auto boxes = [this] {
    std::vector<nlohmann::json> out;
    std::istringstream lines(test::ReadFile(machine() / "message_boxes.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  };
  DownloadRequest loud = Request();
  loud.Quiet = false;
  EXPECT_FALSE(DownloadToFolder(downloader_, DownloadUrl("/p.zip"), loud));
  auto shown = boxes();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["text"], "Could not open output file\n" + (temp() / "dl" / "p.zip").string());
  EXPECT_EQ(shown[0]["caption"], "Error");

  EXPECT_FALSE(DownloadToFolder(downloader_, DownloadUrl("/p.zip"), Request()));  // quiet
  downloader_.SetSilent(true);
  EXPECT_FALSE(DownloadToFolder(downloader_, DownloadUrl("/p.zip"), loud));
  EXPECT_EQ(boxes().size(), 1u);
  EXPECT_EQ(test::MainLogMessagesContaining(logFile_, "Could not open output file ").size(), 3u);
}

TEST(FileNameFromUrl, TakesTheLastSegmentAndRefusesUnsafeNames) {
  struct Case {
    std::string url;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"https://h/launcher/release/ravo_installer.json", "ravo_installer.json"},
      {"https://h/a/file.zip?x=1/2", "file.zip"},
      {"https://h/a/file.zip?x=1?y=/2", "file.zip"},
      {"https://h/a/", std::nullopt},
      {"https://h/a/.", std::nullopt},
      {"https://h/a/..", std::nullopt},
      {"https://h/a/..\\..\\x.zip", std::nullopt},
      {"https://h/a/C:x.zip", std::nullopt},
      {std::string("https://h/a/x\0y.zip", 19), std::nullopt},
      {"noslash.zip", std::nullopt},
      {"https://h/a/%2e%2e", "%2e%2e"},
      // The fragment, like the query, is no part of the name.
      {"https://h/a/file.zip#../../evil.zip", "file.zip"},
      {"https://h/a/file.zip#part/other.zip", "file.zip"},
      {"https://h/a/file.zip#x?y=/z", "file.zip"},
      {"https://h/a/#/file.zip", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(FileNameFromUrl(c.url), c.name) << c.url;
}

}  // namespace
}  // namespace ravo
