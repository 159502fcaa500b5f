/*
 * Tests account registration. A signed-in registration posts six text fields as JSON with the
 * service's four header lines and completes on 201. Any other status is a refusal that the next
 * tick clears. An empty or null field is refused before anything is sent. StartSignedIn here
 * destroys the current context and starts a fresh one, so each call begins with a new service in
 * Ready. The first test runs over the HTTPS server; the others use in-memory requests, set up
 * before any context exists.
 */
#include "vorda_sdk/services/sso_account_creation.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/services_fixture.h"
#include "vorda_sdk/core/service_entry_points.h"

namespace vorda::test {
namespace {

using nlohmann::json;
using ravo::test::FakeOnlineServices;

constexpr const char* kAccountsPath = FakeOnlineServices::kAccountsPath;
constexpr const char* kNewAccountPassword = "pw-Secret-456";

// Every field is non-empty, so each refusal row changes exactly one of them.
AccountRegistration Complete() {
  AccountRegistration registration;
  registration.firstName = "Ada";
  registration.lastName = "Lovelace";
  registration.dateOfBirth = "1990-12-10";
  registration.locale = "en-GB";
  registration.email = "ada@example.com";
  registration.password = kNewAccountPassword;
  return registration;
}

class SsoAccountCreationTest : public ServicesTest {
 protected:
  // The cast relies on the SsoAccountCreation id resolving to an instance of that class.
  SsoAccountCreation& Creation() { return *static_cast<SsoAccountCreation*>(Service(SubSystemId::SsoAccountCreation)); }
  void StartSignedIn() {
    // A fresh context gives each call a new service in Ready, signed in with injected tokens.
    DestroyContext();
    StartContext();
    SignIn();
  }
};

TEST_F(SsoAccountCreationTest, ARegistrationSendsItsSixTextsAndA201CompletesIt) {
  ravo::test::ScriptedResponse created = FakeOnlineServices::JsonAnswer({{"accountId", "new-account"}}, 201);
  // The answer is scripted on the server before the context starts, so the first request finds it.
  services_.Server().Script(kAccountsPath, created);
  StartSignedIn();
  StatusRecorder events;
  events.Attach(ssoAccountCreation::getStatusListeners(context_));
  LogRecorder::Clear();

  ASSERT_EQ(ssoAccountCreation::registerAccount(Complete(), context_), ErrorStatus::Ok);
  // The ticks before and after the wait drive sending and completion, as the program's ticker
  // would.
  Tick();
  ASSERT_TRUE(WaitForAnswer(Creation()));
  Tick();

  const std::vector<ServiceRequestSeen> sent = SentTo(kAccountsPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].ServiceLines(),
            (std::vector<std::string>{std::string("User-Agent: ") + kUserAgent, "Content-Type: application/json",
                                      "Cache-Control: no-cache", std::string("Authorization: Bearer ") + kAccessToken}));
  EXPECT_EQ(json::parse(sent[0].body), (json{{"firstName", "Ada"},
                                             {"lastName", "Lovelace"},
                                             {"dateOfBirth", "1990-12-10"},
                                             {"locale", "en-GB"},
                                             {"email", "ada@example.com"},
                                             {"password", kNewAccountPassword}}));
  EXPECT_EQ(Creation().getErrorStatus(), ErrorStatus::Ok);
  EXPECT_EQ(Creation().getFsm().getCurrent(), FsmState::Completed);
  EXPECT_EQ(Creation().getMode(), SsoAccountCreation::kRegisterAccount);
  constexpr auto kRegister = SsoAccountCreation::kRegisterAccount;
  EXPECT_EQ(events.Events(), (std::vector<StatusRecorder::Event>{{kRegister, StatusEventKind::Started},
                                                                  {kRegister, StatusEventKind::Completed}}));
  // The handler logs the status code, and the next check makes sure the password appears in no log
  // line.
  EXPECT_EQ(LinesHolding("handleRegisterAccountResponse response code: 201").size(), 1u);
  EXPECT_EQ(LinesHolding(kNewAccountPassword), std::vector<std::string>{});

