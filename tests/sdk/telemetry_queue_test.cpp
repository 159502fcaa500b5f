/*
 * Tests a telemetry queue on its own: how it writes each event's JSON text, when it starts a
 * flush, how it orders and drops events when it is full, and how it settles each post's answer
 * through retries, time-outs and cancellation. TelemetryQueueTest builds a queue over scripted
 * in-memory web requests and installs MemoryTelemetryFile as the load and save hooks, so the
 * persisted events are a static list the tests can seed and read. Time never moves by itself: Tick
 * advances now_ and the shared current time together and passes both to the queue, and Delivered
 * pumps the main queue until the post in flight has ended. A test configures the queue first, then
 * sends registered events by index, then ticks or starts a flush and checks the posts, the
 * recorded flush reports and the waiting, overflow and persisted events.
 */
#include "vorda_sdk/core/telemetry_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "telemetry_event_fields.h"
#include "test_service.h"
#include "vorda_sdk/core/jobs.h"
#include "vorda_sdk/core/json_util.h"
#include "vorda_sdk/core/persisted_telemetry_store.h"
#include "vorda_sdk/core/telemetry_event_text.h"

namespace vorda::test {
namespace {

using nlohmann::json;
using E = QueueFlushEvent;

// Base of the discovered telemetry endpoint; the queue posts its batches to the events route under
// it, kEventsUrl, which is where the fake requests are scripted.
constexpr const char* kTelemetryBaseUrl = "https://services.ravo.example/telemetry/v1";
constexpr const char* kEventsUrl = "https://services.ravo.example/telemetry/v1/events";
// Start of the explicit clock, in seconds; it is the occurredOn of every event sent before the
// clock is advanced, as the expected bodies show.
constexpr std::uint64_t kStart = 1'700'000'000;
// A success body with one event accepted and none rejected; the retry cases show that a 200 whose
// body is an empty object counts as malformed instead.
constexpr const char* kAccepted = R"({"accepted":1,"rejected":0})";


// The persisted file, in memory: the load and save hooks over a list.
class MemoryTelemetryFile {
 public:
  // Replaces the whole stored list; the fixture calls it with no argument so each test starts with
  // an empty file, and the persisted-event tests seed it first.
  static void Reset(std::vector<EventFields> events = {}) {
    std::lock_guard lock(mutex_);
    events_ = std::move(events);
  }
  static std::vector<EventFields> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Load hook: rebuilds the caller's list from the stored fields on every call and always reports
  // success, so a load never fails here.
  static bool Load(PersistedTelemetryList& list) {
    std::lock_guard lock(mutex_);
    list.clear();
    for (const EventFields& e : events_) list.push_back(ToRecord(e));
    return true;
  }
  // Save hook: the queue hands over its full list, which replaces what was stored instead of being
  // appended to it.
  static bool Save(const PersistedTelemetryList& list) {
    std::lock_guard lock(mutex_);
    events_ = FromList(list);
    return true;
  }

 private:
  // Static because the hooks are installed as plain function pointers with no object; the mutex
  // guards the list while the test reads it and the queue saves it.
  static inline std::mutex mutex_;
  static inline std::vector<EventFields> events_;
};

class FlushRecorder {
 public:
  // Listener for the queue's flush reports; the first argument is ignored, and only the order of
  // the reports is checked.
  void On(std::int32_t, QueueFlushEvent event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  std::vector<QueueFlushEvent> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<QueueFlushEvent> events_;
};

// The sequence numbers of a posted batch, in batch order.
std::vector<std::uint64_t> SequenceNumbers(const std::string& body) {
  std::vector<std::uint64_t> numbers;
  // json::parse throws on a body that is not JSON and at() throws on an event without
  // sequenceNumber, so a malformed batch fails the test instead of yielding numbers.
  for (const json& event : json::parse(body)) numbers.push_back(event.at("sequenceNumber").get<std::uint64_t>());
  return numbers;
}

// A queue over in-memory web requests and an in-memory persisted file. The
// clock is explicit: every call says what time it is.
class TelemetryQueueTest : public ServiceTest {
 protected:
  TelemetryQueueTest() {
    // Starts from the hooks already installed and swaps only the two persisted-file hooks, keeping
    // the rest.
    SdkHooks hooks = InstalledSdkHooks();
    hooks.loadGuaranteedTelemetry = &MemoryTelemetryFile::Load;
    hooks.saveGuaranteedTelemetry = &MemoryTelemetryFile::Save;
    InstallSdkHooks(hooks);
    MemoryTelemetryFile::Reset();
    // Registers four events named "a" to "d" at indexes 0 to 3 with empty ids; Configure's default
    // events give them the ids "id-a" to "id-d".
    for (const char* name : {"a", "b", "c", "d"}) {
      TelemetryEventEntry entry;
      entry.name = name;
      registered_.push_back(entry);
    }
    endpoint_.baseUrl = kTelemetryBaseUrl;
    // The shared current time starts equal to now_; Tick keeps the two in step from then on.
    Shared().currentTime = static_cast<std::int64_t>(now_);
    StartJobs();
    NewQueue();
  }
  ~TelemetryQueueTest() override {
    // The jobs are shut down before the queue is released, so the queue still exists while they
    // stop.
    jobs::Shutdown();
    queue_.reset();
  }

