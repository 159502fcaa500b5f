#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "services/services_fixture.h"
#include "support/test_time.h"
#include "vorda_sdk/core/service_entry_points.h"
#include "vorda_sdk/core/vorda_services.h"
#include "vorda_sdk/services/sso_heart_beat.h"
#include "vorda_sdk/services/sso_refresh.h"

namespace vorda::test {
namespace {

using nlohmann::json;
using ravo::test::FakeOnlineServices;

constexpr const char* kTokensPath = FakeOnlineServices::kSignOnPath;

json RefreshAnswer(const std::string& accessToken = "new-access-token",
                   const std::string& refreshToken = "new-refresh-token") {
  return {{"accessToken", accessToken},
          {"accessTokenExpiresIn", 3600},
          {"refreshToken", refreshToken},
          {"refreshTokenExpiresIn", 86400}};
}

class SsoRefreshTest : public ServicesTest {
 protected:
  SsoRefresh& Refresh() { return *static_cast<SsoRefresh*>(Service(SubSystemId::SsoRefresh)); }
  // A fresh context, signed in with a token that expires in `accessExpiresIn`.
  void StartSignedIn(std::int64_t accessExpiresIn) {
    DestroyContext();
    StartContext();
    SignIn(accessExpiresIn);
  }
};

TEST_F(SsoRefreshTest, ATokenDueIsRefreshedOnTheFirstCountDownTickAndTheNewTokenGoesOut) {
  StartContext();
  StatusRecorder events;
  events.Attach(ssoRefresh::getStatusListeners(context_));
  Answer(kTokensPath, 200, RefreshAnswer().dump());
  SignIn(50);
  // The monotonic clock reads 3 s, so less than a check period has passed
  // since it started; the first check comes all the same.
  Tick();
  ASSERT_TRUE(WaitForAnswer(Refresh()));
  Tick();

  const std::vector<ServiceRequestSeen> sent = SentTo(kTokensPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  const std::vector<std::string> lines = {"Authorization: Application test-app", std::string("User-Agent: ") + kUserAgent,
                                          "Content-Type: application/json", "Cache-Control: no-cache"};
  EXPECT_EQ(sent[0].ServiceLines(), lines);
  const json body = {{"credentials", {{"type", "refresh"}, {"refreshToken", kRefreshToken}}}, {"accountType", "platform"}};
  EXPECT_EQ(json::parse(sent[0].body), body);
  EXPECT_EQ(events.Events(), (std::vector<StatusRecorder::Event>{{SsoRefresh::kCountDown, StatusEventKind::Started},
                                                                  {SsoRefresh::kCountDown, StatusEventKind::Completed}}));
  EXPECT_EQ(Refresh().getFsm().getCurrent(), FsmState::Completed);
  EXPECT_EQ(Refresh().getMode(), SsoRefresh::kCountDown);
  EXPECT_STREQ(Refresh().refreshToken().c_str(), "new-refresh-token");
  const AccountInfo* account = VordaServices::getAccountInfo();
  EXPECT_STREQ(account->bearerAuthorizationHeaderString.c_str(), "Bearer new-access-token");
  EXPECT_EQ(account->accessTokenExpirationTime, ServiceClock::WallSeconds() + 3600);

  // The next heartbeat carries the new token; the refresh is not due again.
  AdvanceAndTick(31);
  ASSERT_TRUE(WaitForAnswer(*Service(SubSystemId::SsoHeartBeat)));
  const std::vector<ServiceRequestSeen> beats = SentTo(FakeOnlineServices::kHeartBeatPath);
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0].ServiceLines().at(0), "Authorization: Bearer new-access-token");
  EXPECT_EQ(SentTo(kTokensPath).size(), 1u);

