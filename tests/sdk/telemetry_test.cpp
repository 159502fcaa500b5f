/*
 * Tests the telemetry service end to end inside a live context whose requests go to a loopback
 * fake server: fetching queue group configurations, refusing bad ones, sending events, flushing,
 * shutting down with a flush, and registering event names. Start creates a context with kNames,
 * attaches a status recorder and runs discovery; Configure then sends the configuration fetch and
 * ticks until the queues are active, so sends and flushes come after both. The persisted-event
 * hooks here reach a real file, written and read with SaveGuaranteedTelemetry and
 * LoadGuaranteedTelemetry. Time-outs are driven by setting the fake wall clock or by installing a
 * monotonic clock hook that moves half a second per reading.
 */
#include "vorda_sdk/core/telemetry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/process_facts.h"
#include "live_context_fixture.h"
#include "support/test_time.h"
#include "vorda_sdk/core/service_entry_points.h"
#include "yorl/adapters.h"

namespace vorda::test {
namespace {

using nlohmann::json;
using ravo::test::FakeOnlineServices;
using Kind = StatusEventKind;
using Event = StatusRecorder::Event;

// The program's events as the tests register them, by index; the last is in no queue.
const std::vector<std::string> kNames = {"patcher:launcher_installed", "patcher:launcher_launched",
                                         "patcher:download_failed", "patcher:unlisted"};
// Indexes into kNames as registered; index 2, the download-failed event, is used by its number.
// kUnlisted is in no queue, so sends of it fail with Telemetry_QueueIndexOutOfRange.
constexpr std::uint32_t kInstalled = 0;
constexpr std::uint32_t kLaunched = 1;
constexpr std::uint32_t kUnlisted = 3;

// A JSON answer with one event accepted and none rejected.
ravo::test::ScriptedResponse Accepted() { return FakeOnlineServices::JsonAnswer({{"accepted", 1}, {"rejected", 0}}); }

// An answer that never comes: held until the client leaves or the server stops.
ravo::test::ScriptedResponse Stalled() {
  ravo::test::ScriptedResponse stalled = Accepted();
  // An hour is longer than any wait here, so the post stays unanswered until its time-out or the
  // shutdown.
  stalled.delay = std::chrono::hours(1);
  return stalled;
}

// Three of the four names with ids; patcher:unlisted is absent, so it maps to no queue.
json QueueEvents() {
  return json::array({{{"eventId", "launcher-installed"}, {"name", kNames[0]}},
                      {{"eventId", "launcher-launched"}, {"name", kNames[1]}},
                      {{"eventId", "download-failed"}, {"name", kNames[2]}}});
}

// A context whose telemetry service talks to the loopback fake, with the
// program's persisted-file hooks over a real file.
class TelemetryServiceTest : public LiveContextTest {
 protected:
  // The DRM start option is process-wide, so it is saved here and restored only after the context
  // is destroyed.
  TelemetryServiceTest() : savedDrm_(ravo::DrmStartOption()) { ravo::SetDrmStartOption("Steam"); }
  ~TelemetryServiceTest() override {
    DestroyContext();
    ravo::SetDrmStartOption(savedDrm_);
  }

  // A context with the test's event names, discovered.
  void Start() {
    ASSERT_GE(CreateContext(kNames), 0);
    // Attached before discovery and configuration, so every status event from them is recorded.
    telemetryEvents_.Attach(telemetry::getStatusListeners(context_));
    ASSERT_EQ(Discover(), ErrorStatus::Ok);
  }
  Telemetry& Service() { return *static_cast<Telemetry*>(LiveContextTest::Service(SubSystemId::Telemetry)); }

  // The outcome of the configuration request in flight, read before a tick could recover from it.
  ErrorStatus Outcome() {
    Telemetry& telemetry = Service();
    EXPECT_TRUE(PumpMainQueue([&telemetry] {
      // Stops at the first stored failure or when no answer is pending; the status is read right
      // away, with no tick in between.
      return telemetry.getErrorStatus() != ErrorStatus::Ok || !telemetry.isResponsePending();
    }));
    return telemetry.getErrorStatus();
  }
  // Fetches the configuration, one group per tick; the first failure, or Ok
  // once the queues are active (and reported by one more tick).
  ErrorStatus Configure() {
    const ErrorStatus sent = telemetry::fetchQueueGroupConfigurations(context_);
    if (sent != ErrorStatus::Ok) return sent;
    // 20 rounds bound the loop; UnknownError means the queues never became active.
    for (int step = 0; step < 20; ++step) {
      const ErrorStatus outcome = Outcome();
      if (outcome != ErrorStatus::Ok) return outcome;
      Tick();
      // Returns the outcome, Ok here, on the round the queues turn active.
      if (Service().QueuesActive()) return outcome;
    }
    return ErrorStatus::UnknownError;
  }
  // Ticks until the fake has `count` events; false after 30 s.
  bool PumpUntilPosted(std::size_t count) {
    return PumpUntil([this, count] { return services_.PostedEvents().size() >= count; });
  }
  // Counts requests to the events path: one per post, however many events each carries.
  std::size_t Posts() { return services_.Server().RequestsFor(FakeOnlineServices::kTelemetryEventsPath).size(); }
  std::vector<std::string> TelemetryRequests() {
    std::vector<std::string> lines;
    for (const auto& request : services_.Server().Requests()) {
      // rfind(prefix, 0) == 0 tests that the target starts with /telemetry/, which leaves
      // discovery and other requests out.
      if (request.target.rfind("/telemetry/", 0) == 0) lines.push_back(request.line);
    }
    return lines;
  }

