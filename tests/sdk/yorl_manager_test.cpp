// YorlManager against the loopback fake of the online services, ticked by the
// test the way the telemetry manager's ticker ticks it: the start-up steps and
// their retries, events held until telemetry is ready, the logins, shutdown.
#include "yorl/yorl_manager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_services_fixture.h"
#include "foundation/process_facts.h"
#include "support/fake_crash_agent.h"
#include "support/main_log_reader.h"
#include "support/scoped_category_sink.h"
#include "support/test_time.h"
#include "vorda_sdk/core/jobs.h"
#include "test_service.h"
#include "vorda_sdk/core/service_entry_points.h"
#include "vorda_sdk/core/telemetry.h"
#include "yorl/vorda_log.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeOnlineServices;
using test::ScriptedResponse;
using SdkState = YorlManager::SdkState;
using RetryState = YorlManager::RetryState;
using LoginState = YorlManager::LoginState;

constexpr const char* kAppId = "test-app";

YorlWaits ShortWaits() {
  YorlWaits waits;
  waits.loginWait = 0ms;
  waits.shutdownPause = 0ms;
  return waits;
}

// One queue for the program's three events, with the flush settings given.
json LauncherQueue(const std::string& queueId, const json& props) {
  return FakeOnlineServices::TelemetryQueue(queueId, props,
                                            json::array({{{"eventId", "launcher-installed"}, {"name", "patcher:launcher_installed"}},
                                                         {{"eventId", "launcher-launched"}, {"name", "patcher:launcher_launched"}},
                                                         {{"eventId", "download-failed"}, {"name", "patcher:download_failed"}}}));
}

class YorlManagerTest : public vorda::test::FakeServicesTest {
 protected:
  YorlManagerTest() : savedDrm_(DrmStartOption()) {
    SetDrmStartOption("Steam");
    SetRoute(true);
    vorda::test::LogRecorder::Clear();
  }
  ~YorlManagerTest() override {
    manager_.Shutdown();  // ends the job system of a started manager; harmless otherwise
    SetDrmStartOption(savedDrm_);
  }

  // The stand-in machine's routing table: with or without a default route.
  void SetRoute(bool defaultRoute) {
    WriteMachineFacts(json{{"network", {{"ipv4_routes", {defaultRoute ? "0.0.0.0" : "10.0.0.0"}}}}}.dump());
  }
  bool Start() { return manager_.Start(FakeOnlineServices::kDiscoveryHost, kAppId); }
  // Ticks (1 ms apart) until `done` holds; false after 30 s (stretched).
  bool TickUntil(const std::function<bool()>& done) { return TickUntil(manager_, done); }
  static bool TickUntil(YorlManager& manager, const std::function<bool()>& done) {
    return test::WaitUntil(
        [&] {
          if (done()) return true;
          manager.Tick();
          return false;
        },
        30s, 1ms);
  }
  bool TickUntilReady() {
    return TickUntil([this] { return manager_.GetSdkState() == SdkState::TelemetryReady; });
  }
  void TickFor(std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
      manager_.Tick();
      std::this_thread::sleep_for(1ms);
    }
  }
  std::size_t Requests(const std::string& path) { return services_.Server().RequestsFor(path).size(); }
  // The manager's own lines ("vorda.log") at `level` ("INFO", "WARNING", "ERROR").
  std::vector<std::string> Lines(const std::string& level) const {
    std::vector<std::string> lines;
    for (const auto& entry : test::ReadCategoryLog(sink_.path())) {
      if (entry.level == level) lines.push_back(entry.message);
    }
    return lines;
  }
  std::size_t Count(const std::string& level, const std::string& message) const {
    const auto lines = Lines(level);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), message));
  }

  std::string savedDrm_;
  test::ScopedCategorySink sink_{kVordaLogCategory, temp() / "logs" / "vorda.log"};
  YorlManager manager_{ShortWaits()};
};

// The ids and payloads of the posted events in the order the telemetry
// service took them (by sequence number; a batch may be ordered by priority).
std::vector<std::pair<std::string, json>> IdsAndData(std::vector<json> posted) {
  std::sort(posted.begin(), posted.end(),
            [](const json& a, const json& b) { return a["sequenceNumber"] < b["sequenceNumber"]; });
  std::vector<std::pair<std::string, json>> out;
  for (const json& event : posted) out.emplace_back(event["eventId"].get<std::string>(), event["eventData"]);
  return out;
}

