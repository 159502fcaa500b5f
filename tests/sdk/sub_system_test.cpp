/*
 * Tests the SubSystem base class through TestService, whose log lines all start with "[Store]".
 * Most tests drive a new service into a chosen state with startUp, beginCommand, completeCommand
 * or direct fsm changes, then check its stored error status, fsm state and mode, and the lines
 * LogRecorder captured. The topics are the lockout checks and their fixed order, which changes
 * listeners hear about, which statuses a tick recovers from, buffer growth while requests are
 * built, how discovery entries are accepted, and how answers are masked for the log. Some tests
 * start the job system and script fake web requests. Others leave the job system stopped on
 * purpose, to see what happens when a command cannot be submitted.
 */
#include "vorda_sdk/core/sub_system.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "test_service.h"
#include "vorda_sdk/core/json_util.h"
#include "vorda_sdk/core/vorda_services.h"
#include "yorl/json_adapters.h"

namespace vorda::test {
namespace {

using C = FsmRecorder::Change;

class SubSystemTest : public ServiceTest {};

// Puts a fresh service into `state` with `mode` and `status`.
void Prepare(TestService& service, FsmState state, std::uint32_t mode, ErrorStatus status) {
  // startUp takes the service from Offline to Ready. Any other target state starts from Ready.
  if (state != FsmState::Offline) service.startUp();
  // beginCommand moves to ResponsePending with the given mode, and completeCommand then moves on
  // to Completed.
  if (state == FsmState::ResponsePending || state == FsmState::Completed) service.beginCommand(mode);
  if (state == FsmState::Completed) service.completeCommand();
  // TimeOut has no command that leads to it, so the fsm is set to it directly.
  if (state == FsmState::TimeOut) service.getFsm().setState(FsmState::TimeOut);
  // The mode and status are set last so the calls above cannot overwrite them. This also lets
  // Offline and Ready states carry a mode.
  service.setMode(mode);
  service.SetErrorStatus(status);
}

TEST_F(SubSystemTest, LockoutChecksComeInTheirOrderWithTheirStatusesAndTexts) {
  constexpr ErrorStatus Ok = ErrorStatus::Ok;
  // Each case sets the state, mode, stored status, discovery and login, then expects one answer
  // and at most one warning. The first case shows that a stored failure is reported before the
  // state checks: its state is Offline, but the answer is still ErrorStateIsNotOk.
  struct Case {
    const char* name;
    LockoutMask mask;
    FsmState state;
    std::uint32_t mode;
    ErrorStatus stored;  // before the check
    bool discovered;
    bool loggedIn;
    ErrorStatus answer;
    const char* warning;  // "" for none
  } cases[] = {
      {"a failure is looked at first", 0x33C, FsmState::Offline, 0, ErrorStatus::TimeOut_Retry, false, false,
       ErrorStatus::CantExecuteCommand_ErrorStateIsNotOk, "Lockout - None: ErrorStatusOk"},
      {"0x008 alone checks nothing", 0x008, FsmState::ResponsePending, 1, Ok, false, false, Ok, ""},
      {"must be offline", 0x001, FsmState::Ready, 0, Ok, true, true, ErrorStatus::CantExecuteCommand_FeatureIsNotOffline,
       "Lockout - None: FsmStateOffline"},
      {"must be completed", 0x002, FsmState::ResponsePending, 2, Ok, true, true,
       ErrorStatus::CantExecuteCommand_NotInCompletedState, "Lockout - Post: FsmStateCompleted"},
      {"neither pending", 0x00C, FsmState::ResponsePending, 1, Ok, true, true,
       ErrorStatus::CantExecuteCommand_FeatureIsNotInReadyState,
       "Lockout - Fetch: FsmStateNotResponsePending && FsmStateNotOffline"},
      {"nor offline", 0x00C, FsmState::Offline, 0, Ok, true, true, ErrorStatus::CantExecuteCommand_FeatureIsNotInReadyState,
       "Lockout - None: FsmStateNotResponsePending && FsmStateNotOffline"},
      {"0x004 alone refuses offline", 0x004, FsmState::Offline, 0, Ok, true, true,
       ErrorStatus::CantExecuteCommand_FeatureIsOffline, "Lockout - None: FsmStateNotOffline"},
      {"0x004 alone lets a pending one pass", 0x004, FsmState::ResponsePending, 1, Ok, false, false, Ok, ""},
      {"discovery before sign-in", 0x030, FsmState::Ready, 0, Ok, false, false,
       ErrorStatus::CantExecuteCommand_DiscoveryNotCompletedSuccessfully, "Lockout - None: Discovered"},
      {"signed in", 0x020, FsmState::Ready, 0, Ok, true, false, ErrorStatus::CantExecuteCommand_SsoMustBeLoggedIn,
       "Lockout - None: LoggedIn"},
      {"not signed in", 0x040, FsmState::Ready, 0, Ok, true, true, ErrorStatus::CantExecuteCommand_Sso_AlreadyLoggedIn,
       "Lockout - None: NotLoggedIn"},
      {"a mode", 0x080, FsmState::Completed, 0, Ok, true, true, ErrorStatus::CantExecuteCommand_NotInValidMode,
       "Lockout - None: ModeMustNotBeNone"},
      {"the usual command mask passes", 0x33C, FsmState::Completed, 1, Ok, true, true, Ok, ""},
  };
  // Every case runs twice, once with the store bit set and once without it.
  for (const Case& c : cases) {
    for (bool store : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (store ? " (stored)" : ""));
      TestService service;
      Prepare(service, c.state, c.mode, c.stored);
      if (c.discovered) service.SetEndpoint(kBaseUrl);
      Account().isLoggedIn = c.loggedIn;
      LogRecorder::Clear();
      // The store bit is forced on or off here, so a case's own mask only chooses which checks
      // run.
      const LockoutMask mask = store ? c.mask | lockout::kStoreResult : c.mask & ~lockout::kStoreResult;
      EXPECT_EQ(service.CanExecuteCommand(mask), c.answer);
      const auto warnings = LogRecorder::Texts(kSdkLogWarning);
      if (c.warning[0] == '\0') {
        EXPECT_TRUE(warnings.empty()) << ::testing::PrintToString(warnings);
      } else {
        // Exactly one warning is expected. The word after "Lockout - " is the name of the
        // service's mode: 0 gives None, 1 gives Fetch and 2 gives Post.
        EXPECT_EQ(warnings, std::vector<std::string>{std::string("[Store] ") + c.warning});
      }
      // 0x200 stores the answer, even Ok; without it nothing changes.
      EXPECT_EQ(service.getErrorStatus(), store ? c.answer : c.stored);
      // The login flag belongs to the shared account, so it is reset here to keep it from leaking
      // into the next case.
      Account().isLoggedIn = false;
    }
  }
}

TEST_F(SubSystemTest, ListenersHearOfChangesOnly) {
  FsmRecorder recorder;
  TestService service;
  // Each recorded Change holds the mode and the from and to states at the moment of the notice.
  recorder.Attach(service);
  service.startUp();
  service.startUp();  // refused: nothing changes
  // The fsm is already Ready and the status is already Ok, so neither of these lines notifies
  // anyone.
  service.getFsm().setState(FsmState::Ready);
  service.SetErrorStatus(ErrorStatus::Ok);
  service.beginCommand(TestService::kPost);
  service.SetErrorStatus(ErrorStatus::WebResponse_BodyMalformed);
  // Setting the same status again is not a change, so only the first SetErrorStatus adds a notice.
  // That notice repeats the current transition, which is why the list has two identical entries.
  service.SetErrorStatus(ErrorStatus::WebResponse_BodyMalformed);
  EXPECT_EQ(recorder.Changes(), (std::vector<C>{{0, FsmState::Offline, FsmState::Ready},
                                                {2, FsmState::Ready, FsmState::ResponsePending},
                                                {2, FsmState::Ready, FsmState::ResponsePending}}));
  EXPECT_EQ(LogRecorder::Count("[Store] STATUS CHANGE: Store Status has changed: FROM Ready TO ResponsePending"), 1u);
  // The refused second startUp logs its lockout warning.
  EXPECT_EQ(LogRecorder::Count("[Store] Lockout - None: FsmStateOffline"), 1u);
}

// Every recoverable case goes back to Ready with mode 0 on one tick and logs the status, state and
// mode. The cases that do not recover keep returning the stored status and leave the state alone.
TEST_F(SubSystemTest, TheTickRecoversFromRecoverableStatusesOnly) {
  struct Case {
    ErrorStatus status;
    FsmState state;
    bool recovers;
  } cases[] = {
      {ErrorStatus::WebResponse_UnexpectedResponseCode, FsmState::ResponsePending, true},
      {ErrorStatus::CantExecuteCommand_ErrorStateIsNotOk, FsmState::Completed, true},
      {ErrorStatus::CloudData_InvalidCrudType, FsmState::Ready, true},
      // Neighbours of recoverable ones that are not.
      {ErrorStatus::WebResponse_ContentIsNullOrEmpty, FsmState::ResponsePending, false},
      {ErrorStatus::WebResponse_ExpectedAllResultsInOneRequest, FsmState::ResponsePending, false},
      {ErrorStatus::TimeOut_Retry, FsmState::Completed, false},
      {ErrorStatus::Discovery_InvalidLocation, FsmState::ResponsePending, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(getErrorStatusName(c.status));
    TestService service;
    Prepare(service, c.state, TestService::kFetch, c.status);
    LogRecorder::Clear();
    if (c.recovers) {
      // 0.25f is the elapsed time passed to tick.
      EXPECT_EQ(service.tick(0.25f), ErrorStatus::Ok);
      EXPECT_EQ(service.getFsm().getCurrent(), FsmState::Ready);
      EXPECT_EQ(service.getMode(), 0u);
      EXPECT_TRUE(service.isRecoverableError());
      EXPECT_EQ(LogRecorder::Count(std::string("[Store] recoverFromWebRequestError - ErrorStatus: ") +
                                   getErrorStatusName(c.status) + " FsmState: " + getFsmStateName(c.state) +
                                   " Mode: Fetch"),
                1u);
    } else {
      for (int tick = 0; tick < 3; ++tick) EXPECT_EQ(service.tick(0.25f), c.status);
      EXPECT_EQ(service.getFsm().getCurrent(), c.state);
      EXPECT_FALSE(service.isRecoverableError());
    }
  }
  // TimeOut with Ok counts as an unrecognised state.
  TestService timedOut;
  Prepare(timedOut, FsmState::TimeOut, TestService::kFetch, ErrorStatus::Ok);
  EXPECT_EQ(timedOut.tick(0.25f), ErrorStatus::CodingError_UnrecognizedEnumValue);
}

TEST_F(SubSystemTest, ResetErrorStatusWaitsForABoundJobAndRefusesAnOfflineService) {
  StartJobs();
  // This URL is scripted to stay in RequestSent, so the job stays bound to the service.
  FakeWebRequests::Script(std::string(kBaseUrl) + "/slow", {PollStep{"", WebRequestStatus::RequestSent}});
  TestService service;
  service.startUp();
  service.SetEndpoint(kBaseUrl);
  ASSERT_EQ(service.Fetch("/slow"), ErrorStatus::Ok);
  // The test pumps until the job is attached to the link, since the reset must see a bound job.
  ASSERT_TRUE(PumpMainQueue([&] { return service.getJobLink().GetJob() != nullptr; }));
  service.SetErrorStatus(ErrorStatus::WebResponse_ResponseFailed);
  // While a job is bound, the reset leaves both the status and the pending state as they were.
  service.ResetErrorStatus();
  EXPECT_EQ(service.getErrorStatus(), ErrorStatus::WebResponse_ResponseFailed);
  EXPECT_EQ(service.getFsm().getCurrent(), FsmState::ResponsePending);

  TestService offline;
  LogRecorder::Clear();
  offline.ResetErrorStatus();
  // A service that was never started refuses the reset and logs an error.
  EXPECT_EQ(LogRecorder::Texts(kSdkLogError), std::vector<std::string>{"[Store] ResetErrorStatus: This error is unrecoverable"});
}

// Without a running job system nothing would ever answer the command: the
// failure is stored and the next tick recovers instead of waiting for ever.
TEST_F(SubSystemTest, ARefusedSubmissionRecoversAtTheNextTick) {
  FsmRecorder recorder;
  TestService service;
  service.startUp();
  service.SetEndpoint(kBaseUrl);
  recorder.Attach(service);
  // StartJobs was not called, so submitting the request fails. The failure is returned and also
  // stored.
  EXPECT_EQ(service.Fetch("/items"), ErrorStatus::WebResponse_ReturnedUnexpectedStatusSendFailed);
  EXPECT_EQ(service.getErrorStatus(), ErrorStatus::WebResponse_ReturnedUnexpectedStatusSendFailed);
  EXPECT_EQ(service.getFsm().getCurrent(), FsmState::ResponsePending);
  EXPECT_EQ(service.tick(0.25f), ErrorStatus::Ok);
  EXPECT_EQ(service.getFsm().getCurrent(), FsmState::Ready);
  EXPECT_EQ(service.getMode(), 0u);
  // Fetch has mode 1. The stored failure repeats the pending transition, and the tick then records
  // the return to Ready.
  EXPECT_EQ(recorder.Changes(), (std::vector<C>{{1, FsmState::Ready, FsmState::ResponsePending},
                                                {1, FsmState::Ready, FsmState::ResponsePending},
                                                {1, FsmState::ResponsePending, FsmState::Ready}}));
}

TEST_F(SubSystemTest, TheUrlAndHeaderVectorGrowOnceSilentlyThenReportEachGrowth) {
  StartJobs();
  TestService service;
  service.startUp();
  service.SetEndpoint(kBaseUrl);
  // Each ordinary request is delivered and the service is reset to Ready, so the buffers are
  // reused across all three requests.
  for (int request = 0; request < 3; ++request) {
    ASSERT_EQ(service.Fetch("/ordinary/path?limit=100"), ErrorStatus::Ok);
    ASSERT_TRUE(PumpUntilDelivered(service));
    service.resetToReady();
  }
  EXPECT_EQ(LogRecorder::Count("String allocation!") + LogRecorder::Count("Vector allocation!"), 0u);
  EXPECT_EQ(LogRecorder::Count("false"), 0u);

  // The 300-character URL logs nothing and the 400-character one logs once, which fits buffer
  // growth that is silent the first time and reported after that.
  ASSERT_TRUE(service.BuildRequestUrl(std::string(300, 'a').c_str()));
  EXPECT_EQ(LogRecorder::Count("String allocation!"), 0u);
  ASSERT_TRUE(service.BuildRequestUrl(std::string(400, 'b').c_str()));
  EXPECT_EQ(LogRecorder::Count("String allocation!"), 1u);
  // Four headers are there: the ninth grows the vector to 12, the thirteenth again.
  for (int i = 0; i < 5; ++i) service.AddRequestHeader("X-Extra", "1");
  EXPECT_EQ(LogRecorder::Count("Vector allocation!"), 0u);
  for (int i = 0; i < 4; ++i) service.AddRequestHeader("X-Extra", "1");
  EXPECT_EQ(LogRecorder::Count("Vector allocation!"), 1u);
  // Each of the two reported growths, the URL and the headers, is matched once by "false".
  EXPECT_EQ(LogRecorder::Count("false"), 2u);
}

TEST_F(SubSystemTest, ADiscoveryEntryNeedsAllFiveTexts) {
  TestService service;
  service.startUp();
  JsonPtr<JsonDocument> document;
  JsonPtr<JsonObject> entry;
  // All five members are strings, which is what the discovery handler needs.
  ASSERT_TRUE(ParseJsonObject(
      R"({"name":"test","baseUrl":"https://h.example/t/v1","scheme":"https","host":"h.example","contextPath":"/t/v1"})",
      document, entry));
  EXPECT_EQ(service.HandleMessage(MessageType::DiscoveryEntry, entry.get()), ErrorStatus::Ok);
  EXPECT_TRUE(service.getDiscoveryEntry().discovered);
  EXPECT_EQ(service.getDiscoveryEntry().baseUrl, "https://h.example/t/v1");
  EXPECT_EQ(LogRecorder::Count("[Store] --- Store Service EndPoint -----------------"), 1u);

  // Removing any one of the five members makes the whole entry malformed, and the service then
  // counts as undiscovered.
  entry->RemoveKey("contextPath");
  EXPECT_EQ(service.HandleMessage(MessageType::DiscoveryEntry, entry.get()), ErrorStatus::SendMessage_MalformedDiscoveryData);
  EXPECT_FALSE(service.getDiscoveryEntry().discovered);
  // With discovery lost, the lockout check that requires discovery now refuses commands.
  EXPECT_EQ(service.CanExecuteCommand(0x010), ErrorStatus::CantExecuteCommand_DiscoveryNotCompletedSuccessfully);
  // This service does not handle account updates at all, so the payload is never read.
  EXPECT_EQ(service.HandleMessage(MessageType::AccountInfoUpdate, entry.get()),
            ErrorStatus::SendMessage_UnexpectedMessageTypeReceived);
}

// Secrets are hidden in every object of an answer, at any depth and inside
// arrays; texts that merely look like a key, and empty values, stay.
TEST_F(SubSystemTest, AnswersAreMaskedAtEveryDepthForTheLog) {
  std::string deep = R"({"accessToken":"deep-secret"})";
  // The token is wrapped in 300 levels of objects, so the test shows masking keeps working at that
  // depth.
  for (int i = 0; i < 300; ++i) deep = R"({"n":)" + deep + "}";
  std::string deepMasked = R"({"accessToken":"<hidden>"})";
  for (int i = 0; i < 300; ++i) deepMasked = R"({"n":)" + deepMasked + "}";
  const struct {
    std::string answer;
    std::string shown;
  } cases[] = {
      {R"({"session":{"accessToken":"nested-secret","id":7}})", R"({"session":{"accessToken":"<hidden>","id":7}})"},
      {R"([{"refreshToken":"r1"},[{"x":{"bearerAuthorizationHeaderString":"Bearer b1"}}]])",
       R"([{"refreshToken":"<hidden>"},[{"x":{"bearerAuthorizationHeaderString":"Bearer <hidden>"}}]])"},
      {R"({"accessToken":"top","list":[1,"accessToken",{"refreshToken":""}],"refreshToken":7})",
       R"({"accessToken":"<hidden>","list":[1,"accessToken",{"refreshToken":""}],"refreshToken":7})"},
      {deep, deepMasked},
  };
  // The bearer header keeps its "Bearer " prefix, and only the token after it is replaced.
  for (const auto& c : cases) EXPECT_EQ(std::string(MaskSecretsInJson(c.answer.c_str()).c_str()), c.shown);

  TestService service;
  LogRecorder::Clear();
  // The prefix comes first, then the masked JSON, all after the service's "[Store] " tag.
  service.logMaskedJson(kSdkLogDebug, "answer: ", cases[0].answer.c_str());
  EXPECT_EQ(LogRecorder::Count(R"([Store] answer: {"session":{"accessToken":"<hidden>","id":7}})"), 1u);
}

// Documents the log path creates, through the program's JSON hooks.
std::atomic<int> g_documents{0};
// This hook counts every document created before handing one out, so the test can see whether a
// log call parsed anything.
JsonDocument* CountedDocument() {
  ++g_documents;
  return ravo::CreateJsonDocument();
}
// Only levels at warning or above are written.
bool WarningsAndAbove(int level) { return level >= kSdkLogWarning; }

// A masked answer costs a parse of the whole answer: only for a line the
// program writes.
TEST_F(SubSystemTest, AnAnswerIsParsedForTheLogOnlyAtALevelThatIsWritten) {
  SdkHooks hooks = InstalledSdkHooks();
  hooks.createJsonDocument = &CountedDocument;
  hooks.logLevelWritten = &WarningsAndAbove;
  // The hooks are installed before the service is built, so its log path already uses them.
  InstallSdkHooks(hooks);
  TestService service;
  LogRecorder::Clear();
  g_documents = 0;
  service.logMaskedJson(kSdkLogInfo, "", R"({"accessToken":"a"})");
  service.logMaskedJson(kSdkLogDebug, "", R"({"accessToken":"a"})");
  // Below the written level, logMaskedJson neither parses the answer nor writes a line.
  EXPECT_EQ(g_documents.load(), 0);
  EXPECT_TRUE(LogRecorder::Lines().empty());
  EXPECT_FALSE(SdkLogWanted(kSdkLogInfo));
  service.logMaskedJson(kSdkLogWarning, "", R"({"accessToken":"a"})");
  // One written line costs exactly one document, for the one parse.
  EXPECT_EQ(g_documents.load(), 1);
  EXPECT_EQ(LogRecorder::Count(R"([Store] {"accessToken":"<hidden>"})"), 1u);
}

TEST_F(SubSystemTest, NoLogLineHoldsTheSignedInUsersToken) {
  constexpr const char* kToken = "tok-SECRET-4711";
  StartJobs();
  Account().isLoggedIn = true;
  // The signed-in user's bearer carries a token that can be spotted in the log.
  Account().bearerAuthorizationHeaderString = std::string("Bearer ").append(kToken).c_str();
  TestService service;
  // UseBearer makes the service's request carry the account's bearer header.
  service.UseBearer(true);
  service.startUp();
  service.SetEndpoint(kBaseUrl);
  ASSERT_EQ(service.Fetch("/mine"), ErrorStatus::Ok);
  ASSERT_TRUE(PumpUntilDelivered(service));
  // The header that actually goes out still holds the real token, so masking applies only to the
  // log.
  EXPECT_EQ(FakeWebRequests::Sent().back().headers.back().second, std::string("Bearer ") + kToken);

  JsonPtr<JsonDocument> document(CreateJsonDocument());
  JsonPtr<JsonObject> account;
  ASSERT_TRUE(document->InitObject() && document->GetRootObject(account.out()));
  ASSERT_TRUE(Account().ToJson(*account.get()));
  // Tokens are added next to the account's members, in the form of a broadcast that carries them.
  account->SetString("accessToken", kToken);
  account->SetString("refreshToken", kToken);
  EXPECT_EQ(service.HandleMessage(MessageType::AccountInfoBroadcast, account.get()), ErrorStatus::Ok);
  // In the expected line the members appear in alphabetical order. Both tokens and the part of the
  // bearer after "Bearer " are hidden.
  EXPECT_EQ(LogRecorder::Count(R"([Store] {"accessToken":"<hidden>","accessTokenExpirationTime":0,"accountId":"",)"
                               R"("accountType":1,"applicationAuthorizationHeaderString":"Application test-app",)"
                               R"("bearerAuthorizationHeaderString":"Bearer <hidden>","isBanned":false,)"
                               R"("isInitialized":true,"isLinked":false,"isLoggedIn":true,"parentAccountId":"",)"
                               R"("refreshToken":"<hidden>"})"),
            1u);
  // A broken answer may still hold a token: only its size is shown.
  const std::string broken = std::string(R"({"accessToken":")") + kToken;
  // The cut-off text is 16 characters before the token plus the 15-character token, 31 in all, so
  // the log shows "(31 bytes, not JSON)" and none of its content.
  EXPECT_EQ(MaskSecretsInJson(broken.c_str()), ("(" + std::to_string(broken.size()) + " bytes, not JSON)").c_str());
  // As a final check, no captured line anywhere holds the token.
  for (const LogLine& line : LogRecorder::Lines()) EXPECT_EQ(line.text.find(kToken), std::string::npos) << line.text;
}

}  // namespace
}  // namespace vorda::test