  std::string savedDrm_;
  StatusRecorder telemetryEvents_;
};

TEST_F(TelemetryServiceTest, FetchesTheListThenOneGroupPerTick) {
  services_.ScriptTelemetryConfiguration(
      {json::array({FakeOnlineServices::TelemetryQueue("q0", json::object(), QueueEvents())}),
       json::array({FakeOnlineServices::TelemetryQueue("q1", json::object(),
                                                       json::array({{{"eventId", "x"}, {"name", "patcher:other"}}}))})});
  Start();
  // Starting an already started service answers Ok and only logs that it is started, once.
  EXPECT_EQ(telemetry::startup(context_), ErrorStatus::Ok);
  EXPECT_EQ(LogRecorder::Count("[Telemetry](vordaProvider): Telemetry already started on Context: " +
                               std::to_string(context_)),
            1u);

  ASSERT_EQ(telemetry::fetchQueueGroupConfigurations(context_), ErrorStatus::Ok);
  ASSERT_EQ(Outcome(), ErrorStatus::Ok);
  // The first request is only the list, limited to 100 entries.
  EXPECT_EQ(TelemetryRequests(), (std::vector<std::string>{"GET /telemetry/v1/configs?limit=100 HTTP/1.1"}));
  EXPECT_EQ(Service().getMode(), Telemetry::kFetchQueueGroupConfigurations);
  // Each tick fetches one group, named by its configId from the list, here config-0.
  Tick();
  ASSERT_EQ(Outcome(), ErrorStatus::Ok);
  EXPECT_EQ(TelemetryRequests(), (std::vector<std::string>{"GET /telemetry/v1/configs?limit=100 HTTP/1.1",
                                                           "GET /telemetry/v1/configs/config-0 HTTP/1.1"}));
  // Not active until every group listed has arrived.
  EXPECT_FALSE(Service().QueuesActive());
  Tick();
  ASSERT_EQ(Outcome(), ErrorStatus::Ok);
  EXPECT_EQ(TelemetryRequests().size(), 3u);
  EXPECT_TRUE(Service().QueuesActive());
  EXPECT_TRUE(telemetry::isReady(context_));
  // Two queues, one from each group.
  EXPECT_EQ(Service().QueueCount(), 2u);
  EXPECT_EQ(LogRecorder::Count("[Telemetry] Queues Are Active"), 1u);
  for (const auto& request : services_.Server().Requests()) {
    if (request.target.rfind("/telemetry/", 0) != 0) continue;
    EXPECT_EQ(request.Header("Authorization"), "Application test-app");
    EXPECT_EQ(request.Header("User-Agent"), "Tarvi Braxel Client 4.3.1 (test-app)");
    EXPECT_EQ(request.Header("Content-Type"), "application/json");
    // Configuration requests carry no Cache-Control, unlike the event posts, which send no-cache.
    EXPECT_FALSE(request.Header("Cache-Control").has_value()) << request.line;
  }
  Tick();  // nothing more to fetch
  EXPECT_EQ(TelemetryRequests().size(), 3u);
  // One Started and Completed for the list, then one pair per group.
  EXPECT_EQ(telemetryEvents_.Events(),
            (std::vector<Event>{{Telemetry::kConfigure, Kind::Started},
                                {Telemetry::kConfigure, Kind::Completed},
                                {Telemetry::kQueueGroupConfigure, Kind::Started},
                                {Telemetry::kQueueGroupConfigure, Kind::Completed},
                                {Telemetry::kQueueGroupConfigure, Kind::Started},
                                {Telemetry::kQueueGroupConfigure, Kind::Completed}}));
  // The first event maps to the first group's queue with the id it was given.
  EXPECT_EQ(Service().Event(kInstalled).eventId, "launcher-installed");
  // queueIndex 0 is q0 of the first group; -1 marks an event that no queue lists.
  EXPECT_EQ(Service().Event(kInstalled).queueIndex, 0);
  EXPECT_EQ(Service().Event(kUnlisted).queueIndex, -1);
}

TEST_F(TelemetryServiceTest, RefusesConfigurationsBeyondItsLimitsOrThatDoNotMatch) {
  const json queue = FakeOnlineServices::TelemetryQueue("q", json::object(), QueueEvents());
  json sixQueues = json::array();
  // Six queues per array; two such groups give twelve queues in all.
  for (int i = 0; i < 6; ++i) sixQueues.push_back(FakeOnlineServices::TelemetryQueue("q" + std::to_string(i), json::object(),
                                                                                     QueueEvents()));
  struct Case {
    const char* name;
    std::vector<json> groups;
    // Runs after ScriptTelemetryConfiguration, so it replaces the answer the fake scripted for
    // that route.
    std::function<void(FakeOnlineServices&)> alter;  // after the groups are scripted
    ErrorStatus outcome;
  };
  const auto listAnswer = [](json body, int status) {
    return [body, status](FakeOnlineServices& fake) {
      fake.Server().Script("/telemetry/v1/configs?limit=100", FakeOnlineServices::JsonAnswer(body, status));
    };
  };
  const auto groupAnswer = [](json body) {
    return [body](FakeOnlineServices& fake) {
      fake.Server().Script("/telemetry/v1/configs/config-0", FakeOnlineServices::JsonAnswer(body));
    };
  };
  // A text the JSON check refuses before any parser sees it.
  const auto rawAnswer = [](std::string path, std::string text) {
    return [path, text](FakeOnlineServices& fake) {
      ravo::test::ScriptedResponse answer = FakeOnlineServices::JsonAnswer(json::object());
      answer.body = text;
      fake.Server().Script(path, answer);
    };
  };
  // Well-formed but 513 levels deep, refused by the depth check.
  const std::string tooDeep = std::string(513, '[') + std::string(513, ']');
  // A list entry with an id, an app group and a version; the list cases vary it.
  const json entry = {{"configId", "c"}, {"appGroupId", "a"}, {"version", 1}};
  // Four groups succeed and five exceed the group limit; every other case breaks one answer: the
  // list's status, shape, emptiness or an entry's version, or the group's version, id or event
  // list.
  const std::vector<Case> cases = {
      {"four groups", std::vector<json>(4, json::array({queue})), nullptr, ErrorStatus::Ok},
      {"five groups", std::vector<json>(5, json::array({queue})), nullptr, ErrorStatus::Telemetry_MaxNumQueueGroupsExceeded},
      {"list not 200", {json::array({queue})}, listAnswer(json::array({entry}), 500),
       ErrorStatus::WebResponse_UnexpectedResponseCode},
      {"list not an array", {json::array({queue})}, listAnswer(entry, 200), ErrorStatus::WebResponse_BodyMalformed},
      {"empty list", {json::array({queue})}, listAnswer(json::array(), 200), ErrorStatus::WebResponse_BodyMalformed},
      {"entry without a version", {json::array({queue})},
       listAnswer(json::array({{{"configId", "c"}, {"appGroupId", "a"}}}), 200), ErrorStatus::WebResponse_JsonParsingError},
      {"other version", {json::array({queue})},
       groupAnswer({{"configId", "config-0"}, {"version", 2}, {"queues", json::array({queue})}}),
       ErrorStatus::Telemetry_InvalidQueueGroupConfiguration},
      {"other id", {json::array({queue})}, groupAnswer({{"configId", "other"}, {"version", 1}, {"queues", json::array({queue})}}),
       ErrorStatus::Telemetry_InvalidQueueGroupConfiguration},
      {"a queue without events", {json::array({queue})},
       groupAnswer({{"configId", "config-0"}, {"version", 1},
                    {"queues", json::array({FakeOnlineServices::TelemetryQueue("q", json::object(), json::array())})}}),
       ErrorStatus::Telemetry_InvalidQueueGroupConfiguration},
      {"eleven queues", {sixQueues, sixQueues}, nullptr, ErrorStatus::Telemetry_MaxNumQueuesExceeded},
      {"list nested too deep", {json::array({queue})}, rawAnswer("/telemetry/v1/configs?limit=100", tooDeep),
       ErrorStatus::WebResponse_BodyMalformed},
      {"group nested too deep", {json::array({queue})},
       rawAnswer("/telemetry/v1/configs/config-0",
                 R"({"configId":"config-0","version":1,"queues":)" + tooDeep + "}"),
       ErrorStatus::WebResponse_BodyMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    services_.ScriptTelemetryConfiguration(c.groups);
    // A null alter leaves the scripted groups answered as they are.
    if (c.alter) c.alter(services_);
    // Cleared so that only this case's refusal log is counted.
    LogRecorder::Clear();
    Start();
    EXPECT_EQ(Configure(), c.outcome);
    // The queues become active only when the outcome is Ok.
    EXPECT_EQ(Service().QueuesActive(), c.outcome == ErrorStatus::Ok);
    // A refused answer leaves the service unready: it is told once, with
    // the status and the request it answered.
    const std::string refused = "[Telemetry] The configuration answer was refused (";
    std::vector<std::string> told;
    for (const std::string& text : LogRecorder::Texts(kSdkLogError)) {
      if (text.rfind(refused, 0) == 0) told.push_back(text);
    }
    if (c.outcome == ErrorStatus::Ok) {
      EXPECT_TRUE(told.empty());
    } else {
      ASSERT_EQ(told.size(), 1u);
      // rfind(x, 0) == 0 checks the prefix: the message names the status, then the full URL.
      EXPECT_EQ(told[0].rfind(refused + getErrorStatusName(c.outcome) + "): https://", 0), 0u) << told[0];
      // The list's request, or the group's whose answer was refused.
      EXPECT_TRUE(std::regex_search(told[0], std::regex(R"(/telemetry/v1/configs(\?limit=100|/config-\d)$)")))
          << told[0];
    }
    // Destroyed so the next case's Start creates a new context.
    DestroyContext();
  }
}

TEST_F(TelemetryServiceTest, SendsEventsWithTheNextNumberOnlyOnceTheQueuesAreActive) {
  json events = QueueEvents();
  // Sampling 0 on the first event: it is sent but never kept.
  events[0]["sampling"] = 0;
  services_.ScriptTelemetryConfiguration(
      {json::array({FakeOnlineServices::TelemetryQueue("q0", {{"flushOnCount", 1}}, events)})});
  Start();
  // Before the queues are active a send is refused and, as the next check shows, uses no sequence
  // number.
  EXPECT_EQ(telemetry::sendEvent(kLaunched, R"({"early":true})", context_),
            ErrorStatus::CantExecuteCommand_FeatureIsNotInCorrectFsmState);
  ASSERT_EQ(Configure(), ErrorStatus::Ok);
  EXPECT_EQ(Service().LastSequenceNumber(), 0u) << "the early event used no number";

  // The sampled-out event still takes number 1: the launched event after it is posted as number 2.
  EXPECT_EQ(telemetry::sendEvent(kInstalled, R"({"sampled":"out"})", context_), ErrorStatus::Ok);
  EXPECT_EQ(telemetry::sendEvent(kLaunched, R"({"drm":"Steam"})", context_), ErrorStatus::Ok);
  LogRecorder::Clear();
  // The unlisted event has no queue; the refusal is logged with the event's name.
  EXPECT_EQ(telemetry::sendEvent(kUnlisted, "{}", context_), ErrorStatus::Telemetry_QueueIndexOutOfRange);
  EXPECT_EQ(LogRecorder::Texts(kSdkLogError),
            (std::vector<std::string>{"[Telemetry] Queue index is out of range! event :patcher:unlisted"}));
  // Index 40 lies beyond the registered names.
  EXPECT_EQ(telemetry::sendEvent(40, "{}", context_), ErrorStatus::Telemetry_EventIndexOutOfRange);
  EXPECT_EQ(telemetry::sendEvent(kLaunched, "", context_), ErrorStatus::Telemetry_EventDataIsNullOrEmpty);
  // context_ + 7 names no context.
  EXPECT_EQ(telemetry::sendEvent(kLaunched, "{}", context_ + 7), ErrorStatus::VordaProvider_InvalidContext);
  EXPECT_EQ(Service().getErrorStatus(), ErrorStatus::Ok) << "refused sends are not stored";

  // flushOnCount 1, so the one kept event flushes by itself.
  ASSERT_TRUE(PumpUntilPosted(1));
  const auto posted = services_.PostedEvents();
  ASSERT_EQ(posted.size(), 1u);
  // Compared as parsed JSON, so the spacing of the written text does not matter; occurredOn is the
  // send time.
  EXPECT_EQ(posted[0], json::parse(R"({"eventId":"launcher-launched","name":"patcher:launcher_launched",)"
                                   R"("sequenceNumber":2,"occurredOn":1700000000,"priority":1,"eventData":{"drm":"Steam"}})"));
  ASSERT_TRUE(PumpUntil([this] {
    return telemetryEvents_.Events().back() == Event{Telemetry::kForceFlushQueues, Kind::Completed};
  }));
  const auto reported = telemetryEvents_.Events();
  EXPECT_EQ(std::vector<Event>(reported.end() - 2, reported.end()),
            (std::vector<Event>{{Telemetry::kForceFlushQueues, Kind::Started},
                                {Telemetry::kForceFlushQueues, Kind::Completed}}));
  // Mode 0: no command is in progress once the flush has completed.
  EXPECT_EQ(Service().getMode(), 0u);
}

TEST_F(TelemetryServiceTest, AFlushGivenUpFailsTheCommandAndTheServiceGoesOn) {
  services_.ScriptTelemetryConfiguration(
      {json::array({FakeOnlineServices::TelemetryQueue("q0", {{"flushOnCount", 1}}, QueueEvents())})});
  // The first post is refused with 500 and the next is accepted.
  services_.Server().Script(FakeOnlineServices::kTelemetryEventsPath,
                            {FakeOnlineServices::JsonAnswer({{"error", "down"}}, 500),
                             Accepted()});
  Start();
  ASSERT_EQ(Configure(), ErrorStatus::Ok);
  ASSERT_EQ(telemetry::sendEvent(kLaunched, "{}", context_), ErrorStatus::Ok);
  // Waits for the single Failed report of the refused flush.
  ASSERT_TRUE(PumpUntil([this] { return telemetryEvents_.Count(Kind::Failed) == 1; }));
  // One tick clears the failure, leaving the error status Ok and mode 0.
  Tick();  // recovers
  EXPECT_EQ(Service().getErrorStatus(), ErrorStatus::Ok);
  EXPECT_EQ(Service().getMode(), 0u);

  ASSERT_EQ(telemetry::sendEvent(kLaunched, R"({"second":1})", context_), ErrorStatus::Ok);
  // Completed three times: the configuration, the one group and the second flush.
  ASSERT_TRUE(PumpUntil([this] { return telemetryEvents_.Count(Kind::Completed) == 3; }));
  const auto posted = services_.PostedEvents();
  // Both posts reached the server, so both events are counted; the refused one, without retries,
  // is not posted again.
  ASSERT_EQ(posted.size(), 2u) << "without retries the refused event is gone";
  // The second send is number 2.
  EXPECT_EQ(posted[1]["sequenceNumber"], 2);
  const auto events = telemetryEvents_.Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), Event{Telemetry::kForceFlushQueues, Kind::Failed}), 1);
  EXPECT_EQ(events.back(), (Event{Telemetry::kForceFlushQueues, Kind::Completed}));
}

