/*
 * Tests single sign-on end to end against a fake online service. Each test creates a live context
 * and runs discovery, which hands out the scripted "sso" endpoint. Then sso::login posts the
 * caller's credentials, or sso::injectAuth installs tokens directly. Login pumps the context until
 * a sign-on status event reports Completed or Failed and the service's job link is idle, and only
 * then does a test inspect the result. The checks cover the exact request sent, the shared account
 * record filled from the answer, the masked account broadcasts the other services get, the
 * display-name fetch, the status for each kind of bad answer, sign-out on shutdown, and sign-out
 * when another service refuses the answer. Most tests also scan every log line for the two fake
 * tokens.
 */
#include "vorda_sdk/core/single_sign_on.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "live_context_fixture.h"
#include "vorda_sdk/core/service_entry_points.h"
#include "vorda_sdk/core/vorda_services.h"

namespace vorda::test {
namespace {

using nlohmann::json;
using ravo::test::FakeOnlineServices;
using ravo::test::LoggedRequest;

// These are the token texts used by the fake answers and by the injected JSON.
// ExpectNoSecretInTheLog searches every log line for each of them.
constexpr const char* kSecrets[] = {"fake-access-token", "fake-refresh-token"};
// Spacing and member order of the caller's own: it must arrive as it is.
constexpr const char* kCredentials = R"({ "credentials" : {"type":"steam", "ticket":"14000000abcdef"}, "extra":[1 ,2] })";

class SingleSignOnTest : public LiveContextTest {
 protected:
  SingleSignOnTest() {
    // Discovery is scripted in the constructor so that Start in every test finds a sign-on
    // endpoint.
    services_.ScriptDiscovery(json::array({FakeOnlineServices::Endpoint("sso")}));
  }
  // A context whose services know their endpoints.
  void Start() {
    // In this helper an ASSERT only ends Start itself. The calling test goes on after it.
    ASSERT_GE(CreateContext(), 0);
    ASSERT_EQ(Discover(), ErrorStatus::Ok);
  }
  // Sends the login and waits until sign-on reports its outcome (the last Completed or Failed).
  StatusEventKind Login(const char* credentials = kCredentials) {
    // Only events that arrive after this count belong to this login. Older events from an earlier
    // login in the same test are skipped.
    const std::size_t before = ssoEvents_.Events().size();
    EXPECT_EQ(sso::login(credentials, context_), ErrorStatus::Ok);
    // Started stands for "no outcome yet". The loop keeps the last Completed or Failed it sees, so
    // a later event wins over an earlier one.
    StatusEventKind outcome = StatusEventKind::Started;
    EXPECT_TRUE(PumpUntil([&] {
      const auto events = ssoEvents_.Events();
      for (std::size_t i = before; i < events.size(); ++i) {
        if (events[i].kind == StatusEventKind::Completed || events[i].kind == StatusEventKind::Failed) {
          outcome = events[i].kind;
        }
      }
      // It also waits for the sign-on job link to go idle, so the work that follows the outcome
      // has finished before the test looks at the account.
      return outcome != StatusEventKind::Started && Service(SubSystemId::SingleSignOn)->getJobLink().IsIdle();
    }));
    return outcome;
  }
  std::vector<LoggedRequest> SignOnRequests() { return services_.Server().RequestsFor(FakeOnlineServices::kSignOnPath); }
  static const AccountInfo& Account() { return *VordaServices::getAccountInfo(); }
  static void ExpectNoSecretInTheLog() {
    for (const LogLine& line : LogRecorder::Lines()) {
      for (const char* secret : kSecrets) EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
    }
  }
};

TEST_F(SingleSignOnTest, APlatformLoginSignsInAndEveryServiceGetsTheBearerHeader) {
  Start();
  // The log is cleared after Start, so the secret scan and the broadcast checks below see only
  // what the login produced.
  LogRecorder::Clear();
  ASSERT_EQ(Login(), StatusEventKind::Completed);

  const auto posted = SignOnRequests();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].method, "POST");
  // The body must match byte for byte, with the odd spacing and the extra member kept, which means
  // the credentials are passed on without being rewritten.
  EXPECT_EQ(posted[0].body, kCredentials);
  EXPECT_EQ(posted[0].Header("Authorization"), "Application test-app");
  EXPECT_EQ(posted[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(posted[0].Header("Cache-Control"), "no-cache");
  EXPECT_EQ(posted[0].Header("User-Agent"), "Tarvi Braxel Client 4.3.1 (test-app)");

  EXPECT_TRUE(Account().isLoggedIn);
  EXPECT_EQ(Account().bearerAuthorizationHeaderString, "Bearer fake-access-token");
  EXPECT_EQ(Account().accountId, "fake-account");
  EXPECT_EQ(Account().accountType, 2);
  EXPECT_FALSE(Account().isLinked);
  // The expiry is the fake clock's kNow plus the lifetime in the default answer, here 3600.
  EXPECT_EQ(Account().accessTokenExpirationTime, kNow + 3600);
  EXPECT_EQ(Service(SubSystemId::SingleSignOn)->getFsm().getCurrent(), FsmState::Completed);
  // An account that is not linked must not trigger the display-name request.
  EXPECT_TRUE(services_.Server().RequestsFor(FakeOnlineServices::kDisplayNamePath).empty()) << "not a linked account";

  // Every other service was told of the signed-in account.
  for (const char* name : {"Discovery", "SsoHeartBeat", "SsoRefresh", "SsoLegalDocuments", "SsoAccountLinking",
                           "Entitlements", "Catalog", "Wallets", "Purchasing", "PromoService", "PromoV2", "Matchmaker",
                           "CloudData", "SsoAccountCreation"}) {
    // For each listed service, its most recent account broadcast must show the bearer with the
    // token replaced after "Bearer " and with isLoggedIn true.
    const auto broadcasts = AccountBroadcastsOf(name);
    ASSERT_FALSE(broadcasts.empty()) << name;
    EXPECT_NE(broadcasts.back().find(R"("bearerAuthorizationHeaderString":"Bearer <hidden>")"), std::string::npos);
    EXPECT_NE(broadcasts.back().find(R"("isLoggedIn":true)"), std::string::npos);
  }
  ExpectNoSecretInTheLog();
}

// The log hook sees the sign-on answer masked at every depth, not only its
// top-level tokens.
TEST_F(SingleSignOnTest, TokensNestedInTheAnswerNeverReachTheLogHook) {
  // Tokens are placed one object deep and also inside an array element. Neither place is a member
  // that sign-on itself reads.
  json answer = FakeOnlineServices::SignOnAnswer();
  answer["session"] = {{"accessToken", "nested-access-token"},
                       {"grants", json::array({{{"refreshToken", "nested-refresh-token"}}})}};
  services_.ScriptSignOn(answer);
  Start();
  LogRecorder::Clear();
  ASSERT_EQ(Login(), StatusEventKind::Completed);
  bool shown = false;
  for (const LogLine& line : LogRecorder::Lines()) {
    EXPECT_EQ(line.text.find("nested-access-token"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("nested-refresh-token"), std::string::npos) << line.text;
    // At least one line must hold the masked array, which shows the answer was logged in masked
    // form and not simply left out.
    shown = shown || line.text.find(R"("grants":[{"refreshToken":"<hidden>"}])") != std::string::npos;
  }
  EXPECT_TRUE(shown) << "the answer is logged, masked";
  ExpectNoSecretInTheLog();
}

TEST_F(SingleSignOnTest, ALinkedAccountFetchesItsDisplayNameWithTheBearerHeader) {
  // SignOnAnswer(true) scripts a linked account, and that is what starts the display-name fetch.
  services_.ScriptSignOn(FakeOnlineServices::SignOnAnswer(true));
  Start();
  ASSERT_EQ(Login(), StatusEventKind::Completed);
  // The display name arrives after Login has already returned Completed, so the test pumps again
  // until the service has it.
  ASSERT_TRUE(PumpUntil([&] { return static_cast<SingleSignOn*>(Service(SubSystemId::SingleSignOn))->hasDisplayName(); }));
  const auto fetched = services_.Server().RequestsFor(FakeOnlineServices::kDisplayNamePath);
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].method, "GET");
  // The fetch is authorised with the bearer built from the sign-on answer's access token.
  EXPECT_EQ(fetched[0].Header("Authorization"), "Bearer fake-access-token");
  const auto& sso = *static_cast<SingleSignOn*>(Service(SubSystemId::SingleSignOn));
  EXPECT_EQ(sso.displayName(), "Fake");
  EXPECT_EQ(sso.displayNameSuffix(), "0001");
  EXPECT_TRUE(Account().isLinked);
  EXPECT_EQ(Account().parentAccountId, "fake-parent");
  ExpectNoSecretInTheLog();
}

TEST_F(SingleSignOnTest, AfterAServerErrorASecondLoginGoesOut) {
  // The server answers 400 with an error message, so the first login must fail.
  services_.ScriptSignOn({{"message", "bad credentials"}}, 400);
  Start();
  EXPECT_EQ(Login(), StatusEventKind::Failed);
  EXPECT_FALSE(Account().isLoggedIn);
  // The stored error clears on its own while the context is pumped, and the fsm then goes back to
  // Ready. That is what lets the second login below go out.
  ASSERT_TRUE(PumpUntil([&] { return sso::getErrorStatus(context_) == ErrorStatus::Ok; }));
  EXPECT_EQ(Service(SubSystemId::SingleSignOn)->getFsm().getCurrent(), FsmState::Ready);

  services_.ScriptSignOn(FakeOnlineServices::SignOnAnswer());
  EXPECT_EQ(Login(), StatusEventKind::Completed);
  EXPECT_TRUE(Account().isLoggedIn);
  // Both posts reach the server, the failed one and the one that succeeded.
  EXPECT_EQ(SignOnRequests().size(), 2u);
}

TEST_F(SingleSignOnTest, AnAnswerMissingAMemberFailsWithItsOwnStatus) {
  auto without = [](const char* key) {
    json answer = FakeOnlineServices::SignOnAnswer();
    answer.erase(key);
    return answer;
  };
  // A default ScriptedResponse is used as the empty-body case.
  ravo::test::ScriptedResponse emptyBody;
  ravo::test::ScriptedResponse notJson;
  // The JSON is cut off after its first member, so it cannot be parsed.
  notJson.body = R"({"accessToken":"fake-access-token",)";
  struct Case {
    const char* name;
    ravo::test::ScriptedResponse answer;
    ErrorStatus status;
  } cases[] = {
      {"access token", FakeOnlineServices::JsonAnswer(without("accessToken")), ErrorStatus::Sso_LoginResponseMissingAccessToken},
      {"its lifetime", FakeOnlineServices::JsonAnswer(without("accessTokenExpiresIn")),
       ErrorStatus::Sso_LoginResponseMissingAccessTokenExpiresIn},
      {"account id", FakeOnlineServices::JsonAnswer(without("accountId")), ErrorStatus::Sso_LoginResponseMissingAccountId},
      {"account type", FakeOnlineServices::JsonAnswer(without("accountType")),
       ErrorStatus::Sso_LoginResponseMissingAccountType},
      {"the whole body", emptyBody, ErrorStatus::WebResponse_BodyNotFound},
      {"valid JSON", notJson, ErrorStatus::WebResponse_JsonParsingError},
      {"a known status", FakeOnlineServices::JsonAnswer(FakeOnlineServices::SignOnAnswer(), 503),
       ErrorStatus::WebResponse_UnexpectedResponseCode},
  };
  // Each case scripts its own answer and builds a new context, which is destroyed at the end so
  // the next case starts signed out.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    services_.Server().Script(FakeOnlineServices::kSignOnPath, c.answer);
    Start();
    LogRecorder::Clear();
    ErrorStatus stored = ErrorStatus::Ok;
    SubSystem* sso = Service(SubSystemId::SingleSignOn);
    ASSERT_EQ(sso::login(kCredentials, context_), ErrorStatus::Ok);
    // Instead of waiting for status events, this reads the status stored on the sign-on service
    // until it leaves Ok.
    ASSERT_TRUE(PumpMainQueue([&] { return (stored = sso->getErrorStatus()) != ErrorStatus::Ok; }));
    EXPECT_EQ(stored, c.status);
    EXPECT_FALSE(Account().isLoggedIn);
    ExpectNoSecretInTheLog();
    DestroyContext();
  }
}