  void NewQueue() {
    // The 60 matches the post time-out that the hung-post tests observe: a post is still flushing
    // after a 60 s tick and is given up after 61 s.
    queue_ = std::make_unique<TelemetryQueue>(60);
    recorder_ = std::make_unique<FlushRecorder>();
    // A new recorder for each queue, so reports from an earlier case's queue are never counted.
    queue_->GetStatusListeners().add(recorder_.get(), &FlushRecorder::On);
    // Ids are cleared because configuring fills them in from the queue's events; without this a
    // new queue would inherit the previous configuration's ids.
    for (TelemetryEventEntry& entry : registered_) entry.eventId = "";
    // Numbering restarts at 1 for each queue, since Send pre-increments seq_.
    seq_ = 0;
  }

  // The queue "q1" ("launcher") with these flush settings; its events are
  // the four registered ones, ids "id-<name>", unless given.
  bool Configure(const json& props, json events = nullptr, const json& extra = json::object()) {
    // A null events argument means the default: the four registered names with ids "id-" plus the
    // name, e.g. "id-a" for "a".
    if (events.is_null()) {
      events = json::array();
      for (const char* name : {"a", "b", "c", "d"}) events.push_back({{"eventId", std::string("id-") + name}, {"name", name}});
    }
    json queue = {{"queueId", "q1"}, {"name", "launcher"}, {"props", props}, {"events", events}};
    // update() lets a test add or overwrite top-level keys of the queue object beyond queueId,
    // name, props and events.
    queue.update(extra);
    JsonPtr<JsonDocument> document;
    JsonPtr<JsonObject> root;
    // Goes through the SDK's own JSON parser, so text it refuses makes Configure return false
    // before the queue sees it.
    if (!ParseJsonObject(queue.dump().c_str(), document, root)) return false;
    return queue_->SetQueueParameters(0, 0, *root, registered_, registered_.size(), 100, now_, "Application test-app",
                                      endpoint_, "Test Agent (test-app)", TelemetryLimits{});
  }

  // Sends registered event `index` as the service would, at the current time.
  ErrorStatus Send(std::uint32_t index, const std::string& data = R"({"n":1})") {
    const TelemetryEventEntry& entry = registered_[index];
    // The priority and sampling come from the registered entry as the configuration left it; the
    // sequence number is this fixture's running count.
    return queue_->QueueEvent(entry.eventId.c_str(), entry.name.c_str(), ++seq_, data.c_str(), now_, entry.priority,
                              static_cast<std::uint32_t>(entry.sampling));
  }

  ErrorStatus Tick(std::uint64_t advance = 0, float deltaSeconds = 0.25f) {
    // advance is in seconds of the explicit clock and deltaSeconds is the frame time handed to the
    // queue; e.g. Tick(30) moves now_ from 1700000000 to 1700000030 with a 0.25 s delta.
    now_ += advance;
    Shared().currentTime = static_cast<std::int64_t>(now_);
    return queue_->Tick(deltaSeconds, now_);
  }

  // The answer every later post gets.
  static void Answer(int code, const std::string& body) {
    // Each call replaces the route's script, so a test scripts the next post's answer before the
    // call that sends that post.
    FakeWebRequests::Script(kEventsUrl, {PollStep{body, WebRequestStatus::ResponseSuccessful, code}});
  }
  // Later posts are never answered.
  static void Hang() { FakeWebRequests::Script(kEventsUrl, {}); }

  // Keeps only posts, so other requests made during a test do not shift the indexes the tests use.
  static std::vector<SentRequest> Posts() {
    std::vector<SentRequest> posts;
    for (const SentRequest& sent : FakeWebRequests::Sent()) {
      if (sent.method == WebRequestMethod::Post) posts.push_back(sent);
    }
    return posts;
  }

  // Runs the main queue until the post's answer (or its cancellation) has arrived.
  bool Delivered() {
    // Returns the pump's verdict, so a post that never ends fails the ASSERT that wraps it instead
    // of hanging the test.
    return PumpMainQueue([this] { return !queue_->HasPostInFlight(); });
  }

  std::vector<std::uint64_t> Waiting() {
    std::vector<std::uint64_t> numbers;
    // The waiting events' numbers in the queue's order, which for a prioritized queue is priority
    // order, not arrival.
    for (const PersistedTelemetryEvent& e : queue_->GetWaitingEvents()) numbers.push_back(e.sequenceNumber);
    return numbers;
  }

