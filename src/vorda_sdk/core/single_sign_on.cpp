/*
 * Implements the single sign-on service. It signs the account in through a POST of caller-given
 * credentials or through injected tokens. The tokens and the identity go into the context's shared
 * AccountInfo. The sign-in answer is forwarded to the refresh and legal-documents services, and
 * the account is broadcast. handleWebResponse dispatches on the current mode, and a linked sign-in
 * queues a display-name request. Failures after the account was filled reset it and broadcast the
 * signed-out record; the sso entry points reach the context's instance through ServiceUnit.
 */
#include "vorda_sdk/core/single_sign_on.h"

#include <cstring>

#include "vorda_sdk/core/json_util.h"
#include "vorda_sdk/core/service_entry_points.h"
#include "vorda_sdk/core/vorda_services.h"
#include "vorda_sdk/core/web_request_job.h"

namespace vorda {

namespace {

// Without shared data the id is empty, so Reset builds "Application " alone.
const char* ApplicationId() {
  SharedSubSystemData* shared = VordaServices::getSharedData();
  return shared ? shared->applicationId.c_str() : "";
}

// Without shared data the time is 0, so an expiry is just the lifetime in seconds.
std::int64_t CurrentTime() {
  SharedSubSystemData* shared = VordaServices::getSharedData();
  return shared ? shared->currentTime : 0;
}

// For example, token "xyz" gives "Bearer xyz".
SdkString BearerHeader(const char* accessToken) {
  SdkString header("Bearer ");
  header.append(accessToken);
  return header;
}

}  // namespace

SubSystem* SingleSignOnTraits::Create() { return SdkNew<SingleSignOn>(); }

// Sign-on's own requests carry the application header; the display-name
// request sets the bearer header itself.
SingleSignOn::SingleSignOn() { useBearerAuth_ = false; }

SingleSignOn::~SingleSignOn() { ShutDownIfRunning(0); }

ErrorStatus SingleSignOn::startUp() {
  // Whatever happens, the answer is the stored error status.
  ErrorStatus result = CanExecuteCommand(lockout::kStartUp | lockout::kStoreResult);
  if (result == ErrorStatus::Ok) result = SubSystem::startUp();
  if (result == ErrorStatus::Ok) {
    // A fresh start signs the account out for the current application and broadcasts it before any
    // command can run.
    if (AccountInfo* account = VordaServices::getAccountInfo()) account->Reset(ApplicationId());
    BroadcastSsoAccountInfo();
  }
  // The display name is dropped on every start, including a refused one.
  hasDisplayName_ = false;
  return getErrorStatus();
}

ErrorStatus SingleSignOn::shutDown(LockoutMask mask) {
  AccountInfo* account = VordaServices::getAccountInfo();
  const bool loggedIn = account && account->isLoggedIn;
  // The lockout mask depends on whether the account is signed in. Only an allowed shutdown touches
  // the job or the account.
  const ErrorStatus result = CanExecuteCommand(loggedIn ? 0x132 : lockout::kErrorStatusOk);
  if (result == ErrorStatus::Ok) {
    WebRequestJob* job = jobLink_.GetJob();
    const bool syncJob = jobLink_.GetSyncJob() != nullptr;
    // A pending asynchronous request is cancelled instead of signing out, and with a synchronous
    // job nothing is done here. Only with no job at all is the sign-out run inline as a kLogout
    // command: reset and broadcast happen between beginCommand and completeCommand.
    if (job && !syncJob) {
      jobs::CancelJob(job);
    } else if (!job && !syncJob) {
      fsm_.setState(FsmState::Ready);
      beginCommand(kLogout);
      if (account) account->Reset(ApplicationId());
      BroadcastSsoAccountInfo();
      completeCommand();
    }
  }
  // A refusal is stored too, and the base shutdown runs only when allowed. A refused shutdown
  // therefore leaves the service running with that error.
  SetErrorStatus(result);
  if (result == ErrorStatus::Ok) SubSystem::shutDown(mask);
  return getErrorStatus();
}

ErrorStatus SingleSignOn::HandleMessage(MessageType type, JsonObject* payload) {
  switch (type) {
    case MessageType::AccountInfoUpdate:
      // A null payload still rebroadcasts the unchanged account.
      if (payload) updateAccountInfo(*payload);
      BroadcastSsoAccountInfo();
      return ErrorStatus::Ok;
    case MessageType::DiscoveryEntry:
      return HandleMessageDiscoveryEntry(payload);
    default:
      return ErrorStatus::SendMessage_UnexpectedMessageTypeReceived;
  }
}

void SingleSignOn::BroadcastSsoAccountInfo() {
  // A broadcast failure is only logged; the command that caused it carries on.
  if (BroadcastAccountInfo() != ErrorStatus::Ok) {
    logf(kSdkLogWarning, "SingleSignOn::BroadcastSsoAccountInfo received an error code");
  }
}

ErrorStatus SingleSignOn::Login(const char* credentialsJson) {
  const ErrorStatus allowed = CanExecuteCommand(0x35C);
  if (allowed != ErrorStatus::Ok) return allowed;
  // When the URL can't be built, the stored status is the answer.
  if (!BuildRequestUrl("/auth/tokens")) return getErrorStatus();
  // Only the shape is checked; the credentials go out exactly as given.
  JsonPtr<JsonDocument> document;
  JsonPtr<JsonObject> root;
  JsonPtr<JsonObject> credentials;
  const char* type = nullptr;
  // The text must be a JSON object holding a "credentials" object with a string "type", e.g.
  // {"credentials":{"type":"x"}}. Anything else is stored as a build error, and no request goes
  // out.
  if (!ParseJsonObject(credentialsJson, document, root) || !root->HasKey("credentials") ||
      !root->GetObject("credentials", credentials.out()) || !JsonReadString(*credentials.get(), "type", type)) {
    return SetErrorStatus(ErrorStatus::WebRequest_BuildError);
  }
  // The request carries the application header. Mode kLogin sends its answer through the default
  // branch of handleWebResponse to handleLoginResponse.
  SetStandardRequestHeaders(getAuthorizationHeader().c_str());
  return SetErrorStatus(SendWebRequest(WebRequestMethod::Post, url_.c_str(), &requestHeaders_, kLogin, credentialsJson,
                                       false, GetDefaultWebRequestTimeout()));
}

ErrorStatus SingleSignOn::InjectAuth(const char* tokensJson) {
  const ErrorStatus allowed = CanExecuteCommand(0x15C);
  if (allowed != ErrorStatus::Ok) return allowed;
  JsonPtr<JsonDocument> document;
  JsonPtr<JsonObject> tokens;
  if (!ParseJsonObject(tokensJson, document, tokens)) return ErrorStatus::WebResponse_JsonParsingError;
  const char* accessToken = nullptr;
  const char* refreshToken = nullptr;
  std::int64_t accessExpiresIn = 0;
  std::int64_t refreshExpiresIn = 0;
  // The four keys are checked in order, and the first missing one is answered with its own status.
  // These answers are returned without being stored, and the account is not touched.
  if (!JsonReadString(*tokens.get(), "accessToken", accessToken)) return ErrorStatus::Sso_AuthInjectMissingAccessToken;
  if (!JsonReadInt64(*tokens.get(), "accessTokenExpiresIn", accessExpiresIn)) {
    return ErrorStatus::Sso_AuthInjectMissingAccessTokenExpiresIn;
  }
  if (!JsonReadString(*tokens.get(), "refreshToken", refreshToken)) return ErrorStatus::Sso_AuthInjectMissingRefreshToken;
  if (!JsonReadInt64(*tokens.get(), "refreshTokenExpiresIn", refreshExpiresIn)) {
    return ErrorStatus::Sso_AuthInjectMissingRefreshTokenExpiresIn;
  }
  AccountInfo* account = VordaServices::getAccountInfo();
  if (!account) return ErrorStatus::NullPtrEncountered;
  // The injection is recorded as a kLogin command without any request: Ready first, then
  // beginCommand.
  fsm_.setState(FsmState::Ready);
  beginCommand(kLogin);
  account->isLoggedIn = true;
  account->bearerAuthorizationHeaderString = BearerHeader(accessToken);
  // For example, currentTime 1000 and accessTokenExpiresIn 3600 give an expiry of 4600. The
  // refresh token is only forwarded, never stored in the account.
  account->accessTokenExpirationTime = CurrentTime() + accessExpiresIn;
  // Unlike a requested sign-in, the account is broadcast before the tokens are forwarded, and the
  // legal-documents service is not sent them.
  BroadcastSsoAccountInfo();
  const ErrorStatus forwarded = forwardLoginAnswer(*tokens.get(), false);
  // A refused forward signs the account out again and stores the failure.
  if (forwarded != ErrorStatus::Ok) return failSignIn(forwarded);
  completeCommand();
  return ErrorStatus::Ok;
}

ErrorStatus SingleSignOn::handleWebResponse(WebRequest* webRequest) {
  const int code = webRequest->GetResponseCode();
  const bool hasBody = webRequest->GetResponseBodySize() > 0;
  // The current mode tells which request this answer belongs to. Every mode except the two
  // display-name ones is handled as a sign-in answer.
  switch (getMode()) {
    case kCreateDisplayName:
      logf(kSdkLogInfo, "handleCreateDisplayNameWebResponse response code: %d", code);
      if (hasBody) {
        logMaskedJson(kSdkLogDebug, "handleCreateDisplayNameWebResponse response body: ",
                      webRequest->GetResponseBody());
      }
      // The create answer is only logged; its response code does not change the outcome.
      completeCommand();
      return SetErrorStatus(ErrorStatus::Ok);
    case kRetrieveDisplayName: {
      if (hasBody) {
        logMaskedJson(kSdkLogDebug, "handleRetrieveDisplayNameWebResponse response body: ",
                      webRequest->GetResponseBody());
      }
      JsonPtr<JsonDocument> document;
      JsonPtr<JsonObject> answer;
      const char* name = nullptr;
      // Only a 200 with a string displayName containing '#' sets the name: "Ann#1234" gives "Ann"
      // and "1234". Anything else completes with the name still unset and answers Ok.
      if (code == 200 && ParseJsonObject(webRequest->GetResponseBody(), document, answer) &&
          JsonReadString(*answer.get(), "displayName", name)) {
        if (const char* hash = std::strchr(name, '#')) {
          displayName_ = "";
          // The length is the offset of the first '#', so any later '#' stays in the suffix.
          displayName_.append(name, static_cast<std::uint32_t>(hash - name));
          displayNameSuffix_ = hash + 1;
          hasDisplayName_ = true;
          logf(kSdkLogInfo, "Valid Display Name received: %s %s", displayName_.c_str(), displayNameSuffix_.c_str());
        }
      }
      completeCommand();
      return ErrorStatus::Ok;
    }
    default:
      return handleLoginResponse(*webRequest);
  }
}

ErrorStatus SingleSignOn::handleLoginResponse(WebRequest& webRequest) {
  // Only a prologue failure and a refused forward are stored. The other refusals below are
  // returned without SetErrorStatus.
  const ErrorStatus prologue = ResponsePrologue(webRequest);
  if (prologue != ErrorStatus::Ok) return SetErrorStatus(prologue);
  const int code = webRequest.GetResponseCode();
  logf(kSdkLogInfo, "HandleLoginResponse response code: %d", code);
  const char* body = webRequest.GetResponseBody();
  // The answer holds the tokens: only their masked form is logged.
  if (webRequest.GetResponseBodySize() > 0) {
    logMaskedJson(kSdkLogDebug, "HandleLoginResponse response body: ", body);
  }
  // 400 is the server refusing the sign-in. Any other code except 200 is unexpected, and a 200
  // also needs a body.
  if (code == 400) return ErrorStatus::Sso_LoginServerError;
  if (code != 200) return ErrorStatus::WebResponse_UnexpectedResponseCode;
  if (webRequest.GetResponseBodySize() == 0) return ErrorStatus::WebResponse_BodyNotFound;

  JsonPtr<JsonDocument> document;
  JsonPtr<JsonObject> answer;
  if (!ParseJsonObject(body, document, answer)) return ErrorStatus::WebResponse_JsonParsingError;
  const char* accessToken = nullptr;
  std::int64_t expiresIn = 0;
  if (!JsonReadString(*answer.get(), "accessToken", accessToken)) return ErrorStatus::Sso_LoginResponseMissingAccessToken;
  if (!JsonReadInt64(*answer.get(), "accessTokenExpiresIn", expiresIn)) {
    return ErrorStatus::Sso_LoginResponseMissingAccessTokenExpiresIn;
  }
  // The access token and its lifetime are checked first. accountId and accountType are then
  // written as soon as both are read, ahead of the other account fields.
  const ErrorStatus identity = readAccountIdentity(*answer.get());
  if (identity != ErrorStatus::Ok) return identity;

  AccountInfo* account = VordaServices::getAccountInfo();
  if (!account) return ErrorStatus::NullPtrEncountered;
  // isLinked is recomputed on each sign-in: false without a parentAccountId, and true only for a
  // non-empty one.
  account->isLinked = false;
  const char* parent = nullptr;
  if (JsonReadString(*answer.get(), "parentAccountId", parent)) {
    account->parentAccountId = parent;
    account->isLinked = parent[0] != '\0';
  }
  account->bearerAuthorizationHeaderString = BearerHeader(accessToken);
  account->isLoggedIn = true;
  account->accessTokenExpirationTime = CurrentTime() + expiresIn;

  // The answer reaches legal documents and refresh before the account is broadcast.
  const ErrorStatus forwarded = forwardLoginAnswer(*answer.get(), true);
  if (forwarded != ErrorStatus::Ok) return failSignIn(forwarded);
  BroadcastSsoAccountInfo();
  completeCommand();
  SetErrorStatus(ErrorStatus::Ok);
  // The display name is requested only for a signed-in, linked account, and only once discovery
  // has supplied a base URL.
  if (!discoveryEntry_.baseUrl.empty() && account->isLoggedIn && account->isLinked) fetchDisplayName();
  // Ok, unless the display-name request could not even be queued.
  return getErrorStatus();
}

ErrorStatus SingleSignOn::readAccountIdentity(JsonObject& answer) {
  const char* accountId = nullptr;
  std::int32_t accountType = 0;
  // Both keys must be present before either one is written.
  if (!JsonReadString(answer, "accountId", accountId)) return ErrorStatus::Sso_LoginResponseMissingAccountId;
  if (!JsonReadInt(answer, "accountType", accountType)) return ErrorStatus::Sso_LoginResponseMissingAccountType;
  AccountInfo* account = VordaServices::getAccountInfo();
  if (!account) return ErrorStatus::NullPtrEncountered;
  account->accountType = accountType;
  account->accountId = accountId;
  return ErrorStatus::Ok;
}

ErrorStatus SingleSignOn::forwardLoginAnswer(JsonObject& answer, bool toLegalDocuments) {
  MessageSystem* messages = VordaServices::getMessageSystem();
  if (!messages) return ErrorStatus::NullPtrEncountered;
  // A destination not registered on this context counts as delivered. This lets a context without
  // legal documents or refresh still sign in.
  auto accepted = [](ErrorStatus status) {
    return status == ErrorStatus::Ok || status == ErrorStatus::SendMessage_DestinationSubSystemNotFound;
  };
  // Legal documents are told first, and a refusal there stops the refresh message.
  if (toLegalDocuments) {
    const ErrorStatus legal = messages->SendMessage(SubSystemId::SsoLegalDocuments, MessageType::SsoLoginResponse, &answer);
    if (!accepted(legal)) return legal;
  }
  const ErrorStatus refresh = messages->SendMessage(SubSystemId::SsoRefresh, MessageType::SsoLoginResponse, &answer);
  return accepted(refresh) ? ErrorStatus::Ok : refresh;
}

ErrorStatus SingleSignOn::failSignIn(ErrorStatus failure) {
  logf(kSdkLogWarning, "The sign-on answer was refused (%s): signing out again", getErrorStatusName(failure));
  // Reset clears the bearer header and isLoggedIn, so the broadcast carries none of the refused
  // tokens.
  if (AccountInfo* account = VordaServices::getAccountInfo()) account->Reset(ApplicationId());
  BroadcastSsoAccountInfo();
  return SetErrorStatus(failure);
}

void SingleSignOn::updateAccountInfo(JsonObject& payload) {
  AccountInfo* account = VordaServices::getAccountInfo();
  if (!account) return;
  bool matched = false;
  std::int64_t number = 0;
  const char* text = nullptr;
  bool flag = false;
  // Each key is applied on its own. An accountType other than 1 or 2 is ignored.
  if (JsonReadInt64(payload, "accountType", number) && (number == 1 || number == 2)) {
    account->accountType = static_cast<std::int32_t>(number);
    matched = true;
  }
  if (JsonReadString(payload, "parentAccountId", text)) {
    account->parentAccountId = text;
    // When both parentAccountId and isAccountLinked are present, isAccountLinked is applied later
    // and decides isLinked.
    account->isLinked = text[0] != '\0';
    matched = true;
  }
  if (JsonReadString(payload, "accessToken", text)) {
    account->bearerAuthorizationHeaderString = BearerHeader(text);
    matched = true;
  }
  // Here the expiry is taken as an absolute time; it is not added to currentTime.
  if (JsonReadInt64(payload, "accessTokenExpirationTime", number)) {
    account->accessTokenExpirationTime = number;
    matched = true;
  }
  if (JsonReadBool(payload, "isAccountLinked", flag)) {
    account->isLinked = flag;
    matched = true;
  }
  if (!matched) {
    logf(kSdkLogWarning, "UpdateAccountInfo called but no matching fields found!");
    return;
  }
  // The masked dump is built only when debug logging is wanted. A failed serialisation logs an
  // empty line between the markers.
  if (!SdkLogWanted(kSdkLogDebug)) return;
  JsonPtr<JsonDocument> document(CreateJsonDocument());
  JsonPtr<JsonObject> object;
  SdkString masked;
  if (document && document->InitObject() && document->GetRootObject(object.out()) && account->ToJson(*object.get())) {
    masked = MaskSecretsInJson(*object.get());
  }
  logf(kSdkLogDebug, "--- Updated Account Info -----------------");
  logf(kSdkLogDebug, "%s", masked.c_str());
  logf(kSdkLogDebug, "--- Updated Account Info -----------------");
}

void SingleSignOn::fetchDisplayName() {
  // The flag is cleared before the request, so a failed or unanswered request leaves no old name.
  hasDisplayName_ = false;
  if (!BuildRequestUrl("/user/accounts/me/parent")) return;
  AccountInfo* account = VordaServices::getAccountInfo();
  // This request uses the account's bearer header, not the application header.
  SetStandardRequestHeaders(account ? account->bearerAuthorizationHeaderString.c_str() : "");
  SetErrorStatus(SendWebRequest(WebRequestMethod::Get, url_.c_str(), &requestHeaders_, kRetrieveDisplayName, nullptr,
                                false, GetDefaultWebRequestTimeout()));
}

VORDA_SERVICE_ENTRY_POINTS(sso, SingleSignOnTraits)

namespace sso {

ErrorStatus login(const char* credentialsJson, int context) {
  // commandTarget logs a context outside the table. A context inside it without an instance also
  // answers InvalidContext, without a log.
  SubSystem* service = ServiceUnit<SingleSignOnTraits>::commandTarget(context);
  return service ? static_cast<SingleSignOn*>(service)->Login(credentialsJson) : ErrorStatus::VordaProvider_InvalidContext;
}

ErrorStatus injectAuth(const char* tokensJson, int context) {
  SubSystem* service = ServiceUnit<SingleSignOnTraits>::commandTarget(context);
  return service ? static_cast<SingleSignOn*>(service)->InjectAuth(tokensJson) : ErrorStatus::VordaProvider_InvalidContext;
}

void restart(int context) {
  // A missing context makes restart do nothing. Both results are dropped, and the start signs the
  // account out again and broadcasts it.
  SubSystem* service = ServiceUnit<SingleSignOnTraits>::serviceOf(context);
  if (!service) return;
  service->shutDown(0);
  service->startUp();
}

}  // namespace sso

}  // namespace vorda