TEST_F(SingleSignOnTest, InjectedTokensSignInWithoutARequest) {
  Start();
  // These are the four members that injectAuth requires; each one missing has its own refusal
  // status.
  const char* tokens =
      R"({"accessToken":"fake-access-token","accessTokenExpiresIn":60,"refreshToken":"fake-refresh-token",)"
      R"("refreshTokenExpiresIn":600})";
  struct Case {
    const char* drop;
    ErrorStatus status;
  } refusals[] = {{"accessToken", ErrorStatus::Sso_AuthInjectMissingAccessToken},
                  {"accessTokenExpiresIn", ErrorStatus::Sso_AuthInjectMissingAccessTokenExpiresIn},
                  {"refreshToken", ErrorStatus::Sso_AuthInjectMissingRefreshToken},
                  {"refreshTokenExpiresIn", ErrorStatus::Sso_AuthInjectMissingRefreshTokenExpiresIn}};
  for (const Case& c : refusals) {
    json partial = json::parse(tokens);
    partial.erase(c.drop);
    EXPECT_EQ(sso::injectAuth(partial.dump().c_str(), context_), c.status) << c.drop;
  }
  // A JSON array is not an object, so it is refused as a parse error.
  EXPECT_EQ(sso::injectAuth("[1]", context_), ErrorStatus::WebResponse_JsonParsingError);
  // A refusal is given only as the return value. It is not stored, so the service's own status
  // stays Ok.
  EXPECT_EQ(sso::getErrorStatus(context_), ErrorStatus::Ok) << "refusals are answered, not stored";

  EXPECT_EQ(sso::injectAuth(tokens, context_), ErrorStatus::Ok);
  EXPECT_TRUE(Account().isLoggedIn);
  EXPECT_EQ(Account().bearerAuthorizationHeaderString, "Bearer fake-access-token");
  // The expiry is kNow plus the injected lifetime of 60.
  EXPECT_EQ(Account().accessTokenExpirationTime, kNow + 60);
  EXPECT_EQ(Service(SubSystemId::SingleSignOn)->getFsm().getCurrent(), FsmState::Completed);
  // A second injection while signed in is refused by the logged-in check.
  EXPECT_EQ(sso::injectAuth(tokens, context_), ErrorStatus::CantExecuteCommand_Sso_AlreadyLoggedIn);
  // Injection never sends a sign-on request.
  EXPECT_TRUE(SignOnRequests().empty());
  ExpectNoSecretInTheLog();
}

