/*
 * Tests context lifetime in OnlineServices over in-memory web requests. ContextTest creates
 * contexts with default settings, tracks their ids and destroys any left at teardown. Its helpers
 * pull service and namespace names out of recorded log lines. The tests check, from the log, the
 * fixed start, tick and shutdown orders and a context whose start fails. They also cover
 * user-agent changes signing out, global data copied into the first context, status events from a
 * registered test service, and entry points called with dead or unknown ids.
 */
#include "vorda_sdk/core/online_services.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_service.h"
#include "vorda_sdk/core/json_util.h"
#include "vorda_sdk/core/service_entry_points.h"
#include "vorda_sdk/core/single_sign_on.h"
#include "vorda_sdk/core/discovery.h"
#include "vorda_sdk/core/vorda_services.h"

namespace vorda::test {
namespace {

// Contexts over in-memory web requests: nothing here goes to a server.
class ContextTest : public ServiceTest {
 protected:
  ~ContextTest() override {
    // Destroys every context a test left alive.
    for (int id : created_) OnlineServices::DestroyContext(id);
  }

  int Create(const std::vector<const char*>& eventNames = {}) {
    SdkVector<SdkString> names;
    for (const char* name : eventNames) names.push_back(SdkString(name));
    PlatformProduct product;
    product.productId = "test-app";
    const int id = OnlineServices::CreateContext(SharedSettings{}, EnvironmentConfig{}, product, names);
    // Only successful creations are tracked.
    if (id >= 0) created_.push_back(id);
    return id;
  }
  void Destroy(int id) {
    OnlineServices::DestroyContext(id);
    // Untracked so the destructor does not destroy it again.
    std::erase(created_, id);
  }

  // The services that logged "[<name>](vordaProvider): <word>", in order.
  static std::vector<std::string> ServicesThatLogged(const std::string& word) {
    std::vector<std::string> names;
    const std::string suffix = "](vordaProvider): " + word;
    for (const LogLine& line : LogRecorder::Lines()) {
      const auto end = line.text.find(suffix);
      // For example, "[Catalog](vordaProvider): startup" with word "startup" yields "Catalog". The
      // suffix must end the line.
      if (line.text[0] == '[' && end != std::string::npos && end + suffix.size() == line.text.size()) {
        names.push_back(line.text.substr(1, end - 1));
      }
    }
    return names;
  }
  // The namespaces named by "Error in <namespace>::<what>", in order.
  static std::vector<std::string> ErrorsIn(const std::string& what) {
    std::vector<std::string> names;
    const std::string suffix = "::" + what;
    for (const std::string& text : LogRecorder::Texts(kSdkLogError)) {
      if (text.rfind("Error in ", 0) == 0 && text.size() > suffix.size() &&
          text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
        // 9 is the length of "Error in ". "Error in sso::tick" with what "tick" yields "sso".
        names.push_back(text.substr(9, text.size() - 9 - suffix.size()));
      }
    }
    return names;
  }
  // Hands sign-on an endpoint, as discovery would.
  static void GiveSignOnAnEndpoint() {
    JsonPtr<JsonDocument> document;
    JsonPtr<JsonObject> entry;
    ASSERT_TRUE(ParseJsonObject(R"({"name":"sso","baseUrl":"https://services.ravo.example/sso/v1","scheme":"https",)"
                                R"("host":"services.ravo.example","contextPath":"/sso/v1"})",
                                document, entry));
    // Delivers the entry to SingleSignOn as a DiscoveryEntry message.
    ASSERT_EQ(VordaServices::getMessageSystem()->SendMessage(SubSystemId::SingleSignOn, MessageType::DiscoveryEntry,
                                                              entry.get()),
              ErrorStatus::Ok);
  }