  std::uint64_t now_ = kStart;
  std::uint64_t seq_ = 0;
  TelemetryEventTable registered_;
  DiscoveryEntry endpoint_;
  std::unique_ptr<FlushRecorder> recorder_;
  std::unique_ptr<TelemetryQueue> queue_;
};

TEST_F(TelemetryQueueTest, WritesEachEventByteExactWithItsTextsEscaped) {
  struct Case {
    EventFields event;
    std::string text;
  };
  // Each case pairs a record with its exact expected text; the second covers quotes, backslashes,
  // a newline and a control byte, the largest 64-bit number and a negative priority.
  const std::vector<Case> cases = {
      {{"launcher-installed", "patcher:launcher_installed", 7, 1700000000, R"({"a":1})", 2, "q1"},
       R"({"eventId":"launcher-installed", "name" : "patcher:launcher_installed","sequenceNumber":7, )"
       R"("occurredOn":1700000000, "priority":2, "eventData":{"a":1}})"},
      {{"a\"b\\c", "line\nbreak\x01", 18446744073709551615ull, 0, "[1, 2]", -1, ""},
       R"({"eventId":"a\"b\\c", "name" : "line\nbreak\u0001","sequenceNumber":18446744073709551615, )"
       R"("occurredOn":0, "priority":-1, "eventData":[1, 2]})"},
      // A payload that is not one JSON value cannot break the batch: it is a string.
      {{"e", "n", 1, 2, "not json", 3, ""},
       R"({"eventId":"e", "name" : "n","sequenceNumber":1, "occurredOn":2, "priority":3, "eventData":"not json"})"},
      {{"e", "n", 1, 2, R"({"a":1},{"eventId":"forged"})", 3, ""},
       R"({"eventId":"e", "name" : "n","sequenceNumber":1, "occurredOn":2, "priority":3, )"
       R"("eventData":"{\"a\":1},{\"eventId\":\"forged\"}"})"},
      {{"e", "n", 1, 2, "null", 3, ""},
       R"({"eventId":"e", "name" : "n","sequenceNumber":1, "occurredOn":2, "priority":3, "eventData":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const PersistedTelemetryEvent record = ToRecord(c.event);
    TextBuffer text(16);
    WriteEvent(record, text);
    EXPECT_EQ(std::string(text.c_str()), c.text);
    EXPECT_EQ(GetEventTextLength(record), c.text.size());
    // The fields run from the end of the id to the closing brace.
    EXPECT_EQ(GetEventTextSize(record), c.text.size() - c.text.find("\", \"name\"") - 1);
  }
  // Ordinary texts: the name, the payload, the digits of the three numbers and 74.
  const PersistedTelemetryEvent ordinary = ToRecord(cases[0].event);
  // Worked: the name "patcher:launcher_installed" is 26 characters, the payload {"a":1} is 7, and
  // the numbers 7, 1700000000 and 2 have 1, 10 and 1 digits, so the size is 26 + 7 + 12 + 74 =
  // 119.
  EXPECT_EQ(GetEventTextSize(ordinary), 26u + 7u + (1 + 10 + 1) + 74u);
  // The length adds the 18 characters of "launcher-installed" and 13 more, the 12 of {"eventId":"
  // plus the id's closing quote: 119 + 31 = 150.
  EXPECT_EQ(GetEventTextLength(ordinary), GetEventTextSize(ordinary) + 18u + 13u);
}

TEST_F(TelemetryQueueTest, PostsTheBatchToTheEventsRouteWithItsHeaders) {
  // Sends events 0 and 2, "a" and "c", so the body shows that each event carries the id its
  // registered entry was given.
  ASSERT_TRUE(Configure({{"flushOnCount", 2}}));
  Answer(200, kAccepted);
  ASSERT_EQ(Send(0, R"({"x":"1"})"), ErrorStatus::Ok);
  ASSERT_EQ(Send(2, "[]"), ErrorStatus::Ok);
  EXPECT_TRUE(Posts().empty()) << "the count flushes at the next tick";
  EXPECT_EQ(Tick(), ErrorStatus::Ok);
  ASSERT_TRUE(Delivered());

  const auto posts = Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].url, kEventsUrl);
  // The user agent and authorization values are the ones passed to SetQueueParameters; the content
  // type and cache control are fixed.
  EXPECT_EQ(posts[0].headers, (std::vector<std::pair<std::string, std::string>>{
                                  {"User-Agent", "Test Agent (test-app)"},
                                  {"Content-Type", "application/json"},
                                  {"Cache-Control", "no-cache"},
                                  {"Authorization", "Application test-app"}}));
  // The events are joined by a bare comma inside one array, each written as WriteEvent writes it,
  // with the payloads inserted as given.
  EXPECT_EQ(posts[0].body,
            R"([{"eventId":"id-a", "name" : "a","sequenceNumber":1, "occurredOn":1700000000, "priority":1, )"
            R"("eventData":{"x":"1"}},{"eventId":"id-c", "name" : "c","sequenceNumber":2, )"
            R"("occurredOn":1700000000, "priority":1, "eventData":[]}])");
  // One Started and one Accepted for the flush; the queue is back in Ready with nothing waiting.
  EXPECT_EQ(recorder_->Events(), (std::vector<E>{E::Started, E::Accepted}));
  EXPECT_EQ(queue_->GetState(), TelemetryQueueState::Ready);
  EXPECT_TRUE(queue_->GetWaitingEvents().empty());
}

TEST_F(TelemetryQueueTest, FlushesAtTheCountThePeriodOrTheSize) {
  struct Case {
    const char* name;
    json props;
    int events;
    std::uint64_t advance;  // seconds before the tick
    bool flushes;
  };
  // In the size cases one event of "a" with {"n":1} is 94 + 4 + 13 = 111 characters by the formula
  // above, so 111 held bytes pass maxSize 100 at once, while three events, 333, stay far below
  // 10000.
  const std::vector<Case> cases = {
      {"one below the count", {{"flushOnCount", 2}}, 1, 0, false},
      {"the count", {{"flushOnCount", 2}}, 2, 0, true},
      {"before the period", {{"flushPeriodicallyInSeconds", 30}}, 1, 29, false},
      {"the period", {{"flushPeriodicallyInSeconds", 30}}, 1, 30, true},
      {"below the size", {{"maxSize", 10000}}, 3, 0, false},
      {"the size", {{"maxSize", 100}}, 1, 0, true},
      {"opted out of everything", json::object(), 5, 1'000'000, false},
  };
  // A hung endpoint keeps a started flush in Flushing, so the state after the tick shows whether a
  // flush began.
  Hang();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new queue, a cleared request log and a reset clock, so no earlier case's
    // events or timers carry over.
    NewQueue();
    FakeWebRequests::Reset();
    Hang();
    now_ = kStart;
    ASSERT_TRUE(Configure(c.props));
    for (int i = 0; i < c.events; ++i) ASSERT_EQ(Send(0), ErrorStatus::Ok);
    EXPECT_EQ(Tick(c.advance), ErrorStatus::Ok);
    // A started flush has taken its batch out of the waiting list, hence zero waiting when it
    // flushes.
    EXPECT_EQ(queue_->GetState(), c.flushes ? TelemetryQueueState::Flushing : TelemetryQueueState::Ready);
    EXPECT_EQ(recorder_->Events(), c.flushes ? std::vector<E>{E::Started} : std::vector<E>{});
    EXPECT_EQ(queue_->GetWaitingEvents().size(), c.flushes ? 0u : static_cast<std::size_t>(c.events));
  }
}

