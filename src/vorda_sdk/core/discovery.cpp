/*
 * Talks to the discovery endpoint and forwards its answer to the other services. RequestServices
 * sends a GET to the base URL plus "/services". handleWebResponse then either follows a https
 * redirect by sending the request again, or passes the 2xx body to routeEntries. routeEntries
 * looks up each entry's name in kRoutes and sends the entry to that name's receivers through
 * sendConfigData. After every entry it completes the command and broadcasts the account.
 * redirects_ is the only state kept between these steps.
 */
#include "vorda_sdk/core/discovery.h"

#include "vorda_sdk/core/json_util.h"
#include "vorda_sdk/core/online_services.h"
#include "vorda_sdk/core/service_entry_points.h"
#include "vorda_sdk/core/vorda_services.h"
#include "vorda_sdk/core/web_request_job.h"

namespace vorda {

namespace {

// Only the first `count` receivers are read, so single-receiver routes leave the remaining slots
// default-initialised.
struct Route {
  const char* name;
  SubSystemId receivers[6];
  int count;
};

// The answer's entry names, in the order they are looked up, and who gets each.
constexpr Route kRoutes[] = {
    {"sso",
     {SubSystemId::SingleSignOn, SubSystemId::SsoHeartBeat, SubSystemId::SsoRefresh, SubSystemId::SsoLegalDocuments,
      SubSystemId::SsoAccountLinking, SubSystemId::SsoAccountCreation},
     6},
    {"telemetry", {SubSystemId::Telemetry}, 1},
    {"entitlements", {SubSystemId::Entitlements}, 1},
    {"promotions", {SubSystemId::PromoService}, 1},
    {"promotionsV2", {SubSystemId::PromoV2}, 1},
    {"catalog", {SubSystemId::Catalog}, 1},
    {"wallet", {SubSystemId::Wallets}, 1},
    {"purchase", {SubSystemId::Purchasing}, 1},
    {"matchmaker", {SubSystemId::Matchmaker}, 1},
    {"clouddata", {SubSystemId::CloudData}, 1},
};

// Linear scan of kRoutes comparing whole names. Null for an unknown or misspelled name, which
// callers treat as "skip" rather than as an error.
const Route* FindRoute(const char* name) {
  for (const Route& route : kRoutes) {
    if (SdkStrNCmp(route.name, name, kSdkWholeText) == 0) return &route;
  }
  return nullptr;
}

bool IsHttpsUrl(const char* text) { return SdkStrNCmp(text, "https://", 8) == 0 && text[8] != '\0'; }

}  // namespace

SubSystem* DiscoveryTraits::Create() { return SdkNew<Discovery>(); }

// UnknownError when the environment lacks a scheme or host. The endpoint is then left unset.
ErrorStatus DiscoveryTraits::Prepare(SubSystem& service, int context) {
  const bool set = static_cast<Discovery&>(service).SetEndpointFromEnvironment(OnlineServices::GetEnvironmentConfig(context));
  return set ? ErrorStatus::Ok : ErrorStatus::UnknownError;
}

Discovery::Discovery() { useBearerAuth_ = false; }

Discovery::~Discovery() { ShutDownIfRunning(lockout::kFsmStateNotOffline); }

bool Discovery::SetEndpointFromEnvironment(const EnvironmentConfig& environment) {
  if (environment.scheme.empty() || environment.host.empty()) return false;
  discoveryEntry_.name = "discovery";
  discoveryEntry_.baseUrl = environment.BuildBaseUrl();
  discoveryEntry_.scheme = environment.scheme;
  discoveryEntry_.host = environment.host;
  discoveryEntry_.contextPath = environment.path;
  return true;
}

// Resets the redirect count, so each public request may follow up to kMaxRedirects redirects of
// its own.
ErrorStatus Discovery::RequestServices() {
  redirects_ = 0;
  return requestServices();
}

// Without shared data the header is just "Application " with no id. A lockout refusal or a URL
// build failure returns before anything is sent.
ErrorStatus Discovery::requestServices() {
  const ErrorStatus allowed = CanExecuteCommand(0x30C);
  if (allowed != ErrorStatus::Ok) return allowed;
  SharedSubSystemData* shared = VordaServices::getSharedData();
  SdkString authorization("Application ");
  if (shared) authorization.append(shared->applicationId.c_str());
  if (!BuildRequestUrl("/services")) return getErrorStatus();
  SetStandardRequestHeaders(authorization.c_str());
  SendWebRequest(WebRequestMethod::Get, url_.c_str(), &requestHeaders_, kBegin, nullptr, false,
                 GetDefaultWebRequestTimeout());
  return getErrorStatus();
}

ErrorStatus Discovery::handleWebResponse(WebRequest* webRequest) {
  const ErrorStatus prologue = ResponsePrologue(*webRequest);
  if (prologue != ErrorStatus::Ok) return SetErrorStatus(prologue);
  const int code = webRequest->GetResponseCode();
  logf(kSdkLogInfo, "HandleDiscoveryResponse response code: %d", code);
  if (code >= 300 && code < 400) {
    const char* location = webRequest->GetResponseHeader("Location");
    // Only https, and not for ever: a redirect loop ends as an invalid location.
    if (!location || !IsHttpsUrl(location) || redirects_ >= kMaxRedirects) {
      return SetErrorStatus(ErrorStatus::Discovery_InvalidLocation);
    }
    ++redirects_;
    logf(kSdkLogInfo, "Redirect code found, attempting redirect to: %s", location);
    // The Location replaces the base URL itself, and the next request again appends "/services" to
    // it.
    discoveryEntry_.baseUrl = location;
    // Returns the state machine to Ready so the repeated request starts from the same state as a
    // fresh one.
    fsm_.setState(FsmState::Ready);
    return requestServices();
  }
  // Only 2xx reaches routing, because 3xx was handled above.
  if (code < 200 || code >= 400) return SetErrorStatus(ErrorStatus::WebResponse_UnexpectedResponseCode);
  return routeEntries(*webRequest);
}

ErrorStatus Discovery::routeEntries(const WebRequest& webRequest) {
  if (webRequest.GetResponseBodySize() == 0) return SetErrorStatus(ErrorStatus::WebResponse_ContentIsNullOrEmpty);
  logf(kSdkLogDebug, "Discovery::HandleDiscoveryResponse");
  logf(kSdkLogDebug, "%s", webRequest.GetResponseBody());
  JsonPtr<JsonDocument> document;
  JsonPtr<JsonArray> entries;
  // An empty array counts as a parsing error, not as "no services".
  if (!ParseJsonArray(webRequest.GetResponseBody(), document, entries) || entries->Size() == 0) {
    return SetErrorStatus(ErrorStatus::WebResponse_JsonParsingError);
  }
  for (std::uint32_t index = 0; index < entries->Size(); ++index) {
    JsonPtr<JsonObject> entry;
    const char* name = nullptr;
    if (!entries->GetObject(index, entry.out()) || !JsonReadString(*entry.get(), "name", name)) {
      // Stops at the first malformed entry. Entries before it have already been sent, and this
      // status is returned without being stored.
      return ErrorStatus::WebResponse_JsonParsingError;
    }
    if (!FindRoute(name)) continue;  // a service this library does not know
    logf(kSdkLogDebug, "Found %s -> sending the config data for %s", name, name);
    const ErrorStatus sent = sendConfigData(name, entry.get());
    if (sent != ErrorStatus::Ok) return sent;
  }
  // Reached only when every entry was sent. The command is completed before the broadcast, and a
  // broadcast failure does not change the Ok status.
  completeCommand();
  broadcastApplicationId();
  return SetErrorStatus(ErrorStatus::Ok);
}

// Checks the name again because the method is virtual and public, so it may be called without the
// filter in routeEntries.
ErrorStatus Discovery::sendConfigData(const char* name, JsonObject* entry) {
  const Route* route = FindRoute(name);
  if (!route) {
    logf(kSdkLogError, "Unrecognised service %s -> sending the config data for %s", name, name);
    return ErrorStatus::Ok;
  }
  MessageSystem* messages = VordaServices::getMessageSystem();
  if (!messages) return ErrorStatus::NullPtrEncountered;
  ErrorStatus result = ErrorStatus::Ok;
  for (int i = 0; i < route->count; ++i) {
    result = messages->SendMessage(route->receivers[i], MessageType::DiscoveryEntry, entry);
    // A receiver absent from the context is passed over. Any other failure stops the loop, and
    // earlier receivers keep the entry they already got.
    if (result != ErrorStatus::Ok && result != ErrorStatus::SendMessage_DestinationSubSystemNotFound) return result;
  }
  return result == ErrorStatus::SendMessage_DestinationSubSystemNotFound ? ErrorStatus::Ok : result;
}

void Discovery::broadcastApplicationId() {
  if (BroadcastAccountInfo() != ErrorStatus::Ok) {
    logf(kSdkLogWarning, "Discovery::broadcastApplicationId received an error code");
  }
}

VORDA_SERVICE_ENTRY_POINTS(discovery, DiscoveryTraits)

namespace discovery {

ErrorStatus requestServices(int context) {
  SubSystem* service = ServiceUnit<DiscoveryTraits>::commandTarget(context);
  // Without a service for the context, nothing is sent.
  return service ? static_cast<Discovery*>(service)->RequestServices() : ErrorStatus::VordaProvider_InvalidContext;
}

}  // namespace discovery

}  // namespace vorda
