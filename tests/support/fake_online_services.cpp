/*
 * Wraps an HttpsServer that answers for the discovery host, the services host and localhost. The
 * constructor scripts the default routes (discovery, telemetry configuration and events, sign-on,
 * display name, heartbeat, legal acceptance, accounts, purchases), then the catalog and promotion
 * routes. Static helpers build the JSON and ScriptedResponse values that tests pass to Script.
 * ServerScript turns the same defaults into the script format of the separate server program.
 * PostedEvents and PostedEventsInLog read telemetry batches back, from the live server or from
 * that program's request log, both through SplitBatch.
 */
#include "support/fake_online_services.h"

#include <gtest/gtest.h>

#include "support/https_server_script.h"
#include "support/json_lines.h"
#include "support/service_answers.h"

namespace ravo::test {

namespace {

using nlohmann::json;

// These are the host names the server's certificate is made for; ServerScript reuses the same
// list.
HttpsServerOptions ServiceNames() {
  HttpsServerOptions options;
  options.names = {FakeOnlineServices::kDiscoveryHost, FakeOnlineServices::kServicesHost, "localhost"};
  return options;
}

}  // namespace

ScriptedResponse FakeOnlineServices::JsonAnswer(const json& body, int status) {
  ScriptedResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "application/json"}};
  // dump() without an indent writes compact JSON.
  response.body = body.dump();
  return response;
}

ScriptedResponse FakeOnlineServices::CountedAnswer(const std::string& body, const std::optional<std::string>& count,
                                                   int status, const std::string& headerName) {
  ScriptedResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "application/json"}};
  // An empty count string still sends the header, with an empty value, after Content-Type.
  if (count) response.headers.emplace_back(headerName, *count);
  response.body = body;
  return response;
}

ScriptedResponse FakeOnlineServices::PurchaseAnswer(int status, const std::optional<json>& code) {
  ScriptedResponse response;
  response.status = status;
  // Without a code the response has neither a Content-Type header nor a body.
  if (code) {
    response.headers = {{"Content-Type", "application/json"}};
    response.body = json{{"code", *code}}.dump();
  }
  return response;
}

json FakeOnlineServices::Endpoint(const std::string& service) {
  // The same "/<service>/v1" appears in baseUrl and contextPath, e.g. "sso" gives "/sso/v1".
  const std::string path = "/" + service + "/v1";
  return {{"name", service},
          {"baseUrl", ServiceBaseUrl(service)},
          {"scheme", "https"},
          {"host", kServicesHost},
          {"contextPath", path}};
}

void FakeOnlineServices::ScriptDiscovery(const json& entries) { server_.Script(kDiscoveryPath, JsonAnswer(entries)); }

void FakeOnlineServices::ScriptSignOn(const json& answer, int status) {
  server_.Script(kSignOnPath, JsonAnswer(answer, status));
}

json FakeOnlineServices::SignOnAnswer(bool linked) {
  json answer = {{"accessToken", "fake-access-token"},
                 {"accessTokenExpiresIn", 3600},
                 {"refreshToken", "fake-refresh-token"},
                 {"refreshTokenExpiresIn", 86400},
                 {"accountId", "fake-account"},
                 {"accountType", 2}};
  if (linked) answer["parentAccountId"] = "fake-parent";
  return answer;
}

json FakeOnlineServices::SignOnAnswerWithManifest(const json& manifest, bool linked) {
  json answer = SignOnAnswer(linked);
  answer["legalManifest"] = manifest;
  return answer;
}

json FakeOnlineServices::LegalDocumentEntry(const std::string& documentId, int type) {
  return {{"documentId", documentId}, {"type", type}, {"title", "Title of " + documentId}, {"date", "2024-05-01"}};
}

FakeOnlineServices::FakeOnlineServices(const TestCertificateAuthority& ca) : server_(ca, ServiceNames()) {
  // Defaults come first; the catalog and promotion routes use other paths, so neither set replaces
  // the other.
  ScriptDefaults();
  ScriptCatalogAndPromotions();
}

std::string FakeOnlineServices::ConnectTo() const {
  return server_.ConnectTo(kDiscoveryHost) + "," + server_.ConnectTo(kServicesHost);
}

std::string FakeOnlineServices::DiscoveryBaseUrl() { return std::string("https://") + kDiscoveryHost + "/discovery/v1"; }

std::string FakeOnlineServices::ServiceBaseUrl(const std::string& service) {
  return std::string("https://") + kServicesHost + "/" + service + "/v1";
}

json FakeOnlineServices::DefaultQueueProps() {
  return {{"flushPeriodicallyInSeconds", 5}, {"flushOnCount", 10},       {"maxSize", 100},
          {"flushDelayRetryInSeconds", 0},   {"flushRetries", 1},        {"prioritizeEvents", true},
          {"discardOnOverflow", false}};
}