  // No line at any level carries a token.
  for (const char* token : {kAccessToken, kRefreshToken, "new-access-token", "new-refresh-token"}) {
    EXPECT_EQ(LinesHolding(token), std::vector<std::string>{}) << token;
  }
}

// A token is due once the current time passes its expiry less the margin
// (60 s); the expiry is looked at only when the monotonic clock has moved on
// by more than a quarter of the margin since the last look.
TEST_F(SsoRefreshTest, LooksAtTheExpiryEveryQuarterMarginAndRefreshesOnlyWithinTheMargin) {
  struct Row {
    std::int64_t expiresIn;
    std::vector<std::pair<std::int64_t, std::size_t>> ticks;  // (seconds since the last tick, refreshes sent by then)
  };
  const Row rows[] = {
      // Looked at 0 and 16 s after the sign-in (not due); at 31 s it would be
      // due, but the last look was only 15 s before; at 32 s it goes.
      {90, {{0, 0}, {16, 0}, {15, 0}, {1, 1}}},
      // At 16 s the expiry is exactly the margin away: not yet due.
      {76, {{0, 0}, {16, 0}, {1, 0}, {15, 1}}},
      {50, {{0, 1}}},
      {3600, {{0, 0}, {16, 0}, {600, 0}}},
  };
  UseInMemoryRequests();
  Answer(kTokensPath, 200, RefreshAnswer().dump());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expiresIn);
    const std::size_t before = SentTo(kTokensPath).size();
    StartSignedIn(row.expiresIn);
    for (const auto& [seconds, refreshes] : row.ticks) {
      AdvanceAndTick(seconds);
      ASSERT_TRUE(WaitForAnswer(Refresh()));
      EXPECT_EQ(SentTo(kTokensPath).size() - before, refreshes) << "after " << seconds << " s";
    }
  }
}

TEST_F(SsoRefreshTest, AFailedRefreshIsReportedAndRetriedUnlessTheAnswerLacksTokenData) {
  struct Row {
    int status;
    std::string body;
    ErrorStatus expected;
    bool retried;
    const char* errorLine;      // the ERROR line it logs, if any
    const char* refreshToken;   // the refresh token kept afterwards
  };
  json noRefreshToken = RefreshAnswer();
  noRefreshToken.erase("refreshToken");
  json zeroExpiry = RefreshAnswer("a2", "r2");
  zeroExpiry["accessTokenExpiresIn"] = 0;
  json noRefreshExpiry = RefreshAnswer("a3", "r3");
  noRefreshExpiry.erase("refreshTokenExpiresIn");
  json noAccessToken = RefreshAnswer();
  noAccessToken.erase("accessToken");
  const Row rows[] = {
      {401, "", ErrorStatus::WebResponse_Unauthorized, true, nullptr, kRefreshToken},
      {403, R"({"message":"token revoked"})", ErrorStatus::WebResponse_InvalidAccessToken, true,
       "[SsoRefresh] Forbidden access: token revoked", kRefreshToken},
      {403, "denied", ErrorStatus::WebResponse_JsonParsingError, true, nullptr, kRefreshToken},
      {500, RefreshAnswer().dump(), ErrorStatus::WebResponse_UnexpectedResponseCode, true, nullptr, kRefreshToken},
      {200, "", ErrorStatus::WebResponse_BodyNotFound, true, nullptr, kRefreshToken},
      {200, "[]", ErrorStatus::WebResponse_BodyMalformed, true, nullptr, kRefreshToken},
      {200, "{}", ErrorStatus::WebResponse_JsonParsingError, true, nullptr, kRefreshToken},
      {200, noAccessToken.dump(), ErrorStatus::WebResponse_JsonParsingError, true, nullptr, kRefreshToken},
      {200, noRefreshToken.dump(), ErrorStatus::SsoRefresh_RefreshTokenNotFound, false,
       "[SsoRefresh] SSO refresh token not found", kRefreshToken},
      {200, zeroExpiry.dump(), ErrorStatus::SsoRefresh_AccessTokenExpirationNotFound, false,
       "[SsoRefresh] SSO access token expiration not found", "r2"},
      {200, noRefreshExpiry.dump(), ErrorStatus::SsoRefresh_RefreshTokenExpirationNotFound, false,
       "[SsoRefresh] response indicates no refresh token expiration", "r3"},
  };
  UseInMemoryRequests();
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.status) + " " + row.body);
    Answer(kTokensPath, row.status, row.body);
    StartSignedIn(50);
    StatusRecorder events;
    events.Attach(ssoRefresh::getStatusListeners(context_));
    const std::size_t before = SentTo(kTokensPath).size();
    LogRecorder::Clear();
    Tick();  // sends, then reports the start
    Tick();
    ASSERT_TRUE(WaitForAnswer(Refresh()));
    EXPECT_EQ(Refresh().getErrorStatus(), row.expected);
    EXPECT_STREQ(Refresh().refreshToken().c_str(), row.refreshToken);
    const std::vector<std::string> errors = LogRecorder::Texts(kSdkLogError);
    EXPECT_EQ(errors, row.errorLine ? std::vector<std::string>{row.errorLine} : std::vector<std::string>{});
    Tick();
    EXPECT_EQ(events.Events(), (std::vector<StatusRecorder::Event>{{SsoRefresh::kCountDown, StatusEventKind::Started},
                                                                    {SsoRefresh::kCountDown, StatusEventKind::Failed}}));
    // The next look, a quarter margin later, sends again, unless the failure stays.
    AdvanceAndTick(16);
    ASSERT_TRUE(WaitForAnswer(Refresh()));
    AdvanceAndTick(60);
    ASSERT_TRUE(WaitForAnswer(Refresh()));
    EXPECT_EQ(SentTo(kTokensPath).size() - before, row.retried ? 3u : 1u);
    if (!row.retried) {
      EXPECT_EQ(Refresh().getErrorStatus(), row.expected);
    }
  }
}

