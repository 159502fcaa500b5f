/*
 * Tick drives the refresh loop: a throttled check reads the expiry from the shared account info
 * and, when due, sends SendRefreshRequest. The answer comes back through handleWebResponse to
 * handleRefreshResponse. UpdateRefreshToken serves both the sign-on message and the refresh
 * answer, so both must carry a refresh token and two positive expiries. A good answer becomes an
 * absolute expiry sent to sign-on as an account change, and the mode returns to CountDown so
 * watching goes on.
 */
#include "vorda_sdk/services/sso_refresh.h"

#include "vorda_sdk/core/service_entry_points.h"
#include "vorda_sdk/core/vorda_services.h"
#include "vorda_sdk/services/sign_in_countdown.h"

namespace vorda {

SubSystem* SsoRefreshTraits::Create() { return SdkNew<SsoRefresh>(SharedSettings{}); }

// The refresh carries the application header: the expiring bearer token is
// what it replaces.
SsoRefresh::SsoRefresh(const SharedSettings& settings) : settings_(settings) { useBearerAuth_ = false; }

ErrorStatus SsoRefresh::tick(float deltaSeconds) {
  // When RunCountDownSteps does not clear the step, the status already stored is returned and no
  // expiry check is made.
  if (!RunCountDownSteps(*this, deltaSeconds, kCountDown).check) return getErrorStatus();
  const std::int64_t now = GetMonotonicTime(SdkTimeUnit::Seconds);
  // Integer quarter of the margin: a margin of 60 gives a check every 15 seconds, while a margin
  // under 4 gives 0, which skips only checks within the same second.
  const std::uint32_t checkPeriod = static_cast<std::uint32_t>(settings_.tokenRefreshMarginSeconds) / 4;
  if (lastCheckTime_ && now <= *lastCheckTime_ + checkPeriod) return SetErrorStatus(ErrorStatus::Ok);
  // Stamped before the expiry test, so a refresh that was sent, or failed to send, is not tried
  // again until the next period.
  lastCheckTime_ = now;
  const AccountInfo* account = VordaServices::getAccountInfo();
  // Due once wall time passes expiry minus margin: an expiration of 1000 with a margin of 60 makes
  // 941 due and 940 not. Without account info nothing is sent.
  if (account && CurrentTime() > account->accessTokenExpirationTime - settings_.tokenRefreshMarginSeconds) {
    return SetErrorStatus(SendRefreshRequest());
  }
  return SetErrorStatus(ErrorStatus::Ok);
}

ErrorStatus SsoRefresh::HandleMessage(MessageType type, JsonObject* payload) {
  if (type != MessageType::SsoLoginResponse) return SubSystem::HandleMessage(type, payload);
  return payload ? UpdateRefreshToken(*payload) : ErrorStatus::NullPtrEncountered;
}

ErrorStatus SsoRefresh::UpdateRefreshToken(JsonObject& answer) {
  const char* refreshToken = nullptr;
  if (!JsonReadString(answer, "refreshToken", refreshToken)) {
    logf(kSdkLogError, "SSO refresh token not found");
    return ErrorStatus::SsoRefresh_RefreshTokenNotFound;
  }
  refreshToken_ = refreshToken;
  std::int64_t accessExpiresIn = 0;
  if (!JsonReadInt64(answer, "accessTokenExpiresIn", accessExpiresIn) || accessExpiresIn <= 0) {
    logf(kSdkLogError, "SSO access token expiration not found");
    return ErrorStatus::SsoRefresh_AccessTokenExpirationNotFound;
  }
  std::int64_t refreshExpiresIn = 0;
  if (!JsonReadInt64(answer, "refreshTokenExpiresIn", refreshExpiresIn) || refreshExpiresIn <= 0) {
    logf(kSdkLogError, "response indicates no refresh token expiration");
    return ErrorStatus::SsoRefresh_RefreshTokenExpirationNotFound;
  }
  // The two expiries are only checked and logged here, never stored.
  logf(kSdkLogDebug, " ");
  logf(kSdkLogDebug, "SsoRefresh::UpdateRefreshToken :");
  logf(kSdkLogDebug, "%lld", static_cast<long long>(accessExpiresIn));
  logf(kSdkLogDebug, "%lld", static_cast<long long>(refreshExpiresIn));
  logf(kSdkLogDebug, " ");
  return ErrorStatus::Ok;
}

ErrorStatus SsoRefresh::SendRefreshRequest() {
  logf(kSdkLogDebug, "SsoRefresh ... sending request for new auth token");
  if (!BeginRequest("/auth/tokens")) return getErrorStatus();
  SdkString body;
  // Builds {"credentials":{"type":"refresh","refreshToken":…},"accountType":…}. The nested object
  // is added, then fetched back to be filled, and any failed step fails the whole build.
  const bool built = BuildJsonBody(body, [this](JsonObject& root) {
    JsonPtr<JsonObject> credentials;
    return root.AddObject("credentials") && root.GetObject("credentials", credentials.out()) &&
           credentials->SetString("type", "refresh") && credentials->SetString("refreshToken", refreshToken_.c_str()) &&
           root.SetString("accountType", accountType_.c_str());
  });
  if (!built) return SetErrorStatus(ErrorStatus::WebRequest_BuildError);
  SetRequestHeaders(
      {ServiceHeader::Authorization, ServiceHeader::UserAgent, ServiceHeader::ContentType, ServiceHeader::CacheControl});
  return SendRequest(WebRequestMethod::Post, kCountDown, body.c_str());
}

ErrorStatus SsoRefresh::handleWebResponse(WebRequest* webRequest) {
  const ErrorStatus prologue = ResponsePrologue(*webRequest);
  return prologue != ErrorStatus::Ok ? prologue : handleRefreshResponse(*webRequest);
}

ErrorStatus SsoRefresh::handleRefreshResponse(const WebRequest& response) {
  const ErrorStatus denied = CheckAccessDenied(response);
  if (denied != ErrorStatus::Ok) return denied;
  if (response.GetResponseCode() != 200) return ErrorStatus::WebResponse_UnexpectedResponseCode;
  if (response.GetResponseBodySize() == 0) return ErrorStatus::WebResponse_BodyNotFound;
  // The answer holds both tokens: only its masked form is logged.
  logf(kSdkLogDebug, " ");
  logf(kSdkLogDebug, "HandleRefreshResponse response body :");
  logMaskedJson(kSdkLogDebug, "", response.GetResponseBody());
  logf(kSdkLogDebug, " ");
  JsonPtr<JsonDocument> document;
  JsonPtr<JsonObject> answer;
  if (!ParseJsonObject(response.GetResponseBody(), document, answer)) return ErrorStatus::WebResponse_BodyMalformed;
  const char* accessToken = nullptr;
  std::int64_t expiresIn = 0;
  // The answer must carry the access token and its expiry. UpdateRefreshToken below also needs
  // refreshToken and both positive expiries, so a partial answer can fail after the refresh token
  // was already replaced.
  if (answer->IsEmpty() || !JsonReadString(*answer.get(), "accessToken", accessToken) ||
      !JsonReadInt64(*answer.get(), "accessTokenExpiresIn", expiresIn)) {
    return ErrorStatus::WebResponse_JsonParsingError;
  }
  const ErrorStatus updated = UpdateRefreshToken(*answer.get());
  if (updated != ErrorStatus::Ok) return updated;
  // Relative seconds become an absolute time: expiresIn 3600 at time 1000 gives 4600 as the
  // accessTokenExpirationTime sent to sign-on.
  const std::int64_t expirationTime = CurrentTime() + expiresIn;
  const ErrorStatus delivered = SendAccountInfoUpdate([&](JsonObject& changes) {
    return changes.SetString("accessToken", accessToken) && changes.SetInt64("accessTokenExpirationTime", expirationTime);
  });
  // Sign-on may be absent from the context: the refresh still counts.
  if (delivered != ErrorStatus::Ok && delivered != ErrorStatus::SendMessage_DestinationSubSystemNotFound) {
    return ErrorStatus::SsoRefresh_FailedToUpdateAccountInfo;
  }
  completeCommand();
  setMode(kCountDown);
  return ErrorStatus::Ok;
}

VORDA_SERVICE_ENTRY_POINTS(ssoRefresh, SsoRefreshTraits)

}  // namespace vorda
