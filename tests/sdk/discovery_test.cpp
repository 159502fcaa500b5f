/*
 * Tests discovery end to end against the loopback fake services: one scripted answer must yield a
 * single GET with fixed headers, route each listed entry to the services that use it, complete the
 * discovery state machine and broadcast the account. A table of bad answers checks that Discover
 * returns the matching status, leaves sign-on unrouted, and reports Failed once however often the
 * context ticks. Recoverable statuses must then be cleared; the others stay stored and are logged
 * once. A second fixture plays in-memory web requests to check that an unfollowed redirect
 * restarts at its location, while loops and missing, plain-http or relative locations end as an
 * invalid location.
 */
#include "vorda_sdk/core/discovery.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "live_context_fixture.h"
#include "vorda_sdk/core/online_services.h"
#include "vorda_sdk/core/service_entry_points.h"

namespace vorda::test {
namespace {

using nlohmann::json;
using ravo::test::FakeOnlineServices;
using ravo::test::ScriptedResponse;

class DiscoveryTest : public LiveContextTest {
 protected:
  // Returns "" both for a null service and for one not yet discovered, so an unrouted service can
  // be compared against an empty string instead of a URL.
  static std::string BaseUrlOf(SubSystem* service) {
    return service && service->getDiscoveryEntry().discovered ? service->getDiscoveryEntry().baseUrl.c_str() : "";
  }
  // The services that logged their new endpoint, in order.
  static std::vector<std::string> EndpointsLogged() {
    // A line counts only if it starts with "[" and contains " Service EndPoint ---". The name is
    // the text between the first "--- " and that marker, e.g. "[X] --- Catalog Service EndPoint
    // ---" gives "Catalog".
    std::vector<std::string> names;
    for (const LogLine& line : LogRecorder::Lines()) {
      const auto end = line.text.find(" Service EndPoint ---");
      if (line.text.rfind("[", 0) == 0 && end != std::string::npos) {
        names.push_back(line.text.substr(line.text.find("--- ") + 4, end - line.text.find("--- ") - 4));
      }
    }
    return names;
  }
};

TEST_F(DiscoveryTest, OneRequestHandsEveryListedEntryToItsServices) {
  // The chat entry is listed but expected in no endpoint log and on no service, so discovery must
  // skip names it has no service for.
  json unknown = FakeOnlineServices::Endpoint("chat");
  services_.ScriptDiscovery(json::array({FakeOnlineServices::Endpoint("telemetry"), FakeOnlineServices::Endpoint("sso"),
                                         unknown, FakeOnlineServices::Endpoint("catalog")}));
  ASSERT_GE(CreateContext({"launcher:start:client"}), 0);
  // Clearing here leaves only the lines written by Discover for EndpointsLogged to scan.
  LogRecorder::Clear();
  ASSERT_EQ(Discover(), ErrorStatus::Ok);

  // Exactly one request: every service is routed from this one answer, not fetched one by one.
  const auto requests = services_.Server().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].line, "GET /discovery/v1/services HTTP/1.1");
  std::vector<std::pair<std::string, std::string>> ours;
  // Only these four headers are compared, in the order sent, so any other header on the request
  // does not affect the check.
  for (const auto& [name, value] : requests[0].headers) {
    if (name == "User-Agent" || name == "Content-Type" || name == "Cache-Control" || name == "Authorization") {
      ours.emplace_back(name, value);
    }
  }
  EXPECT_EQ(ours, (std::vector<std::pair<std::string, std::string>>{{"User-Agent", "Tarvi Braxel Client 4.3.1 (test-app)"},
                                                                    {"Content-Type", "application/json"},
                                                                    {"Cache-Control", "no-cache"},
                                                                    {"Authorization", "Application test-app"}}));