TEST_F(TelemetryServiceTest, AFlushThatTimesOutEndsTheCommandWithATimeout) {
  services_.ScriptTelemetryConfiguration(
      {json::array({FakeOnlineServices::TelemetryQueue("q0", {{"flushOnCount", 1}}, QueueEvents())})});
  services_.Server().Script(FakeOnlineServices::kTelemetryEventsPath, Stalled());
  Start();
  ASSERT_EQ(Configure(), ErrorStatus::Ok);
  ASSERT_EQ(telemetry::sendEvent(kLaunched, "{}", context_), ErrorStatus::Ok);
  ASSERT_TRUE(PumpUntil([this] { return Posts() == 1; }));
  // Puts the wall clock 61 s ahead so the stalled post times out.
  FakeWallClock::Set(kNow + 61);
  ASSERT_TRUE(PumpUntil([this] { return telemetryEvents_.Count(Kind::Timeout) == 1; }));
  // A time-out ends the flush command with Timeout, not Failed; the service stays ready and
  // nothing is posted again.
  EXPECT_EQ(telemetryEvents_.Events().back(), (Event{Telemetry::kForceFlushQueues, Kind::Timeout}));
  EXPECT_EQ(Service().getMode(), 0u);
  EXPECT_EQ(Service().getErrorStatus(), ErrorStatus::Ok);
  EXPECT_TRUE(telemetry::isReady(context_));
  EXPECT_EQ(Posts(), 1u);
}

