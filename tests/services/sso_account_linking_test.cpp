/*
 * Tests the account-linking service through its entry points against a fake online service. Each
 * test starts a fresh context from the ServicesTest fixture, then calls createAndLink,
 * linkExisting or unlink. One tick sends the request and the test waits for its answer. It then
 * checks the request the fake server saw, the stored error status, the state machine, the account
 * info, the broadcast to the heartbeat service and the status events. A failed answer is checked
 * before a second tick, because that tick returns the service to Ready and clears the error.
 * Commands refused before sending are shown to leave nothing on the wire.
 */
#include "vorda_sdk/services/sso_account_linking.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/services_fixture.h"
#include "vorda_sdk/core/service_entry_points.h"
#include "vorda_sdk/core/vorda_services.h"

namespace vorda::test {
namespace {

using nlohmann::json;
using ravo::test::FakeOnlineServices;

// Linking and unlinking both go to this path, so requests are counted here to prove exactly one
// was sent per command.
constexpr const char* kLinksPath = FakeOnlineServices::kAccountLinksPath;
constexpr const char* kEmail = "player@example.com";
// The last check of the first test searches the log for this value to show the password is never
// written there.
constexpr const char* kLinkPassword = "pw-Secret-123";

class SsoAccountLinkingTest : public ServicesTest {
 protected:
  // Service hands back the generic subsystem; the cast gives access to getMode, which the tests
  // use to see which command last ran.
  SsoAccountLinking& Linking() { return *static_cast<SsoAccountLinking*>(Service(SubSystemId::SsoAccountLinking)); }
  // A fresh context with a signed-in platform account, not linked.
  void StartSignedIn() {
    // Destroying first lets every table row start with no state left over from the row before it.
    DestroyContext();
    StartContext();
    SignIn();
  }
  // Ticks once (the request goes out) and waits for its answer without a
  // second tick, so a failure is still stored.
  void TickAndWait() {
    Tick();
    // A fatal gtest assertion in a void helper only returns from the helper, so the calling test
    // keeps running after a missed answer.
    ASSERT_TRUE(WaitForAnswer(Linking()));
  }
  static const AccountInfo& Account() { return *VordaServices::getAccountInfo(); }
};

TEST_F(SsoAccountLinkingTest, ALinkSendsTheCredentialsAndMarksTheAccountLinked) {
  struct Row {
    const char* name;
    std::uint32_t mode;
    bool createAccount;
  };
  // The two rows differ only in the entry point called and the createAccount flag expected in the
  // body; getMode must report which command ran.
  const Row rows[] = {{"create and link", SsoAccountLinking::kCreateAndLink, true},
                      {"link existing", SsoAccountLinking::kLinkExisting, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StartSignedIn();
    // The recorder is attached before the command so that the Started event is captured as well.
    StatusRecorder events;
    events.Attach(ssoAccountLinking::getStatusListeners(context_));
    // Clearing the log confines the password check at the end to lines written by this row.
    LogRecorder::Clear();
    // Requests from earlier rows stay on the fake server, so the count is taken first and the test
    // expects exactly one more.
    const std::size_t before = SentTo(kLinksPath).size();
    const ErrorStatus sent = row.createAccount ? ssoAccountLinking::createAndLink(kEmail, kLinkPassword, context_)
                                               : ssoAccountLinking::linkExisting(kEmail, kLinkPassword, context_);
    ASSERT_EQ(sent, ErrorStatus::Ok);
    TickAndWait();
    // This second tick handles the stored answer, which delivers the Completed event and the
    // account broadcast checked below.
    Tick();

    const std::vector<ServiceRequestSeen> requests = SentTo(kLinksPath);
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().method, "POST");
    // The header order is checked exactly: User-Agent, Content-Type, Cache-Control, then the
    // bearer token last.
    EXPECT_EQ(requests.back().ServiceLines(),
              (std::vector<std::string>{std::string("User-Agent: ") + kUserAgent, "Content-Type: application/json",
                                        "Cache-Control: no-cache", std::string("Authorization: Bearer ") + kAccessToken}));
    // The body is compared as parsed JSON, so key order and spacing do not matter.
    EXPECT_EQ(json::parse(requests.back().body),
              (json{{"createAccount", row.createAccount}, {"email", kEmail}, {"password", kLinkPassword}}));

    EXPECT_EQ(Linking().getErrorStatus(), ErrorStatus::Ok);
    EXPECT_EQ(Linking().getFsm().getCurrent(), FsmState::Completed);
    EXPECT_EQ(Linking().getMode(), row.mode);
    EXPECT_TRUE(Account().isLinked);
    // A successful link is told to the heartbeat service exactly once, and the broadcast carries
    // the new linked flag.
    const std::vector<std::string> told = AccountBroadcastsOf("SsoHeartBeat");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find(R"("isLinked":true)"), std::string::npos) << told[0];
    EXPECT_EQ(events.Events(), (std::vector<StatusRecorder::Event>{{row.mode, StatusEventKind::Started},
                                                                    {row.mode, StatusEventKind::Completed}}));
    EXPECT_EQ(LinesHolding(kLinkPassword), std::vector<std::string>{});
  }
}

// The refusal's code decides, before the HTTP status; without a known code
// the access check does, else 12. Each is recovered from at the next tick.
TEST_F(SsoAccountLinkingTest, ARefusedLinkGivesTheStatusOfItsCode) {
  // linked is true only for the row whose code leaves the account marked as already linked;
  // errorLine is an error logged in addition to the refusal's message.
  struct Row {
    int status;
    std::string body;
    ErrorStatus expected;
    bool linked;
    const char* errorLine;
  };
  // Each refusal carries a numeric code and a message built from it; the message becomes an
  // expected error line further down.
  auto refusal = [](std::int64_t code) { return json{{"code", code}, {"message", "refused " + std::to_string(code)}}.dump(); };
  // The tail rows show that a code sent as a JSON string counts as unknown, that an unknown code
  // falls through to UnexpectedResponseCode, and that a 200 is not accepted as success for a link.
  std::vector<Row> rows = {
      {400, refusal(4005014), ErrorStatus::SsoAccountLinking_InvalidEmail, false, nullptr},
      {400, refusal(4005016), ErrorStatus::SsoAccountLinking_InvalidPassword, false, nullptr},
      {400, refusal(4005022), ErrorStatus::SsoAccountLinking_UserUnderage, false, nullptr},
      {400, refusal(4006320), ErrorStatus::SsoAccountLinking_IncorrectCredentials, false, nullptr},
      {403, refusal(4036371), ErrorStatus::SsoAccountLinking_VerificationIncomplete, false, nullptr},
      {400, refusal(4006381), ErrorStatus::SsoAccountLinking_EmailNotFound, false, nullptr},
      {403, refusal(4036429), ErrorStatus::SsoAccountLinking_AccountBanned, false, nullptr},
      {403, refusal(4036430), ErrorStatus::SsoAccountLinking_AccountLocked, false, nullptr},
      {409, refusal(4095015), ErrorStatus::SsoAccountLinking_FullAlreadyExists, false, nullptr},
      {409, refusal(4099020), ErrorStatus::SsoAccountLinking_FullAlreadyLinked, false, nullptr},
      {409, refusal(4099021), ErrorStatus::SsoAccountLinking_PlatformOrSocialAlreadyLinked, true, nullptr},
      // The code wins over the access check.
      {401, refusal(4006320), ErrorStatus::SsoAccountLinking_IncorrectCredentials, false, nullptr},
      {403, refusal(4006320), ErrorStatus::SsoAccountLinking_IncorrectCredentials, false, nullptr},
      // Without a known code.
      {401, "unauthorized", ErrorStatus::WebResponse_Unauthorized, false, nullptr},
      {403, R"({"message":"x"})", ErrorStatus::WebResponse_InvalidAccessToken, false, "[SsoAccountLinking] Forbidden access: x"},
      {403, "<html>", ErrorStatus::WebResponse_JsonParsingError, false, nullptr},
      {409, refusal(4099999), ErrorStatus::WebResponse_UnexpectedResponseCode, false, nullptr},
      {409, R"({"code":"4005014"})", ErrorStatus::WebResponse_UnexpectedResponseCode, false, nullptr},
      {500, "", ErrorStatus::WebResponse_UnexpectedResponseCode, false, nullptr},
      {200, "{}", ErrorStatus::WebResponse_UnexpectedResponseCode, false, nullptr},
  };
  // From here on, Answer sets the reply for a path, and each reply is set before the context
  // restarts.
  UseInMemoryRequests();
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.status) + " " + row.body);
    Answer(kLinksPath, row.status, row.body);
    StartSignedIn();
    LogRecorder::Clear();
    ASSERT_EQ(ssoAccountLinking::linkExisting(kEmail, kLinkPassword, context_), ErrorStatus::Ok);
    TickAndWait();
    EXPECT_EQ(Linking().getErrorStatus(), row.expected);
    // With no second tick yet, the machine is still in ResponsePending with the failure stored.
    EXPECT_EQ(Linking().getFsm().getCurrent(), FsmState::ResponsePending);
    EXPECT_EQ(Account().isLinked, row.linked);
    // The refusal's message, when it has one, is an error line.
    std::vector<std::string> expectedErrors;
    // Parsing without exceptions turns bodies such as "unauthorized", "<html>" or "" into a
    // discarded value that is not an object, so those rows expect no message line.
    const json body = json::parse(row.body, nullptr, false);
    if (body.is_object() && body.contains("message")) {
      expectedErrors.push_back("[SsoAccountLinking] " + body["message"].get<std::string>());
    }
    // A 403 whose body has a message logs that message and also a separate "Forbidden access"
    // line.
    if (row.errorLine) expectedErrors.push_back(row.errorLine);
    EXPECT_EQ(LogRecorder::Texts(kSdkLogError), expectedErrors);
    // The recovery tick clears the error, returns to Ready and resets the mode to 0, ready for the
    // next command.
    Tick();
    EXPECT_EQ(Linking().getErrorStatus(), ErrorStatus::Ok);
    EXPECT_EQ(Linking().getFsm().getCurrent(), FsmState::Ready);
    EXPECT_EQ(Linking().getMode(), 0u);
  }
}