// The connection dropped in the middle of the answer: a failed transfer,
// which the service recovers from and tries again at its next look.
TEST_F(SsoRefreshTest, AnAnswerCutOffMidBodyIsAFailedTransferAndIsTriedAgain) {
  ravo::test::ScriptedResponse dropped;
  dropped.headers = {{"Content-Type", "application/json"}};
  dropped.body = RefreshAnswer().dump();
  dropped.closeAfter = 10;
  services_.Server().Script(kTokensPath, {dropped, FakeOnlineServices::JsonAnswer(RefreshAnswer())});
  StartContext();
  SignIn(50);
  Tick();
  ASSERT_TRUE(WaitForAnswer(Refresh()));
  EXPECT_EQ(Refresh().getErrorStatus(), ErrorStatus::WebResponse_ResponseFailed);
  EXPECT_STREQ(VordaServices::getAccountInfo()->bearerAuthorizationHeaderString.c_str(),
               (std::string("Bearer ") + kAccessToken).c_str());
  AdvanceAndTick(16);
  ASSERT_TRUE(WaitForAnswer(Refresh()));
  EXPECT_EQ(SentTo(kTokensPath).size(), 2u);
  EXPECT_EQ(Refresh().getErrorStatus(), ErrorStatus::Ok);
  EXPECT_STREQ(VordaServices::getAccountInfo()->bearerAuthorizationHeaderString.c_str(), "Bearer new-access-token");
}

// Signed out while the answer was already on its way: the answer comes too
// late and changes nothing.
TEST_F(SsoRefreshTest, ALateAnswerAfterSigningOutChangesNothing) {
  UseInMemoryRequests();
  Answer(kTokensPath, 200, RefreshAnswer().dump());
  StartContext();
  SignIn(50);
  Tick();
  SsoRefresh& refresh = Refresh();
  // A main-queue pass starts the request; once its answer is in, the
  // delivery waits for the next pass.
  ASSERT_TRUE(PumpMainQueue([&refresh] { return refresh.getJobLink().GetJob() != nullptr; }));
  ravo::test::WaitUntil([&refresh] { return refresh.getJobLink().GetSyncJob() != nullptr; }, std::chrono::seconds(30),
                        std::chrono::milliseconds(1));
  ASSERT_NE(refresh.getJobLink().GetSyncJob(), nullptr);
  SignOut();
  Tick();
  EXPECT_EQ(refresh.getFsm().getCurrent(), FsmState::Ready);
  LogRecorder::Clear();
  ASSERT_TRUE(WaitForAnswer(refresh));

  EXPECT_EQ(refresh.getErrorStatus(), ErrorStatus::WebResponse_ResponseFailed);
  EXPECT_STREQ(refresh.refreshToken().c_str(), kRefreshToken);
  const AccountInfo* account = VordaServices::getAccountInfo();
  EXPECT_FALSE(account->isLoggedIn);
  EXPECT_STREQ(account->bearerAuthorizationHeaderString.c_str(), "");
  EXPECT_TRUE(LinesHolding("Updated Account Info").empty());
  Tick();
  EXPECT_EQ(refresh.getErrorStatus(), ErrorStatus::Ok);
  AdvanceAndTick(60);
  EXPECT_EQ(SentTo(kTokensPath).size(), 1u);
}

