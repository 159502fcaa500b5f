// Account linking: links the signed-in platform account to a full account
// (a new one or an existing one) and unlinks it again. A success marks the
// account linked or unlinked through sign-on, which announces it; a refusal
// becomes one of the linking statuses by the answer's error code.
//
// Threads: the ticking thread.
#pragma once

#include <cstdint>

#include "vorda_sdk/services/service_template.h"

namespace vorda {

struct SsoAccountLinkingTraits : StandardServiceTraits {
  static constexpr SubSystemId kId = SubSystemId::SsoAccountLinking;
  static constexpr const char* kModeNames[] = {"None", "CreateAndLink", "LinkExisting", "Unlink", nullptr};
  static SubSystem* Create();
};

class SsoAccountLinking final : public StandardService<SsoAccountLinkingTraits> {
 public:
  static constexpr std::uint32_t kCreateAndLink = 1;
  static constexpr std::uint32_t kLinkExisting = 2;
  static constexpr std::uint32_t kUnlink = 3;

  // A link answer in a mode other than the three gives 47.
  ErrorStatus handleWebResponse(WebRequest* webRequest) override;

  // POST {sso}/user/accounts/me/links {"createAccount":…,"email":…,"password":…}.
  // Not stored, nothing sent: 103 when the account is linked already, then
  // 45 for an empty email, 46 for an empty password.
  ErrorStatus CreateAndLink(const char* email, const char* password);
  ErrorStatus LinkExisting(const char* email, const char* password);
  // DELETE {sso}/user/accounts/me/links; 104 (not stored, nothing sent) when not linked.
  ErrorStatus Unlink();

  // Tells sign-on the account is linked (or unlinked, with no parent
  // account); Ok also when sign-on is not in the context.
  ErrorStatus SetAccountLinked(bool linked);

 private:
  ErrorStatus SendLinkRequest(std::uint32_t mode, const char* email, const char* password);
  ErrorStatus HandleLinkResponse(const WebRequest& response);
  ErrorStatus HandleUnlinkResponse(const WebRequest& response);
};

namespace ssoAccountLinking {
// The commands of the context's service; 121 without one (an id beyond the table is logged).
ErrorStatus createAndLink(const char* email, const char* password, int context);
ErrorStatus linkExisting(const char* email, const char* password, int context);
ErrorStatus unlink(int context);
}  // namespace ssoAccountLinking

}  // namespace vorda
