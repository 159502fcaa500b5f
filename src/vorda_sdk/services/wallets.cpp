#include "vorda_sdk/services/wallets.h"

#include "vorda_sdk/core/service_entry_points.h"

namespace vorda {

SubSystem* WalletsTraits::Create() { return SdkNew<Wallets>(); }

VORDA_SERVICE_ENTRY_POINTS(wallets, WalletsTraits)

}  // namespace vorda