// A flush asked of a queue id that no queue has stores and answers
// Telemetry_UnknownQueueId and stops there: the queues named before it flush,
// the ones after it do not.
TEST_F(TelemetryServiceTest, AFlushOfAQueueIdNoQueueHasIsUnknownQueueId) {
  // A large count and an hour-long period, so neither queue flushes by itself.
  const json held = {{"flushOnCount", 100}, {"flushPeriodicallyInSeconds", 3600}};
  json events = QueueEvents();
  // The download-failed event moves to the second group's queue q1; q0 keeps the other two.
  const json failed = json::array({events[2]});
  events.erase(2);
  services_.ScriptTelemetryConfiguration({json::array({FakeOnlineServices::TelemetryQueue("q0", held, events)}),
                                          json::array({FakeOnlineServices::TelemetryQueue("q1", held, failed)})});
  Start();
  ASSERT_EQ(Configure(), ErrorStatus::Ok);
  ASSERT_EQ(telemetry::sendEvent(kLaunched, R"({"queue":0})", context_), ErrorStatus::Ok);
  // Index 2 is the download-failed event, now in q1.
  ASSERT_EQ(telemetry::sendEvent(2, R"({"queue":1})", context_), ErrorStatus::Ok);
  auto ids = [](std::initializer_list<const char*> names) {
    SdkVector<SdkString> list;
    for (const char* name : names) list.push_back(SdkString(name));
    return list;
  };

  // The failure is stored, and the service is not ready while it stands.
  EXPECT_EQ(Service().FlushQueues(ids({"elsewhere", "q0"})), ErrorStatus::Telemetry_UnknownQueueId);
  EXPECT_EQ(Service().getErrorStatus(), ErrorStatus::Telemetry_UnknownQueueId);
  EXPECT_FALSE(telemetry::isReady(context_));
  EXPECT_EQ(Service().FlushQueues(ids({"q0"})), ErrorStatus::Ok) << "q0 was not flushing: the unknown id came first";
  ASSERT_TRUE(PumpUntilPosted(1));

  EXPECT_EQ(Service().FlushQueues(ids({"q1", "elsewhere"})), ErrorStatus::Telemetry_UnknownQueueId);
  ASSERT_TRUE(PumpUntilPosted(2)) << "q1, named before the unknown id, flushed";
  const auto posted = services_.PostedEvents();
  // q0's event is posted first and q1's second.
  EXPECT_EQ(posted[0]["eventData"], json({{"queue", 0}}));
  EXPECT_EQ(posted[1]["eventData"], json({{"queue", 1}}));
}