  // The one sso entry fans out to six endpoint lines in listing order, between telemetry and
  // catalog; chat is absent.
  EXPECT_EQ(EndpointsLogged(),
            (std::vector<std::string>{"Telemetry", "SingleSignOn", "SsoHeartBeat", "SsoRefresh", "SsoLegalDocuments",
                                      "SsoAccountLinking", "SsoAccountCreation", "Catalog"}));
  // All six sign-on related services share the base URL of the single sso entry.
  for (SubSystemId id : {SubSystemId::SingleSignOn, SubSystemId::SsoHeartBeat, SubSystemId::SsoRefresh,
                         SubSystemId::SsoLegalDocuments, SubSystemId::SsoAccountLinking, SubSystemId::SsoAccountCreation}) {
    EXPECT_EQ(BaseUrlOf(Service(id)), FakeOnlineServices::ServiceBaseUrl("sso")) << getSubSystemIdName(id);
  }
  EXPECT_EQ(BaseUrlOf(Service(SubSystemId::Telemetry)), FakeOnlineServices::ServiceBaseUrl("telemetry"));
  EXPECT_EQ(BaseUrlOf(Service(SubSystemId::Catalog)), FakeOnlineServices::ServiceBaseUrl("catalog"));
  // No entry named Wallets was listed, so it stays undiscovered and BaseUrlOf gives "".
  EXPECT_EQ(BaseUrlOf(Service(SubSystemId::Wallets)), "");

  EXPECT_EQ(Service(SubSystemId::Discovery)->getFsm().getCurrent(), FsmState::Completed);
  using E = StatusRecorder::Event;
  // One Started followed by one Completed, with no Failed in between.
  EXPECT_EQ(discoveryEvents_.Events(), (std::vector<E>{{1, StatusEventKind::Started}, {1, StatusEventKind::Completed}}));
  // Then every service but sign-on got the account with the application header.
  for (const char* name : {"Discovery", "Wallets", "SsoRefresh", "Telemetry"}) {
    const auto broadcasts = AccountBroadcastsOf(name);
    ASSERT_EQ(broadcasts.size(), 1u) << name;
    EXPECT_NE(broadcasts[0].find(R"("applicationAuthorizationHeaderString":"Application test-app")"), std::string::npos);
  }
  EXPECT_TRUE(AccountBroadcastsOf("SingleSignOn").empty());
}