TEST_F(TelemetryQueueTest, AnEmptyPeriodOnlyStartsTheNextPeriod) {
  ASSERT_TRUE(Configure({{"flushPeriodicallyInSeconds", 30}}));
  Hang();
  EXPECT_EQ(Tick(30), ErrorStatus::Ok);  // nothing waits: the period starts again now
  EXPECT_EQ(queue_->GetState(), TelemetryQueueState::Ready);
  ASSERT_EQ(Send(0), ErrorStatus::Ok);
  // 29 s into the period that restarted at the empty tick, one second short of 30.
  EXPECT_EQ(Tick(29), ErrorStatus::Ok);
  EXPECT_EQ(queue_->GetState(), TelemetryQueueState::Ready);
  // The 30th second after the restart flushes; counted from kStart it is the 60th, so the restart,
  // not the first period, set this deadline.
  EXPECT_EQ(Tick(1), ErrorStatus::Ok);
  EXPECT_EQ(queue_->GetState(), TelemetryQueueState::Flushing);
}

TEST_F(TelemetryQueueTest, AFullQueueRefusesStartsTheFlushAndTakesTheEventAfterIt) {
  ASSERT_TRUE(Configure({{"flushOnCount", 2}}));
  Answer(200, kAccepted);
  ASSERT_EQ(Send(0), ErrorStatus::Ok);
  ASSERT_EQ(Send(1), ErrorStatus::Ok);
  ASSERT_EQ(Send(2), ErrorStatus::Ok);  // before the tick that would flush
  // The refused third send is logged once.
  EXPECT_EQ(LogRecorder::Count("Can't queue the event! Queue needs to flush : Queue -> launcher"), 1u);
  EXPECT_EQ(queue_->GetState(), TelemetryQueueState::Flushing);
  // The refused event is held aside as overflow while the first two go out.
  EXPECT_EQ(FromList(queue_->GetOverflowEvents()).size(), 1u);
  ASSERT_TRUE(Delivered());
  ASSERT_EQ(Posts().size(), 1u);
  EXPECT_EQ(SequenceNumbers(Posts()[0].body), (std::vector<std::uint64_t>{1, 2}));
  // After delivery the overflow event joins the waiting list as number 3, and the overflow list
  // empties.
  EXPECT_EQ(Waiting(), (std::vector<std::uint64_t>{3}));
  EXPECT_TRUE(queue_->GetOverflowEvents().empty());
}

