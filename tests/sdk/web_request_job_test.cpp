/*
 * Tests the web request job system. Orders submitted through jobs::SubmitWebRequest wait in a pool
 * and are started on free pool jobs by jobs::RunQueue; each job then sends and polls a web request
 * and reports status changes, streamed messages and its finish through listeners. The Owner helper
 * plays the service side: it subscribes in the job-created callback, finishes a job once its
 * status is terminal, and gives finished jobs back from the main-queue thread. Most tests replace
 * the request factory and the monotonic clock with in-memory fakes, so poll results and time-outs
 * are scripted. The integration fixture instead sends real libcurl requests to the fake services.
 */
#include "vorda_sdk/core/web_request_job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_services_fixture.h"
#include "fake_web_request.h"
#include "sdk_test_support.h"
#include "vorda_sdk/core/web_request_curl.h"

namespace vorda::test {
namespace {

// One status-listener call as Owner records it. url holds the name the listener received, which
// for these jobs is the submitted URL.
struct StatusCall {
  WebRequestJobOutcome outcome;
  JobState state;
  std::string url;
};

// Plays a service's part: subscribes to the job it is given, finishes it
// when it ends, and gives it back to its pool from the main-queue thread
// once the job system has finished with it.
class Owner {
 public:
  // Called once a pool job has taken an order. It subscribes this owner to the job's three
  // listener lists, then records the job and keeps its request id so that OnFinished can later
  // hand both to ReleaseWebRequestJob.
  static void OnJobCreated(WebRequestJob* job, void* owner, std::uint32_t requestId, bool download) {
    auto* self = static_cast<Owner*>(owner);
    job->GetStatusListeners().add(self, &Owner::OnStatus);
    job->GetDataListeners().add(self, &Owner::OnMessage);
    job->GetFinishListeners().add(self, &Owner::OnFinished);
    std::lock_guard lock(self->mutex_);
    self->created_.push_back({job, requestId, download});
    self->requestIds_[job] = requestId;
  }

  // Submits through the regular pool with this owner.
  bool Submit(const std::string& url, bool stream = false, std::uint32_t timeoutSeconds = 0,
              WebRequestMethod method = WebRequestMethod::Get, const SdkVector<RequestHeader>* headers = nullptr,
              const char* body = nullptr) {
    // A timeoutSeconds of 0 means no time-out, as the time-out test shows.
    return jobs::SubmitWebRequest(method, url.c_str(), headers, body, stream, this, &Owner::OnJobCreated, false,
                                  timeoutSeconds);
  }
  // Gives finished jobs back to their pool; call on the main-queue thread.
  void ReleaseFinished() {
    std::vector<std::pair<WebRequestJob*, std::uint32_t>> finished;
    {
      std::lock_guard lock(mutex_);
      // Swapping the list out under the lock lets listeners on the worker keep appending while the
      // jobs are released without the lock held.
      finished.swap(finished_);
    }
    for (auto& [job, id] : finished) jobs::ReleaseWebRequestJob(id, false, job);
    std::lock_guard lock(mutex_);
    released_ += finished.size();
  }
  // Pumps the main queue, releasing finished jobs, until `count` jobs were given back.
  bool PumpUntilReleased(std::size_t count) {
    return PumpMainQueue([&] {
      ReleaseFinished();
      std::lock_guard lock(mutex_);
      return released_ >= count;
    });
  }

