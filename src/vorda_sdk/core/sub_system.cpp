/*
 * Implements the shared base of the services: the state machine that moves a service between
 * Offline, Ready, ResponsePending, Completed and TimeOut, the lockout check run before a command,
 * the stored ErrorStatus and its recovery on tick, and the plumbing that builds a request and
 * routes the job system's answers back. A command usually runs CanExecuteCommand, then
 * BuildRequestUrl and SetStandardRequestHeaders, then SendWebRequest, which sets Ready and calls
 * beginCommand to reach ResponsePending. The JobLink listeners registered in the constructor then
 * call handleWebResponse and store its answer. State changes and status changes both reach the
 * state machine's listeners as (mode, previous, current).
 */
#include "vorda_sdk/core/sub_system.h"

#include <cstdarg>
#include <cstdio>

#include "vorda_sdk/core/json.h"
#include "vorda_sdk/core/json_util.h"
#include "vorda_sdk/core/sdk_hooks.h"
#include "vorda_sdk/core/vorda_services.h"

namespace vorda {

namespace {

// The log's own limit: 4095 characters and the NUL.
constexpr std::size_t kLogTextSize = 4096;

// Room for a request of ordinary size, reserved once per service.
constexpr std::uint32_t kUrlReserve = 256;
// Eight header slots are built up front, each with its name and value reserved, so the four
// standard headers plus a few extra ones fit without growing.
constexpr std::uint32_t kHeaderSlots = 8;
constexpr std::uint32_t kHeaderNameReserve = 256;
constexpr std::uint32_t kHeaderValueReserve = 1024;

}  // namespace

// The mutex gives a reader on another thread a state that no concurrent setState is halfway
// through writing.
FsmState SubSystemFsm::getCurrent() const {
  std::lock_guard lock(mutex_);
  return current_;
}

// previous_ is kept beside current_ so that notifyUnchanged can repeat the last transition later.
void SubSystemFsm::setState(FsmState state) {
  FsmState previous;
  {
    std::lock_guard lock(mutex_);
    if (state == current_) return;
    previous = current_;
    previous_ = current_;
    current_ = state;
  }
  // The log and the notification come after the locked block: std::mutex is not recursive, so a
  // listener that calls getCurrent or setState would otherwise deadlock. Without an owner the
  // state still changes, but nothing is logged or announced.
  if (!SdkCheck(m_pSubSystem != nullptr, "m_pSubSystem != nullptr")) return;
  char text[1024];
  SdkSnprintf(text, sizeof text, "%s Status has changed: FROM %s TO %s", m_pSubSystem->getName(),
              getFsmStateName(previous), getFsmStateName(state));
  m_pSubSystem->logf(kSdkLogDebug, "%s: %s", "STATUS CHANGE", text);
  // Listeners see the owner's mode at the moment of the change; beginCommand sets the mode before
  // advancing, so a new command's first transition already carries its mode.
  listeners_.notify(m_pSubSystem->getMode(), previous, state);
}

// The next state is derived from the current one, so callers never name it; for example,
// resetToReady takes Completed back to Ready. A value outside the listed states leaves the state
// unchanged.
void SubSystemFsm::advance() {
  switch (getCurrent()) {
    case FsmState::Offline:
      setState(FsmState::Ready);
      break;
    case FsmState::Ready:
      setState(FsmState::ResponsePending);
      break;
    case FsmState::ResponsePending:
      setState(FsmState::Completed);
      break;
    case FsmState::Completed:
    case FsmState::TimeOut:
      setState(FsmState::Ready);
      break;
  }
}

// SetErrorStatus calls this so status listeners learn of a new ErrorStatus even though the state
// did not move; they get the last transition's previous and current states.
void SubSystemFsm::notifyUnchanged() {
  if (!SdkCheck(m_pSubSystem != nullptr, "m_pSubSystem != nullptr")) return;
  FsmState previous;
  FsmState current;
  {
    std::lock_guard lock(mutex_);
    previous = previous_;
    current = current_;
  }
  listeners_.notify(m_pSubSystem->getMode(), previous, current);
}

// The state machine keeps this pointer to read the service's name and mode when it logs and
// notifies.
SubSystem::SubSystem() : fsm_(this) {
  url_.reserve(kUrlReserve);
  requestHeaders_.reserve(kHeaderSlots);
  // The slots are pushed first so that each one's strings can get their own reservation in the
  // loop below.
  for (std::uint32_t i = 0; i < kHeaderSlots; ++i) requestHeaders_.push_back(RequestHeader{});
  for (RequestHeader& header : requestHeaders_) {
    header.name.reserve(kHeaderNameReserve);
    header.value.reserve(kHeaderValueReserve);
  }
  // From now on a growth past the reservation is silent once, then every
  // later one is reported: a request of ordinary size allocates neither.
  url_.setFlags(kAllocLogged | kAllocAsserts);
  requestHeaders_.setFlags(kAllocLogged | kAllocAsserts);
  // These three registrations are the only path by which a response, a cancellation or a time-out
  // of the bound job reaches the service.
  jobLink_.GetResponseListeners().add(this, &SubSystem::onJobResponse);
  jobLink_.GetCancelListeners().add(this, &SubSystem::onJobCancelled);
  jobLink_.GetTimeOutListeners().add(this, &SubSystem::onJobTimedOut);
}

SubSystem::~SubSystem() = default;

std::uint32_t SubSystem::getMode() const { return mode_.load(); }

void SubSystem::setMode(std::uint32_t mode) { mode_ = mode; }

// The null-terminated table is walked until the index matches. With a table {"None", "Login",
// nullptr}, mode 1 gives "Login", while mode 5 stops at the null entry and gives "".
const char* SubSystem::getModeName(std::uint32_t mode) const {
  const char* const* names = getModeNames();
  for (std::uint32_t i = 0; names && names[i]; ++i) {
    if (i == mode) return names[i];
  }
  return "";
}

// kStartUp (0x101) asks for Ok and Offline only; without 0x200 a refusal is answered but not
// stored.
ErrorStatus SubSystem::startUp() { return advanceToReady(lockout::kStartUp); }

// clearResults runs before the transition so a derived service drops old results before listeners
// hear of Ready. The same path serves startUp (Offline to Ready) and resetToReady, whose 0x182
// requires Completed, a mode other than None and Ok, so advance always lands on Ready.
ErrorStatus SubSystem::advanceToReady(LockoutMask mask) {
  const ErrorStatus allowed = CanExecuteCommand(mask);
  if (allowed != ErrorStatus::Ok) return allowed;
  clearResults();
  fsm_.advance();
  SdkCheck(fsm_.getCurrent() == FsmState::Ready, "m_fsmState.getCurrent() == FsmState::Ready");
  setMode(0);
  return SetErrorStatus(ErrorStatus::Ok);
}

// A stored failure stops the shutdown only when `mask` asks for Ok; otherwise it is cleared so the
// next startUp begins from Ok. The answer is the stored status, which is Ok after the clearing.
ErrorStatus SubSystem::shutDown(LockoutMask mask) {
  const ErrorStatus allowed = CanExecuteCommand(mask);
  if (allowed != ErrorStatus::Ok) return allowed;
  if (errorStatus_ != ErrorStatus::Ok) {
    logf(kSdkLogWarning, "%s::shutDown : shutting down while in an error state - clearing error status", getName());
    SetErrorStatus(ErrorStatus::Ok);
  }
  clearResults();
  fsm_.setState(FsmState::Offline);
  return errorStatus_;
}

// A sync job is never handed to jobs::CancelJob. The answer is true whether or not anything was
// cancelled.
bool SubSystem::cancelJob() {
  WebRequestJob* job = jobLink_.GetJob();
  if (!jobLink_.GetSyncJob() && job) jobs::CancelJob(job);
  return true;
}

// A non-recoverable status is answered on every tick and stays stored. A recoverable one marks
// recoverableError_ and goes through ResetErrorStatus, which returns the service to Ready with
// mode 0 unless a job is still bound; in that case the status remains and the next tick tries
// again.
ErrorStatus SubSystem::tick(float) {
  const ErrorStatus status = errorStatus_;
  if (status != ErrorStatus::Ok) {
    if (!isRecoverableErrorStatus(status)) {
      recoverableError_ = false;
      return status;
    }
    recoverableError_ = true;
    ResetErrorStatus();
  }
  switch (fsm_.getCurrent()) {
    case FsmState::Offline:
    case FsmState::Ready:
    case FsmState::ResponsePending:
    case FsmState::Completed:
      break;
    default:  // TimeOut too: a timed-out command waits here for its late delivery
      SetErrorStatus(ErrorStatus::CodingError_UnrecognizedEnumValue);
      break;
  }
  return errorStatus_;
}

ErrorStatus SubSystem::HandleMessage(MessageType type, JsonObject* payload) {
  switch (type) {
    case MessageType::DiscoveryEntry:
      return HandleMessageDiscoveryEntry(payload);
    case MessageType::AccountInfoBroadcast:
      return HandleMessageAccountInfo(payload);
    default:
      return ErrorStatus::SendMessage_UnexpectedMessageTypeReceived;
  }
}

ErrorStatus SubSystem::resetToReady() { return advanceToReady(lockout::kResetToReady); }

SubSystemId SubSystem::getSubSystemId() const { return SubSystemId::Unknown; }

const char* SubSystem::getName() const { return getSubSystemIdName(getSubSystemId()); }

bool SubSystem::isResponsePending() const { return fsm_.getCurrent() == FsmState::ResponsePending; }

// Outside ResponsePending this is refused, so a time-out that arrives after the command was
// answered or recovered changes nothing.
ErrorStatus SubSystem::onTimeOut() {
  if (fsm_.getCurrent() != FsmState::ResponsePending) return ErrorStatus::CantExecuteCommand_FeatureIsNotInCorrectFsmState;
  cancelJob();
  fsm_.setState(FsmState::TimeOut);
  ResetErrorStatus();
  return errorStatus_;
}

// All five keys must be read before anything is assigned, so a malformed message keeps the earlier
// texts but clears `discovered`; commands whose mask has 0x010 are then refused until a good entry
// arrives.
ErrorStatus SubSystem::HandleMessageDiscoveryEntry(JsonObject* payload) {
  const char* texts[5] = {};
  constexpr const char* kKeys[5] = {"name", "baseUrl", "scheme", "host", "contextPath"};
  for (int i = 0; i < 5; ++i) {
    if (!payload || !JsonReadString(*payload, kKeys[i], texts[i])) {
      discoveryEntry_.discovered = false;
      return ErrorStatus::SendMessage_MalformedDiscoveryData;
    }
  }
  logf(kSdkLogDebug, "SubSystem::HandleMessageDiscoveryEntry:  Discovery data looks okay!");
  discoveryEntry_.name = texts[0];
  discoveryEntry_.baseUrl = texts[1];
  discoveryEntry_.scheme = texts[2];
  discoveryEntry_.host = texts[3];
  discoveryEntry_.contextPath = texts[4];
  logf(kSdkLogDebug, "--- %s Service EndPoint -----------------", getName());
  for (const char* text : texts) logf(kSdkLogDebug, "%s", text);
  logf(kSdkLogDebug, " ");
  discoveryEntry_.discovered = true;
  return ErrorStatus::Ok;
}

ErrorStatus SubSystem::HandleMessageAccountInfo(JsonObject* payload) {
  // The account holds the bearer header: its token never reaches the log.
  if (payload) logMaskedJson(kSdkLogDebug, "", *payload);
  return ErrorStatus::Ok;
}

// While a job is bound, its response handler will store the outcome, so nothing is done here. An
// Offline service is never recovered, even with Ok, and only the log line results.
void SubSystem::ResetErrorStatus() {
  if (jobLink_.GetJob() || jobLink_.GetSyncJob()) return;
  const ErrorStatus status = errorStatus_;
  if ((status == ErrorStatus::Ok || isRecoverableErrorStatus(status)) && fsm_.getCurrent() != FsmState::Offline) {
    SetErrorStatus(recoverFromWebRequestError());
  } else {
    logf(kSdkLogError, "ResetErrorStatus: This error is unrecoverable");
  }
}

// Derived services drop their partial results first and then call this; the mode name is logged
// before setMode(0) clears it.
ErrorStatus SubSystem::recoverFromWebRequestError() {
  logf(kSdkLogInfo, "recoverFromWebRequestError - ErrorStatus: %s FsmState: %s Mode: %s",
       getErrorStatusName(errorStatus_), getFsmStateName(fsm_.getCurrent()), getModeName(getMode()));
  errorStatus_ = ErrorStatus::Ok;  // directly: the state change below is what listeners see
  fsm_.setState(FsmState::Ready);
  setMode(0);
  return errorStatus_;
}

// The hook runs before the order is submitted. The state is forced to Ready before beginCommand,
// so a command issued from Completed or TimeOut also starts from Ready and reaches ResponsePending
// with its mode already set.
ErrorStatus SubSystem::SendWebRequest(WebRequestMethod method, const char* url, const SdkVector<RequestHeader>* headers,
                                      std::uint32_t mode, const char* body, bool stream, std::uint32_t timeoutSeconds) {
  onBeforeSendRequest(headers);
  const bool accepted = jobs::SubmitWebRequest(method, url, headers, body, stream, &jobLink_,
                                               &JobLink::OnWebRequestJobCreated, false, timeoutSeconds);
  fsm_.setState(FsmState::Ready);
  beginCommand(mode);
  if (accepted) return ErrorStatus::Ok;
  // Nothing will ever answer this command: fail it in a way the next tick recovers from.
  logf(kSdkLogError, "The job system refused the request: %s", url ? url : "");
  return SetErrorStatus(ErrorStatus::WebResponse_ReturnedUnexpectedStatusSendFailed);
}

void SubSystem::onBeforeSendRequest(const SdkVector<RequestHeader>*) {}

void SubSystem::notifyRequestEvent(std::uint32_t, void*) {}

SdkString SubSystem::getAuthorizationHeader() {
  AccountInfo* account = VordaServices::getAccountInfo();
  if (!account) return SdkString();
  if (useBearerAuth_) {
    SdkCheck(!account->bearerAuthorizationHeaderString.empty(),
             "!m_useBearerAuth || !VordaServices::getAccountInfo()->bearerAuthorizationHeaderString.empty()");
    return account->bearerAuthorizationHeaderString;
  }
  return account->applicationAuthorizationHeaderString;
}

void SubSystem::clearResults() {}

void SubSystem::completeCommand() {
  SdkCheck(getMode() != 0, "getMode() != T::None");
  fsm_.advance();
}

// The command mutex is recursive, so a caller that already holds it, such as Telemetry::tick or
// completeCommand's callers, can begin a command without deadlock.
void SubSystem::beginCommand(std::uint32_t mode) {
  SdkCheck(fsm_.getCurrent() == FsmState::Ready, "m_fsmState.getCurrent() == FsmState::Ready");
  std::lock_guard lock(commandMutex_);
  setMode(mode);
  fsm_.advance();
}

// The checks form one else-if chain, so only the first refusal counts. Example: kCommand 0x33C =
// store, Ok, logged in, discovered, not ResponsePending, not Offline; a service in ResponsePending
// with Ok is refused with FeatureIsNotInReadyState, and that answer is stored. The bit 0x008 on
// its own checks nothing.
ErrorStatus SubSystem::CanExecuteCommand(LockoutMask mask) {
  const FsmState state = fsm_.getCurrent();
  ErrorStatus result = ErrorStatus::Ok;
  const char* condition = nullptr;
  auto refuse = [&](ErrorStatus status, const char* text) {
    result = status;
    condition = text;
  };
  auto loggedIn = [] {
    AccountInfo* account = VordaServices::getAccountInfo();
    return account && account->isLoggedIn;
  };
  if ((mask & lockout::kErrorStatusOk) && errorStatus_ != ErrorStatus::Ok) {
    refuse(ErrorStatus::CantExecuteCommand_ErrorStateIsNotOk, "ErrorStatusOk");
  } else if ((mask & lockout::kFsmStateOffline) && state != FsmState::Offline) {
    refuse(ErrorStatus::CantExecuteCommand_FeatureIsNotOffline, "FsmStateOffline");
  } else if ((mask & lockout::kFsmStateCompleted) && state != FsmState::Completed) {
    refuse(ErrorStatus::CantExecuteCommand_NotInCompletedState, "FsmStateCompleted");
  } else if ((mask & lockout::kFsmStateNotOffline) && (mask & lockout::kFsmStateNotResponsePending) &&
             (state == FsmState::ResponsePending || state == FsmState::Offline)) {
    refuse(ErrorStatus::CantExecuteCommand_FeatureIsNotInReadyState, "FsmStateNotResponsePending && FsmStateNotOffline");
  } else if ((mask & lockout::kFsmStateNotOffline) && state == FsmState::Offline) {
    refuse(ErrorStatus::CantExecuteCommand_FeatureIsOffline, "FsmStateNotOffline");
  } else if ((mask & lockout::kDiscovered) && !discoveryEntry_.discovered) {
    refuse(ErrorStatus::CantExecuteCommand_DiscoveryNotCompletedSuccessfully, "Discovered");
  } else if ((mask & lockout::kLoggedIn) && !loggedIn()) {
    refuse(ErrorStatus::CantExecuteCommand_SsoMustBeLoggedIn, "LoggedIn");
  } else if ((mask & lockout::kNotLoggedIn) && loggedIn()) {
    refuse(ErrorStatus::CantExecuteCommand_Sso_AlreadyLoggedIn, "NotLoggedIn");
  } else if ((mask & lockout::kModeMustNotBeNone) && getMode() == 0) {
    refuse(ErrorStatus::CantExecuteCommand_NotInValidMode, "ModeMustNotBeNone");
  }
  if (condition) logf(kSdkLogWarning, "Lockout - %s: %s", getModeName(getMode()), condition);
  // With 0x200 an Ok answer is stored too, which clears a failure stored earlier.
  if (mask & lockout::kStoreResult) SetErrorStatus(result);
  return result;
}

// exchange reads and writes in one atomic step, so only a real change notifies; storing Ok over Ok
// tells nobody.
ErrorStatus SubSystem::SetErrorStatus(ErrorStatus status) {
  if (errorStatus_.exchange(status) != status) fsm_.notifyUnchanged();
  return status;
}

// vsnprintf cuts longer text at the buffer, so a long body is logged only in part.
void SubSystem::logf(int level, const char* format, ...) {
  char text[kLogTextSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  SdkLogPrintf(level, "[%s] %s", getName(), text);
}

// SdkLogWanted is asked first so the masking pass is skipped when the level is filtered out.
void SubSystem::logMaskedJson(int level, const char* heading, const char* json) {
  if (SdkLogWanted(level)) logf(level, "%s%s", heading, MaskSecretsInJson(json).c_str());
}

void SubSystem::logMaskedJson(int level, const char* heading, JsonObject& json) {
  if (SdkLogWanted(level)) logf(level, "%s%s", heading, MaskSecretsInJson(json).c_str());
}

void SubSystem::AddRequestHeader(const char* name, const char* value) {
  RequestHeader header;
  header.name = name;
  header.value = value;
  requestHeaders_.push_back(header);
}

// kFsmStateNotOffline without 0x200, so an Offline service only logs the lockout line and is not
// shut down again.
void SubSystem::ShutDownIfRunning(LockoutMask mask) {
  if (CanExecuteCommand(lockout::kFsmStateNotOffline) == ErrorStatus::Ok) shutDown(mask);
}

// The cleared vector is refilled in a fixed order; the authorization header comes last, and
// callers may append further headers after it.
void SubSystem::SetStandardRequestHeaders(const char* authorization) {
  requestHeaders_.destroyElements();  // the storage stays for the next request
  SharedSubSystemData* shared = VordaServices::getSharedData();
  AddRequestHeader("User-Agent", shared ? shared->userAgent.c_str() : "");
  AddRequestHeader("Content-Type", "application/json");
  AddRequestHeader("Cache-Control", "no-cache");
  AddRequestHeader("Authorization", authorization);
}

// A late answer that arrives after a time-out or a recovery finds the service no longer in
// ResponsePending and is refused before its body is read.
ErrorStatus SubSystem::ResponsePrologue(const WebRequest& webRequest) const {
  if (fsm_.getCurrent() != FsmState::ResponsePending) return ErrorStatus::WebResponse_ResponseFailed;
  return WebRequestStatusResult(webRequest.GetStatus());
}

// With base URL "B" and path "/configs?limit=100", url_ becomes "B/configs?limit=100". An empty
// base means discovery has not filled the entry.
bool SubSystem::BuildRequestUrl(const char* path) {
  if (discoveryEntry_.baseUrl.empty()) {
    SetErrorStatus(ErrorStatus::WebRequest_InvalidURL);
    return false;
  }
  url_ = discoveryEntry_.baseUrl;  // assigned, not moved: the reserved buffer stays
  url_.append(path);
  return true;
}

// The handler's answer is stored before the response listeners run, so they read the new status.
void SubSystem::onJobResponse(WebRequest* webRequest) {
  SetErrorStatus(handleWebResponse(webRequest));
  responseListeners_.notify(webRequest, getSubSystemId(), getName());
}

// The request is reset first; ResetErrorStatus then recovers only once no job remains bound.
void SubSystem::onJobCancelled(WebRequest* webRequest) {
  webRequest->ResetRequest();
  ResetErrorStatus();
}

// onTimeOut is virtual, so a service's own time-out handling, such as Telemetry's waiting for
// flushes, runs here.
void SubSystem::onJobTimedOut(WebRequest* webRequest) {
  webRequest->ResetRequest();
  onTimeOut();
}

ErrorStatus WebRequestStatusResult(WebRequestStatus status) {
  switch (status) {
    case WebRequestStatus::RequestSent:
    case WebRequestStatus::ResponseSuccessful:
      return ErrorStatus::Ok;
    case WebRequestStatus::ConfiguringRequest:
      return ErrorStatus::WebRequest_UnexpectedStateEncountered;
    case WebRequestStatus::SendFailed:
      return ErrorStatus::WebResponse_ReturnedUnexpectedStatusSendFailed;
    case WebRequestStatus::ResponseFailed:
      return ErrorStatus::WebResponse_ResponseFailed;
    case WebRequestStatus::UnknownRequestHandlerError:
      return ErrorStatus::WebResponse_UnknownRequestHandlerError;
  }
  return ErrorStatus::CodingError_UnrecognizedEnumValue;
}

}  // namespace vorda