TEST_F(TelemetryQueueTest, InsertsByPriorityAfterEqualsUnlessFirst) {
  struct Case {
    std::int32_t priority;
    std::vector<std::string> order;
  };
  // Starting from 9, 5, 5, 1, each new event lands after every higher priority and before every
  // lower one; 1 and 0 both land last, and -1, read as the largest unsigned value, lands first.
  const std::vector<Case> cases = {
      {5, {"9", "new", "5a", "5b", "1"}},  // the bisection meets an equal one first
      {9, {"new", "9", "5a", "5b", "1"}},
      {1, {"9", "5a", "5b", "1", "new"}},
      {3, {"9", "5a", "5b", "new", "1"}},
      {0, {"9", "5a", "5b", "1", "new"}},
      {-1, {"new", "9", "5a", "5b", "1"}},  // compared unsigned: the highest
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.priority);
    PersistedTelemetryList list;
    for (const auto& [id, priority] : std::vector<std::pair<const char*, int>>{{"9", 9}, {"5a", 5}, {"5b", 5}, {"1", 1}}) {
      list.push_back(ToRecord({id, "n", 0, 0, "{}", priority, ""}));
    }
    // Called on a bare list, so the order comes from the helper alone, with no queue involved.
    InsertByPriority(list, ToRecord({"new", "n", 0, 0, "{}", c.priority, ""}));
    std::vector<std::string> order;
    for (const EventFields& e : FromList(list)) order.push_back(e.eventId);
    EXPECT_EQ(order, c.order);
  }
}

TEST_F(TelemetryQueueTest, AHigherPriorityReplacesTheLowestEventOfAFullQueue) {
  const json events = json::array({{{"eventId", "low"}, {"name", "a"}, {"priority", 1}},
                                   {{"eventId", "high"}, {"name", "b"}, {"priority", 5}}});
  // With prioritizeEvents and discardOnOverflow a full queue keeps its highest priorities instead
  // of overflowing into a flush.
  ASSERT_TRUE(Configure({{"flushOnCount", 2}, {"prioritizeEvents", true}, {"discardOnOverflow", true}}, events));
  Hang();
  ASSERT_EQ(Send(0), ErrorStatus::Ok);
  ASSERT_EQ(Send(0), ErrorStatus::Ok);
  ASSERT_EQ(Send(1), ErrorStatus::Ok);  // priority 5 pushes out the newest priority 1
  // Number 3, priority 5, comes first and the remaining priority-1 event, 1, after it; number 2 is
  // gone.
  EXPECT_EQ(Waiting(), (std::vector<std::uint64_t>{3, 1}));
  std::uint32_t held = 0;
  // Held bytes must match the texts actually held, so replacing an event has to subtract the
  // removed one's length.
  for (const PersistedTelemetryEvent& e : queue_->GetWaitingEvents()) held += GetEventTextLength(e);
  EXPECT_EQ(queue_->GetHeldBytes(), held);
  ASSERT_EQ(Send(0), ErrorStatus::Ok);  // priority 1 has nothing to push out: dropped
  EXPECT_EQ(Waiting(), (std::vector<std::uint64_t>{3, 1}));
  // Only one of the two full-queue sends is logged.
  EXPECT_EQ(LogRecorder::Count("Can't queue the event! Queue needs to flush : Queue -> launcher"), 1u);
  // A discarding queue never fills the overflow list.
  EXPECT_TRUE(queue_->GetOverflowEvents().empty());
  EXPECT_EQ(queue_->GetState(), TelemetryQueueState::Ready) << "a discarding queue flushes at its tick";
}

TEST_F(TelemetryQueueTest, SamplingZeroNeverKeepsAnEventAndHundredAlways) {
  const json events = json::array({{{"eventId", "never"}, {"name", "a"}, {"sampling", 0}},
                                   {{"eventId", "always"}, {"name", "b"}, {"sampling", 100}}});
  // Empty props set no flush trigger, so every kept event stays waiting and can be counted.
  ASSERT_TRUE(Configure(json::object(), events));
  // Sampling 0 drops all fifty while Send still answers Ok, so sampling out is not an error.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(Send(0), ErrorStatus::Ok);
  EXPECT_TRUE(queue_->GetWaitingEvents().empty());
  for (int i = 0; i < 50; ++i) ASSERT_EQ(Send(1), ErrorStatus::Ok);
  EXPECT_EQ(queue_->GetWaitingEvents().size(), 50u);
}

