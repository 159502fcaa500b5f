/*
 * Registers a new full account with the sign-on service. RegisterAccount checks the command
 * lockout and the six required texts, builds the JSON body from the same field table it checked,
 * and posts it in mode kRegisterAccount. The answer comes to handleWebResponse on the ticking
 * thread, which logs the status and the masked body and completes the command only on 201. The
 * registerAccount entry point finds the context's service and forwards the call to it.
 */
#include "vorda_sdk/services/sso_account_creation.h"

#include "vorda_sdk/core/service_entry_points.h"

namespace vorda {

SubSystem* SsoAccountCreationTraits::Create() { return SdkNew<SsoAccountCreation>(); }

ErrorStatus SsoAccountCreation::RegisterAccount(const AccountRegistration& registration) {
  if (ErrorStatus refused = CheckCommandLockout(); refused != ErrorStatus::Ok) return refused;
  // One row per required text: its JSON key, the caller's text, and the status given when it is
  // empty. The same table drives both the check and the body, so the row order is both the order
  // of the checks and the order of the keys.
  struct Field {
    const char* key;
    const char* value;
    ErrorStatus whenEmpty;
  };
  const Field fields[] = {
      {"firstName", registration.firstName, ErrorStatus::SsoAccountCreation_FirstNameEmptyOrNull},
      {"lastName", registration.lastName, ErrorStatus::SsoAccountCreation_LastNameEmptyOrNull},
      {"dateOfBirth", registration.dateOfBirth, ErrorStatus::SsoAccountCreation_DOBEmptyOrNull},
      {"locale", registration.locale, ErrorStatus::SsoAccountCreation_LocaleEmptyOrNull},
      {"email", registration.email, ErrorStatus::SsoAccountCreation_EmailEmptyOrNull},
      {"password", registration.password, ErrorStatus::SsoAccountCreation_PasswordEmptyOrNull},
  };
  for (const Field& field : fields) {
    // The first empty text ends the command with nothing stored or sent. For example, with
    // firstName set and lastName null the result is SsoAccountCreation_LastNameEmptyOrNull, and
    // the later rows are not looked at.
    if (!SdkStrHasText(field.value)) return field.whenEmpty;
  }
  // BeginRequest has already stored its failure for a missing or non-https endpoint, so the stored
  // status is handed back.
  if (!BeginRequest("/user/accounts")) return getErrorStatus();
  SdkString body;
  const bool built = BuildJsonBody(body, [&fields](JsonObject& root) {
    for (const Field& field : fields) {
      if (!root.SetString(field.key, field.value)) return false;
    }
    return true;
  });
  // A body that cannot be built is stored, unlike the empty-text refusals above, and nothing is
  // sent.
  if (!built) return SetErrorStatus(ErrorStatus::WebRequest_BuildError);
  SetRequestHeaders(
      {ServiceHeader::UserAgent, ServiceHeader::ContentType, ServiceHeader::CacheControl, ServiceHeader::Authorization});
  return SendRequest(WebRequestMethod::Post, kRegisterAccount, body.c_str());
}

// No access check: a refused registration is a refusal whatever its status.
ErrorStatus SsoAccountCreation::handleWebResponse(WebRequest* webRequest) {
  if (ErrorStatus failed = ResponsePrologue(*webRequest); failed != ErrorStatus::Ok) return failed;
  // Only an answer to the registration is handled; any other mode gives the linking service's
  // unexpected-response status.
  if (getMode() != kRegisterAccount) return ErrorStatus::SsoAccountLinking_UnexpectedResponseReceived;
  const int code = webRequest->GetResponseCode();
  logf(kSdkLogInfo, "handleRegisterAccountResponse response code: %d", code);
  if (webRequest->GetResponseBodySize() > 0) {
    logf(kSdkLogDebug, "%s", "handleRegisterAccountResponse response body: ");
    logMaskedJson(kSdkLogDebug, "", webRequest->GetResponseBody());
  }
  // There is no access check, so 401 and 403 reach this line like any other non-201 status.
  if (code != 201) return ErrorStatus::WebResponse_UnexpectedResponseCode;
  completeCommand();
  return ErrorStatus::Ok;
}

VORDA_SERVICE_ENTRY_POINTS(ssoAccountCreation, SsoAccountCreationTraits)

namespace ssoAccountCreation {

ErrorStatus registerAccount(const AccountRegistration& registration, int context) {
  return ForwardToService<SsoAccountCreation>(context, [&](SsoAccountCreation& service) {
    return service.RegisterAccount(registration);
  });
}

}  // namespace ssoAccountCreation

}  // namespace vorda