TEST_F(TelemetryServiceTest, PostsTheEventsOfAnExistingFileOnceWithTheirNumbersAndTimes) {
  vorda::PersistedTelemetryList stored;
  // Saved before the context starts: two records for q0 and one for a queue that no group names.
  stored.push_back({SdkString("launcher-installed"), SdkString(kNames[0].c_str()), 17, 1600000000, SdkString(R"({"a":1})"),
                    1, SdkString("q0")});
  stored.push_back({SdkString("x"), SdkString("gone"), 18, 1600000001, SdkString("{}"), 1, SdkString("other-queue")});
  stored.push_back({SdkString("download-failed"), SdkString(kNames[2].c_str()), 19, 1600000002, SdkString("{}"), 1,
                    SdkString("q0")});
  ASSERT_TRUE(ravo::SaveGuaranteedTelemetry(stored));
  services_.ScriptTelemetryConfiguration(
      {json::array({FakeOnlineServices::TelemetryQueue("q0", {{"flushRetries", 1}, {"flushOnCount", 10}}, QueueEvents())})});
  Start();
  ASSERT_EQ(Configure(), ErrorStatus::Ok);
  // Both taken-back events go out, in one post as the later count shows.
  ASSERT_TRUE(PumpUntilPosted(2));
  // The shutdown does not wait for a flush that is already under way.
  ASSERT_TRUE(PumpUntil([this] { return !Service().AnyQueueFlushing(); }));
  ASSERT_EQ(telemetry::sendEvent(kLaunched, R"({"new":1})", context_), ErrorStatus::Ok);
  // The shutdown flushes the new event in a second post.
  ASSERT_EQ(telemetry::shutdownWithFlush(context_), ErrorStatus::Ok);

  std::vector<std::pair<std::uint64_t, std::uint64_t>> numbersAndTimes;
  for (const json& event : services_.PostedEvents()) {
    numbersAndTimes.emplace_back(event["sequenceNumber"].get<std::uint64_t>(), event["occurredOn"].get<std::uint64_t>());
  }
  // The old events keep their stored numbers and times; the new one is number 1 at the current
  // time.
  EXPECT_EQ(numbersAndTimes, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                                 {17, 1600000000}, {19, 1600000002}, {1, 1700000000}}));
  EXPECT_EQ(Posts(), 2u);
  vorda::PersistedTelemetryList left;
  ASSERT_TRUE(ravo::LoadGuaranteedTelemetry(left));
  ASSERT_EQ(left.size(), 1u) << "only the other queue's event stays";
  EXPECT_EQ(left[0].queueId, "other-queue");
}