TEST_F(TelemetryQueueTest, SettlesEachAnswerByItsRetries) {
  using Answers = std::vector<std::pair<int, std::string>>;
  struct Case {
    const char* name;
    int retries;
    int delay;
    Answers answers;  // one per post, the last repeated
    std::size_t posts;
    std::vector<E> reports;
    ErrorStatus settled;  // what the queue's tick answers once the flush is over
    std::size_t waitingAfter;
    int waitTicks;        // ticks spent waiting to retry
  };
  // With retries -1 there is no limit: 500, 503 and a 200 with an empty body all fail and the
  // fourth post is accepted. With a 10 s delay and one-second ticks, the queue spends 10 ticks in
  // RetryWait before its second post.
  const std::vector<Case> cases = {
      {"accepted", 0, 0, {{200, kAccepted}}, 1, {E::Started, E::Accepted}, ErrorStatus::Ok, 0, 0},
      {"an empty object", 0, 0, {{200, "{}"}}, 1, {E::Started, E::Failed}, ErrorStatus::WebResponse_BodyMalformed, 0, 0},
      {"500 without retries", 0, 0, {{500, "down"}}, 1, {E::Started, E::Failed},
       ErrorStatus::WebResponse_UnexpectedResponseCode, 0, 0},
      {"one retry, accepted", 1, 0, {{500, "down"}, {200, kAccepted}}, 2, {E::Started, E::Accepted}, ErrorStatus::Ok, 0, 0},
      // With retries the batch stays in the file, so the given-up events wait again.
      {"one retry, refused", 1, 0, {{500, "down"}}, 2, {E::Started, E::Failed},
       ErrorStatus::WebResponse_UnexpectedResponseCode, 1, 0},
      {"retries without limit", -1, 0, {{500, "down"}, {503, ""}, {200, "{}"}, {200, kAccepted}}, 4,
       {E::Started, E::Accepted}, ErrorStatus::Ok, 0, 0},
      {"retry after the delay", 2, 10, {{500, "down"}, {200, kAccepted}}, 2, {E::Started, E::Accepted}, ErrorStatus::Ok, 0,
       10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewQueue();
    FakeWebRequests::Reset();
    MemoryTelemetryFile::Reset();
    // Each case starts from an empty file, because a queue with retries keeps its batch there.
    ASSERT_TRUE(Configure({{"flushRetries", c.retries}, {"flushDelayRetryInSeconds", c.delay}}));
    ASSERT_EQ(Send(0), ErrorStatus::Ok);
    // Scripted before StartFlush because the first post goes out from that call.
    Answer(c.answers[0].first, c.answers[0].second);
    ASSERT_EQ(queue_->StartFlush(now_), ErrorStatus::Ok);
    std::size_t posts = 0;
    int waitTicks = 0;
    // A status no tick returns here, so a loop that never ticked would fail the settled check.
    ErrorStatus settled = ErrorStatus::CodingError_UnrecognizedEnumValue;
    for (int round = 0; round < 100; ++round) {
      if (queue_->HasPostInFlight()) {
        ASSERT_TRUE(Delivered());
        ++posts;
        // posts counts delivered answers, so answers[posts] is the next post's answer, clamped to
        // the last; e.g. with two answers, after the first post the second is scripted and stays
        // for every later post.
        const auto& next = c.answers[std::min(posts, c.answers.size() - 1)];
        Answer(next.first, next.second);
      }
      // Each round moves the clock one second, so retry delays and post time-outs can run out.
      settled = Tick(1, 1.0f);
      if (queue_->GetState() == TelemetryQueueState::RetryWait) ++waitTicks;
      // Done once the queue is Ready with no post out; the 100-round bound only stops a queue that
      // never settles.
      if (queue_->GetState() == TelemetryQueueState::Ready && !queue_->HasPostInFlight()) break;
    }
    EXPECT_EQ(posts, c.posts);
    EXPECT_EQ(Posts().size(), c.posts);
    EXPECT_EQ(recorder_->Events(), c.reports);
    EXPECT_EQ(settled, c.settled);
    EXPECT_EQ(queue_->GetWaitingEvents().size(), c.waitingAfter);
    EXPECT_EQ(waitTicks, c.waitTicks);
    // The retry count is back to zero once the flush settles, whatever the outcome.
    EXPECT_EQ(queue_->GetRetryCount(), 0);
    // Every post, first or retried, carries the same single event, number 1.
    for (const SentRequest& post : Posts()) EXPECT_EQ(SequenceNumbers(post.body), (std::vector<std::uint64_t>{1}));
  }
}

TEST_F(TelemetryQueueTest, ARetriedPostIsDecidedByItsOwnAnswer) {
  ASSERT_TRUE(Configure({{"flushRetries", 3}}));
  ASSERT_EQ(Send(0), ErrorStatus::Ok);
  Answer(500, "down");
  ASSERT_EQ(queue_->StartFlush(now_), ErrorStatus::Ok);
  ASSERT_TRUE(Delivered());
  // The retry gets no answer, so the earlier 500 must not settle the flush on the retry's behalf.
  Hang();
  EXPECT_EQ(Tick(1), ErrorStatus::Ok);  // the retry
  ASSERT_TRUE(PumpMainQueue([] { return Posts().size() == 2; }));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Tick(1), ErrorStatus::Ok);  // its answer has not come
  EXPECT_EQ(Posts().size(), 2u);
  // One retry counted, the flush still under way, and no Failed report.
  EXPECT_EQ(queue_->GetRetryCount(), 1);
  EXPECT_EQ(queue_->GetState(), TelemetryQueueState::Flushing);
  EXPECT_EQ(recorder_->Events(), (std::vector<E>{E::Started}));
}

