#include "vorda_sdk/services/promo_service.h"

#include "vorda_sdk/core/service_entry_points.h"

namespace vorda {

SubSystem* PromoServiceTraits::Create() { return SdkNew<PromoService>(); }

VORDA_SERVICE_ENTRY_POINTS(promo, PromoServiceTraits)

}  // namespace vorda
