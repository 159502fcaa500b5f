// A loopback stand-in for the online services the client talks to, over the
// scripted HTTPS server: one certificate for the discovery host and the
// services host, and default answers for discovery, the telemetry
// configuration, posted telemetry events, sign-on (whose token route also
// answers token refreshes) and the presence heartbeat. Tests replace any route
// with HttpsServer::Script and read what was sent, request by request
// (with the connection that carried it), or event by event.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/https_server.h"

namespace ravo::test {

class FakeOnlineServices {
 public:
  static constexpr const char* kDiscoveryHost = "discovery.ravo.example";
  static constexpr const char* kServicesHost = "services.ravo.example";
  // The configuration's one queue group and the events its queue takes.
  static constexpr const char* kConfigId = "launcher-config";
  static constexpr const char* kQueueId = "launcher-queue";

  explicit FakeOnlineServices(const TestCertificateAuthority& ca);

  HttpsServer& Server() { return server_; }
  // Both hosts mapped to the server, comma-separated in curl's connect-to form.
  std::string ConnectTo() const;
  // "https://discovery.ravo.example/discovery/v1", the base the client is given.
  static std::string DiscoveryBaseUrl();
  // "https://services.ravo.example/<service>/v1", as discovery answers it.
  static std::string ServiceBaseUrl(const std::string& service);

  // A discovery entry for `service` on the services host, as discovery answers it.
  static nlohmann::json Endpoint(const std::string& service);
  // A JSON answer with "Content-Type: application/json".
  static ScriptedResponse JsonAnswer(const nlohmann::json& body, int status = 200);
  // The discovery answer, from now on: these entries.
  void ScriptDiscovery(const nlohmann::json& entries);
  // The sign-on answer to "/sso/v1/auth/tokens", from now on.
  void ScriptSignOn(const nlohmann::json& answer, int status = 200);
  // The default sign-on answer (an unlinked platform account); `linked` adds a parent account.
  static nlohmann::json SignOnAnswer(bool linked = false);
  static constexpr const char* kDiscoveryPath = "/discovery/v1/services";
  static constexpr const char* kSignOnPath = "/sso/v1/auth/tokens";
  static constexpr const char* kDisplayNamePath = "/sso/v1/user/accounts/me/parent";
  // Answered 201 without a body.
  static constexpr const char* kHeartBeatPath = "/sso/v1/presence/heartbeats";
  // A sign-on answer (SignOnAnswer) whose "legalManifest" lists these documents.
  static nlohmann::json SignOnAnswerWithManifest(const nlohmann::json& manifest, bool linked = false);
  // One manifest entry: {"documentId","type","title","date"}.
  static nlohmann::json LegalDocumentEntry(const std::string& documentId, int type = 1);
  // A document is this path followed by its percent-encoded id; unscripted ones answer 404.
  static constexpr const char* kLegalDocumentsPath = "/sso/v1/legal/documents/";
  // Accepting or rejecting documents: 201 without result headers.
  static constexpr const char* kLegalAcceptancePath = "/sso/v1/legal/documents/acceptance";
  // Linking (POST) and unlinking (DELETE) share the path: 201 unless scripted.
  static constexpr const char* kAccountLinksPath = "/sso/v1/user/accounts/me/links";
  // Registering an account: 201.
  static constexpr const char* kAccountsPath = "/sso/v1/user/accounts";

  static constexpr const char* kTelemetryEventsPath = "/telemetry/v1/events";
  // One queue of a telemetry configuration: its flush settings and its
  // events ({"eventId", "name"} objects and whatever else they carry).
  static nlohmann::json TelemetryQueue(const std::string& queueId, const nlohmann::json& props,
                                       const nlohmann::json& events);
  // The telemetry configuration from now on: the list names one group per
  // entry of `groups`, "config-<i>" at version 1, whose answer holds those queues.
  void ScriptTelemetryConfiguration(const std::vector<nlohmann::json>& groups);

  // Owned items, wallets and purchases below their discovered bases; a
  // purchase answers 201 without a body, the listings are scripted by each test.
  static constexpr const char* kEntitlementsPath = "/entitlements/v1/entitlements/me";
  static constexpr const char* kWalletsPath = "/wallet/v1/wallets/me";
  static constexpr const char* kPurchasesPath = "/purchase/v1/purchases";
  static constexpr const char* kResultCountHeader = "X-tarvi-Result-Count";
  // A listing answer: `body` as it stands (odd bodies too) and the count
  // header with `count` as its text ("-1", "7 items", ""), or no count
  // header for nullopt; `headerName` gives its letter case.
  static ScriptedResponse CountedAnswer(const std::string& body, const std::optional<std::string>& count,
                                        int status = 200, const std::string& headerName = kResultCountHeader);
  // A purchase answer: `status`, and {"code": code} as the body when given.
  static ScriptedResponse PurchaseAnswer(int status, const std::optional<nlohmann::json>& code = std::nullopt);
  // The default routes as the script of the server program
  // (tools/https_server), for programs under test that run as processes.
  static nlohmann::json ServerScript();
  // The same with these flush settings ("props") for the configuration's queue.
  static nlohmann::json ServerScript(const nlohmann::json& queueProps);
  // The default queue's flush settings: its own rules flush it soon after
  // an event (it is full at once), with one retry and the persisted file.
  static nlohmann::json DefaultQueueProps();

  // The offer catalog and the two promotion services (service_answers.h):
  // by default "store-1" answers three generated offers, both store routes a
  // full store list and both promotions routes a full answer; a claim is
  // answered only where a test scripts it.
  static std::string CatalogOffersPath(const std::string& storeId);
  static constexpr const char* kPromoStoresPath = "/promotions/v1/stores";
  static constexpr const char* kPromotionsPath = "/promotions/v1/promotions";
  static constexpr const char* kPromoV2StoresPath = "/promotionsV2/v1/stores";
  static constexpr const char* kPromotionsV2Path = "/promotionsV2/v1/promotions";
  // The claim route of a promotion id as it appears in the path.
  static std::string ClaimPath(const std::string& encodedId);

  // The events of every batch posted to the telemetry events route, in
  // arrival order; a body that is not a JSON array fails the test.
  std::vector<nlohmann::json> PostedEvents() const;
  // The same from the request log of the server program (one JSON line per request).
  static std::vector<nlohmann::json> PostedEventsInLog(const std::filesystem::path& requestLog);
  // The events of one posted batch ("[" event "," event ... "]"), or nullopt.
  static std::optional<std::vector<nlohmann::json>> SplitBatch(const std::string& body);

 private:
  static std::vector<std::pair<std::string, ScriptedResponse>> DefaultRoutes(
      const nlohmann::json& queueProps = DefaultQueueProps());
  void ScriptDefaults();
  void ScriptCatalogAndPromotions();

  HttpsServer server_;
};

}  // namespace ravo::test