TEST_F(SsoAccountLinkingTest, OnlyA204UnlinksAndClearsTheParentAccount) {
  struct Row {
    int status;
    std::string body;
    ErrorStatus expected;
  };
  // Only 204 counts as success; a 200 is unexpected even with an empty body, and the 403's link
  // code does not change the result.
  const Row rows[] = {
      {204, "", ErrorStatus::Ok},
      {200, "", ErrorStatus::WebResponse_UnexpectedResponseCode},
      {401, "", ErrorStatus::WebResponse_Unauthorized},
      {403, R"({"code":4099020,"message":"no"})", ErrorStatus::WebResponse_InvalidAccessToken},
  };
  UseInMemoryRequests();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    Answer(kLinksPath, row.status, row.body);
    DestroyContext();
    StartContext();
    // This sign-on answer gives an account that is already linked, with "fake-parent" as its
    // parent id, so unlink is allowed.
    ASSERT_EQ(LogIn(FakeOnlineServices::SignOnAnswer(true)), StatusEventKind::Completed);
    ASSERT_TRUE(Account().isLinked);
    const std::size_t before = SentTo(kLinksPath).size();
    ASSERT_EQ(ssoAccountLinking::unlink(context_), ErrorStatus::Ok);
    TickAndWait();
    const std::vector<ServiceRequestSeen> requests = SentTo(kLinksPath);
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().method, "DELETE");
    // The DELETE carries no body at all.
    EXPECT_EQ(requests.back().body, "");
    // Only the last header is checked here: the bearer token is the last one sent.
    EXPECT_EQ(requests.back().ServiceLines().back(), std::string("Authorization: Bearer fake-access-token"));

    EXPECT_EQ(Linking().getErrorStatus(), row.expected);
    const bool unlinked = row.expected == ErrorStatus::Ok;
    // No second tick is run, so failures remain in ResponsePending with their error stored.
    EXPECT_EQ(Linking().getFsm().getCurrent(), unlinked ? FsmState::Completed : FsmState::ResponsePending);
    EXPECT_EQ(Account().isLinked, !unlinked);
    // Success clears the parent id to empty; any failure leaves "fake-parent" in place.
    EXPECT_STREQ(Account().parentAccountId.c_str(), unlinked ? "" : "fake-parent");
  }
}