  struct Created {
    WebRequestJob* job;
    std::uint32_t requestId;
    bool download;
  };
  std::vector<Created> CreatedJobs() {
    std::lock_guard lock(mutex_);
    return created_;
  }
  std::vector<StatusCall> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> Messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  // Records the call and calls FinishJob on a terminal state (Completed, Failed or Cancelled).
  // Other states, such as the one reported after sending, are only recorded.
  void OnStatus(WebRequestJob* job, WebRequest*, const char* name, WebRequestJobOutcome outcome, JobState state) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({outcome, state, name});
    }
    if (state == JobState::Completed || state == JobState::Failed || state == JobState::Cancelled) jobs::FinishJob(job);
  }
  void OnMessage(const char* text, std::uint32_t length) {
    std::lock_guard lock(mutex_);
    messages_.emplace_back(text, length);
  }
  void OnFinished(Job* job) {
    std::lock_guard lock(mutex_);
    auto* webJob = static_cast<WebRequestJob*>(job);
    // The request id comes from the map filled at creation, because the finish listener receives
    // only the base Job.
    finished_.emplace_back(webJob, requestIds_[webJob]);
  }

  // Guards every list below, because callbacks can run on the worker thread while the test thread
  // reads the lists.
  std::mutex mutex_;
  std::vector<Created> created_;
  std::map<WebRequestJob*, std::uint32_t> requestIds_;
  std::vector<StatusCall> calls_;
  std::vector<std::string> messages_;
  std::vector<std::pair<WebRequestJob*, std::uint32_t>> finished_;
  std::size_t released_ = 0;
};