TEST_F(DiscoveryTest, EachFailureIsStoredAndReportedOnce) {
  // Catalog is listed first so it is routed before the sso entry, which lacks contextPath, fails
  // the parse.
  ScriptedResponse missingPath = FakeOnlineServices::JsonAnswer(
      json::array({FakeOnlineServices::Endpoint("catalog"), [] {
                     json sso = FakeOnlineServices::Endpoint("sso");
                     sso.erase("contextPath");
                     return sso;
                   }()}));
  // A 304 with no Location header, which the transport hands over unfollowed.
  ScriptedResponse noLocation;
  noLocation.status = 304;
  ScriptedResponse toPlainHttp;
  toPlainHttp.redirectTo = "http://discovery.ravo.example/discovery/v2";
  ScriptedResponse empty;
  ScriptedResponse dropped = FakeOnlineServices::JsonAnswer(json::array({FakeOnlineServices::Endpoint("sso")}));
  // The server closes the connection for this answer; the case expects that to surface as
  // ResponseFailed.
  dropped.closeAfter = 0;
  // keeps names a service that must still be discovered, since entries before the bad one are
  // already applied; e.g. "entry without a name" keeps Catalog.
  struct Case {
    const char* name;
    ScriptedResponse answer;
    ErrorStatus status;
    SubSystemId keeps;  // a service routed before the failure (Unknown: none)
  } cases[] = {
      {"server error", FakeOnlineServices::JsonAnswer({{"message", "down"}}, 500),
       ErrorStatus::WebResponse_UnexpectedResponseCode, SubSystemId::Unknown},
      {"dropped connection", dropped, ErrorStatus::WebResponse_ResponseFailed, SubSystemId::Unknown},
      {"unfollowed redirect without a location", noLocation, ErrorStatus::Discovery_InvalidLocation, SubSystemId::Unknown},
      {"redirect to plain http, refused by the transport", toPlainHttp, ErrorStatus::WebResponse_ResponseFailed,
       SubSystemId::Unknown},
      {"empty body", empty, ErrorStatus::WebResponse_ContentIsNullOrEmpty, SubSystemId::Unknown},
      {"empty array", FakeOnlineServices::JsonAnswer(json::array()), ErrorStatus::WebResponse_JsonParsingError,
       SubSystemId::Unknown},
      {"object at the root", FakeOnlineServices::JsonAnswer(json::object()), ErrorStatus::WebResponse_JsonParsingError,
       SubSystemId::Unknown},
      {"entry without a name",
       FakeOnlineServices::JsonAnswer(json::array({FakeOnlineServices::Endpoint("catalog"), {{"baseUrl", "x"}}})),
       ErrorStatus::WebResponse_JsonParsingError, SubSystemId::Catalog},
      {"entry that is not an object", FakeOnlineServices::JsonAnswer(json::array({1})),
       ErrorStatus::WebResponse_JsonParsingError, SubSystemId::Unknown},
      {"entry without a context path", missingPath, ErrorStatus::SendMessage_MalformedDiscoveryData, SubSystemId::Catalog},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer is scripted before the context exists, so its first discovery request meets it.
    services_.Server().Script(FakeOnlineServices::kDiscoveryPath, c.answer);
    StatusRecorder events;
    // Each case gets a fresh context, so no routing or stored status carries over from the
    // previous case.
    ASSERT_GE(CreateContext(), 0);
    // Listeners belong to context_, so they can be attached only after CreateContext.
    events.Attach(discovery::getStatusListeners(context_));
    LogRecorder::Clear();
    EXPECT_EQ(Discover(), c.status);
    if (c.keeps != SubSystemId::Unknown) {
      EXPECT_TRUE(Service(c.keeps)->getDiscoveryEntry().discovered);
    }
    // Sign-on is never routed: in every case the failure either comes before its entry or is in
    // it.
    EXPECT_FALSE(Service(SubSystemId::SingleSignOn)->getDiscoveryEntry().discovered);
    EXPECT_NE(Service(SubSystemId::Discovery)->getFsm().getCurrent(), FsmState::Completed);

    // Five ticks prove the failure is reported once, not once per tick.
    for (int tick = 0; tick < 5; ++tick) Tick();
    EXPECT_EQ(events.Count(StatusEventKind::Failed), 1u);
    // The expected tick log embeds the numeric status and Discovery's id 7, the same id
    // error_status_test names "Discovery".
    const std::string tickLine = "OnlineServices::TickSubSystems : ErrorStatus = " +
                                 std::to_string(static_cast<int>(c.status)) + " SubSystemId = 7 (Discovery)";
    // A recoverable status is reset by the ticks: nothing is logged, the stored status returns to
    // Ok, the FSM goes back to Ready and the mode to 0. Any other status stays stored and is
    // logged exactly once.
    if (isRecoverableErrorStatus(c.status)) {
      EXPECT_EQ(LogRecorder::Count(tickLine), 0u);
      EXPECT_EQ(discovery::getErrorStatus(context_), ErrorStatus::Ok);
      EXPECT_EQ(Service(SubSystemId::Discovery)->getFsm().getCurrent(), FsmState::Ready);
      EXPECT_EQ(Service(SubSystemId::Discovery)->getMode(), 0u);
    } else {
      EXPECT_EQ(LogRecorder::Count(tickLine), 1u);
      EXPECT_EQ(discovery::getErrorStatus(context_), c.status);
    }
    DestroyContext();
  }
}

// The transport follows ordinary redirects itself; these are the answers it
// hands over unfollowed, played by in-memory web requests.
class DiscoveryRedirectTest : public ServiceTest {
 protected:
  // Two discovery bases that the redirect cases point at each other.
  static constexpr const char* kV1 = "https://discovery.ravo.example/discovery/v1";
  static constexpr const char* kV2 = "https://discovery.ravo.example/discovery/v2";

  DiscoveryRedirectTest() {
    StartJobs();
    NewContext();
  }
  ~DiscoveryRedirectTest() override { OnlineServices::DestroyContext(context_); }

