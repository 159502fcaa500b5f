/*
 * Provides the shared request cycle of standard services. A command first passes the lockout
 * check. BeginRequest then builds url_ from the discovery base or a given base, SetRequestHeaders
 * refills requestHeaders_, and SendRequest sends both and stores its result as the error status.
 * url_ and requestHeaders_ are shared across these steps, so BeginRequest and SetRequestHeaders
 * must come before SendRequest. SendPlainCommand and SendCommand chain the steps in that order.
 */
#include "vorda_sdk/services/service_template.h"

#include "vorda_sdk/core/vorda_services.h"
#include "vorda_sdk/core/web_request_job.h"

namespace vorda {

// Default handling runs only the shared prologue, and services override it to read their own
// answers.
ErrorStatus StandardServiceBase::handleWebResponse(WebRequest* webRequest) { return ResponsePrologue(*webRequest); }

ErrorStatus StandardServiceBase::CheckCommandLockout() { return CanExecuteCommand(kCommandLockout); }

ErrorStatus StandardServiceBase::CheckAccessDenied(const WebRequest& response) {
  const int code = response.GetResponseCode();
  // A 401 is reported without reading the body.
  if (code == 401) return ErrorStatus::WebResponse_Unauthorized;
  // Every code other than 401 and 403 passes the check.
  if (code != 403) return ErrorStatus::Ok;
  JsonPtr<JsonDocument> document;
  JsonPtr<JsonObject> root;
  // A 403 whose body is not a JSON object answers a parsing error instead of the invalid-token
  // status.
  if (!ParseJsonObject(response.GetResponseBody(), document, root)) return ErrorStatus::WebResponse_JsonParsingError;
  // The message stays "" when the body has no "message" string.
  const char* message = "";
  JsonReadString(*root.get(), "message", message);
  logf(kSdkLogError, "Forbidden access: %s", message);
  return ErrorStatus::WebResponse_InvalidAccessToken;
}

bool StandardServiceBase::BeginRequest(const char* path, const char* baseUrl) {
  const char* base = baseUrl ? baseUrl : discoveryEntry_.baseUrl.c_str();
  // An empty base is refused by the same test: nothing follows "https://".
  if (SdkStrNCmp(base, "https://", 8) != 0 || base[8] == '\0') {
    // The refusal is stored, so callers can return getErrorStatus().
    SetErrorStatus(ErrorStatus::WebRequest_InvalidURL);
    return false;
  }
  url_ = base;  // assigned, not moved: the reserved buffer stays
  url_.append(path);
  return true;
}

void StandardServiceBase::SetRequestHeaders(std::initializer_list<ServiceHeader> headers) {
  // The headers are rebuilt on every request, in the order the list gives.
  requestHeaders_.destroyElements();  // the storage stays for the next request
  for (ServiceHeader header : headers) {
    switch (header) {
      case ServiceHeader::Authorization:
        AddRequestHeader("Authorization", getAuthorizationHeader().c_str());
        break;
      case ServiceHeader::UserAgent: {
        SharedSubSystemData* shared = VordaServices::getSharedData();
        // Without shared data, an empty user agent is sent.
        AddRequestHeader("User-Agent", shared ? shared->userAgent.c_str() : "");
        break;
      }
      case ServiceHeader::ContentType:
        AddRequestHeader("Content-Type", "application/json");
        break;
      case ServiceHeader::CacheControl:
        AddRequestHeader("Cache-Control", "no-cache");
        break;
    }
  }
}

ErrorStatus StandardServiceBase::SendRequest(WebRequestMethod method, std::uint32_t mode, const char* body, bool stream) {
  // The send's answer is both stored as the error status and returned.
  return SetErrorStatus(
      SendWebRequest(method, url_.c_str(), &requestHeaders_, mode, body, stream, GetDefaultWebRequestTimeout()));
}

void StandardServiceBase::LogResponse(const char* handler, const WebRequest& response, bool emptyBodyToo) {
  logf(kSdkLogInfo, "%s response code: %d", handler, response.GetResponseCode());
  // An empty body is skipped unless emptyBodyToo asks for its heading too.
  if (response.GetResponseBodySize() == 0 && !emptyBodyToo) return;
  logf(kSdkLogInfo, "%s response body: ", handler);
  logMaskedJson(kSdkLogInfo, "", response.GetResponseBody());
}

ErrorStatus StandardServiceBase::SendCommand(WebRequestMethod method, std::uint32_t mode, const char* body) {
  // This relies on url_ already having been set by BeginRequest.
  SetRequestHeaders(
      {ServiceHeader::UserAgent, ServiceHeader::ContentType, ServiceHeader::CacheControl, ServiceHeader::Authorization});
  return SendRequest(method, mode, body);
}

ErrorStatus StandardServiceBase::SendPlainCommand(WebRequestMethod method, const char* path, std::uint32_t mode) {
  // A lockout refusal is returned before any URL or header is built.
  if (ErrorStatus refused = CheckCommandLockout(); refused != ErrorStatus::Ok) return refused;
  // BeginRequest has already stored WebRequest_InvalidURL, so that stored status is what gets
  // returned.
  if (!BeginRequest(path)) return getErrorStatus();
  return SendCommand(method, mode);
}

}  // namespace vorda