// The lockout comes first and its refusal is stored; the account's link
// state and the arguments are checked next, returned only; nothing is sent.
TEST_F(SsoAccountLinkingTest, CommandsRefuseWithoutSending) {
  UseInMemoryRequests();
  StartContext();
  // Before any sign-in, even empty arguments get the lockout refusal, and that refusal is also
  // stored on the service.
  EXPECT_EQ(ssoAccountLinking::createAndLink("", "", context_), ErrorStatus::CantExecuteCommand_SsoMustBeLoggedIn);
  EXPECT_EQ(Linking().getErrorStatus(), ErrorStatus::CantExecuteCommand_SsoMustBeLoggedIn);

  StartSignedIn();
  struct Row {
    const char* name;
    // A plain function pointer is enough because none of the lambdas capture anything; the
    // namespace constants need no capture.
    ErrorStatus (*command)(int context);
    ErrorStatus expected;
  };
  const Row rows[] = {
      {"empty email", [](int c) { return ssoAccountLinking::createAndLink("", kLinkPassword, c); },
       ErrorStatus::SsoAccountLinking_EmailEmptyOrNull},
      {"no email", [](int c) { return ssoAccountLinking::linkExisting(nullptr, kLinkPassword, c); },
       ErrorStatus::SsoAccountLinking_EmailEmptyOrNull},
      {"empty password", [](int c) { return ssoAccountLinking::linkExisting(kEmail, "", c); },
       ErrorStatus::SsoAccountLinking_PasswordEmptyOrNull},
      {"no password", [](int c) { return ssoAccountLinking::createAndLink(kEmail, nullptr, c); },
       ErrorStatus::SsoAccountLinking_PasswordEmptyOrNull},
      {"unlinking an account not linked", [](int c) { return ssoAccountLinking::unlink(c); },
       ErrorStatus::CantExecuteCommand_SsoAccountIsNotLinked},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.command(context_), row.expected);
    // Argument refusals are only returned: the stored status stays Ok and the machine stays Ready.
    EXPECT_EQ(Linking().getErrorStatus(), ErrorStatus::Ok);
    EXPECT_EQ(Linking().getFsm().getCurrent(), FsmState::Ready);
  }

  DestroyContext();
  StartContext();
  ASSERT_EQ(LogIn(FakeOnlineServices::SignOnAnswer(true)), StatusEventKind::Completed);
  EXPECT_EQ(ssoAccountLinking::linkExisting(kEmail, kLinkPassword, context_), ErrorStatus::CantExecuteCommand_SsoAccountIsAlreadyLinked);
  // Empty arguments still get AlreadyLinked here, so the link state is checked before the
  // arguments are.
  EXPECT_EQ(ssoAccountLinking::createAndLink("", "", context_), ErrorStatus::CantExecuteCommand_SsoAccountIsAlreadyLinked);
  EXPECT_EQ(Linking().getErrorStatus(), ErrorStatus::Ok);
  // context_ + 1 names no context, so the call is refused before any service is reached.
  EXPECT_EQ(ssoAccountLinking::unlink(context_ + 1), ErrorStatus::VordaProvider_InvalidContext);
  // A tick runs before the final check so that any request a command had queued would have been
  // sent.
  Tick();
  EXPECT_TRUE(SentTo(kLinksPath).empty());
}

}  // namespace
}  // namespace vorda::test