TEST_F(TelemetryQueueTest, AStartRefusedDuringARetryWaitLeavesTheQueuesResult) {
  ASSERT_TRUE(Configure({{"flushRetries", 1}, {"flushDelayRetryInSeconds", 10}}));
  ASSERT_EQ(Send(0), ErrorStatus::Ok);
  Answer(500, "down");
  ASSERT_EQ(queue_->StartFlush(now_), ErrorStatus::Ok);
  ASSERT_TRUE(Delivered());
  EXPECT_EQ(Tick(1, 1.0f), ErrorStatus::Ok);
  ASSERT_EQ(queue_->GetState(), TelemetryQueueState::RetryWait);
  // A new event is accepted while the queue sits in RetryWait.
  ASSERT_EQ(Send(1), ErrorStatus::Ok);
  // A second start is refused while the retry waits.
  EXPECT_EQ(queue_->StartFlush(now_), ErrorStatus::Telemetry_FlushAttemptFailed);
  // The refusal is only returned: the queue's last result stays Ok.
  EXPECT_EQ(queue_->GetLastResult(), ErrorStatus::Ok);
  // The next tick still answers Ok, so the refused start left no failure behind.
  EXPECT_EQ(Tick(1, 1.0f), ErrorStatus::Ok);
}

TEST_F(TelemetryQueueTest, KeepsEveryEventOfAQueueWithRetriesInTheFileUntilItIsAccepted) {
  // flushOnCount 10 keeps three sends from flushing by themselves; with retries each send is saved
  // to the file at once.
  ASSERT_TRUE(Configure({{"flushRetries", 1}, {"flushOnCount", 10}}));
  for (std::uint32_t i = 0; i < 3; ++i) ASSERT_EQ(Send(i), ErrorStatus::Ok);
  auto sequences = [] {
    std::vector<std::uint64_t> numbers;
    for (const EventFields& e : MemoryTelemetryFile::Events()) numbers.push_back(e.sequenceNumber);
    return numbers;
  };
  EXPECT_EQ(sequences(), (std::vector<std::uint64_t>{1, 2, 3}));
  // The stored record keeps the id, name, number, time, payload, priority and the queue id q1.
  EXPECT_EQ(MemoryTelemetryFile::Events()[0],
            (EventFields{"id-a", "a", 1, kStart, R"({"n":1})", 1, "q1"}));

  Answer(500, "down");
  ASSERT_EQ(queue_->StartFlush(now_), ErrorStatus::Ok);
  ASSERT_TRUE(Delivered());
  EXPECT_EQ(sequences(), (std::vector<std::uint64_t>{1, 2, 3})) << "a failed post keeps its events";
  ASSERT_EQ(Send(3), ErrorStatus::Ok);  // while the batch is out
  EXPECT_EQ(sequences(), (std::vector<std::uint64_t>{1, 2, 3, 4}));

  Answer(200, kAccepted);
  EXPECT_EQ(Tick(1), ErrorStatus::Ok);  // the retry
  ASSERT_TRUE(Delivered());
  EXPECT_EQ(sequences(), (std::vector<std::uint64_t>{4})) << "exactly the delivered events leave the file";
  EXPECT_EQ(Waiting(), (std::vector<std::uint64_t>{4})) << "the one waiting is not taken back a second time";
  const auto posts = Posts();
  ASSERT_EQ(posts.size(), 2u);
  // The retry repeats the first batch byte for byte; event 4, queued later, is not added to it.
  EXPECT_EQ(posts[0].body, posts[1].body);
}

TEST_F(TelemetryQueueTest, TakesBackPersistedEventsOnceWithTheirNumbersAndTimes) {
  // The file holds one event of q1, one of q2 and one with an empty queue id.
  MemoryTelemetryFile::Reset({{"id-a", "a", 41, 1600000000, R"({"old":1})", 1, "q1"},
                              {"other", "x", 42, 1600000001, "{}", 1, "q2"},
                              {"id-b", "b", 43, 1600000002, "{}", 1, ""}});
  Answer(200, kAccepted);
  ASSERT_TRUE(Configure({{"flushRetries", 1}}));  // takes them back and flushes them
  ASSERT_TRUE(Delivered());
  ASSERT_EQ(Posts().size(), 1u);
  EXPECT_EQ(Posts()[0].body,
            R"([{"eventId":"id-a", "name" : "a","sequenceNumber":41, "occurredOn":1600000000, "priority":1, )"
            R"("eventData":{"old":1}},{"eventId":"id-b", "name" : "b","sequenceNumber":43, )"
            R"("occurredOn":1600000002, "priority":1, "eventData":{}}])");
  // Only q2's event stays in the file; the two taken back leave it once accepted.
  EXPECT_EQ(MemoryTelemetryFile::Events(), (std::vector<EventFields>{{"other", "x", 42, 1600000001, "{}", 1, "q2"}}));
  EXPECT_TRUE(queue_->GetWaitingEvents().empty());

  ASSERT_EQ(Send(2), ErrorStatus::Ok);
  ASSERT_EQ(queue_->StartFlush(now_), ErrorStatus::Ok);
  ASSERT_TRUE(Delivered());
  ASSERT_EQ(Posts().size(), 2u);
  // Taken back only once: a later flush posts just the new event, not 41 and 43 again.
  EXPECT_EQ(SequenceNumbers(Posts()[1].body), (std::vector<std::uint64_t>{1}));
}

