/*
 * Tests the shared service template: its percent-encoding and bounded-copy helpers, a probe
 * service built on StandardService that issues one GET per item id, and every account and commerce
 * service as a context creates it. The probe's FetchItem shows the order a command follows: the
 * lockout check, BeginRequest on the endpoint, appending the encoded id to url_, setting the
 * header lines, and then SendRequest with its mode. StandardServiceTest starts the job system, the
 * probe and a logged-in account before each test. Answers are scripted per URL through
 * FakeWebRequests and delivered by pumping. A refused command leaves its status stored, and
 * several rows tick before the next command for that reason.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/services_fixture.h"
#include "vorda_sdk/core/online_services.h"
#include "vorda_sdk/core/service_entry_points.h"
#include "vorda_sdk/services/service_template.h"
#include "vorda_sdk/services/sso_refresh.h"
#include "vorda_sdk/services/wallets.h"

namespace vorda::test {
namespace {

// Each case shows one rule: letters, digits and -._~ pass through unchanged, and every other byte,
// including control bytes and bytes at or above 0x7F, becomes % plus two uppercase hex digits.
// Empty and null input both give an empty string.
TEST(ServiceHelpersTest, PercentEncodesEveryByteOutsideTheUnreservedSet) {
  const std::pair<const char*, const char*> cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a%20b"},
      {"../x", "..%2Fx"},
      {"id?x=1#f", "id%3Fx%3D1%23f"},
      {"50%", "50%25"},
      {"a\\b:c@d+e", "a%5Cb%3Ac%40d%2Be"},
      {"\xC3\xA9", "%C3%A9"},
      {"\x7F\x01\xFF", "%7F%01%FF"},
      {"", ""},
  };
  for (const auto& [id, encoded] : cases) {
    // The input is streamed after the check so that a failing row names itself.
    EXPECT_STREQ(PercentEncoded(id).c_str(), encoded) << id;
  }
  EXPECT_STREQ(PercentEncoded(nullptr).c_str(), "");
  SdkString url("https://services.ravo.example/items/");
  // AppendPercentEncoded adds to the existing url rather than replacing it, so a slash inside an
  // id (x/y) is encoded and cannot start a new path segment.
  AppendPercentEncoded(url, "x/y");
  EXPECT_STREQ(url.c_str(), "https://services.ravo.example/items/x%2Fy");
}

TEST(ServiceHelpersTest, BoundedCopyCutsAtTheFieldAndAlwaysEndsWithNul) {
  // Five bytes hold at most four characters plus the terminator, so the "abcdefgh" row keeps
  // "abcd".
  char field[5];
  const std::pair<const char*, const char*> cases[] = {
      {"abcdefgh", "abcd"}, {"abcd", "abcd"}, {"ab", "ab"}, {"", ""}, {nullptr, ""}};
  for (const auto& [text, kept] : cases) {
    // Filling with 'x' first means a missing terminator would show up as trailing x's, instead of
    // passing by chance on zeroed memory.
    std::memset(field, 'x', sizeof field);
    CopyBounded(field, text);
    // A null text is printed as "(null)" because streaming a null char pointer is undefined.
    EXPECT_STREQ(field, kept) << (text ? text : "(null)");
  }
}

// A service of the tests' own over the template: one GET command for an
// item id; its handler records the access check of every answer.
struct ProbeTraits : StandardServiceTraits {
  // Store is used as the id, so the probe's log lines carry the [Store] prefix that the rows below
  // match.
  static constexpr SubSystemId kId = SubSystemId::Store;
  // Mode names are indexed by mode number and end at nullptr: index 1 matches kFetchItem, and
  // "None" is the name the lockout log gives when no command has set a mode.
  static constexpr const char* kModeNames[] = {"None", "FetchItem", nullptr};
};

class ProbeService final : public StandardService<ProbeTraits> {
 public:
  static constexpr std::uint32_t kFetchItem = 1;

  // A null baseUrl means the endpoint set as discovered. A given base is used instead, and both
  // must pass BeginRequest's https check.
  ErrorStatus FetchItem(const char* id, const char* baseUrl = nullptr) {
    // The lockout comes first, so a refusal leaves no request half built. The lockout test passes
    // an http base and still gets the login refusal.
    if (ErrorStatus refused = CheckCommandLockout(); refused != ErrorStatus::Ok) return refused;
    // BeginRequest stores its failure, and getErrorStatus hands that failure back here.
    if (!BeginRequest("/items/", baseUrl)) return getErrorStatus();
    // The id is encoded onto the url_ that BeginRequest prepared: "a/b c" gives the base plus
    // /items/a%2Fb%20c.
    AppendPercentEncoded(url_, id);
    // The header lines go out in the order given here, and the first fixture test checks them line
    // by line.
    SetRequestHeaders(
        {ServiceHeader::UserAgent, ServiceHeader::ContentType, ServiceHeader::CacheControl, ServiceHeader::Authorization});
    // The mode passed here is the one getMode reports while the request is pending.
    return SendRequest(WebRequestMethod::Get, kFetchItem);
  }
  ErrorStatus handleWebResponse(WebRequest* webRequest) override {
    // Only an Ok from ResponsePrologue lets the access check run, so failed answers never reach
    // accessChecks.
    const ErrorStatus prologue = ResponsePrologue(*webRequest);
    if (prologue != ErrorStatus::Ok) return prologue;
    // Each answer's CheckAccessDenied result is kept, so a row can compare it with the status and
    // body it scripted.
    accessChecks.push_back(CheckAccessDenied(*webRequest));
    completeCommand();
    // The access check's result is returned after the command is completed, so a denied answer
    // still leaves the command complete.
    return accessChecks.back();
  }
  void SetEndpoint(const char* baseUrl) {
    // This sets the endpoint as discovery would, so commands use it whenever no base is given.
    discoveryEntry_.baseUrl = baseUrl;
    discoveryEntry_.discovered = true;
  }

  std::vector<ErrorStatus> accessChecks;  // the ticking thread's only
};

class StandardServiceTest : public ServiceTest {
 protected:
  static constexpr const char* kProbeBase = "https://services.ravo.example/probe/v1";

  // The job system runs before the probe starts. The endpoint and the signed-in account with its
  // bearer header let FetchItem pass both its lockout and its URL check.
  StandardServiceTest() {
    StartJobs();
    probe_.startUp();
    probe_.SetEndpoint(kProbeBase);
    Account().isLoggedIn = true;
    Account().bearerAuthorizationHeaderString = "Bearer probe-token";
  }

  ProbeService probe_;
};

TEST_F(StandardServiceTest, BuildsTheRequestOnItsEndpointWithTheHeaderLinesInTheServicesOrder) {
  // The id's slash and space are encoded, and the URL awaited below expects exactly that encoding.
  ASSERT_EQ(probe_.FetchItem("a/b c"), ErrorStatus::Ok);
  // Right after sending, the probe waits in ResponsePending with its mode set.
  EXPECT_EQ(probe_.getFsm().getCurrent(), FsmState::ResponsePending);
  EXPECT_EQ(probe_.getMode(), ProbeService::kFetchItem);
  // The request is sent from the job system's worker, so the test waits for it to appear.
  ASSERT_TRUE(WaitUntilSent(std::string(kProbeBase) + "/items/a%2Fb%20c"));
  const SentRequest sent = FakeWebRequests::Sent().at(0);
  EXPECT_EQ(sent.method, WebRequestMethod::Get);
  const std::vector<std::pair<std::string, std::string>> lines = {{"User-Agent", "Test Agent (test-app)"},
                                                                  {"Content-Type", "application/json"},
                                                                  {"Cache-Control", "no-cache"},
                                                                  {"Authorization", "Bearer probe-token"}};
  EXPECT_EQ(sent.headers, lines);
  EXPECT_EQ(sent.body, "");
  // Pumping delivers the answer to handleWebResponse, which completes the command.
  ASSERT_TRUE(PumpUntilDelivered(probe_));
  EXPECT_EQ(probe_.getFsm().getCurrent(), FsmState::Completed);
}

// No token leaves over anything but https: every other base is refused
// before a request exists, and the refusal is one the next tick recovers from.
TEST_F(StandardServiceTest, RefusesEveryBaseUrlThatIsNotHttpsWithoutSending) {
  const char* const refused[] = {"", "http://services.ravo.example/probe/v1", "https://", "HTTPS://services.ravo.example",
                                 "ftp://services.ravo.example", " https://services.ravo.example"};
  for (const char* base : refused) {
    SCOPED_TRACE(base);
    probe_.SetEndpoint(base);
    EXPECT_EQ(probe_.FetchItem("item"), ErrorStatus::WebRequest_InvalidURL);
    EXPECT_EQ(probe_.getErrorStatus(), ErrorStatus::WebRequest_InvalidURL);
    // The refusal leaves the state at Ready, and the tick returns Ok, so the next command can be
    // sent.
    EXPECT_EQ(probe_.getFsm().getCurrent(), FsmState::Ready);
    EXPECT_EQ(probe_.tick(0.25f), ErrorStatus::Ok);
  }
  probe_.SetEndpoint(kProbeBase);
  // A given base is checked the same way as a discovered one, and the empty Sent list shows that
  // no refusal sent anything.
  EXPECT_EQ(probe_.FetchItem("item", "http://front.ravo.example/v1"), ErrorStatus::WebRequest_InvalidURL);
  EXPECT_TRUE(FakeWebRequests::Sent().empty());

  // A base of its own (not discovered) is used as given.
  probe_.tick(0.25f);
  ASSERT_EQ(probe_.FetchItem("item", "https://front.ravo.example/v1"), ErrorStatus::Ok);
  EXPECT_TRUE(WaitUntilSent("https://front.ravo.example/v1/items/item"));
}

TEST_F(StandardServiceTest, CommandsCheckTheirLockoutFirstAndStoreTheRefusal) {
  Account().isLoggedIn = false;
  // The http base would fail the URL check, so getting the login refusal instead shows that the
  // lockout runs first.
  EXPECT_EQ(probe_.FetchItem("item", "http://refused.first"), ErrorStatus::CantExecuteCommand_SsoMustBeLoggedIn);
  EXPECT_EQ(probe_.getErrorStatus(), ErrorStatus::CantExecuteCommand_SsoMustBeLoggedIn);
  // The lockout logs one line naming the current mode (None, as no command is running) and the
  // condition that failed.
  EXPECT_EQ(LogRecorder::Count("[Store] Lockout - None: LoggedIn"), 1u);

  // A stored failure is what the next command is refused for.
  Account().isLoggedIn = true;
  // The stored login refusal now blocks the command even though the user is logged in again.
  EXPECT_EQ(probe_.FetchItem("item"), ErrorStatus::CantExecuteCommand_ErrorStateIsNotOk);
  EXPECT_TRUE(FakeWebRequests::Sent().empty());
}

TEST_F(StandardServiceTest, AccessCheckOfEveryAnswer) {
  struct Case {
    int status;
    std::string body;
    ErrorStatus expected;
    const char* logged;  // the ERROR line, or null
  };
  // 401 maps to Unauthorized with no log line. A 403 with a JSON object maps to InvalidAccessToken
  // and logs its message, which is empty when the message is absent. A 403 whose body is not a
  // JSON object is a parse error. Any other status passes the check, whatever its body.
  const Case cases[] = {
      {401, R"({"message":"expired"})", ErrorStatus::WebResponse_Unauthorized, nullptr},
      {403, R"({"message":"banned"})", ErrorStatus::WebResponse_InvalidAccessToken, "[Store] Forbidden access: banned"},
      {403, "{}", ErrorStatus::WebResponse_InvalidAccessToken, "[Store] Forbidden access: "},
      {403, "<html>forbidden</html>", ErrorStatus::WebResponse_JsonParsingError, nullptr},
      {403, "[]", ErrorStatus::WebResponse_JsonParsingError, nullptr},
      {404, "not json", ErrorStatus::Ok, nullptr},
      {500, "", ErrorStatus::Ok, nullptr},
  };
  const std::string url = std::string(kProbeBase) + "/items/item";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    LogRecorder::Clear();
    // Each row scripts the same URL again, so only that row's answer is delivered.
    FakeWebRequests::Script(url, {PollStep{c.body, WebRequestStatus::ResponseSuccessful, c.status}});
    probe_.tick(0.25f);  // recovers from the previous row's failure
    ASSERT_EQ(probe_.FetchItem("item"), ErrorStatus::Ok);
    ASSERT_TRUE(PumpUntilDelivered(probe_));
    ASSERT_FALSE(probe_.accessChecks.empty());
    EXPECT_EQ(probe_.accessChecks.back(), c.expected);
    // Each row expects exactly one error line or none, because the log is cleared at the start of
    // the row.
    EXPECT_EQ(LogRecorder::Texts(kSdkLogError), c.logged ? std::vector<std::string>{c.logged} : std::vector<std::string>{});
  }
}

// Every account and commerce service of a context, as the template makes it.
class AllServicesTest : public ServicesTest {};

// For each service the test checks its name, id and mode list. It also checks that a second start
// warns and keeps the same instance, that shutting down from Offline is refused yet removes the
// instance, and that a new start adds a fresh instance in Ready.
TEST_F(AllServicesTest, EachServiceHasItsIdentityAndTheTemplatesStartAndShutdown) {
  struct Row {
    SubSystemId id;
    const char* name;
    std::vector<std::string> modes;
    ErrorStatus (*startup)(int);
    ErrorStatus (*shutdown)(int, bool);
  };
  const Row rows[] = {
      {SubSystemId::SsoHeartBeat, "SsoHeartBeat", {"None", "CountDown"}, &ssoHeartBeat::startup, &ssoHeartBeat::shutdown},
      {SubSystemId::SsoRefresh, "SsoRefresh", {"None", "CountDown"}, &ssoRefresh::startup, &ssoRefresh::shutdown},
      {SubSystemId::SsoLegalDocuments, "SsoLegalDocuments", {"None", "FetchDocuments", "AcceptOrReject"},
       &ssoLegalDocuments::startup, &ssoLegalDocuments::shutdown},
      {SubSystemId::SsoAccountLinking, "SsoAccountLinking", {"None", "CreateAndLink", "LinkExisting", "Unlink"},
       &ssoAccountLinking::startup, &ssoAccountLinking::shutdown},
      {SubSystemId::Entitlements, "Entitlements", {"None", "FetchEntitlements", "ConsumeEntitlements"},
       &entitlements::startup, &entitlements::shutdown},
      {SubSystemId::Catalog, "Catalog", {"None", "FetchOffers"}, &catalog::startup, &catalog::shutdown},
      {SubSystemId::PromoService, "PromoService", {"None", "FetchStores", "FetchPromotions"}, &promo::startup,
       &promo::shutdown},
      {SubSystemId::PromoV2, "PromoV2", {"None", "FetchStores", "FetchPromotions", "ClaimDirectEntitlement"},
       &promov2::startup, &promov2::shutdown},
      {SubSystemId::Wallets, "Wallets", {"None", "FetchWallets"}, &wallets::startup, &wallets::shutdown},
      {SubSystemId::Purchasing, "Purchasing", {"None", "MakePurchase", "FinalizePurchase"}, &purchasing::startup,
       &purchasing::shutdown},
      {SubSystemId::Matchmaker, "Matchmaker", {"None", "CreateMatchRequest", "RequestMatchStatus", "CancelMatchmaking"},
       &matchmaker::startup, &matchmaker::shutdown},
      {SubSystemId::CloudData, "CloudData",
       {"None", "UserGlobalCreate", "UserGlobalRead", "UserGlobalUpdate", "UserGlobalDelete", "UserProductCreate",
        "UserProductRead", "UserProductUpdate", "UserProductDelete", "GameCreate", "GameRead", "GameUpdate",
        "GameDelete"},
       &cloudData::startup, &cloudData::shutdown},
      {SubSystemId::SsoAccountCreation, "SsoAccountCreation", {"None", "RegisterAccount"}, &ssoAccountCreation::startup,
       &ssoAccountCreation::shutdown},
  };
  // In-memory requests are installed before the context is created, as the fixture requires.
  UseInMemoryRequests();
  StartContext();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SubSystem* service = Service(row.id);
    ASSERT_NE(service, nullptr);
    EXPECT_STREQ(service->getName(), row.name);
    EXPECT_EQ(service->getSubSystemId(), row.id);
    std::vector<std::string> modes;
    // Mode names form a null-terminated array, and the loop collects them until it reaches the
    // nullptr.
    for (const char* const* name = service->getModeNames(); *name; ++name) modes.push_back(*name);
    EXPECT_EQ(modes, row.modes);

    // A second start warns and keeps the one instance.
    LogRecorder::Clear();
    EXPECT_EQ(row.startup(context_), ErrorStatus::Ok);
    // The expected warning is built from the row, so every service is held to the same wording and
    // context number.
    const std::string warning = "[" + std::string(row.name) + "](vordaProvider): \"" + row.name +
                                "\" already started on Context: " + std::to_string(context_);
    EXPECT_EQ(LogRecorder::Texts(kSdkLogWarning), std::vector<std::string>{warning});
    EXPECT_EQ(Service(row.id), service);

    // An Offline service is refused (and still removed); its destructor
    // checks again and shuts nothing down a second time.
    ASSERT_EQ(service->shutDown(lockout::kFsmStateNotOffline), ErrorStatus::Ok);
    LogRecorder::Clear();
    EXPECT_EQ(row.shutdown(context_, true), ErrorStatus::CantExecuteCommand_FeatureIsOffline);
    const std::string lockoutLine = "[" + std::string(row.name) + "] Lockout - None: FsmStateNotOffline";
    // The count of two matches the entry point's refusal plus the destructor's repeated check. No
    // status-change line appears, because nothing is shut down twice.
    EXPECT_EQ(LogRecorder::Count(lockoutLine), 2u);
    EXPECT_TRUE(LinesHolding("Status has changed").empty());
    // Although the shutdown is refused, the entry point has still removed the instance from the
    // context.
    EXPECT_EQ(OnlineServices::FindSubSystem(row.id, context_), nullptr);

    // Started again, a new instance joins the context.
    EXPECT_EQ(row.startup(context_), ErrorStatus::Ok);
    SubSystem* restarted = OnlineServices::FindSubSystem(row.id, context_);
    ASSERT_NE(restarted, nullptr);
    EXPECT_EQ(restarted->getFsm().getCurrent(), FsmState::Ready);
  }

  // Command entry points find their context's service by its class.
  EXPECT_EQ(CommandTarget<SsoRefresh>(context_), Service(SubSystemId::SsoRefresh));
  LogRecorder::Clear();
  // A context number that has no context gives null and logs one warning naming the class and the
  // number.
  EXPECT_EQ(CommandTarget<Wallets>(context_ + 1), nullptr);
  EXPECT_EQ(LogRecorder::Texts(kSdkLogWarning),
            std::vector<std::string>{"[Wallets](vordaProvider): Invalid vordaProvider Context (\"Wallets\"): " +
                                     std::to_string(context_ + 1)});
}

}  // namespace
}  // namespace vorda::test