TEST_F(YorlManagerTest, AnEventBeforeReadyIsAnnouncedAtOnceAndPostedSanitisedAheadOfLaterOnes) {
  // No rule of the queue flushes: the shutdown's own flush posts them all.
  services_.ScriptTelemetryConfiguration({json::array({LauncherQueue("q0", json::object())})});
  test::FakeCrashAgent agent(temp() / "agent", "KXAGENT64CLSLAUNCHERWIN", "RAVO Crash Agent Tarvi - Steam");
  ASSERT_TRUE(agent.WaitForWindow());
  ASSERT_TRUE(Start());
  manager_.SendTelemetry(kTelemetryDownloadFailed, R"({"url":"https://x/p.zip","ageCategory":"child","error":7})");
  // Nothing has been ticked yet: the agent hears of the event before anything else happens.
  const auto first = agent.WaitForReports(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].value("hex", "").substr(8), "34000000");
  EXPECT_EQ(manager_.GetSdkState(), SdkState::Discovering);
  manager_.SendTelemetry(kTelemetryLauncherInstalled, R"({"n":1})");
  manager_.SendTelemetry(kTelemetryLauncherLaunched, R"({"n":2})");
  ASSERT_EQ(manager_.PendingEvents().size(), 3u);

  ASSERT_TRUE(TickUntilReady());
  EXPECT_TRUE(manager_.PendingEvents().empty());
  manager_.SendTelemetry(kTelemetryLauncherLaunched, R"({"n":3})");
  EXPECT_TRUE(manager_.PendingEvents().empty()) << "sent at once once ready";
  manager_.Shutdown();  // flushes the queue

  const auto posted = services_.PostedEvents();
  const std::vector<std::pair<std::string, json>> expected = {
      {"download-failed", {{"error", 7}, {"url", "https://x/p.zip"}}},
      {"launcher-installed", {{"n", 1}}},
      {"launcher-launched", {{"n", 2}}},
      {"launcher-launched", {{"n", 3}}},
  };
  EXPECT_EQ(IdsAndData(posted), expected);
  std::set<int> numbers;
  for (const json& event : posted) numbers.insert(event["sequenceNumber"].get<int>());
  EXPECT_EQ(numbers, (std::set<int>{1, 2, 3, 4}));
  // Every event is announced. A report the agent does not take within its
  // short send time is queued and sent again while the agent may still take
  // the first one late, so on a busy machine it can hear one twice, out of order.
  std::multiset<std::string> codes;
  const auto announced = [&] {
    codes.clear();
    for (const json& report : agent.Reports()) codes.insert(report.value("hex", "").substr(8));
    return codes.count("32000000") >= 1 && codes.count("33000000") >= 2 && codes.count("34000000") >= 1;
  };
  EXPECT_TRUE(test::WaitUntil(announced, 10s, 10ms)) << codes.size() << " reports";
}

// With two queue groups the first group's completion already makes the
// manager ready; events the service refuses until the last group is
// configured wait for it, and so do the ones sent meanwhile.
TEST_F(YorlManagerTest, EventsRefusedBeforeTheLastQueueGroupWaitForIt) {
  services_.ScriptTelemetryConfiguration(
      {json::array({LauncherQueue("q0", json::object())}),
       json::array({FakeOnlineServices::TelemetryQueue("q1", json::object(),
                                                       json::array({{{"eventId", "debug"}, {"name", "dev:debug"}}}))})});
  ASSERT_TRUE(Start());
  manager_.SendTelemetry(kTelemetryDownloadFailed, R"({"a":1})");
  ASSERT_TRUE(TickUntilReady());
  ASSERT_FALSE(vorda::telemetry::isReady(manager_.ContextId())) << "the second group is not configured yet";
  ASSERT_EQ(manager_.PendingEvents().size(), 1u) << "refused, kept";
  manager_.SendTelemetry(kTelemetryLauncherInstalled, R"({"a":2})");
  ASSERT_EQ(manager_.PendingEvents().size(), 2u);

  ASSERT_TRUE(TickUntil([this] { return manager_.PendingEvents().empty(); }));
  EXPECT_TRUE(vorda::telemetry::isReady(manager_.ContextId()));
  manager_.Shutdown();
  const std::vector<std::pair<std::string, json>> expected = {{"download-failed", {{"a", 1}}},
                                                              {"launcher-installed", {{"a", 2}}}};
  EXPECT_EQ(IdsAndData(services_.PostedEvents()), expected);
  for (const auto& line : Lines("WARNING")) EXPECT_EQ(line, "Message queued") << "nothing dropped";
}

