// Purchasing: makes a purchase and finalizes one that needs it. It has no
// commands yet and sends nothing.
//
// Threads: the ticking thread.
#pragma once

#include "vorda_sdk/services/service_template.h"

namespace vorda {

struct PurchasingTraits : StandardServiceTraits {
  static constexpr SubSystemId kId = SubSystemId::Purchasing;
  static constexpr const char* kModeNames[] = {"None", "MakePurchase", "FinalizePurchase", nullptr};
  static SubSystem* Create();
};

class Purchasing final : public StandardService<PurchasingTraits> {};

}  // namespace vorda