TEST_F(SingleSignOnTest, ShuttingDownSignsOutAndTellsTheOtherServices) {
  Start();
  ASSERT_EQ(Login(), StatusEventKind::Completed);
  LogRecorder::Clear();
  // Shutting down signs the user out and clears the bearer, but keeps the application header.
  EXPECT_EQ(sso::shutdown(context_, true), ErrorStatus::Ok);
  EXPECT_FALSE(Account().isLoggedIn);
  EXPECT_EQ(Account().bearerAuthorizationHeaderString, "");
  EXPECT_EQ(Account().applicationAuthorizationHeaderString, "Application test-app");
  const auto told = AccountBroadcastsOf("SsoRefresh");
  // SsoRefresh gets exactly one account broadcast, and it carries isLoggedIn false.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find(R"("isLoggedIn":false)"), std::string::npos);
  // The status change is logged once, going from Completed to Offline.
  EXPECT_EQ(LogRecorder::Count("[SingleSignOn] STATUS CHANGE: SingleSignOn Status has changed: FROM Completed TO Offline"),
            1u);
}

// Legal documents that refuse the sign-on answer.
class RefusingLegalDocuments final : public SubSystem {
 public:
  // This is the factory used in place of the real legal-documents service.
  static SubSystem* Create() { return SdkNew<RefusingLegalDocuments>(); }
  // The destructor shuts the service down unless it is already Offline.
  ~RefusingLegalDocuments() override { ShutDownIfRunning(lockout::kFsmStateNotOffline); }
  ErrorStatus HandleMessage(MessageType type, JsonObject* payload) override {
    // Only the login response is refused. Every other message goes to the base handler, so
    // discovery still reaches this service.
    if (type == MessageType::SsoLoginResponse) return ErrorStatus::SsoLegalDocuments_ProblemParsingManifest;
    return SubSystem::HandleMessage(type, payload);
  }
  ErrorStatus handleWebResponse(WebRequest*) override { return ErrorStatus::Ok; }
  SubSystemId getSubSystemId() const override { return SubSystemId::SsoLegalDocuments; }
  const char* const* getModeNames() const override {
    static constexpr const char* kNames[] = {"None", nullptr};
    return kNames;
  }
};

