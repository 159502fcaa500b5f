#include "vorda_sdk/services/entitlements.h"

#include "vorda_sdk/core/service_entry_points.h"

namespace vorda {

SubSystem* EntitlementsTraits::Create() { return SdkNew<Entitlements>(); }

VORDA_SERVICE_ENTRY_POINTS(entitlements, EntitlementsTraits)

}  // namespace vorda
