#include "vorda_sdk/services/purchasing.h"

#include "vorda_sdk/core/service_entry_points.h"

namespace vorda {

SubSystem* PurchasingTraits::Create() { return SdkNew<Purchasing>(); }

VORDA_SERVICE_ENTRY_POINTS(purchasing, PurchasingTraits)

}  // namespace vorda