  std::vector<int> created_;
};

const std::vector<std::string> kStartOrder = {
    "Discovery",      "SsoRefresh", "SingleSignOn", "SsoLegalDocuments", "SsoHeartBeat",
    "Entitlements",   "SsoAccountLinking", "Catalog", "Wallets", "Purchasing",
    "PromoService",   "PromoV2",    "Matchmaker",   "CloudData",         "SsoAccountCreation"};
// Same services as kStartOrder except that SingleSignOn and SsoRefresh swap places.
const std::vector<std::string> kShutdownOrder = {
    "Discovery",    "SingleSignOn", "SsoRefresh", "SsoLegalDocuments", "SsoHeartBeat",
    "Entitlements", "SsoAccountLinking", "Catalog", "Wallets", "Purchasing",
    "PromoService", "PromoV2",      "Matchmaker", "CloudData",         "SsoAccountCreation"};
const std::vector<std::string> kTickNamespaces = {
    "discovery", "sso",     "ssoRefresh", "ssoLegalDocuments", "ssoHeartBeat", "entitlements", "ssoAccountLinking",
    "catalog",   "wallets", "purchasing", "promo",             "promov2",      "matchmaker",   "cloudData",
    "ssoAccountCreation"};

// With `telemetry` inserted after account linking.
std::vector<std::string> WithTelemetry(std::vector<std::string> order, const std::string& name) {
  // Index 7 is just after the account-linking entry, which sits at index 6 in all three lists.
  order.insert(order.begin() + 7, name);
  return order;
}

TEST_F(ContextTest, ServicesStartTickAndShutDownInTheirFixedOrders) {
  for (bool withEvents : {false, true}) {
    SCOPED_TRACE(withEvents ? "with event names" : "without event names");
    LogRecorder::Clear();
    const int id = withEvents ? Create({"launcher:start:client", "launcher:start:content"}) : Create();
    ASSERT_GE(id, 0);
    EXPECT_EQ(ServicesThatLogged("startup"), withEvents ? WithTelemetry(kStartOrder, "Telemetry") : kStartOrder);
    EXPECT_EQ(LogRecorder::Count("=== Library Config ==="), 1u);
    EXPECT_EQ(LogRecorder::Count("\tVersion: 4.3.1:0001"), 1u);
    EXPECT_EQ(LogRecorder::Count("\tSsoAccountCreation enabled"), 1u);
    EXPECT_EQ(OnlineServices::GetActiveContext(), id);
    EXPECT_TRUE(OnlineServices::TickSubSystems(0.25f, id));
    EXPECT_TRUE(ErrorsIn("tick").empty());

    // A context without services makes every tick entry point fail, which
    // shows the order they are called in.
    LogRecorder::Clear();
    // id+1000 names a context without services, so each tick entry point logs its own error.
    EXPECT_FALSE(OnlineServices::TickAll(0.25f, id + 1000));
    EXPECT_EQ(ErrorsIn("tick"), withEvents ? WithTelemetry(kTickNamespaces, "telemetry") : kTickNamespaces);
    EXPECT_EQ(LogRecorder::Count("Some subsystems failed to tick correctly"), 1u);

    LogRecorder::Clear();
    Destroy(id);
    EXPECT_EQ(ServicesThatLogged("shutdown"), withEvents ? WithTelemetry(kShutdownOrder, "Telemetry") : kShutdownOrder);
    EXPECT_TRUE(ErrorsIn("shutdown").empty());
    EXPECT_EQ(OnlineServices::GetActiveContext(), -1);
  }
}

// A service whose factory gives an object without a service identity: the
// context refuses to register it.
class AnonymousService final : public SubSystem {
 public:
  static SubSystem* Create() { return SdkNew<AnonymousService>(); }
  ErrorStatus handleWebResponse(WebRequest*) override { return ErrorStatus::Ok; }
  const char* const* getModeNames() const override {
    static constexpr const char* kNames[] = {"None", nullptr};
    return kNames;
  }
};

TEST_F(ContextTest, OneFailingStartLeavesTheOthersStartedThenDestroysTheContext) {
  const int before = Create();
  ASSERT_GE(before, 0);
  Destroy(before);
  LogRecorder::Clear();
  // The factory is swapped only around this one Create and restored right after.
  const SubSystemFactory original = wallets::factory;
  wallets::factory = &AnonymousService::Create;
  EXPECT_EQ(Create(), -1);
  wallets::factory = original;

  EXPECT_EQ(ServicesThatLogged("startup"), kStartOrder);
  EXPECT_EQ(ErrorsIn("startup"), std::vector<std::string>{"wallets"});
  EXPECT_EQ(LogRecorder::Count("The SubSystem can not be registered before setting it's 'Service Identity' !"), 1u);
  EXPECT_EQ(LogRecorder::Count("Some subsystems failed to start correctly"), 1u);
  // The started ones are shut down again; the failed one has nothing to shut down.
  EXPECT_EQ(ServicesThatLogged("shutdown"), kShutdownOrder);
  // Only wallets logs a shutdown error, since it never started.
  EXPECT_EQ(ErrorsIn("shutdown"), std::vector<std::string>{"wallets"});
  EXPECT_EQ(OnlineServices::GetActiveContext(), -1);

  // The failed context's slot stays empty; the next one takes the next id.
  const int next = Create();
  // The failed creation used id before+1, so the next context skips it.
  EXPECT_EQ(next, before + 2);
  EXPECT_EQ(OnlineServices::GetActiveContext(), next);
  EXPECT_EQ(sso::getErrorStatus(before + 1), ErrorStatus::VordaProvider_InvalidContext);
}

TEST_F(ContextTest, SettingTheUserAgentSignsTheUserOut) {
  const int id = Create();
  ASSERT_GE(id, 0);
  EXPECT_EQ(getSharedSubSystemData(id).userAgent, "Tarvi Braxel Client 4.3.1 (test-app)");
  GiveSignOnAnEndpoint();
  ASSERT_EQ(sso::injectAuth(R"({"accessToken":"a","accessTokenExpiresIn":60,"refreshToken":"r",)"
                            R"("refreshTokenExpiresIn":600})",
                            id),
            ErrorStatus::Ok);
  ASSERT_TRUE(VordaServices::getAccountInfo()->isLoggedIn);

  // Besides changing the user agent, this logs the account out and rebuilds the application header
  // from the new agent.
  EXPECT_TRUE(OnlineServices::SetUserAgent("abc", id));
  EXPECT_EQ(getSharedSubSystemData(id).userAgent, "Tarvi Braxel Client 4.3.1 (abc)");
  const AccountInfo& account = *VordaServices::getAccountInfo();
  EXPECT_FALSE(account.isLoggedIn);
  EXPECT_EQ(account.bearerAuthorizationHeaderString, "");
  EXPECT_EQ(account.applicationAuthorizationHeaderString, "Application abc");
  // An unknown context id is refused.
  EXPECT_FALSE(OnlineServices::SetUserAgent("abc", id + 1000));
}

// Only the first context starts from the global data, and only in a process
// that never had a context before.
TEST_F(ContextTest, TheFirstContextStartsFromTheGlobalData) {
  // EXPECT_EXIT runs the block in a child process, so "first context" holds even after other tests
  // created contexts.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        LogRecorder::Clear();
        SharedSubSystemData& global = getSharedSubSystemData(-1);
        global.locale = "fr-FR";
        const bool logged = LogRecorder::Count(
                                "getSharedSubSystemData() called before a vordaProvider context has been created - "
                                "using the global data which will be copied to the first context when created") == 1;
        const int first = Create();
        const bool copied = first == 0 && getSharedSubSystemData(first).locale == "fr-FR";
        const int second = Create();
        const bool notAgain = second == 1 && getSharedSubSystemData(second).locale == "";
        std::exit(logged && copied && notAgain ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The destroyed context's records are gone; the process-wide view falls back.
TEST_F(ContextTest, TheProcessWideViewNeverPointsAtADestroyedContext) {
  const int id = Create();
  ASSERT_GE(id, 0);
  Destroy(id);
  LogRecorder::Clear();
  ASSERT_NE(VordaServices::getAccountInfo(), nullptr);
  VordaServices::getAccountInfo()->Reset("after");
  ASSERT_NE(VordaServices::getSharedData(), nullptr);
  VordaServices::getSharedData()->tickCount = 5;
  // The destroyed context's services are gone, so the message finds no destination, while the
  // process-wide account and shared data stay usable.
  EXPECT_EQ(VordaServices::getMessageSystem()->SendMessage(SubSystemId::SingleSignOn, MessageType::AccountInfoBroadcast,
                                                           nullptr),
            ErrorStatus::SendMessage_DestinationSubSystemNotFound);
}

// Traits for ServiceUnit: the Store id, the shutdown lockout mask and a factory that makes a
// TestService.
struct TestServiceTraits {
  static constexpr SubSystemId kId = SubSystemId::Store;
  static constexpr LockoutMask kShutdownMask = lockout::kFsmStateNotOffline;
  static SubSystem* Create() { return SdkNew<TestService>(); }
};
using TestUnit = ServiceUnit<TestServiceTraits>;

TEST_F(ContextTest, StatusEventsReachTheProgramOncePerTickAndNeverForModeNone) {
  const int id = Create();
  ASSERT_GE(id, 0);
  ASSERT_EQ(TestUnit::startup(id, &TestServiceTraits::Create), ErrorStatus::Ok);
  StatusRecorder events;
  events.Attach(TestUnit::getStatusListeners(id));
  // Safe only because startup used the TestService factory above.
  auto& service = *static_cast<TestService*>(TestUnit::serviceOf(id));
  service.SetEndpoint(kBaseUrl);
  // The library's tick order does not know this service: it is reported by
  // its own tick entry point and ticked as a registered service.
  auto tick = [id] {
    TestUnit::tick(0.25f, id);
    OnlineServices::TickSubSystems(0.25f, id);
  };
  tick();
  EXPECT_TRUE(events.Events().empty());  // the start has mode None

  // Without a job system the command fails at once: its start and its
  // failure are both reported as failed, and the tick then recovers.
  LogRecorder::Clear();
  // No job system exists in this fixture, so the send fails at once.
  EXPECT_EQ(service.Fetch("/items"), ErrorStatus::WebResponse_ReturnedUnexpectedStatusSendFailed);
  tick();
  tick();
  using E = StatusRecorder::Event;
  // Mode 1 is reported twice as Failed, once for the start and once for the failure.
  EXPECT_EQ(events.Events(), (std::vector<E>{{1, StatusEventKind::Failed}, {1, StatusEventKind::Failed}}));
  EXPECT_EQ(LogRecorder::Count("[Store](vordaProvider): Fetch Failed (WebResponse_ReturnedUnexpectedStatusSendFailed)"),
            2u);
  // The tick recovered the state machine back to Ready.
  EXPECT_EQ(service.getFsm().getCurrent(), FsmState::Ready);

  // A second start of a running service warns and answers its status.
  EXPECT_EQ(TestUnit::startup(id, &TestServiceTraits::Create), ErrorStatus::Ok);
  EXPECT_EQ(LogRecorder::Count(std::string("[Store](vordaProvider): \"Store\" already started on Context: ") +
                               std::to_string(id)),
            1u);
  EXPECT_EQ(TestUnit::shutdown(id, true), ErrorStatus::Ok);
}

TEST_F(ContextTest, EntryPointsOfAContextWithoutTheServiceAnswerInvalidContext) {
  const int gone = Create();
  ASSERT_GE(gone, 0);
  Destroy(gone);
  LogRecorder::Clear();
  // Calls on a destroyed context are refused and log nothing; only shutdown logs, with the error
  // text "false".
  EXPECT_EQ(sso::login(R"({"credentials":{"type":"steam"}})", gone), ErrorStatus::VordaProvider_InvalidContext);
  EXPECT_EQ(sso::getErrorStatus(gone), ErrorStatus::VordaProvider_InvalidContext);
  EXPECT_EQ(discovery::requestServices(gone), ErrorStatus::VordaProvider_InvalidContext);
  EXPECT_FALSE(sso::tick(0.25f, gone));
  EXPECT_TRUE(LogRecorder::Lines().empty()) << LogRecorder::Lines()[0].text;
  EXPECT_EQ(sso::shutdown(gone, true), ErrorStatus::VordaProvider_InvalidContext);
  EXPECT_EQ(LogRecorder::Texts(kSdkLogError), std::vector<std::string>{"false"});

  LogRecorder::Clear();
  // An id that was never created also logs a warning naming the service and the id.
  EXPECT_EQ(sso::login("{}", 1000), ErrorStatus::VordaProvider_InvalidContext);
  EXPECT_EQ(discovery::requestServices(1000), ErrorStatus::VordaProvider_InvalidContext);
  EXPECT_EQ(LogRecorder::Texts(kSdkLogWarning),
            (std::vector<std::string>{"[SingleSignOn](vordaProvider): Invalid vordaProvider Context (\"SingleSignOn\"): 1000",
                                      "[Discovery](vordaProvider): Invalid vordaProvider Context (\"Discovery\"): 1000"}));
}

}  // namespace
}  // namespace vorda::test