  // Any earlier context is destroyed first so each case starts discovery from scratch; the header
  // "Application test-app" seen in these tests carries the product id set here.
  void NewContext() {
    OnlineServices::DestroyContext(context_);
    EnvironmentConfig environment;
    environment.host = "discovery.ravo.example";
    PlatformProduct product;
    product.productId = "test-app";
    context_ = OnlineServices::CreateContext(SharedSettings{}, environment, product, SdkVector<SdkString>{});
    ASSERT_GE(context_, 0);
  }

  // A 304 with an empty body; Location is set only when non-empty, so the "no location" case sends
  // no such header at all.
  static PollStep MovedTo(const std::string& location) {
    PollStep step{"", WebRequestStatus::ResponseSuccessful, 304};
    if (!location.empty()) step.headers = {{"Location", location}};
    return step;
  }
  static std::string Services(const char* base) { return std::string(base) + "/services"; }
  // requestServices must accept the call; the main queue is then pumped until the service stores
  // an error or reaches Completed, and its status is returned (Ok on success).
  ErrorStatus Discover() {
    EXPECT_EQ(discovery::requestServices(context_), ErrorStatus::Ok);
    SubSystem* service = OnlineServices::FindSubSystem(SubSystemId::Discovery, context_);
    EXPECT_TRUE(PumpMainQueue([service] {
      return service->getErrorStatus() != ErrorStatus::Ok || service->getFsm().getCurrent() == FsmState::Completed;
    }));
    return service->getErrorStatus();
  }
  static std::vector<std::string> SentUrls() {
    std::vector<std::string> urls;
    for (const SentRequest& sent : FakeWebRequests::Sent()) urls.push_back(sent.url);
    return urls;
  }

  int context_ = -1;
};

TEST_F(DiscoveryRedirectTest, AnUnfollowedRedirectStartsAgainAtItsLocation) {
  FakeWebRequests::Script(Services(kV1), {MovedTo(kV2)});
  FakeWebRequests::Script(Services(kV2), {PollStep{R"([{"name":"sso","baseUrl":"https://s.example/sso/v1",)"
                                                   R"("scheme":"https","host":"s.example","contextPath":"/sso/v1"}])"}});
  EXPECT_EQ(Discover(), ErrorStatus::Ok);
  // Exactly two requests, the scripted URL and then the redirect target.
  EXPECT_EQ(SentUrls(), (std::vector<std::string>{Services(kV1), Services(kV2)}));
  // The last header of the restarted request still carries the application authorization.
  EXPECT_EQ(FakeWebRequests::Sent()[1].headers.back().second, "Application test-app");
  EXPECT_TRUE(OnlineServices::FindSubSystem(SubSystemId::SingleSignOn, context_)->getDiscoveryEntry().discovered);
  // The redirect is logged once, with its target.
  EXPECT_EQ(LogRecorder::Count(std::string("[Discovery] Redirect code found, attempting redirect to: ") + kV2), 1u);
}

TEST_F(DiscoveryRedirectTest, ARedirectLoopOrAPlainLocationEndsAsAnInvalidLocation) {
  // v1 and v2 redirect to each other, so only the redirect limit stops the loop.
  FakeWebRequests::Script(Services(kV1), {MovedTo(kV2)});
  FakeWebRequests::Script(Services(kV2), {MovedTo(kV1)});
  EXPECT_EQ(Discover(), ErrorStatus::Discovery_InvalidLocation);
  // One first request plus one per allowed redirect before the loop is given up as an invalid
  // location.
  EXPECT_EQ(SentUrls().size(), 1u + Discovery::kMaxRedirects);

  struct Case {
    const char* name;
    std::string location;
  } cases[] = {{"no location", ""}, {"plain http", "http://discovery.ravo.example/discovery/v2"},
               {"a relative location", "/discovery/v2"}};
  // Each bad location is rejected before any further request, so only the first URL is sent.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewContext();
    // Cleared per case so SentUrls counts only this case's requests.
    FakeWebRequests::Reset();
    FakeWebRequests::Script(Services(kV1), {MovedTo(c.location)});
    EXPECT_EQ(Discover(), ErrorStatus::Discovery_InvalidLocation);
    EXPECT_EQ(SentUrls().size(), 1u);
  }
}

}  // namespace
}  // namespace vorda::test