// The job system over in-memory web requests, with a clock the test moves.
class WebRequestJobTest : public ::testing::Test {
 protected:
  // Each test starts with no scripted fake requests and a fake clock set one second ahead of the
  // real steady clock.
  WebRequestJobTest() : hooks_(FakeHooks()) {
    FakeWebRequests::Reset();
    // Ahead of the real clock, so the process's elapsed-time origin lies behind it.
    FakeClock::Set(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                       .count() +
                   1'000'000'000);
  }
  ~WebRequestJobTest() override {
    // Tests that never reach Init, or that already shut down, skip Shutdown.
    if (jobs::GetState() == JobsState::Running) jobs::Shutdown();
  }
  static SdkHooks FakeHooks() {
    SdkHooks hooks;
    hooks.createWebRequest = &FakeWebRequests::Create;
    hooks.monotonicNanoseconds = &FakeClock::Now;
    return hooks;
  }
  // The number of the pool job.
  static int JobNumber(WebRequestJob* job) {
    WebRequestJobPool& pool = jobs::GetWebRequestJobPool(false);
    for (std::uint32_t i = 0; i < pool.JobCount(); ++i) {
      if (pool.GetJob(i) == job) return static_cast<int>(i);
    }
    return -1;
  }
  static std::vector<std::int32_t> FreeNumbers() {
    SdkVector<std::int32_t> numbers = jobs::GetWebRequestJobPool(false).FreeJobNumbers();
    return std::vector<std::int32_t>(numbers.begin(), numbers.end());
  }

  ScopedSdkHooks hooks_;
  Owner owner_;
};

// Three orders run over three passes, one start per pass. The newest order starts first on the
// highest free number, so the URLs come out as 3, 2, 1 on jobs 7, 6, 5 of the eight.
TEST_F(WebRequestJobTest, OrdersStartNewestFirstOnTheHighestFreeJobsOnePerPass) {
  ASSERT_TRUE(jobs::Init(0, nullptr, 0));
  WebRequestJobPool& pool = jobs::GetWebRequestJobPool(false);
  ASSERT_EQ(pool.JobCount(), 8u);
  EXPECT_EQ(jobs::GetWebRequestJobPool(true).JobCount(), 8u);
  for (const char* url : {"https://x.example/1", "https://x.example/2", "https://x.example/3"}) ASSERT_TRUE(owner_.Submit(url));
  for (int pass = 0; pass < 3; ++pass) jobs::RunQueue(-1);
  const auto created = owner_.CreatedJobs();
  ASSERT_EQ(created.size(), 3u);
  std::vector<std::string> urls;
  std::vector<int> numbers;
  for (const auto& c : created) {
    urls.push_back(c.job->GetName());
    numbers.push_back(JobNumber(c.job));
    EXPECT_NE(c.requestId, 0u);
    EXPECT_FALSE(c.download);
  }
  EXPECT_EQ(urls, (std::vector<std::string>{"https://x.example/3", "https://x.example/2", "https://x.example/1"}));
  EXPECT_EQ(numbers, (std::vector<int>{7, 6, 5}));
  EXPECT_EQ(pool.PendingOrderCount(), 0u);

  // Given back twice, a job is listed once; a foreign job is refused.
  ASSERT_TRUE(owner_.PumpUntilReleased(3));
  // Releasing the first job a second time must not list number 7 twice; the free list still has
  // exactly eight entries.
  jobs::ReleaseWebRequestJob(created[0].requestId, false, created[0].job);
  const std::vector<std::int32_t> free = FreeNumbers();
  EXPECT_EQ(std::count(free.begin(), free.end(), 7), 1) << ::testing::PrintToString(free);
  EXPECT_EQ(free.size(), 8u);
  LogRecorder::Clear();
  // With the download flag set, the release names the other pool, which does not hold this job.
  // The refusal shows up as one logged line containing "false".
  jobs::ReleaseWebRequestJob(1, true, created[0].job);
  EXPECT_EQ(LogRecorder::Count("false"), 1u);
  jobs::ReleaseWebRequestJob(0, false, nullptr);  // request id 0: nothing
}

// Submits another order from inside the job-created callback of the first.
struct LateSubmitter {
  Owner* owner;
  // Submits a new order during the start of its own order, then subscribes the owner as usual so
  // the test can see the job.
  static void OnJobCreated(WebRequestJob* job, void* self, std::uint32_t id, bool download) {
    auto* submitter = static_cast<LateSubmitter*>(self);
    EXPECT_TRUE(submitter->owner->Submit("https://x.example/late"));
    Owner::OnJobCreated(job, submitter->owner, id, download);
  }
};

TEST_F(WebRequestJobTest, ASubmissionDuringAStartNeverCostsAnotherOrder) {
  ASSERT_TRUE(jobs::Init(0, nullptr, 0));
  LateSubmitter submitter{&owner_};
  ASSERT_TRUE(owner_.Submit("https://x.example/older"));
  ASSERT_TRUE(jobs::SubmitWebRequest(WebRequestMethod::Get, "https://x.example/newest", nullptr, nullptr, false, &submitter,
                                     &LateSubmitter::OnJobCreated, false, 0));
  jobs::RunQueue(-1);
  // After the first pass only the newest order has started, and the late order has joined the
  // older one in the pending list.
  EXPECT_EQ(jobs::GetWebRequestJobPool(false).PendingOrderCount(), 2u) << "the started order went, both others stay";
  jobs::RunQueue(-1);
  jobs::RunQueue(-1);
  std::vector<std::string> urls;
  for (const auto& c : owner_.CreatedJobs()) urls.push_back(c.job->GetName());
  // Newest-first still holds with the late submission: the late order started before the older one
  // that had waited longer.
  EXPECT_EQ(urls, (std::vector<std::string>{"https://x.example/newest", "https://x.example/late", "https://x.example/older"}));
}

TEST_F(WebRequestJobTest, AfterShutdownThePoolsHoldNothingAndRefuseOrders) {
  ASSERT_TRUE(jobs::Init(0, nullptr, 0));
  // Ten orders exceed the pool's eight jobs, and one pass starts only one of them, so most orders
  // are still pending when Shutdown runs.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(owner_.Submit("https://x.example/" + std::to_string(i)));
  jobs::RunQueue(-1);
  jobs::Shutdown();
  for (bool download : {false, true}) {
    WebRequestJobPool& pool = jobs::GetWebRequestJobPool(download);
    EXPECT_EQ(pool.JobCount(), 0u);
    EXPECT_EQ(pool.FreeJobNumbers().size(), 0u);
    EXPECT_EQ(pool.PendingOrderCount(), 0u);
  }
  EXPECT_FALSE(owner_.Submit("https://x.example/after"));
}

TEST_F(WebRequestJobTest, EachStatusGivesItsOutcome) {
  // Builds a WebRequestStatus from a raw int, used below for a value that the job reports as
  // UnexpectedStatus.
  const auto status = [](int value) { return static_cast<WebRequestStatus>(value); };
  struct Case {
    const char* url;
    std::vector<PollStep> steps;  // empty: the send is refused
    WebRequestJobOutcome outcome;
    JobState state;
  } cases[] = {
      {"https://x.example/refused", {}, WebRequestJobOutcome::None, JobState::Failed},
      {"https://x.example/poll-fails", {{"", WebRequestStatus::ResponseFailed, 0, false}}, WebRequestJobOutcome::None, JobState::Failed},
      {"https://x.example/configuring", {{"", WebRequestStatus::ConfiguringRequest}}, WebRequestJobOutcome::NotConfigured, JobState::Failed},
      {"https://x.example/send-failed", {{"", WebRequestStatus::SendFailed}}, WebRequestJobOutcome::SendFailed, JobState::Failed},
      {"https://x.example/ok", {{"", WebRequestStatus::ResponseSuccessful}}, WebRequestJobOutcome::None, JobState::Completed},
      {"https://x.example/failed", {{"", WebRequestStatus::ResponseFailed}}, WebRequestJobOutcome::ResponseFailed, JobState::Failed},
      {"https://x.example/handler", {{"", WebRequestStatus::UnknownRequestHandlerError}}, WebRequestJobOutcome::HandlerError, JobState::Failed},
      {"https://x.example/strange", {{"", status(9)}}, WebRequestJobOutcome::UnexpectedStatus, JobState::Failed},
  };
  ASSERT_TRUE(jobs::Init(0, nullptr, 0));
  std::size_t released = 0;
  for (const auto& c : cases) {
    // An empty step list makes the fake refuse the send.
    if (c.steps.empty()) {
      FakeWebRequests::RefuseSend(c.url);
    } else {
      FakeWebRequests::Script(c.url, c.steps);
    }
    ASSERT_TRUE(owner_.Submit(c.url));
    // Each case releases one more job, so the running count waits for exactly this case to finish.
    ASSERT_TRUE(owner_.PumpUntilReleased(++released)) << c.url;
    // Only the last call is checked, because it carries the terminal status that finished the job.
    const StatusCall last = owner_.Calls().back();
    EXPECT_EQ(last.url, c.url);
    EXPECT_EQ(last.outcome, c.outcome) << c.url;
    EXPECT_EQ(last.state, c.state) << c.url;
  }
}

// One slow request has a two-second time-out and another has none; the fake keeps both in flight.
// At 1.5 s the first is still within its time, at 2.5 s it is cancelled with one listener call and
// one logged status change, and at about 1,002.5 s the second is still running.
TEST_F(WebRequestJobTest, ATimeOutCancelsOnceAndZeroNeverDoes) {
  const std::string slow = "https://x.example/slow";
  FakeWebRequests::Script(slow, {});  // stays in flight
  ASSERT_TRUE(jobs::Init(0, nullptr, 0));
  ASSERT_TRUE(owner_.Submit(slow, false, 2));
  ASSERT_TRUE(owner_.Submit(slow, false, 0));
  // Four passes let both orders start and send, which yields one status call for each.
  for (int pass = 0; pass < 4; ++pass) jobs::RunQueue(-1);  // both started and sent
  ASSERT_EQ(owner_.Calls().size(), 2u);

  FakeClock::Advance(1'500'000'000);
  jobs::RunQueue(-1);
  EXPECT_EQ(owner_.Calls().size(), 2u) << "still within its time";
  LogRecorder::Clear();
  FakeClock::Advance(1'000'000'000);
  for (int pass = 0; pass < 3; ++pass) jobs::RunQueue(-1);
  auto calls = owner_.Calls();
  ASSERT_EQ(calls.size(), 3u) << "one listener call for the time-out, none after";
  EXPECT_EQ(calls[2].outcome, WebRequestJobOutcome::TimedOut);
  EXPECT_EQ(calls[2].state, JobState::Cancelled);
  EXPECT_EQ(LogRecorder::Count("WebRequestJob request status has changed: RequestSent -> ResponseFailed (" + slow + ")"), 1u);

  FakeClock::Advance(1'000'000'000'000);
  for (int pass = 0; pass < 3; ++pass) jobs::RunQueue(-1);
  EXPECT_EQ(owner_.Calls().size(), 3u) << "a time-out of 0 never cancels";
}

TEST_F(WebRequestJobTest, StreamedBodiesAreCutAtLineFeeds) {
  const auto sent = WebRequestStatus::RequestSent;
  const auto done = WebRequestStatus::ResponseSuccessful;
  struct Case {
    const char* name;
    std::vector<PollStep> pieces;
    bool stream;
    std::vector<std::string> messages;
  } cases[] = {
      {"two lines", {{"{\"a\":1}\n{\"b\":2}\n", done}}, true, {"{\"a\":1}", "{\"b\":2}"}},
      {"a line in two pieces", {{"{\"a\":1}\n{\"b\"", sent}, {":2}\n", done}}, true, {"{\"a\":1}", "{\"b\":2}"}},
      {"a line in three pieces", {{"{\"a\"", sent}, {":", sent}, {"1}\n", done}}, true, {"{\"a\":1}"}},
      {"an unterminated last line", {{"x\ny", sent}, {"", done}}, true, {"x", "y"}},
      {"an empty line", {{"a\n\nb\n", done}}, true, {"a", "b"}},
      {"no stream flag", {{"a\nb\n", done}}, false, {}},
  };
  ASSERT_TRUE(jobs::Init(0, nullptr, 0));
  std::size_t released = 0;
  std::size_t delivered = 0;
  for (const auto& c : cases) {
    const std::string url = std::string("https://x.example/stream/") + c.name;
    FakeWebRequests::Script(url, c.pieces);
    LogRecorder::Clear();
    ASSERT_TRUE(owner_.Submit(url, c.stream));
    ASSERT_TRUE(owner_.PumpUntilReleased(++released)) << c.name;
    for (int pass = 0; pass < 3; ++pass) jobs::RunQueue(-1);  // the message jobs run and leave
    const auto messages = owner_.Messages();
    // Slicing from the previous total keeps only the messages delivered by this case.
    EXPECT_EQ(std::vector<std::string>(messages.begin() + static_cast<std::ptrdiff_t>(delivered), messages.end()), c.messages)
        << c.name;
    delivered = messages.size();
    bool messageJob = false;
    // Messages are delivered by separate StreamMessageJob runs, so the trace names one only when a
    // message was delivered.
    for (const auto& line : LogRecorder::Lines()) messageJob |= line.text.find("StreamMessageJob") != std::string::npos;
    EXPECT_EQ(messageJob, !c.messages.empty()) << c.name;
    const WebRequestJob* job = owner_.CreatedJobs().back().job;
    if (c.stream) {
      // After completion, the stream start index sits at the end of the body, so every byte was
      // consumed, including an unterminated last line.
      EXPECT_EQ(job->StreamMessagesStartIndex(), job->GetWebRequest()->GetResponseBodySize()) << c.name;
    }
  }
}

// Init with one worker: two threads submit thirty orders each while the worker polls, and every
// URL must be sent exactly once.
TEST_F(WebRequestJobTest, OrdersFromTwoThreadsWhileTheWorkerPollsEachRunOnce) {
  ASSERT_TRUE(jobs::Init(1, nullptr, 0));
  constexpr int kPerThread = 30;
  std::vector<std::thread> submitters;
  for (int t = 0; t < 2; ++t) {
    submitters.emplace_back([this, t] {
      for (int i = 0; i < kPerThread; ++i) {
        EXPECT_TRUE(owner_.Submit("https://x.example/" + std::to_string(t) + "/" + std::to_string(i)));
      }
    });
  }
  // The main queue is pumped while the threads may still be submitting. Sixty orders share eight
  // pool jobs, so jobs must be given back before later orders can start.
  const bool allDone = owner_.PumpUntilReleased(2 * kPerThread);
  for (auto& t : submitters) t.join();
  ASSERT_TRUE(allDone);
  std::map<std::string, int> sends;
  for (const auto& request : FakeWebRequests::Sent()) ++sends[request.url];
  EXPECT_EQ(sends.size(), static_cast<std::size_t>(2 * kPerThread));
  for (const auto& [url, count] : sends) EXPECT_EQ(count, 1) << url;
}

// Real requests against the fake services, sent and polled by the worker.
class WebRequestJobIntegrationTest : public FakeServicesTest {
 protected:
  ~WebRequestJobIntegrationTest() override {
    if (jobs::GetState() == JobsState::Running) jobs::Shutdown();
  }
  Owner owner_;
};

// The first half sends a discovery GET and a telemetry POST carrying headers and an event batch.
// It checks that both answers are JSON with code 200 and that the server saw the header and one
// posted event. The second half leaves a stalled transfer in flight and checks that Shutdown
// removes every request and the shared libcurl state.
TEST_F(WebRequestJobIntegrationTest, CurlJobsRunOnTheWorkerAndShutdownStopsOnesInFlight) {
  ASSERT_TRUE(jobs::Init(1, nullptr, 0));
  SdkVector<RequestHeader> headers;
  headers.push_back({SdkString("Content-Type"), SdkString("application/json")});
  headers.push_back({SdkString("Authorization"), SdkString("Application app")});
  const std::string batch = R"([{"eventId":"e","name":"n","sequenceNumber":1,"occurredOn":2,"priority":1,"eventData":{}}])";
  ASSERT_TRUE(owner_.Submit(ravo::test::FakeOnlineServices::DiscoveryBaseUrl() + "/services"));
  ASSERT_TRUE(owner_.Submit(ravo::test::FakeOnlineServices::ServiceBaseUrl("telemetry") + "/events", false, 0,
                            WebRequestMethod::Post, &headers, batch.c_str()));
  ASSERT_TRUE(owner_.PumpUntilReleased(2));
  for (const auto& c : owner_.CreatedJobs()) {
    WebRequest* request = c.job->GetWebRequest();
    EXPECT_EQ(request->GetResponseCode(), 200) << c.job->GetName();
    // With exceptions turned off, parse returns a discarded value on bad JSON instead of throwing.
    EXPECT_FALSE(nlohmann::json::parse(request->GetResponseBody(), nullptr, false).is_discarded());
  }
  const auto posted = services_.Server().RequestsFor("/telemetry/v1/events");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].Header("Authorization"), "Application app");
  EXPECT_EQ(services_.PostedEvents().size(), 1u);

  ravo::test::ScriptedResponse stalled;
  stalled.body = "never finished";
  stalled.stallAfter = 3;
  services_.Server().Script("/telemetry/v1/stalled", stalled);
  ASSERT_TRUE(owner_.Submit(ravo::test::FakeOnlineServices::ServiceBaseUrl("telemetry") + "/stalled"));
  // Waits until the server has logged the stalled request, so the transfer is in flight when
  // Shutdown runs.
  ASSERT_TRUE(PumpMainQueue([&] { return !services_.Server().RequestsFor("/telemetry/v1/stalled").empty(); }));
  jobs::Shutdown();
  EXPECT_FALSE(WebRequestCurl::SharedStateActive()) << "every request and the libcurl state are gone";
  EXPECT_EQ(jobs::GetWebRequestJobPool(false).JobCount(), 0u);
}

}  // namespace
}  // namespace vorda::test