TEST_F(SsoRefreshTest, AnHttpEndpointNeverGetsARequestOrAToken) {
  UseInMemoryRequests();
  json sso = FakeOnlineServices::Endpoint("sso");
  sso["baseUrl"] = "http://services.ravo.example/sso/v1";
  sso["scheme"] = "http";
  AnswerDiscovery(json::array({sso}));
  StartContext();
  SignIn(50);
  Tick();
  EXPECT_EQ(Refresh().getErrorStatus(), ErrorStatus::WebRequest_InvalidURL);
  AdvanceAndTick(31);
  EXPECT_EQ(Service(SubSystemId::SsoHeartBeat)->getErrorStatus(), ErrorStatus::WebRequest_InvalidURL);
  const std::vector<SentRequest> sent = FakeWebRequests::Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].url, FakeOnlineServices::DiscoveryBaseUrl() + "/services");
}

TEST_F(SsoRefreshTest, AServerOfAForeignAuthorityNeverGetsARequestOrAToken) {
  ravo::test::TestCertificateAuthority foreignCa("Foreign CA");
  ravo::test::HttpsServerOptions options;
  options.names = {FakeOnlineServices::kServicesHost};
  ravo::test::HttpsServer foreign(foreignCa, options);
  RouteHosts(services_.Server().ConnectTo(FakeOnlineServices::kDiscoveryHost) + "," +
             foreign.ConnectTo(FakeOnlineServices::kServicesHost));
  StartContext();
  SignIn(50);
  Tick();
  ASSERT_TRUE(WaitForAnswer(Refresh()));
  EXPECT_EQ(Refresh().getErrorStatus(), ErrorStatus::WebResponse_ResponseFailed);
  AdvanceAndTick(31);
  SubSystem& heartBeat = *Service(SubSystemId::SsoHeartBeat);
  ASSERT_TRUE(WaitForAnswer(heartBeat));
  EXPECT_EQ(heartBeat.getErrorStatus(), ErrorStatus::WebResponse_ResponseFailed);
  EXPECT_TRUE(foreign.Requests().empty());
}

// What the program's own run does: it creates the context and discovers,
// and signs nobody in; token refresh and the heartbeat then send nothing.
TEST_F(SsoRefreshTest, NothingIsSentWhileNobodyIsSignedIn) {
  StartContext();
  for (int i = 0; i < 120; ++i) {
    AdvanceAndTick(5);
    jobs::RunQueue(-1);
  }
  for (const ravo::test::LoggedRequest& request : services_.Server().Requests()) {
    EXPECT_EQ(request.Path(), FakeOnlineServices::kDiscoveryPath);
  }
  for (SubSystemId id : {SubSystemId::SsoRefresh, SubSystemId::SsoHeartBeat}) {
    SubSystem& service = *Service(id);
    EXPECT_EQ(service.getFsm().getCurrent(), FsmState::Ready) << service.getName();
    EXPECT_EQ(service.getMode(), 0u) << service.getName();
    EXPECT_EQ(service.getErrorStatus(), ErrorStatus::Ok) << service.getName();
  }
}

}  // namespace
}  // namespace vorda::test