// The user is not left half signed in when a service refuses the answer.
TEST_F(SingleSignOnTest, AnAnswerAServiceRefusesSignsTheUserOutAgain) {
  // The factory is swapped only while Start builds the services, then put back so the rest of the
  // program gets the real one.
  const SubSystemFactory original = ssoLegalDocuments::factory;
  ssoLegalDocuments::factory = &RefusingLegalDocuments::Create;
  Start();
  ssoLegalDocuments::factory = original;
  LogRecorder::Clear();
  // One refusal is enough to turn the login into Failed, and the status stored is the one the
  // refusing service returned.
  EXPECT_EQ(Login(), StatusEventKind::Failed);
  EXPECT_EQ(sso::getErrorStatus(context_), ErrorStatus::SsoLegalDocuments_ProblemParsingManifest);
  EXPECT_FALSE(Account().isLoggedIn);
  // The account is signed out again and its bearer is cleared.
  EXPECT_EQ(Account().bearerAuthorizationHeaderString, "");
  const auto told = AccountBroadcastsOf("SsoRefresh");
  ASSERT_EQ(told.size(), 1u);
  // The other services hear one broadcast, saying isLoggedIn false.
  EXPECT_NE(told[0].find(R"("isLoggedIn":false)"), std::string::npos);
}

}  // namespace
}  // namespace vorda::test
