/*
 * Tests the heartbeat service against a fake server. After sign-in the first tick starts a
 * countdown, and a POST carrying the bearer token and no body is sent once more than 30 seconds
 * have passed. The next countdown runs from the answer. An answer other than 201 is reported on
 * the next tick, which restarts the countdown, so the retry comes a full interval later. A missing
 * service endpoint stays stored as a failure and sends nothing. Signing out abandons a request
 * that is still in flight, and no further beats follow.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/services_fixture.h"
#include "vorda_sdk/core/service_entry_points.h"
#include "vorda_sdk/services/sso_heart_beat.h"

namespace vorda::test {
namespace {

using ravo::test::FakeOnlineServices;

constexpr const char* kHeartBeatPath = FakeOnlineServices::kHeartBeatPath;

class SsoHeartBeatTest : public ServicesTest {
 protected:
  // These tests need only the generic status and machine accessors, so no cast to the concrete
  // service is made.
  SubSystem& HeartBeat() { return *Service(SubSystemId::SsoHeartBeat); }
  // A fresh context whose heartbeat countdown has just begun.
  void StartCountingDown() {
    DestroyContext();
    StartContext();
    SignIn();
    // This tick starts the countdown, so the time advanced afterwards is measured from here.
    Tick();
  }
};

TEST_F(SsoHeartBeatTest, BeatsOnceMoreThanThirtySecondsHavePassedWithTheBearerAndNoBody) {
  StartContext();
  StatusRecorder events;
  events.Attach(ssoHeartBeat::getStatusListeners(context_));
  SignIn();
  Tick();  // the countdown begins
  // Exactly 30 seconds is not enough: the beat needs strictly more than that.
  AdvanceAndTick(30);
  ASSERT_TRUE(WaitForAnswer(HeartBeat()));
  EXPECT_TRUE(SentTo(kHeartBeatPath).empty());

  AdvanceAndTick(1);
  // After the 31st second, this tick and the wait let the request go out and be answered; the tick
  // after the wait reports completion.
  Tick();
  ASSERT_TRUE(WaitForAnswer(HeartBeat()));
  Tick();
  std::vector<ServiceRequestSeen> sent = SentTo(kHeartBeatPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  // Unlike account linking, the bearer comes first here and no Cache-Control line is sent.
  const std::vector<std::string> lines = {std::string("Authorization: Bearer ") + kAccessToken,
                                          std::string("User-Agent: ") + kUserAgent, "Content-Type: application/json"};
  EXPECT_EQ(sent[0].ServiceLines(), lines);
  EXPECT_EQ(sent[0].body, "");
  EXPECT_EQ(events.Events(),
            (std::vector<StatusRecorder::Event>{{SsoHeartBeat::kCountDown, StatusEventKind::Started},
                                                {SsoHeartBeat::kCountDown, StatusEventKind::Completed}}));

  // The next one counts from the answer.
  AdvanceAndTick(30);
  // 30 seconds after the answer the count is still 1; one more second brings the second beat.
  EXPECT_EQ(SentTo(kHeartBeatPath).size(), 1u);
  AdvanceAndTick(1);
  ASSERT_TRUE(WaitForAnswer(HeartBeat()));
  EXPECT_EQ(SentTo(kHeartBeatPath).size(), 2u);
}

// A failed heartbeat is reported; the tick after it starts a new countdown,
// so the next try comes a whole interval later.
TEST_F(SsoHeartBeatTest, AnAnswerOtherThan201FailsAndTheNextTryComesAWholeIntervalLater) {
  struct Row {
    int status;
    const char* body;
    ErrorStatus expected;
  };
  // Only 201 is success, so 200 and 204 fail too; a 403 gives InvalidAccessToken when its body is
  // JSON and JsonParsingError when it is not.
  const Row rows[] = {
      {200, "", ErrorStatus::WebResponse_UnexpectedResponseCode},
      {204, "", ErrorStatus::WebResponse_UnexpectedResponseCode},
      {401, "", ErrorStatus::WebResponse_Unauthorized},
      {403, R"({"message":"gone"})", ErrorStatus::WebResponse_InvalidAccessToken},
      {403, "gone", ErrorStatus::WebResponse_JsonParsingError},
  };
  UseInMemoryRequests();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    Answer(kHeartBeatPath, row.status, row.body);
    StartCountingDown();
    StatusRecorder events;
    events.Attach(ssoHeartBeat::getStatusListeners(context_));
    const std::size_t before = SentTo(kHeartBeatPath).size();
    // 31 seconds is past the threshold; the extra tick and the wait mirror the first test so that
    // the request is sent and answered.
    AdvanceAndTick(31);
    Tick();
    ASSERT_TRUE(WaitForAnswer(HeartBeat()));
    EXPECT_EQ(HeartBeat().getErrorStatus(), row.expected);
    Tick();  // reports the failure and recovers: the countdown starts again
    EXPECT_EQ(events.Events(),
              (std::vector<StatusRecorder::Event>{{SsoHeartBeat::kCountDown, StatusEventKind::Started},
                                                  {SsoHeartBeat::kCountDown, StatusEventKind::Failed}}));
    EXPECT_EQ(HeartBeat().getErrorStatus(), ErrorStatus::Ok);
    // The retry counts from the recovery tick: after 30 seconds only the failed beat is counted
    // (1), and one more second makes it 2.
    AdvanceAndTick(30);
    EXPECT_EQ(SentTo(kHeartBeatPath).size() - before, 1u);
    AdvanceAndTick(1);
    ASSERT_TRUE(WaitForAnswer(HeartBeat()));
    EXPECT_EQ(SentTo(kHeartBeatPath).size() - before, 2u);
  }
}

TEST_F(SsoHeartBeatTest, WithoutAnEndpointNothingIsSentAndTheFailureStays) {
  UseInMemoryRequests();
  StartContext();
  SignIn();
  // Started anew, the service has missed discovery's entry.
  ASSERT_EQ(ssoHeartBeat::shutdown(context_, true), ErrorStatus::Ok);
  ASSERT_EQ(ssoHeartBeat::startup(context_), ErrorStatus::Ok);
  // The first tick after startup stores the missing endpoint.
  Tick();
  EXPECT_EQ(HeartBeat().getErrorStatus(), ErrorStatus::DiscoveryError_NoServiceEndpoint);
  // Four periods of 31 seconds, 124 in all, cover several intervals, yet the failure is neither
  // recovered from nor followed by any send.
  for (int i = 0; i < 4; ++i) AdvanceAndTick(31);
  EXPECT_EQ(HeartBeat().getErrorStatus(), ErrorStatus::DiscoveryError_NoServiceEndpoint);
  EXPECT_TRUE(SentTo(kHeartBeatPath).empty());
  // The failure line is logged once in total, not once per tick.
  EXPECT_EQ(LinesHolding("ErrorStatus = 25 SubSystemId = 2 (SsoHeartBeat)").size(), 1u);
}

// A heartbeat the server holds on to is given up as soon as the user signs
// out; its end comes through as a late answer, and nothing follows.
TEST_F(SsoHeartBeatTest, SigningOutCancelsAHeartbeatInFlightAtOnce) {
  // The scripted 201 stalls instead of finishing, so the heartbeat stays in flight until something
  // cancels it.
  ravo::test::ScriptedResponse stalled;
  stalled.status = 201;
  stalled.body = std::string(64, ' ');
  stalled.stallAfter = 0;
  services_.Server().Script(kHeartBeatPath, stalled);
  StartCountingDown();
  AdvanceAndTick(31);
  // The main queue is pumped until the server has seen the request, so the beat really is in
  // flight before signing out.
  ASSERT_TRUE(PumpMainQueue([this] { return SentTo(kHeartBeatPath).size() == 1; }));
  EXPECT_EQ(HeartBeat().getFsm().getCurrent(), FsmState::ResponsePending);

  SignOut();
  Tick();
  // One tick after signing out is enough to return to Ready, without waiting for the stalled
  // answer.
  EXPECT_EQ(HeartBeat().getFsm().getCurrent(), FsmState::Ready);
  ASSERT_TRUE(WaitForAnswer(HeartBeat()));
  // The cancelled request ends later as a failed response, and the next tick clears it.
  EXPECT_EQ(HeartBeat().getErrorStatus(), ErrorStatus::WebResponse_ResponseFailed);
  Tick();
  EXPECT_EQ(HeartBeat().getErrorStatus(), ErrorStatus::Ok);
  // Three more intervals while signed out send nothing, so the count stays at the single abandoned
  // beat.
  for (int i = 0; i < 3; ++i) AdvanceAndTick(31);
  ASSERT_TRUE(WaitForAnswer(HeartBeat()));
  EXPECT_EQ(SentTo(kHeartBeatPath).size(), 1u);
}

}  // namespace
}  // namespace vorda::test