// A flush that fails once the manager is ready is no start-up failure: the
// events after it are still sent.
TEST_F(YorlManagerTest, AFailedFlushAfterReadyDoesNotHoldBackLaterEvents) {
  services_.ScriptTelemetryConfiguration({json::array(
      {LauncherQueue("q0", {{"flushOnCount", 1}, {"flushRetries", 1}, {"flushDelayRetryInSeconds", 0}})})});
  ScriptedResponse refused;
  refused.status = 500;
  services_.Server().Script(FakeOnlineServices::kTelemetryEventsPath,
                            {refused, refused, FakeOnlineServices::JsonAnswer({{"accepted", 2}, {"rejected", 0}})});
  vorda::test::StatusRecorder telemetryEvents;
  ASSERT_TRUE(Start());
  telemetryEvents.Attach(vorda::telemetry::getStatusListeners(manager_.ContextId()));
  ASSERT_TRUE(TickUntilReady());

  manager_.SendTelemetry(kTelemetryLauncherInstalled, R"({"a":1})");
  ASSERT_TRUE(TickUntil([&] {
    for (const auto& event : telemetryEvents.Events()) {
      if (event.mode == 4 && event.kind == vorda::StatusEventKind::Failed) return true;
    }
    return false;
  })) << "the flush and its retry are refused";
  EXPECT_EQ(manager_.GetRetryState(), RetryState::None);

  manager_.SendTelemetry(kTelemetryLauncherLaunched, R"({"a":2})");
  // Only the third post and later ones are accepted.
  EXPECT_TRUE(TickUntil([this] {
    const auto posts = services_.Server().RequestsFor(FakeOnlineServices::kTelemetryEventsPath);
    for (std::size_t i = 2; i < posts.size(); ++i) {
      if (posts[i].body.find("launcher-launched") != std::string::npos) return true;
    }
    return false;
  })) << "the later event is posted";
  EXPECT_EQ(manager_.GetRetryState(), RetryState::None);
  manager_.Shutdown();  // before the recorder goes
}

// A failed discovery is requested again after the retry wait of tick time
// only while the machine has no network route.
TEST_F(YorlManagerTest, AFailedDiscoveryIsRetriedAfterTheWaitOnlyWithoutARoute) {
  vorda::SdkHooks hooks = vorda::InstalledSdkHooks();
  hooks.monotonicNanoseconds = &vorda::test::FakeClock::Now;
  vorda::InstallSdkHooks(hooks);
  constexpr std::int64_t kSecond = 1'000'000'000;
  ScriptedResponse failing;
  failing.status = 500;
  services_.Server().Script(FakeOnlineServices::kDiscoveryPath, failing);

  for (const bool route : {false, true}) {
    SCOPED_TRACE(route ? "with a route" : "without a route");
    SetRoute(route);
    vorda::test::FakeClock::Set(1000 * kSecond);
    YorlManager manager(ShortWaits());
    const std::size_t before = Requests(FakeOnlineServices::kDiscoveryPath);
    ASSERT_TRUE(manager.Start(FakeOnlineServices::kDiscoveryHost, kAppId));
    const RetryState expected = route ? RetryState::FailedWithNetwork : RetryState::RetryAfterWait;
    const auto tickUntil = [&manager](const std::function<bool()>& done) { return TickUntil(manager, done); };
    ASSERT_TRUE(tickUntil([&] { return manager.GetRetryState() == expected; }));
    EXPECT_EQ(Requests(FakeOnlineServices::kDiscoveryPath), before + 1);

    vorda::test::FakeClock::Advance(9 * kSecond);
    for (int i = 0; i < 3; ++i) manager.Tick();
    EXPECT_EQ(Requests(FakeOnlineServices::kDiscoveryPath), before + 1) << "9 s are not enough";
    vorda::test::FakeClock::Advance(11 * kSecond);
    if (route) {
      const auto end = std::chrono::steady_clock::now() + 300ms;
      tickUntil([&] { return std::chrono::steady_clock::now() >= end; });
      EXPECT_EQ(Requests(FakeOnlineServices::kDiscoveryPath), before + 1) << "nothing retries with a route";
      EXPECT_EQ(manager.GetRetryState(), RetryState::FailedWithNetwork);
    } else {
      EXPECT_TRUE(tickUntil([&] { return Requests(FakeOnlineServices::kDiscoveryPath) == before + 2; }));
      EXPECT_EQ(manager.GetSdkState(), SdkState::Discovering);
    }
    manager.Shutdown();
  }
  // The line names discovery's failure: WebResponse_UnexpectedResponseCode.
  EXPECT_GE(Count("ERROR", "Discovery reported error 12"), 2u);
}

