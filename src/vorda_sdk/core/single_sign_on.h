// Sign-on: signs the user in with platform credentials sent to the sign-on
// endpoint, or with tokens the caller already holds, and keeps the
// process-wide account that every other service reads. It hands the
// sign-on answer to token refresh and legal documents, announces every
// change of the account to all services, and fetches a linked account's
// display name. Shutting it down signs the user out.
//
// Threads: driven by the ticking thread; started and shut down with its context.
#pragma once

#include <cstdint>

#include "vorda_sdk/core/service_unit.h"

namespace vorda {

struct SingleSignOnTraits {
  static constexpr SubSystemId kId = SubSystemId::SingleSignOn;
  static constexpr const char* kModeNames[] = {"None", "Login", "Logout", "RetrieveDisplayName", "CreateDisplayName",
                                               nullptr};
  static constexpr LockoutMask kShutdownMask = 0;  // the service decides in ShutDown
  static SubSystem* Create();
};

class SingleSignOn final : public Service<SingleSignOnTraits> {
 public:
  static constexpr std::uint32_t kLogin = 1;
  static constexpr std::uint32_t kLogout = 2;
  static constexpr std::uint32_t kRetrieveDisplayName = 3;
  static constexpr std::uint32_t kCreateDisplayName = 4;

  SingleSignOn();
  ~SingleSignOn() override;

  // Resets the account for the application and announces it.
  ErrorStatus startUp() override;
  // Signs out (or cancels a request in flight) and goes Offline; a signed-in
  // service must be Completed.
  ErrorStatus shutDown(LockoutMask mask) override;
  // Discovery entries and account updates; other types answer 21.
  ErrorStatus HandleMessage(MessageType type, JsonObject* payload) override;
  ErrorStatus handleWebResponse(WebRequest* webRequest) override;

  // POSTs the caller's credentials text as it is; Ok once sent.
  ErrorStatus Login(const char* credentialsJson);
  // Signs in with the caller's tokens, without a request.
  ErrorStatus InjectAuth(const char* tokensJson);
  // The account as JSON to every service but this one.
  void BroadcastSsoAccountInfo();

  bool hasDisplayName() const { return hasDisplayName_; }
  const SdkString& displayName() const { return displayName_; }
  const SdkString& displayNameSuffix() const { return displayNameSuffix_; }

 private:
  ErrorStatus handleLoginResponse(WebRequest& webRequest);
  ErrorStatus readAccountIdentity(JsonObject& answer);
  // Hands the answer to legal documents, then token refresh; absent ones count as Ok.
  ErrorStatus forwardLoginAnswer(JsonObject& answer, bool toLegalDocuments);
  // The forward failed: the user is signed out again and everybody is told.
  ErrorStatus failSignIn(ErrorStatus failure);
  void updateAccountInfo(JsonObject& payload);
  void fetchDisplayName();

  SdkString displayName_;
  SdkString displayNameSuffix_;
  bool hasDisplayName_ = false;
};

namespace sso {
// The commands of the context's service; 121 without one (an id beyond the table is logged).
ErrorStatus login(const char* credentialsJson, int context);
ErrorStatus injectAuth(const char* tokensJson, int context);
// Shuts the context's service down and starts it again (signing a user out); nothing without one.
void restart(int context);
}  // namespace sso

}  // namespace vorda
