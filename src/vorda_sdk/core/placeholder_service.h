// Stand-ins for services that are not built yet, so that every provider
// context still starts, ticks and shuts down all sixteen services in their
// fixed orders. A placeholder has its service's name and id and the one
// mode "None"; it never sends a request, and it accepts what its real
// service will be sent: discovery entries, account broadcasts and the
// sign-on answer.
//
//   VORDA_PLACEHOLDER_SERVICE(wallets, Wallets)
//
// inside namespace vorda defines the namespace's entry points over a
// placeholder. A service that lands defines its namespace itself and its
// placeholder line goes.
#pragma once

#include "vorda_sdk/core/service_unit.h"
#include "vorda_sdk/core/sdk_utils.h"

namespace vorda {

template <typename Traits>
class PlaceholderService final : public Service<Traits> {
 public:
  ~PlaceholderService() override { this->ShutDownIfRunning(lockout::kFsmStateNotOffline); }

  ErrorStatus HandleMessage(MessageType type, JsonObject* payload) override {
    if (type == MessageType::SsoLoginResponse) return ErrorStatus::Ok;
    return SubSystem::HandleMessage(type, payload);
  }
  ErrorStatus handleWebResponse(WebRequest*) override { return ErrorStatus::Ok; }
};

struct PlaceholderModeNames {
  static constexpr const char* kModeNames[] = {"None", nullptr};
};

#define VORDA_PLACEHOLDER_SERVICE(ns, Id)                                                  \
  struct ns##PlaceholderTraits : PlaceholderModeNames {                                    \
    static constexpr SubSystemId kId = SubSystemId::Id;                                    \
    static constexpr LockoutMask kShutdownMask = lockout::kFsmStateNotOffline;             \
    static SubSystem* Create() { return SdkNew<PlaceholderService<ns##PlaceholderTraits>>(); } \
  };                                                                                       \
  VORDA_SERVICE_ENTRY_POINTS(ns, ns##PlaceholderTraits)

}  // namespace vorda
