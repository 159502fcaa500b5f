// Account creation: registers a new full account with the sign-on service
// for the signed-in user. A 201 answer completes the command; any other
// answer, 401 and 403 included, gives WebResponse_UnexpectedResponseCode.
//
// Threads: the ticking thread.
#pragma once

#include <cstdint>

#include "vorda_sdk/services/service_template.h"

namespace vorda {

// What a new account is registered with; every text is required.
struct AccountRegistration {
  const char* firstName = nullptr;
  const char* lastName = nullptr;
  const char* dateOfBirth = nullptr;
  const char* locale = nullptr;
  const char* email = nullptr;
  const char* password = nullptr;
};

struct SsoAccountCreationTraits : StandardServiceTraits {
  static constexpr SubSystemId kId = SubSystemId::SsoAccountCreation;
  static constexpr const char* kModeNames[] = {"None", "RegisterAccount", nullptr};
  static SubSystem* Create();
};

class SsoAccountCreation final : public StandardService<SsoAccountCreationTraits> {
 public:
  static constexpr std::uint32_t kRegisterAccount = 1;

  // An answer in a mode other than RegisterAccount gives 47, which stays.
  ErrorStatus handleWebResponse(WebRequest* webRequest) override;

  // POST {sso}/user/accounts with the six texts under "firstName",
  // "lastName", "dateOfBirth", "locale", "email" and "password". The first
  // empty one, in that order, gives 113 to 118 (not stored, nothing sent).
  ErrorStatus RegisterAccount(const AccountRegistration& registration);
};

namespace ssoAccountCreation {
// The command of the context's service; 121 without one (an id beyond the table is logged).
ErrorStatus registerAccount(const AccountRegistration& registration, int context);
}  // namespace ssoAccountCreation

}  // namespace vorda
