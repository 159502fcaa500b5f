// The discovery service: asks the discovery endpoint (built from the
// context's environment, not discovered itself) which services exist, hands
// each entry of the answer to the services it belongs to as a discovery
// entry message, and then broadcasts the account, so every service picks up
// its endpoint and the application's authorization header. It is the first
// request of every context; nothing else can send before it completed.
//
// Threads: driven by the ticking thread (the program may send the first
// request from the thread that created the context).
#pragma once

#include <cstdint>

#include "vorda_sdk/core/environment_config.h"
#include "vorda_sdk/core/service_unit.h"

namespace vorda {

struct DiscoveryTraits {
  static constexpr SubSystemId kId = SubSystemId::Discovery;
  static constexpr const char* kModeNames[] = {"None", "Begin", nullptr};
  static constexpr LockoutMask kShutdownMask = lockout::kFsmStateNotOffline;
  static SubSystem* Create();
  // The service's own endpoint from the context's environment; UnknownError
  // when it has no scheme or host.
  static ErrorStatus Prepare(SubSystem& service, int context);
};

class Discovery : public Service<DiscoveryTraits> {
 public:
  static constexpr std::uint32_t kBegin = 1;
  // Restarts from an unfollowed redirect per request before it counts as an invalid location.
  static constexpr std::uint32_t kMaxRedirects = 10;

  Discovery();
  ~Discovery() override;

  // Name "discovery", base URL scheme + "://" + host + path; false without a scheme or host.
  bool SetEndpointFromEnvironment(const EnvironmentConfig& environment);
  // GET base URL + "/services" (lockout 0x30C, its refusal stored); the stored status.
  ErrorStatus RequestServices();
  // Routes the answer's entries; a 3xx with an https "Location" starts again there.
  ErrorStatus handleWebResponse(WebRequest* webRequest) override;
  // Sends `entry` as a discovery entry message to the services of `name`
  // ("sso" to the six sign-on services); services absent from the context
  // are passed over.
  virtual ErrorStatus sendConfigData(const char* name, JsonObject* entry);

 private:
  ErrorStatus requestServices();
  ErrorStatus routeEntries(const WebRequest& webRequest);
  void broadcastApplicationId();

  std::uint32_t redirects_ = 0;  // restarts from an unfollowed redirect for the current request
};

namespace discovery {
// Discovery::RequestServices of the context's service; 121 without one.
ErrorStatus requestServices(int context);
}  // namespace discovery

}  // namespace vorda
