// Entitlements: the signed-in user's owned items, fetched and consumed. It has
// no commands yet and sends nothing.
//
// Threads: the ticking thread.
#pragma once

#include "vorda_sdk/services/service_template.h"

namespace vorda {

struct EntitlementsTraits : StandardServiceTraits {
  static constexpr SubSystemId kId = SubSystemId::Entitlements;
  static constexpr const char* kModeNames[] = {"None", "FetchEntitlements", "ConsumeEntitlements", nullptr};
  static SubSystem* Create();
};

class Entitlements final : public StandardService<EntitlementsTraits> {};

}  // namespace vorda