TEST_F(TelemetryServiceTest, AHungPostIsRetriedOnceItsLinkIsFreeAndNothingIsPostedTwice) {
  services_.ScriptTelemetryConfiguration(
      {json::array({FakeOnlineServices::TelemetryQueue("q0", {{"flushRetries", 1}, {"flushOnCount", 1}}, QueueEvents())})});
  // The first post stalls and the second is accepted.
  services_.Server().Script(FakeOnlineServices::kTelemetryEventsPath, {Stalled(), Accepted()});
  Start();
  ASSERT_EQ(Configure(), ErrorStatus::Ok);
  ASSERT_EQ(telemetry::sendEvent(kLaunched, "{}", context_), ErrorStatus::Ok);
  ASSERT_TRUE(PumpUntil([this] { return Posts() == 1; }));

  FakeWallClock::Set(kNow + 61);  // the post's time-out passes: retried
  // Completed three times: the configuration, the group and the retried flush.
  ASSERT_TRUE(PumpUntil([this] { return telemetryEvents_.Count(Kind::Completed) == 3; }));
  EXPECT_EQ(Posts(), 2u);
  const auto posted = services_.PostedEvents();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0], posted[1]) << "the retry carries the same event";
  vorda::PersistedTelemetryList left;
  ravo::LoadGuaranteedTelemetry(left);
  EXPECT_TRUE(left.empty());
  // Twenty more ticks post nothing further.
  for (int i = 0; i < 20; ++i) Tick();
  EXPECT_EQ(Posts(), 2u);
  EXPECT_TRUE(LogRecorder::Texts(kSdkLogError).empty()) << "no assertion";
}

