// Promotions, second form: the first-party stores, their promotions and the
// claim of a direct entitlement. It has no commands yet and sends nothing.
//
// Threads: the ticking thread.
#pragma once

#include "vorda_sdk/services/service_template.h"

namespace vorda {

struct PromoV2Traits : StandardServiceTraits {
  static constexpr SubSystemId kId = SubSystemId::PromoV2;
  static constexpr const char* kModeNames[] = {"None", "FetchStores", "FetchPromotions", "ClaimDirectEntitlement",
                                               nullptr};
  static SubSystem* Create();
};

class PromoV2 final : public StandardService<PromoV2Traits> {};

}  // namespace vorda