TEST_F(YorlManagerTest, AFailedStartDropsEventsAfterAnnouncingThem) {
  struct Case {
    const char* label;
    bool jobsRunning;  // the job system is running already, so it cannot start
    const char* host;  // an empty host fails the context
    const char* line;
  } cases[] = {
      {"job system", true, FakeOnlineServices::kDiscoveryHost, "Failed to start vorda job system"},
      {"context", false, "", "Failed to create vordaProvider context"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.jobsRunning) {
      ASSERT_TRUE(vorda::jobs::Init(1, nullptr, 0));
    }
    YorlManager manager(ShortWaits());
    EXPECT_FALSE(manager.Start(c.host, kAppId));
    EXPECT_EQ(manager.GetRetryState(), RetryState::StartFailed);
    EXPECT_EQ(Count("ERROR", c.line), 1u);
    EXPECT_EQ(vorda::jobs::GetState(), c.jobsRunning ? vorda::JobsState::Running : vorda::JobsState::None)
        << "a failed context leaves no job system behind";
    if (c.jobsRunning) vorda::jobs::Shutdown();

    const std::size_t announced = Count("WARNING", "Message queued");  // no crash agent runs
    manager.SendTelemetry(kTelemetryDownloadFailed, "{}");
    manager.Tick();
    EXPECT_EQ(Count("WARNING", "Message queued"), announced + 1);
    EXPECT_TRUE(manager.PendingEvents().empty());
  }
  EXPECT_EQ(Count("WARNING", "Telemetry event 52 dropped: the online services did not start"), 2u);
  EXPECT_EQ(Requests(FakeOnlineServices::kDiscoveryPath), 0u);
}

TEST_F(YorlManagerTest, EventsByNameUseTheTableAndUnknownNamesAreRefused) {
  manager_.SendTelemetry(std::string("patcher:download_failed"), R"({"x":1})");
  manager_.SendTelemetry(std::string("dev:debug"), "{}");
  manager_.SendTelemetry(std::string("patcher:Download_failed"), "{}");
  const auto pending = manager_.PendingEvents();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].index, 52);
  EXPECT_EQ(pending[0].payload, R"({"x":1})");
  EXPECT_EQ(pending[1].index, 44);
  EXPECT_EQ(Lines("ERROR"), std::vector<std::string>{"The telemetry event patcher:Download_failed is not valid"});
  EXPECT_EQ(Count("WARNING", "Message queued"), 2u) << "an unknown name is not announced";
}