TEST_F(TelemetryServiceTest, EventsSentFromFourThreadsArePostedOnceEach) {
  // flushOnCount 5 makes full batches flush while the threads are still sending.
  services_.ScriptTelemetryConfiguration({json::array({FakeOnlineServices::TelemetryQueue(
      "q0", {{"flushOnCount", 5}}, QueueEvents())})});
  Start();
  ASSERT_EQ(Configure(), ErrorStatus::Ok);
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::atomic<int> refused{0};
  std::atomic<int> done{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([this, t, &refused, &done] {
      for (int i = 0; i < kEach; ++i) {
        const std::string payload = R"({"thread":)" + std::to_string(t) + R"(,"i":)" + std::to_string(i) + "}";
        // Odd i sends the launched event and even i the installed one; both belong to q0.
        if (telemetry::sendEvent(i % 2 ? kLaunched : kInstalled, payload.c_str(), context_) != ErrorStatus::Ok) ++refused;
      }
      ++done;
    });
  }
  // The service ticks (and flushes full batches) while the threads send.
  EXPECT_TRUE(PumpUntil([&done] { return done.load() == kThreads; }));
  for (std::thread& sender : senders) sender.join();
  // Every send from every thread was accepted.
  EXPECT_EQ(refused.load(), 0);
  // The shutdown does not wait for a flush that is already under way.
  EXPECT_TRUE(PumpUntil([this] { return !Service().AnyQueueFlushing(); }));
  EXPECT_EQ(telemetry::shutdownWithFlush(context_), ErrorStatus::Ok);
  std::set<std::uint64_t> numbers;
  std::set<std::string> payloads;
  for (const json& event : services_.PostedEvents()) {
    numbers.insert(event["sequenceNumber"].get<std::uint64_t>());
    payloads.insert(event["eventData"].dump());
  }
  // 100 events with 100 distinct numbers whose largest is 100, so the numbers are exactly 1 to
  // 100, none skipped or used twice.
  EXPECT_EQ(services_.PostedEvents().size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*numbers.rbegin(), static_cast<std::uint64_t>(kThreads * kEach));
  EXPECT_EQ(payloads.size(), static_cast<std::size_t>(kThreads * kEach));
}

// A monotonic clock that moves half a second at every reading.
std::atomic<std::int64_t> g_steppingClock{0};
// Each reading adds 500,000,000 ns, half a second, and returns the new value, so any wait measured
// by the hook runs out within a few readings.
std::int64_t SteppingClock() { return g_steppingClock += 500'000'000; }
// The same, stepped only by the readings of one thread (the others see it stand).
std::atomic<std::thread::id> g_steppingThread;
std::int64_t OneThreadSteppingClock() {
  // Other threads read the current value without moving it.
  return std::this_thread::get_id() == g_steppingThread.load() ? g_steppingClock += 500'000'000 : g_steppingClock.load();
}

TEST_F(TelemetryServiceTest, ShutdownWithFlushWaitsForTheQueuedEventsWithinItsTimeOut) {
  services_.ScriptTelemetryConfiguration({json::array({FakeOnlineServices::TelemetryQueue("q0", json::object(), QueueEvents())})});
  Start();
  ASSERT_EQ(Configure(), ErrorStatus::Ok);

  // Nothing queued: nothing to wait for.
  EXPECT_EQ(telemetry::shutdownWithFlush(context_), ErrorStatus::Ok);
  EXPECT_EQ(Posts(), 0u);

  // Queued events (no rule of the queue would flush them yet) go out first.
  ASSERT_EQ(telemetry::sendEvent(kLaunched, R"({"last":1})", context_), ErrorStatus::Ok);
  ASSERT_EQ(telemetry::sendEvent(kInstalled, R"({"last":2})", context_), ErrorStatus::Ok);
  EXPECT_EQ(telemetry::shutdownWithFlush(context_), ErrorStatus::Ok);
  // Both events go out in one post.
  EXPECT_EQ(Posts(), 1u);
  EXPECT_EQ(services_.PostedEvents().size(), 2u);
  EXPECT_EQ(Service().getMode(), 0u);
}

TEST_F(TelemetryServiceTest, ShutdownWithFlushGivesUpAStalledEndpointAtItsTimeOut) {
  services_.ScriptTelemetryConfiguration(
      {json::array({FakeOnlineServices::TelemetryQueue("q0", {{"flushRetries", 1}}, QueueEvents())})});
  services_.Server().Script(FakeOnlineServices::kTelemetryEventsPath, Stalled());
  Start();
  ASSERT_EQ(Configure(), ErrorStatus::Ok);
  ASSERT_EQ(telemetry::sendEvent(kLaunched, "{}", context_), ErrorStatus::Ok);

  SdkHooks hooks = InstalledSdkHooks();
  // Installed after configuration, so only the shutdown's wait sees the fast clock.
  hooks.monotonicNanoseconds = &SteppingClock;
  InstallSdkHooks(hooks);
  LogRecorder::Clear();
  // The stalled flush is given up at the shutdown's time-out.
  EXPECT_EQ(telemetry::shutdownWithFlush(context_), ErrorStatus::Telemetry_FlushInProgressFailed);
  EXPECT_EQ(LogRecorder::Texts(kSdkLogError),
            (std::vector<std::string>{
                "[Telemetry](vordaProvider): Telemetry Timeout on shutdown:  (ErrorStatus: Telemetry_FlushInProgressFailed)"}));
  EXPECT_EQ(Service().getMode(), 0u);
  // The stepping clock ends the wait at once, possibly before the post that
  // stalls has reached the server on a busy machine.
  ravo::test::WaitUntil([this] { return Posts() > 0; });
  EXPECT_EQ(Posts(), 1u);
  vorda::PersistedTelemetryList left;
  ASSERT_TRUE(ravo::LoadGuaranteedTelemetry(left));
  EXPECT_EQ(left.size(), 1u) << "the event stays for the next run";
}

