#include "vorda_sdk/core/job_link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/test_time.h"
#include "test_service.h"
#include "vorda_sdk/core/jobs.h"

namespace vorda::test {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

class ResponseDeliveryTest : public ServiceTest {
 protected:
  ResponseDeliveryTest() {
    StartJobs();
    service_.startUp();
    service_.SetEndpoint(kBaseUrl);
  }
  static std::string Url(const char* path) { return std::string(kBaseUrl) + path; }

  TestService service_;
};

// Every way a request can end reaches the service as one handleWebResponse
// on the ticking thread; the job goes back to its pool and the link is idle.
TEST_F(ResponseDeliveryTest, EveryOutcomeEndsInExactlyOneResponseOnTheTickingThread) {
  struct Case {
    const char* name;
    std::function<void()> script;            // before the request is sent
    std::function<void(TestService&)> act;   // once the request is bound
    WebRequestStatus seenStatus;
    ErrorStatus answer;
    FsmState finalState;
    int timeOuts;
  } cases[] = {
      {"success", [] { FakeWebRequests::Script(Url("/a"), {PollStep{"{}", WebRequestStatus::ResponseSuccessful, 200}}); },
       nullptr, WebRequestStatus::ResponseSuccessful, ErrorStatus::Ok, FsmState::Completed, 0},
      // A refused send leaves the request configuring: the handler answers 6.
      {"send failed", [] { FakeWebRequests::RefuseSend(Url("/a")); }, nullptr, WebRequestStatus::ConfiguringRequest,
       ErrorStatus::WebRequest_UnexpectedStateEncountered, FsmState::Ready, 0},
      {"transport failure",
       [] { FakeWebRequests::Script(Url("/a"), {PollStep{"", WebRequestStatus::ResponseFailed, 0, false}}); }, nullptr,
       WebRequestStatus::ResponseFailed, ErrorStatus::WebResponse_ResponseFailed, FsmState::Ready, 0},
      {"server error", [] { FakeWebRequests::Script(Url("/a"), {PollStep{"oops", WebRequestStatus::ResponseSuccessful, 500}}); },
       nullptr, WebRequestStatus::ResponseSuccessful, ErrorStatus::WebResponse_UnexpectedResponseCode, FsmState::Ready, 0},
      // The transfer is stopped before the response is handed over: the
      // request is back to configuring, so the handler answers 6 (recoverable).
      {"cancelled", [] { FakeWebRequests::Script(Url("/a"), {PollStep{"", WebRequestStatus::RequestSent}}); },
       [](TestService& s) { s.cancelJob(); }, WebRequestStatus::ConfiguringRequest,
       ErrorStatus::WebRequest_UnexpectedStateEncountered, FsmState::Ready, 0},
      // onTimeOut first (state TimeOut), then the late delivery answers 11
      // because nothing is awaited any more, and the next tick recovers.
      {"timed out", [] { FakeWebRequests::Script(Url("/a"), {PollStep{"", WebRequestStatus::RequestSent}}); },
       [](TestService&) {
         ASSERT_TRUE(WaitUntilSent(Url("/a")));
         FakeClock::Advance(6 * kSecond);
       }, WebRequestStatus::ConfiguringRequest,
       ErrorStatus::WebResponse_ResponseFailed, FsmState::Ready, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWebRequests::Reset();
    LogRecorder::Clear();
    c.script();
    TestService service;
    service.startUp();
    service.SetEndpoint(kBaseUrl);
    ASSERT_EQ(service.Fetch("/a", TestService::kOpenCommand, 5), ErrorStatus::Ok);
    if (c.act) {
      ASSERT_TRUE(PumpService(service, [&] { return service.getJobLink().GetJob() != nullptr; }));
      c.act(service);
    }
    ASSERT_TRUE(PumpUntilDelivered(service));
    ASSERT_TRUE(PumpService(service, [&] { return service.getErrorStatus() == ErrorStatus::Ok; }));
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
    PumpService(service, [until] { return std::chrono::steady_clock::now() > until; });

    const auto calls = service.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
    EXPECT_EQ(calls[0].status, c.seenStatus);
    EXPECT_EQ(calls[0].answer, c.answer);
    EXPECT_EQ(service.TimeOuts(), c.timeOuts);
    EXPECT_EQ(service.getFsm().getCurrent(), c.finalState);
    EXPECT_EQ(service.getMode(), c.finalState == FsmState::Completed ? TestService::kFetch : 0u);
    EXPECT_TRUE(service.getJobLink().IsIdle());
    EXPECT_TRUE(RegularPoolIsIdle());
    EXPECT_TRUE(LogRecorder::Texts(kSdkLogError).empty()) << ::testing::PrintToString(LogRecorder::Texts(kSdkLogError));
  }
}

TEST_F(ResponseDeliveryTest, ATimeOutPassesThroughTimeOutAndAnUnrecognisedStateBeforeReady) {
  FakeWebRequests::Script(Url("/slow"), {PollStep{"", WebRequestStatus::RequestSent}});
  FsmRecorder recorder;
  TestService service;
  service.startUp();
  service.SetEndpoint(kBaseUrl);
  recorder.Attach(service);
  ASSERT_EQ(service.Fetch("/slow", TestService::kOpenCommand, 5), ErrorStatus::Ok);
  ASSERT_TRUE(WaitUntilSent(Url("/slow")));
  FakeClock::Advance(6 * kSecond);
  // The time-out is handled on this thread before the late delivery.
  ASSERT_TRUE(PumpMainQueue([&] { return service.getFsm().getCurrent() == FsmState::TimeOut; }));
  EXPECT_EQ(service.getErrorStatus(), ErrorStatus::Ok);
  EXPECT_EQ(service.tick(0.25f), ErrorStatus::CodingError_UnrecognizedEnumValue);
  ASSERT_TRUE(PumpUntilDelivered(service));
  ASSERT_TRUE(PumpService(service, [&] { return service.getFsm().getCurrent() == FsmState::Ready; }));
  EXPECT_EQ(service.getErrorStatus(), ErrorStatus::Ok);
  EXPECT_EQ(service.getMode(), 0u);
  using C = FsmRecorder::Change;
  const auto changes = recorder.Changes();
  ASSERT_GE(changes.size(), 3u);
  EXPECT_EQ(changes[0], (C{1, FsmState::Ready, FsmState::ResponsePending}));
  EXPECT_EQ(changes[1], (C{1, FsmState::ResponsePending, FsmState::TimeOut}));
  EXPECT_EQ(changes.back(), (C{1, FsmState::TimeOut, FsmState::Ready}));
}

TEST_F(ResponseDeliveryTest, AHandlerThatSendsANewRequestBindsItCleanly) {
  FakeWebRequests::Script(Url("/first"), {PollStep{"1", WebRequestStatus::ResponseSuccessful, 200}});
  FakeWebRequests::Script(Url("/second"), {PollStep{"2", WebRequestStatus::ResponseSuccessful, 200}});
  service_.FollowUpWith("/second");
  ASSERT_EQ(service_.Fetch("/first"), ErrorStatus::Ok);
  ASSERT_TRUE(PumpService(service_, [&] { return service_.Calls().size() == 2 && service_.getJobLink().IsIdle(); }));
  ASSERT_TRUE(PumpUntilDelivered(service_));
  const auto calls = service_.Calls();
  EXPECT_EQ(calls[0].body, "1");
  EXPECT_EQ(calls[1].body, "2");
  EXPECT_EQ(service_.getFsm().getCurrent(), FsmState::Completed);
  EXPECT_EQ(service_.getErrorStatus(), ErrorStatus::Ok);
  EXPECT_TRUE(LogRecorder::Texts(kSdkLogError).empty()) << ::testing::PrintToString(LogRecorder::Texts(kSdkLogError));
}

// A listener of the link alone, for a submission to the download pool.
struct ResponseCounter {
  int responses = 0;
  void OnResponse(WebRequest*) { ++responses; }
};

TEST_F(ResponseDeliveryTest, AJobGoesBackToThePoolItCameFrom) {
  JobLink link;
  ResponseCounter counter;
  link.GetResponseListeners().add(&counter, &ResponseCounter::OnResponse);
  ASSERT_TRUE(jobs::SubmitWebRequest(WebRequestMethod::Get, "https://x.example/big", nullptr, nullptr, false, &link,
                                     &JobLink::OnWebRequestJobCreated, true, 0));
  WebRequestJobPool& downloads = jobs::GetWebRequestJobPool(true);
  ASSERT_TRUE(PumpMainQueue([&] { return counter.responses == 1 && link.IsIdle(); }));
  ASSERT_TRUE(PumpMainQueue([&] { return downloads.FreeJobNumbers().size() == downloads.JobCount(); }));
  EXPECT_TRUE(RegularPoolIsIdle());
}

// The service goes away while its request is bound to a job, or before a
// pool has taken the order: nothing reaches it afterwards and no job is lost.
TEST_F(ResponseDeliveryTest, AServiceThatDiesWithARequestInFlightLosesNoJob) {
  FakeWebRequests::Script(Url("/slow"), {PollStep{"", WebRequestStatus::RequestSent}});
  auto bound = std::make_unique<TestService>();
  bound->startUp();
  bound->SetEndpoint(kBaseUrl);
  ASSERT_EQ(bound->Fetch("/slow"), ErrorStatus::Ok);
  ASSERT_TRUE(PumpMainQueue([&] { return bound->getJobLink().GetJob() != nullptr && !FakeWebRequests::Sent().empty(); }));
  auto pending = std::make_unique<TestService>();
  pending->startUp();
  pending->SetEndpoint(kBaseUrl);
  ASSERT_EQ(pending->Fetch("/slow"), ErrorStatus::Ok);
  bound.reset();
  pending.reset();
  EXPECT_EQ(jobs::GetWebRequestJobPool(false).PendingOrderCount(), 0u);
  ASSERT_TRUE(PumpMainQueue(&RegularPoolIsIdle));
  // The bound job's transfer was stopped by the worker that steps it, never
  // by the dying service's thread while a step could be reading it.
  const std::vector<std::thread::id> resets = FakeWebRequests::ResetThreads();
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_NE(resets[0], std::this_thread::get_id());
  // The job serves the next request as usual.
  FakeWebRequests::Script(Url("/next"), {PollStep{"ok", WebRequestStatus::ResponseSuccessful, 200}});
  ASSERT_EQ(service_.Fetch("/next"), ErrorStatus::Ok);
  ASSERT_TRUE(PumpUntilDelivered(service_));
  ASSERT_EQ(service_.Calls().size(), 1u);
  EXPECT_EQ(service_.Calls()[0].body, "ok");
  EXPECT_TRUE(LogRecorder::Texts(kSdkLogError).empty()) << ::testing::PrintToString(LogRecorder::Texts(kSdkLogError));
}

// Streamed lines wait on the main queue as jobs of their own. A link that
// dies before they run (a service deleted with its stream open) is never
// reached by them; a live link gets every line in order.
struct LineCounter {
  std::vector<std::string> lines;
  void OnLine(const char* data, std::uint32_t size) { lines.emplace_back(data, size); }
};

TEST_F(ResponseDeliveryTest, StreamedLinesStillQueuedWhenTheLinkDiesReachNobody) {
  const std::string url = Url("/stream");
  FakeWebRequests::Script(url, {PollStep{"a\nb\n", WebRequestStatus::RequestSent}});
  LineCounter live;
  LineCounter dead;
  auto submit = [&url](JobLink& link, LineCounter& counter) {
    link.GetDataListeners().add(&counter, &LineCounter::OnLine);
    return jobs::SubmitWebRequest(WebRequestMethod::Get, url.c_str(), nullptr, nullptr, true, &link,
                                  &JobLink::OnWebRequestJobCreated, false, 0);
  };
  JobLink kept;
  ASSERT_TRUE(submit(kept, live));
  ASSERT_TRUE(PumpMainQueue([&] { return live.lines.size() == 2; }));
  EXPECT_EQ(live.lines, (std::vector<std::string>{"a", "b"}));

  auto doomed = std::make_unique<JobLink>();
  ASSERT_TRUE(submit(*doomed, dead));
  // One pass starts the order; the worker then queues both lines, and no
  // pass runs them before the link dies.
  jobs::RunQueue(-1);
  const std::string lastLine = url + " : MessageLen = 1 : Message = b";
  ravo::test::WaitUntil([&] { return LogRecorder::Count(lastLine) >= 2; }, std::chrono::seconds(30),
                        std::chrono::milliseconds(1));
  ASSERT_EQ(LogRecorder::Count(lastLine), 2u);
  doomed.reset();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
  PumpMainQueue([until] { return std::chrono::steady_clock::now() > until; });
  EXPECT_TRUE(dead.lines.empty());
  EXPECT_EQ(live.lines.size(), 2u);
}

}  // namespace
}  // namespace vorda::test