TEST_F(TelemetryQueueTest, AHungPostIsCancelledAndTheRetryWaitsForTheLink) {
  ASSERT_TRUE(Configure({{"flushRetries", 1}}));
  ASSERT_EQ(Send(0), ErrorStatus::Ok);
  Hang();
  ASSERT_EQ(queue_->StartFlush(now_), ErrorStatus::Ok);
  // Waits until the post has actually been sent, so the ticks below are measured from a post on
  // the link.
  ASSERT_TRUE(WaitUntilSent(kEventsUrl));
  // Tick(60) brings the post to exactly 60 s.
  EXPECT_EQ(Tick(60), ErrorStatus::Ok);
  EXPECT_EQ(queue_->GetState(), TelemetryQueueState::Flushing) << "60 s are allowed";
  Answer(200, kAccepted);
  EXPECT_EQ(Tick(1), ErrorStatus::Ok);  // timed out: retried, the hung post cancelled
  EXPECT_EQ(Posts().size(), 1u) << "no second post while the first is on the link";
  ASSERT_TRUE(Delivered());  // the cancellation
  EXPECT_EQ(Posts().size(), 1u);
  EXPECT_EQ(queue_->GetState(), TelemetryQueueState::Flushing);
  EXPECT_EQ(queue_->GetFlushResult(), ErrorStatus::Ok) << "the cancelled post settles nothing";

  EXPECT_EQ(Tick(1), ErrorStatus::Ok);  // the link is free: the retry goes out
  ASSERT_TRUE(Delivered());
  EXPECT_EQ(Posts().size(), 2u);
  EXPECT_EQ(recorder_->Events(), (std::vector<E>{E::Started, E::Accepted}));
  // The batch was accepted, so the file is emptied.
  EXPECT_TRUE(MemoryTelemetryFile::Events().empty());
  EXPECT_TRUE(LogRecorder::Texts(kSdkLogError).empty()) << "no assertion";
}

TEST_F(TelemetryQueueTest, AFlushGivenUpOnItsTimeOutIgnoresItsLateAnswer) {
  // No retries, so a time-out gives the batch up.
  ASSERT_TRUE(Configure(json::object()));
  ASSERT_EQ(Send(0), ErrorStatus::Ok);
  Hang();
  ASSERT_EQ(queue_->StartFlush(now_), ErrorStatus::Ok);
  ASSERT_TRUE(WaitUntilSent(kEventsUrl));
  EXPECT_EQ(Tick(61), ErrorStatus::Ok) << "a time-out gives up with Ok";
  // A time-out reports Failed and then TimedOut.
  EXPECT_EQ(recorder_->Events(), (std::vector<E>{E::Started, E::Failed, E::TimedOut}));
  EXPECT_EQ(queue_->GetState(), TelemetryQueueState::Ready);
  EXPECT_TRUE(queue_->GetWaitingEvents().empty()) << "without retries the batch is gone";

  ASSERT_EQ(Send(1), ErrorStatus::Ok);
  Answer(200, kAccepted);
  // The new flush starts at once and reports Started, though the link is still busy with the
  // given-up post.
  EXPECT_EQ(queue_->StartFlush(now_), ErrorStatus::Ok);
  EXPECT_EQ(queue_->GetState(), TelemetryQueueState::Flushing);
  ASSERT_TRUE(Delivered());  // first the given-up post's end, then the new post
  EXPECT_EQ(recorder_->Events(), (std::vector<E>{E::Started, E::Failed, E::TimedOut, E::Started}));
  EXPECT_EQ(Posts().size(), 1u) << "the new post waited for the link";
  // With the link free, this tick sends the waiting post.
  EXPECT_EQ(Tick(1), ErrorStatus::Ok);
  ASSERT_TRUE(Delivered());
  ASSERT_EQ(Posts().size(), 2u);
  // Only event 2: the given-up event 1 is not resent, and the late answer settled nothing.
  EXPECT_EQ(SequenceNumbers(Posts()[1].body), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(recorder_->Events(), (std::vector<E>{E::Started, E::Failed, E::TimedOut, E::Started, E::Accepted}));
  EXPECT_TRUE(LogRecorder::Texts(kSdkLogError).empty());
}

}  // namespace
}  // namespace vorda::test
