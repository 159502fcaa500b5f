#include "vorda_sdk/services/promo_v2.h"

#include "vorda_sdk/core/service_entry_points.h"

namespace vorda {

SubSystem* PromoV2Traits::Create() { return SdkNew<PromoV2>(); }

VORDA_SERVICE_ENTRY_POINTS(promov2, PromoV2Traits)

}  // namespace vorda