std::vector<std::pair<std::string, ScriptedResponse>> FakeOnlineServices::DefaultRoutes(const json& props) {
  // These are the events the default queue takes; the heartbeat and account routes answer 201 with
  // an empty body.
  const json events = json::array({
      {{"eventId", "launcher-installed"}, {"name", "patcher:launcher_installed"}},
      {{"eventId", "launcher-launched"}, {"name", "patcher:launcher_launched"}},
      {{"eventId", "download-failed"}, {"name", "patcher:download_failed"}},
  });
  ScriptedResponse heartBeat;
  heartBeat.status = 201;
  ScriptedResponse created;
  created.status = 201;
  // The configuration list route is keyed with its query string "?limit=100", and its single entry
  // points at kConfigId.
  return {
      {kDiscoveryPath, JsonAnswer(json::array({Endpoint("sso"), Endpoint("telemetry")}))},
      {"/telemetry/v1/configs?limit=100",
       JsonAnswer(json::array({{{"configId", kConfigId}, {"appGroupId", "launcher"}, {"version", 1}}}))},
      {std::string("/telemetry/v1/configs/") + kConfigId,
       JsonAnswer({{"configId", kConfigId},
                   {"version", 1},
                   {"sampling", 100},
                   {"queues", json::array({TelemetryQueue(kQueueId, props, events)})}})},
      {kTelemetryEventsPath, JsonAnswer({{"accepted", 1}, {"rejected", 0}})},
      {kSignOnPath, JsonAnswer(SignOnAnswer())},
      {kDisplayNamePath, JsonAnswer({{"displayName", "Fake#0001"}})},
      {kHeartBeatPath, heartBeat},
      {kLegalAcceptancePath, created},
      {kAccountLinksPath, created},
      {kAccountsPath, created},
      {kPurchasesPath, PurchaseAnswer(201)},
  };
}

void FakeOnlineServices::ScriptDefaults() {
  // Each response is moved into the server, so DefaultRoutes is built fresh for this call.
  for (auto& [path, response] : DefaultRoutes()) server_.Script(path, std::move(response));
}

json FakeOnlineServices::ServerScript() { return ServerScript(DefaultQueueProps()); }

json FakeOnlineServices::ServerScript(const json& queueProps) {
  json routes = json::object();
  for (const auto& [path, response] : DefaultRoutes(queueProps)) {
    // Each route becomes a one-element array holding its response in the server program's JSON
    // form.
    routes[path] = json::array({ScriptedResponseToJson(response)});
  }
  return {{"names", ServiceNames().names}, {"routes", routes}};
}

json FakeOnlineServices::TelemetryQueue(const std::string& queueId, const json& props, const json& events) {
  return {{"queueId", queueId}, {"name", queueId}, {"props", props}, {"events", events}};
}

void FakeOnlineServices::ScriptTelemetryConfiguration(const std::vector<json>& groups) {
  json list = json::array();
  // Ids follow the index: two groups give "config-0" and "config-1", each scripted before the list
  // that names them. The kConfigId route stays scripted, but the new list no longer names it.
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const std::string configId = "config-" + std::to_string(i);
    list.push_back({{"configId", configId}, {"appGroupId", "launcher"}, {"version", 1}});
    server_.Script("/telemetry/v1/configs/" + configId,
                   JsonAnswer({{"configId", configId}, {"version", 1}, {"queues", groups[i]}}));
  }
  server_.Script("/telemetry/v1/configs?limit=100", JsonAnswer(list));
}

std::string FakeOnlineServices::CatalogOffersPath(const std::string& storeId) {
  return "/catalog/v1/stores/" + storeId + "/offers";
}

std::string FakeOnlineServices::ClaimPath(const std::string& encodedId) {
  return std::string(kPromotionsV2Path) + "/" + encodedId + "/claim";
}

void FakeOnlineServices::ScriptCatalogAndPromotions() {
  server_.Script(CatalogOffersPath("store-1"), JsonAnswer(CatalogOffers(3)));
  server_.Script(kPromoStoresPath, JsonAnswer(StoreListAnswer()));
  server_.Script(kPromotionsPath, JsonAnswer(PromotionsAnswer()));
  server_.Script(kPromoV2StoresPath, JsonAnswer(StoreListAnswer()));
  server_.Script(kPromotionsV2Path, JsonAnswer(PromotionsV2Answer()));
}

std::optional<std::vector<json>> FakeOnlineServices::SplitBatch(const std::string& body) {
  // Parsed without exceptions: invalid JSON comes back discarded, and it and any non-array yield
  // nullopt, while "[]" yields an empty vector.
  json batch = json::parse(body, nullptr, false);
  if (batch.is_discarded() || !batch.is_array()) return std::nullopt;
  return std::vector<json>(batch.begin(), batch.end());
}

std::vector<json> FakeOnlineServices::PostedEvents() const {
  std::vector<json> events;
  for (const LoggedRequest& request : server_.RequestsFor(kTelemetryEventsPath)) {
    auto batch = SplitBatch(request.body);
    // EXPECT_TRUE records a failure and lets the loop go on with the remaining requests.
    EXPECT_TRUE(batch.has_value()) << "not a batch: " << request.body;
    if (batch) events.insert(events.end(), batch->begin(), batch->end());
  }
  return events;
}

std::vector<json> FakeOnlineServices::PostedEventsInLog(const std::filesystem::path& requestLog) {
  std::vector<json> events;
  for (const json& request : ReadJsonLines(requestLog)) {
    // Only requests whose request line is exactly "POST /telemetry/v1/events HTTP/1.1" count; all
    // others are skipped.
    if (request["line"] != std::string("POST ") + kTelemetryEventsPath + " HTTP/1.1") continue;
    auto batch = SplitBatch(request["body"].get<std::string>());
    EXPECT_TRUE(batch.has_value()) << "not a batch: " << request["body"];
    if (batch) events.insert(events.end(), batch->begin(), batch->end());
  }
  return events;
}

}  // namespace ravo::test
