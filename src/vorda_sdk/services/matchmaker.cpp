/*
 * Runs the matchmaking service over the shared service base. CreateMatchRequest posts the request,
 * and HandleMatchResponse stores the returned id, completes that command and at once opens the
 * streamed status GET. Each chunk the job link delivers goes to HandleAssignmentMessage, which
 * parses it, notifies listeners and, while a response is pending, completes on Error or Matched.
 * When the stream ends, handleWebResponse frees the link and stores a failure for a stream that
 * never matched; otherwise it clears the match and completes again. statusStreamOpen_ is the flag
 * that keeps other commands out while the stream holds the link.
 */
#include "vorda_sdk/services/matchmaker.h"

#include "vorda_sdk/core/online_services.h"
#include "vorda_sdk/core/service_entry_points.h"
#include "vorda_sdk/services/response_log.h"

namespace vorda {

namespace {

struct StatusText {
  const char* text;
  MatchResponseStatus status;
};

// The status texts the stream may carry, each paired with its enum value; StatusFromText compares
// a whole text against each row.
constexpr StatusText kStatusTexts[] = {
    {"submitted", MatchResponseStatus::Submitted}, {"waiting_for_players", MatchResponseStatus::WaitingForPlayers},
    {"queried", MatchResponseStatus::Queried},     {"matching", MatchResponseStatus::Matching},
    {"matched", MatchResponseStatus::Matched},     {"allocated", MatchResponseStatus::Allocated},
};

MatchResponseStatus StatusFromText(const char* text) {
  for (const StatusText& known : kStatusTexts) {
    if (SdkStrNCmp(text, known.text, kSdkWholeText) == 0) return known.status;
  }
  // Reached when no row matched: for example, "matched" gives Matched, while "cancelled" gives
  // Unknown.
  return MatchResponseStatus::Unknown;
}

// The stream's URL is the front end joined with a relative path, so the
// front end must end with '/'; the https test is the request builder's.
bool EndsWithSlash(const SdkString& url) { return !url.empty() && url.c_str()[url.length() - 1] == '/'; }

// Reads one element of "ports"; false for one to skip (no number "port").
bool ReadServerPort(JsonArray& ports, std::uint32_t index, ServerPort& out) {
  JsonPtr<JsonObject> element;
  std::int64_t port = 0;
  // An element that is not an object, or that has no integer "port", makes this return false, and
  // the caller skips it rather than failing the line.
  if (!ports.GetObject(index, element.out()) || !JsonReadInt64(*element.get(), "port", port)) return false;
  // An absent "name" leaves the empty string, so a port may be stored without a name.
  const char* name = "";
  JsonReadString(*element.get(), "name", name);
  out.name = name;
  out.port = port;
  return true;
}

}  // namespace

SubSystem* MatchmakerTraits::Create() { return SdkNew<Matchmaker>(); }

ErrorStatus MatchmakerTraits::Prepare(SubSystem& service, int context) {
  // The context is kept for RequestMatchStatus, which reads the environment's front end through
  // it.
  static_cast<Matchmaker&>(service).context_ = context;
  return ErrorStatus::Ok;
}

// Every chunk of data on the job link reaches HandleAssignmentMessage; the destructor removes this
// registration.
Matchmaker::Matchmaker() { jobLink_.GetDataListeners().add(this, &Matchmaker::HandleAssignmentMessage); }

// The link outlives this class's members: no line may reach them once they go.
Matchmaker::~Matchmaker() { jobLink_.GetDataListeners().removeTarget(this); }

ErrorStatus Matchmaker::CreateMatchRequest(const char* request, bool group, std::uint32_t timeoutSeconds) {
  if (ErrorStatus refused = CheckCommandLockout(); refused != ErrorStatus::Ok) return refused;
  if (statusStreamOpen_) return ErrorStatus::Matchmaker_StatusNotReady;
  JsonPtr<JsonDocument> document;
  JsonPtr<JsonObject> root;
  // The request text is parsed only to check that it is a JSON object; the body sent is the parsed
  // document dumped back to text.
  if (!ParseJsonObject(request, document, root)) return ErrorStatus::CantExecuteCommand_InvalidArguments;
  if (!BeginRequest("/match-requests")) return getErrorStatus();
  // group and timeout are stored for the status request that follows the create answer, and only
  // once a request could be begun.
  group_ = group;
  requestTimeoutSeconds_ = timeoutSeconds;
  const SdkString body = document->Dump();
  SetRequestHeaders(
      {ServiceHeader::UserAgent, ServiceHeader::ContentType, ServiceHeader::CacheControl, ServiceHeader::Authorization});
  return SendRequest(WebRequestMethod::Post, kCreateMatchRequest, body.c_str());
}

ErrorStatus Matchmaker::CancelMatchmaking() {
  if (ErrorStatus refused = CheckCommandLockout(); refused != ErrorStatus::Ok) return refused;
  // Cancelling needs a current match request id, which the create answer stores.
  if (statusStreamOpen_ || matchRequestId_.empty()) return ErrorStatus::Matchmaker_StatusNotReady;
  if (!BeginRequest("/match-requests/")) return getErrorStatus();
  AppendPercentEncoded(url_, matchRequestId_.c_str());
  SetRequestHeaders(
      {ServiceHeader::UserAgent, ServiceHeader::ContentType, ServiceHeader::CacheControl, ServiceHeader::Authorization});
  return SendRequest(WebRequestMethod::Delete, kCancelMatchmaking);
}

ErrorStatus Matchmaker::RequestMatchStatus(const char* matchRequestId) {
  if (ErrorStatus refused = CheckCommandLockout(); refused != ErrorStatus::Ok) return refused;
  if (statusStreamOpen_) return ErrorStatus::Matchmaker_StatusNotReady;
  if (!SdkStrHasText(matchRequestId)) return ErrorStatus::CantExecuteCommand_InvalidArguments;
  const SdkString& frontEnd = OnlineServices::GetEnvironmentConfig(context_).matchmakingFrontEnd;
  // A missing discovered endpoint, or a front end without a trailing slash, is stored as an
  // invalid URL, because the relative path is joined onto the front end.
  if (discoveryEntry_.baseUrl.empty() || !EndsWithSlash(frontEnd)) {
    return SetErrorStatus(ErrorStatus::WebRequest_InvalidURL);
  }
  if (!BeginRequest(group_ ? "group-match-request/" : "match-request/", frontEnd.c_str())) return getErrorStatus();
  AppendPercentEncoded(url_, matchRequestId);
  // The pointer comparison avoids assigning matchRequestId_ to itself when HandleMatchResponse
  // passes the member's own buffer.
  if (matchRequestId != matchRequestId_.c_str()) matchRequestId_ = matchRequestId;
  SetRequestHeaders({ServiceHeader::UserAgent, ServiceHeader::ContentType, ServiceHeader::Authorization});
  // A new stream starts from nothing: a match of an earlier stream must not
  // count for this one when it ends without a line.
  matchStatus_ = MatchResponseStatus::Unknown;
  const ErrorStatus sent = SetErrorStatus(
      SendWebRequest(WebRequestMethod::Get, url_.c_str(), &requestHeaders_, kRequestMatchStatus, nullptr, true,
                     requestTimeoutSeconds_));
  // Only a successful send marks the stream open; after a failed send, new commands stay allowed.
  statusStreamOpen_ = sent == ErrorStatus::Ok;
  return sent;
}

ErrorStatus Matchmaker::handleWebResponse(WebRequest* webRequest) {
  statusStreamOpen_ = false;  // whichever request ended, the link is free again
  switch (getMode()) {
    case kCreateMatchRequest:
      return SetErrorStatus(HandleMatchResponse(*webRequest));
    case kRequestMatchStatus:
      // A stream that ends without a Matched line stores the status-failed error. One that saw a
      // match falls through, clearing the id and assignment and completing again, the same way a
      // cancel does.
      if (matchStatus_ != MatchResponseStatus::Matched) {
        return SetErrorStatus(ErrorStatus::Matchmaker_RequestMatchStatusFailed);
      }
      [[fallthrough]];
    case kCancelMatchmaking:
      ClearMatch();
      completeCommand();
      return getErrorStatus();
    default:
      return getErrorStatus();
  }
}

ErrorStatus Matchmaker::HandleMatchResponse(const WebRequest& response) {
  if (ErrorStatus denied = CheckAccessDenied(response); denied != ErrorStatus::Ok) return denied;
  const int code = response.GetResponseCode();
  LogResponseCode(*this, kSdkLogDebug, "HandleMatchResponse", code);
  if (code != 200) return ErrorStatus::WebResponse_UnexpectedResponseCode;
  const char* body = response.GetResponseBody();
  if (!SdkStrHasText(body)) return ErrorStatus::WebResponse_BodyNotFound;
  LogResponseBody(*this, kSdkLogDebug, "Matchmaker::HandleMatchResponse : ", body);
  JsonPtr<JsonDocument> document;
  JsonPtr<JsonObject> root;
  const char* id = nullptr;
  // A body that is not an object, that has no string "match_request_id", or whose id is empty is
  // treated as a parse error.
  if (!ParseJsonObject(body, document, root) || !JsonReadString(*root.get(), "match_request_id", id) || id[0] == '\0') {
    return ErrorStatus::WebResponse_JsonParsingError;
  }
  matchRequestId_ = id;
  // The create command is completed first and the status request then begins at once; its result
  // is what this handler returns and what handleWebResponse stores.
  completeCommand();
  // A status that cannot be followed fails the command rather than leaving
  // it completed with nothing to follow.
  return RequestMatchStatus(matchRequestId_.c_str());
}

void Matchmaker::HandleAssignmentMessage(const char* text, std::uint32_t length) {
  // Lines that arrive outside a status request, and empty lines, are ignored.
  if (getMode() != kRequestMatchStatus || !SdkStrHasText(text)) return;
  LogResponseBody(*this, kSdkLogInfo, "Matchmaker::HandleAssignmentMessage : ", text);
  // The raw listeners hear every non-empty line, even one that then fails to parse.
  messageListeners_.notify(text, length);
  MatchResponse response;
  if (!ParseMatchResponse(text, response)) return;
  matchStatus_ = response.status;
  matchListeners_.notify(response);
  // Lines after the one that ended the command are only reported:
  // completing again would move the state machine on while the stream runs.
  if (getFsm().getCurrent() != FsmState::ResponsePending) return;
  // Only Error and Matched end the command; other statuses, such as Matching, only update
  // matchStatus_ and notify the listeners.
  if (response.status == MatchResponseStatus::Error) {
    logf(kSdkLogError, "Matchmaker: Request Assignment Failed - %s", response.errorMessage.c_str());
    completeCommand();
    SetErrorStatus(ErrorStatus::Matchmaker_RequestMatchStatusFailed);
  } else if (response.status == MatchResponseStatus::Matched) {
    // The assignment is copied out before completing, so the getters hold it until ClearMatch runs
    // at the end of the stream.
    serverAddress_ = response.serverAddress;
    ports_ = response.ports;
    completeCommand();
    SetErrorStatus(ErrorStatus::Ok);
  }
}

bool Matchmaker::ParseMatchResponse(const char* text, MatchResponse& response) {
  JsonPtr<JsonDocument> document;
  JsonPtr<JsonObject> root;
  if (!ParseJsonObject(text, document, root)) return false;
  JsonPtr<JsonObject> error;
  // An "error" object marks the line as Error. Unless its code is 200, the result part is not read
  // and the line counts as parsed.
  if (JsonReadObject(*root.get(), "error", error)) {
    response.status = MatchResponseStatus::Error;
    JsonReadUInt(*error.get(), "code", response.errorCode);
    const char* message = "";
    JsonReadString(*error.get(), "message", message);
    response.errorMessage = message;
    if (response.errorCode != 200) return true;
  } else {
    response.errorCode = 200;
  }
  JsonPtr<JsonObject> result;
  const char* status = nullptr;
  if (!JsonReadObject(*root.get(), "result", result) || !JsonReadString(*result.get(), "status", status)) return false;
  response.status = StatusFromText(status);
  SdkCheck(response.status != MatchResponseStatus::Unknown, "response.status != MatchResponseStatus::Unknown");
  JsonPtr<JsonObject> assignment;
  // Statuses other than Matched, and a Matched line without an assignment, are accepted with no
  // address or ports.
  if (response.status != MatchResponseStatus::Matched ||
      !JsonReadObject(*result.get(), "game_server_assignment", assignment)) {
    return true;
  }
  const char* address = nullptr;
  JsonPtr<JsonArray> ports;
  if (!JsonReadString(*assignment.get(), "address", address)) return false;
  response.serverAddress = address;
  // The port list is emptied before it is filled, so a reused response holds only this line's
  // ports.
  response.ports.clear();
  if (!JsonReadArray(*assignment.get(), "ports", ports)) return false;
  for (std::uint32_t i = 0; i < ports->Size(); ++i) {
    ServerPort port;
    if (ReadServerPort(*ports.get(), i, port)) response.ports.push_back(port);
  }
  return true;
}

// matchStatus_ is left as it was; RequestMatchStatus resets it when a new stream starts.
void Matchmaker::ClearMatch() {
  matchRequestId_.release();
  serverAddress_.release();
  ports_.clear();
}

VORDA_SERVICE_ENTRY_POINTS(matchmaker, MatchmakerTraits)

namespace matchmaker {

ErrorStatus createMatchRequest(const char* request, bool group, std::uint32_t timeoutSeconds, int context) {
  return ForwardToService<Matchmaker>(context, [&](Matchmaker& service) {
    return service.CreateMatchRequest(request, group, timeoutSeconds);
  });
}

ErrorStatus requestMatchStatus(const char* matchRequestId, int context) {
  return ForwardToService<Matchmaker>(context, [&](Matchmaker& service) {
    return service.RequestMatchStatus(matchRequestId);
  });
}

ErrorStatus cancelMatchmaking(int context) {
  return ForwardToService<Matchmaker>(context, [&](Matchmaker& service) { return service.CancelMatchmaking(); });
}

}  // namespace matchmaker

}  // namespace vorda
