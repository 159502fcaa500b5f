// Promotions: the first-party stores and their promotions. It has no commands
// yet and sends nothing.
//
// Threads: the ticking thread.
#pragma once

#include "vorda_sdk/services/service_template.h"

namespace vorda {

struct PromoServiceTraits : StandardServiceTraits {
  static constexpr SubSystemId kId = SubSystemId::PromoService;
  static constexpr const char* kModeNames[] = {"None", "FetchStores", "FetchPromotions", nullptr};
  static SubSystem* Create();
};

class PromoService final : public StandardService<PromoServiceTraits> {};

}  // namespace vorda
