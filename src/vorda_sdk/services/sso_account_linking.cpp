/*
 * Links the signed-in platform account to a full account and unlinks it again. CreateAndLink and
 * LinkExisting share SendLinkRequest and differ only in their mode and the "createAccount" flag;
 * Unlink sends a DELETE to the same path. handleWebResponse dispatches on the mode the command
 * started in. A 201 link answer or a 204 unlink answer is passed to sign-on through
 * SetAccountLinked before the command completes, and a refused link becomes a linking status by
 * the error code in its body. The account's isLinked flag decides which of the commands may start.
 */
#include "vorda_sdk/services/sso_account_linking.h"

#include "vorda_sdk/core/service_entry_points.h"
#include "vorda_sdk/core/vorda_services.h"

namespace vorda {

namespace {

constexpr const char* kLinksPath = "/user/accounts/me/links";

// Pairs an error code from a refusal body with the status it yields; HandleLinkResponse scans
// kRefusals in order and stops at the first match.
struct RefusalCode {
  std::int32_t code;
  ErrorStatus status;
};

// The sign-on service's error codes for a refused link.
constexpr RefusalCode kRefusals[] = {
    {4005014, ErrorStatus::SsoAccountLinking_InvalidEmail},
    {4005016, ErrorStatus::SsoAccountLinking_InvalidPassword},
    {4005022, ErrorStatus::SsoAccountLinking_UserUnderage},
    {4006320, ErrorStatus::SsoAccountLinking_IncorrectCredentials},
    {4036371, ErrorStatus::SsoAccountLinking_VerificationIncomplete},
    {4006381, ErrorStatus::SsoAccountLinking_EmailNotFound},
    {4036429, ErrorStatus::SsoAccountLinking_AccountBanned},
    {4036430, ErrorStatus::SsoAccountLinking_AccountLocked},
    {4095015, ErrorStatus::SsoAccountLinking_FullAlreadyExists},
    {4099020, ErrorStatus::SsoAccountLinking_FullAlreadyLinked},
    {4099021, ErrorStatus::SsoAccountLinking_PlatformOrSocialAlreadyLinked},
};

// Without account info the account counts as not linked, so a link command may start and Unlink is
// refused.
bool AccountIsLinked() {
  const AccountInfo* account = VordaServices::getAccountInfo();
  return account && account->isLinked;
}

}  // namespace

SubSystem* SsoAccountLinkingTraits::Create() { return SdkNew<SsoAccountLinking>(); }

ErrorStatus SsoAccountLinking::CreateAndLink(const char* email, const char* password) {
  return SendLinkRequest(kCreateAndLink, email, password);
}

ErrorStatus SsoAccountLinking::LinkExisting(const char* email, const char* password) {
  return SendLinkRequest(kLinkExisting, email, password);
}

ErrorStatus SsoAccountLinking::SendLinkRequest(std::uint32_t mode, const char* email, const char* password) {
  if (ErrorStatus refused = CheckCommandLockout(); refused != ErrorStatus::Ok) return refused;
  // The link state is checked before the arguments, so a linked account gets the already-linked
  // status even when email and password are empty.
  if (AccountIsLinked()) return ErrorStatus::CantExecuteCommand_SsoAccountIsAlreadyLinked;
  if (!SdkStrHasText(email)) return ErrorStatus::SsoAccountLinking_EmailEmptyOrNull;
  if (!SdkStrHasText(password)) return ErrorStatus::SsoAccountLinking_PasswordEmptyOrNull;
  if (!BeginRequest(kLinksPath)) return getErrorStatus();
  SdkString body;
  // The createAccount flag is the only difference between the two link bodies: true for
  // kCreateAndLink, false for kLinkExisting.
  const bool built = BuildJsonBody(body, [&](JsonObject& root) {
    return root.SetBool("createAccount", mode == kCreateAndLink) && root.SetString("email", email) &&
           root.SetString("password", password);
  });
  if (!built) return SetErrorStatus(ErrorStatus::WebRequest_BuildError);
  SetRequestHeaders(
      {ServiceHeader::UserAgent, ServiceHeader::ContentType, ServiceHeader::CacheControl, ServiceHeader::Authorization});
  // The mode passed here is the one handleWebResponse switches on, which is how both link commands
  // reach HandleLinkResponse.
  return SendRequest(WebRequestMethod::Post, mode, body.c_str());
}

ErrorStatus SsoAccountLinking::Unlink() {
  if (ErrorStatus refused = CheckCommandLockout(); refused != ErrorStatus::Ok) return refused;
  if (!AccountIsLinked()) return ErrorStatus::CantExecuteCommand_SsoAccountIsNotLinked;
  if (!BeginRequest(kLinksPath)) return getErrorStatus();
  SetRequestHeaders(
      {ServiceHeader::UserAgent, ServiceHeader::ContentType, ServiceHeader::CacheControl, ServiceHeader::Authorization});
  return SendRequest(WebRequestMethod::Delete, kUnlink);
}

ErrorStatus SsoAccountLinking::handleWebResponse(WebRequest* webRequest) {
  // A prologue failure is returned before the mode is looked at.
  if (ErrorStatus failed = ResponsePrologue(*webRequest); failed != ErrorStatus::Ok) return failed;
  switch (getMode()) {
    case kCreateAndLink:
    case kLinkExisting:
      return HandleLinkResponse(*webRequest);
    case kUnlink:
      return HandleUnlinkResponse(*webRequest);
    default:
      return ErrorStatus::SsoAccountLinking_UnexpectedResponseReceived;
  }
}

ErrorStatus SsoAccountLinking::HandleLinkResponse(const WebRequest& response) {
  const int code = response.GetResponseCode();
  logf(kSdkLogInfo, "HandleLinkResponse response code: %d", code);
  if (response.GetResponseBodySize() > 0) {
    logf(kSdkLogInfo, "%s", "HandleLinkResponse response body: ");
    logMaskedJson(kSdkLogInfo, "", response.GetResponseBody());
  }
  if (code == 201) {
    // The command completes only when sign-on takes the change; a failed update is returned and
    // the command is left open.
    const ErrorStatus linked = SetAccountLinked(true);
    if (linked == ErrorStatus::Ok) completeCommand();
    return linked;
  }
  // The refusal's own code says more than the HTTP status; without one the
  // access check decides.
  auto accessOrUnexpected = [&] {
    // Used for a refusal whose code is unknown: 401 and 403 give the access statuses, any other
    // status gives WebResponse_UnexpectedResponseCode.
    const ErrorStatus denied = CheckAccessDenied(response);
    return denied != ErrorStatus::Ok ? denied : ErrorStatus::WebResponse_UnexpectedResponseCode;
  };
  JsonPtr<JsonDocument> document;
  JsonPtr<JsonObject> refusal;
  // A body that is not a JSON object skips the code table.
  if (!ParseJsonObject(response.GetResponseBody(), document, refusal)) return accessOrUnexpected();
  std::int32_t refusalCode = 0;
  // refusalCode starts at 0, a code no row carries, so a body without a code falls through to the
  // access check.
  JsonReadInt(*refusal.get(), "code", refusalCode);
  const char* message = nullptr;
  if (JsonReadString(*refusal.get(), "message", message)) logf(kSdkLogError, "%s", message);
  for (const RefusalCode& known : kRefusals) {
    if (known.code != refusalCode) continue;
    // The platform account is linked already: the account says so from now on.
    if (known.status == ErrorStatus::SsoAccountLinking_PlatformOrSocialAlreadyLinked) SetAccountLinked(true);
    return known.status;
  }
  return accessOrUnexpected();
}

ErrorStatus SsoAccountLinking::HandleUnlinkResponse(const WebRequest& response) {
  // Unlike the link answer, the access check comes first, so a 401 or a 403 returns before the
  // status is logged.
  if (ErrorStatus denied = CheckAccessDenied(response); denied != ErrorStatus::Ok) return denied;
  const int code = response.GetResponseCode();
  logf(kSdkLogInfo, "HandleUnlinkResponse response code: %d", code);
  if (response.GetResponseBodySize() > 0) {
    logf(kSdkLogInfo, "%s", "HandleUnlinkResponse response body :");
    logMaskedJson(kSdkLogInfo, "", response.GetResponseBody());
  }
  if (code != 204) return ErrorStatus::WebResponse_UnexpectedResponseCode;
  const ErrorStatus unlinked = SetAccountLinked(false);
  if (unlinked == ErrorStatus::Ok) completeCommand();
  return unlinked;
}

ErrorStatus SsoAccountLinking::SetAccountLinked(bool linked) {
  const ErrorStatus sent = SendAccountInfoUpdate([linked](JsonObject& changes) {
    // Linking sets only isAccountLinked. Unlinking also sets parentAccountId to an empty text, and
    // the && makes any failed set fail the whole change.
    return changes.SetBool("isAccountLinked", linked) && (linked || changes.SetString("parentAccountId", ""));
  });
  // A context without sign-on counts as success, so link and unlink still complete there.
  return sent == ErrorStatus::SendMessage_DestinationSubSystemNotFound ? ErrorStatus::Ok : sent;
}

VORDA_SERVICE_ENTRY_POINTS(ssoAccountLinking, SsoAccountLinkingTraits)

namespace ssoAccountLinking {

ErrorStatus createAndLink(const char* email, const char* password, int context) {
  return ForwardToService<SsoAccountLinking>(context, [&](SsoAccountLinking& service) {
    return service.CreateAndLink(email, password);
  });
}

ErrorStatus linkExisting(const char* email, const char* password, int context) {
  return ForwardToService<SsoAccountLinking>(context, [&](SsoAccountLinking& service) {
    return service.LinkExisting(email, password);
  });
}

ErrorStatus unlink(int context) {
  return ForwardToService<SsoAccountLinking>(context, [&](SsoAccountLinking& service) { return service.Unlink(); });
}

}  // namespace ssoAccountLinking

}  // namespace vorda