// A queue whose post already waits for a stalled endpoint when the shutdown
// begins is not waited for: the shutdown records 75 and ends at its first
// tick, long before the flush time-out, and the event stays in the file.
TEST_F(TelemetryServiceTest, ShutdownWithFlushDoesNotWaitForAFlushAlreadyUnderWay) {
  services_.ScriptTelemetryConfiguration({json::array(
      {FakeOnlineServices::TelemetryQueue("q0", {{"flushOnCount", 1}, {"flushRetries", 1}}, QueueEvents())})});
  services_.Server().Script(FakeOnlineServices::kTelemetryEventsPath, Stalled());
  Start();
  ASSERT_EQ(Configure(), ErrorStatus::Ok);
  ASSERT_EQ(telemetry::sendEvent(kLaunched, "{}", context_), ErrorStatus::Ok);
  ASSERT_TRUE(PumpUntil([this] { return Posts() == 1; })) << "the queue's own flush is under way";

  SdkHooks hooks = InstalledSdkHooks();
  // Only this thread, the one calling shutdown, moves the clock.
  g_steppingThread = std::this_thread::get_id();
  hooks.monotonicNanoseconds = &OneThreadSteppingClock;
  InstallSdkHooks(hooks);
  LogRecorder::Clear();
  const std::int64_t before = g_steppingClock.load();
  // Telemetry_FlushAlreadyInProgress, because the queue's own flush was already out.
  EXPECT_EQ(telemetry::shutdownWithFlush(context_), ErrorStatus::Telemetry_FlushAlreadyInProgress);
  // Each reading on this thread adds half a second, so the difference over 500,000,000 ns counts
  // them; at most 3 means about 1.5 s of clock time passed.
  const std::int64_t readings = (g_steppingClock.load() - before) / 500'000'000;
  EXPECT_LE(readings, 3) << "the wait ended at its first tick, not at the time-out (" << readings << " readings)";
  // No error is logged, unlike the shutdown that times out on a stalled endpoint.
  EXPECT_TRUE(LogRecorder::Texts(kSdkLogError).empty());
  EXPECT_EQ(Service().getMode(), 0u) << "the shutdown no longer waits";
  EXPECT_EQ(Posts(), 1u) << "nothing posted again";
  vorda::PersistedTelemetryList left;
  ASSERT_TRUE(ravo::LoadGuaranteedTelemetry(left));
  EXPECT_EQ(left.size(), 1u) << "the event stays for the next run";
}

// Registration on the service itself, before it starts.
class TelemetryRegistrationTest : public ServiceTest {};

TEST_F(TelemetryRegistrationTest, RegistersNamedEventsWithinTheTableOnce) {
  struct Case {
    std::vector<std::pair<std::uint32_t, const char*>> registrations;
    ErrorStatus last;
    std::uint32_t eventCount;
  };
  // A table of 100 entries: index 99 fits and makes EventCount 100, while 100 is out of range;
  // after index 3 the count is 4, the highest index plus one.
  const std::vector<Case> cases = {
      {{{99, "last"}}, ErrorStatus::Ok, 100},
      {{{100, "beyond"}}, ErrorStatus::Telemetry_EventIndexOutOfRange, 0},
      {{{3, "a"}, {3, "b"}}, ErrorStatus::Telemetry_EventAlreadyRegistered, 4},
      {{{1, ""}}, ErrorStatus::Telemetry_EventNameIsNullOrEmpty, 0},
      {{{1, nullptr}}, ErrorStatus::Telemetry_EventNameIsNullOrEmpty, 0},
  };
  for (const Case& c : cases) {
    // A fresh service per case, never started, so registration is allowed.
    Telemetry telemetry(TelemetryLimits{}, SharedSettings{});
    ErrorStatus last = ErrorStatus::UnknownError;
    for (const auto& [index, name] : c.registrations) last = telemetry.RegisterEvent(index, name);
    EXPECT_EQ(last, c.last);
    // The result is also stored as the service's error status.
    EXPECT_EQ(telemetry.getErrorStatus(), c.last) << "stored";
    EXPECT_EQ(telemetry.EventCount(), c.eventCount);
  }
  Telemetry started(TelemetryLimits{}, SharedSettings{});
  // Once started, the service is no longer offline and refuses registration.
  ASSERT_EQ(started.startUp(), ErrorStatus::Ok);
  EXPECT_EQ(started.RegisterEvent(0, "late"), ErrorStatus::CantExecuteCommand_FeatureIsNotOffline);
}

}  // namespace
}  // namespace vorda::test