// Shutdown stops the library in order; events that could not be sent are
// counted in one line, later ones dropped with a line each.
TEST_F(YorlManagerTest, ShutdownCountsTheEventsItCouldNotSend) {
  ScriptedResponse failing;
  failing.status = 500;
  services_.Server().Script(FakeOnlineServices::kDiscoveryPath, failing);
  ASSERT_TRUE(Start());
  ASSERT_TRUE(TickUntil([this] { return manager_.GetRetryState() == RetryState::FailedWithNetwork; }));
  manager_.SendTelemetry(kTelemetryLauncherInstalled, "{}");
  manager_.SendTelemetry(kTelemetryLauncherLaunched, "{}");
  manager_.Shutdown();
  manager_.SendTelemetry(kTelemetryDownloadFailed, "{}");

  EXPECT_EQ(vorda::jobs::GetState(), vorda::JobsState::None);
  EXPECT_EQ(manager_.ContextId(), -1);
  EXPECT_EQ(manager_.GetSdkState(), SdkState::NotStarted);
  EXPECT_EQ(Requests(FakeOnlineServices::kTelemetryEventsPath), 0u);
  const auto warnings = Lines("WARNING");
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "2 telemetry events were never sent"), 1);
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                       "Telemetry event 52 dropped: the online services are shutting down"),
            1);
  EXPECT_EQ(Lines("INFO").back(), "Shutdown process completed");
}

// Platform logins wait for telemetry, then post their credentials written
// compactly with sorted keys; tokens and tickets never reach a log.
TEST_F(YorlManagerTest, PlatformLoginsPostCompactSortedCredentials) {
  ASSERT_TRUE(Start());
  ASSERT_TRUE(manager_.LoginEpic("e-1", "Epic Name", "epic-secret-token", ""));
  EXPECT_EQ(manager_.GetLoginState(), LoginState::LoginPending);
  TickFor(50ms);
  ASSERT_TRUE(TickUntil([this] { return manager_.GetLoginState() == LoginState::LoginCompleted; }));
  ASSERT_EQ(manager_.GetSdkState(), SdkState::TelemetryReady) << "the login waited for telemetry";

  ASSERT_TRUE(manager_.LoginSteam("76561190000000001", "Steam Name", "steam-secret-ticket", "de"));
  ASSERT_TRUE(TickUntil([this] {
    return Requests(FakeOnlineServices::kSignOnPath) == 2 && manager_.GetLoginState() == LoginState::LoginCompleted;
  }));
  manager_.WaitForLogin();  // the login's promise is set: no wait

  const auto posts = services_.Server().RequestsFor(FakeOnlineServices::kSignOnPath);
  EXPECT_EQ(posts[0].body,
            R"({"accountType":"platform","credentials":{"epicAccessToken":"epic-secret-token","epicUserId":"e-1",)"
            R"("epicUserName":"Epic Name","type":"epic"}})");
  EXPECT_EQ(posts[1].body,
            R"({"accountType":"platform","credentials":{"encryptedAppTicket":"steam-secret-ticket",)"
            R"("steamProfileName":"Steam Name","steamUserId":"76561190000000001","type":"steam"},"locale":"de"})");
  EXPECT_EQ(posts[1].Header("User-Agent"), "Tarvi Braxel Client 4.3.1 (test-app)");
  EXPECT_EQ(Count("INFO", "Login completed"), 2u);
  const std::string log = test::ReadFile(sink_.path());
  for (const auto& line : vorda::test::LogRecorder::Lines()) EXPECT_EQ(line.text.find("secret"), std::string::npos);
  EXPECT_EQ(log.find("secret"), std::string::npos);
}

TEST_F(YorlManagerTest, OwnAccountTokensSignInWithoutARequest) {
  ASSERT_TRUE(Start());
  ASSERT_TRUE(TickUntilReady());
  ASSERT_TRUE(manager_.LoginTarvi("own-access", 3600, "own-refresh", 86400));
  ASSERT_TRUE(TickUntil([this] { return manager_.GetLoginState() == LoginState::LoginCompleted; }));
  EXPECT_EQ(Requests(FakeOnlineServices::kSignOnPath), 0u);
}

TEST_F(YorlManagerTest, ASecondLoginWhilePendingIsRefusedButEpicStartsAnother) {
  ASSERT_TRUE(Start());
  EXPECT_TRUE(manager_.LoginTarvi("a", 1, "r", 2));
  EXPECT_EQ(manager_.GetLoginState(), LoginState::LoginPending) << "waits for telemetry";
  EXPECT_FALSE(manager_.LoginTarvi("a", 1, "r", 2));
  EXPECT_FALSE(manager_.LoginSteam("1", "n", "t", ""));
  EXPECT_TRUE(manager_.LoginEpic("1", "n", "t", ""));
  EXPECT_EQ(Lines("WARNING"), (std::vector<std::string>{"LoginTarvi called whilst already logging in",
                                                        "LoginSteam called whilst already logging in",
                                                        "LoginEpic called whilst already logging in"}));
}