  // Completed until the owner resets it; then a second registration may go.
  EXPECT_EQ(Creation().resetToReady(), ErrorStatus::Ok);
  EXPECT_EQ(Creation().getFsm().getCurrent(), FsmState::Ready);
  EXPECT_EQ(Creation().getMode(), 0u);
}

// Any answer but 201 is a refusal, 401 and 403 too, without the access
// check's line; the next tick recovers from it.
TEST_F(SsoAccountCreationTest, AnyOtherAnswerGivesUnexpectedResponseCode) {
  struct Row {
    int status;
    std::string body;
  };
  // 401 and 403 are included, and 200 too: only 201 counts as success.
  const Row rows[] = {{401, ""}, {403, R"({"message":"forbidden"})"}, {403, "<html>"}, {400, R"({"code":4005014})"}, {200, ""}};
  UseInMemoryRequests();
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.status) + " " + row.body);
    // Each row scripts its answer before a fresh context starts.
    Answer(kAccountsPath, row.status, row.body);
    StartSignedIn();
    LogRecorder::Clear();
    ASSERT_EQ(ssoAccountCreation::registerAccount(Complete(), context_), ErrorStatus::Ok);
    Tick();
    ASSERT_TRUE(WaitForAnswer(Creation()));
    EXPECT_EQ(Creation().getErrorStatus(), ErrorStatus::WebResponse_UnexpectedResponseCode);
    // Registration skips the access check, so no forbidden line is logged, even for 403.
    EXPECT_TRUE(LinesHolding("Forbidden access").empty());
    // This tick clears the failure, which returns the service to Ready with mode 0.
    Tick();
    EXPECT_EQ(Creation().getErrorStatus(), ErrorStatus::Ok);
    EXPECT_EQ(Creation().getFsm().getCurrent(), FsmState::Ready);
    EXPECT_EQ(Creation().getMode(), 0u);
  }
}

// The first empty text decides; the lockout comes before any of them.
TEST_F(SsoAccountCreationTest, AnEmptyTextIsRefusedAndNothingIsSent) {
  UseInMemoryRequests();
  StartContext();
  AccountRegistration empty;
  // Without a signed-in user, the lockout refusal comes before any field check, so the empty
  // registration is refused for login.
  EXPECT_EQ(ssoAccountCreation::registerAccount(empty, context_), ErrorStatus::CantExecuteCommand_SsoMustBeLoggedIn);

  StartSignedIn();
  struct Row {
    const char* AccountRegistration::*field;
    const char* value;
    ErrorStatus expected;
  };
  const Row rows[] = {
      {&AccountRegistration::firstName, "", ErrorStatus::SsoAccountCreation_FirstNameEmptyOrNull},
      {&AccountRegistration::lastName, "", ErrorStatus::SsoAccountCreation_LastNameEmptyOrNull},
      {&AccountRegistration::dateOfBirth, nullptr, ErrorStatus::SsoAccountCreation_DOBEmptyOrNull},
      {&AccountRegistration::locale, "", ErrorStatus::SsoAccountCreation_LocaleEmptyOrNull},
      {&AccountRegistration::email, nullptr, ErrorStatus::SsoAccountCreation_EmailEmptyOrNull},
      {&AccountRegistration::password, "", ErrorStatus::SsoAccountCreation_PasswordEmptyOrNull},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(getErrorStatusName(row.expected));
    AccountRegistration registration = Complete();
    // A pointer to member lets each row empty one field of an otherwise complete registration.
    registration.*row.field = row.value;
    EXPECT_EQ(ssoAccountCreation::registerAccount(registration, context_), row.expected);
    // Field refusals are returned but not stored: the status stays Ok and the state stays Ready,
    // unlike after a lockout refusal.
    EXPECT_EQ(Creation().getErrorStatus(), ErrorStatus::Ok);
    EXPECT_EQ(Creation().getFsm().getCurrent(), FsmState::Ready);
  }
  // Everything empty: the first text is named.
  EXPECT_EQ(ssoAccountCreation::registerAccount(empty, context_), ErrorStatus::SsoAccountCreation_FirstNameEmptyOrNull);
  // An unknown context is refused before any service is reached.
  EXPECT_EQ(ssoAccountCreation::registerAccount(Complete(), context_ + 1), ErrorStatus::VordaProvider_InvalidContext);
  Tick();
  // After a tick, none of the refused calls has reached the accounts path.
  EXPECT_TRUE(SentTo(kAccountsPath).empty());
}

}  // namespace
}  // namespace vorda::test