TEST_F(YorlManagerTest, AFailedLoginIsRetriedOfflineOnlyForAServerError) {
  struct Case {
    const char* label;
    bool route;
    int status;  // of the sign-on answer
    RetryState retry;
    LoginState login;
    const char* error;  // the ERROR line, if any
  } cases[] = {
      {"with a route", true, 500, RetryState::FailedWithNetwork, LoginState::LoginPending, nullptr},
      {"offline, server error", false, 400, RetryState::RetryAfterWait, LoginState::LoginPending, nullptr},
      {"offline, other failure", false, 500, RetryState::None, LoginState::None,
       "SSO failed for YORL : WebResponse_UnexpectedResponseCode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SetRoute(c.route);
    services_.ScriptSignOn(json::object(), c.status);
    YorlManager manager(ShortWaits());
    ASSERT_TRUE(manager.Start(FakeOnlineServices::kDiscoveryHost, kAppId));
    ASSERT_TRUE(manager.LoginSteam("1", "n", "t", ""));
    const std::size_t posts = Requests(FakeOnlineServices::kSignOnPath);
    TickUntil(manager, [&] {
      return Requests(FakeOnlineServices::kSignOnPath) > posts &&
             (manager.GetRetryState() != RetryState::None || manager.GetLoginState() == LoginState::None);
    });
    EXPECT_EQ(manager.GetRetryState(), c.retry);
    EXPECT_EQ(manager.GetLoginState(), c.login);
    if (c.error) {
      EXPECT_EQ(Count("ERROR", c.error), 1u);
    }
    manager.Shutdown();
  }
}

// Threads send while the manager starts, becomes ready and shuts down: every
// event is announced once, and either posted once or accounted for by a
// line that says it was not sent.
TEST_F(YorlManagerTest, EventsFromManyThreadsAreAnnouncedOnceAndPostedAtMostOnce) {
  constexpr int kThreads = 4;
  constexpr int kEach = 30;
  // A queue without retries: no synced file write per event.
  services_.ScriptTelemetryConfiguration({json::array({LauncherQueue("q0", {{"flushOnCount", 10}})})});
  std::atomic<bool> go{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([this, t, &go] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) {
        manager_.SendTelemetry(50 + (i % 3), json{{"t", t}, {"i", i}}.dump());
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * (t + 1)));
      }
    });
  }
  go = true;
  ASSERT_TRUE(Start());
  ASSERT_TRUE(TickUntilReady());
  TickFor(20ms);
  manager_.Shutdown();
  for (auto& sender : senders) sender.join();

  std::set<std::string> posted;
  for (const json& event : services_.PostedEvents()) {
    EXPECT_TRUE(posted.insert(event["eventData"].dump()).second) << "posted twice: " << event.dump();
  }
  std::size_t notSent = 0;
  for (const auto& line : Lines("WARNING")) {
    if (line.find(" dropped: the online services are shutting down") != std::string::npos) ++notSent;
    if (const auto at = line.find(" telemetry events were never sent"); at != std::string::npos) {
      notSent += std::stoul(line.substr(0, at));
    }
  }
  constexpr std::string_view kGivenUp = "[Telemetry] ";
  for (const auto& line : vorda::test::LogRecorder::Texts(vorda::kSdkLogWarning)) {
    if (line.rfind(kGivenUp, 0) == 0 && line.find(" events were not sent: ") != std::string::npos) {
      notSent += std::stoul(line.substr(kGivenUp.size()));
    }
  }
  // A flush under way when the shutdown begins is not waited for: its
  // events are counted as not sent, though its post may have arrived.
  EXPECT_GE(posted.size() + notSent, static_cast<std::size_t>(kThreads * kEach));
  EXPECT_LE(posted.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_GT(posted.size(), 0u);
  EXPECT_EQ(Count("WARNING", "Message queued"), static_cast<std::size_t>(kThreads * kEach))
      << "each event announced once";
}

}  // namespace
}  // namespace ravo
