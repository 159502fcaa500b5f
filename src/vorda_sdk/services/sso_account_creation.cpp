#include "vorda_sdk/services/sso_account_creation.h"

#include "vorda_sdk/core/service_entry_points.h"

namespace vorda {

SubSystem* SsoAccountCreationTraits::Create() { return SdkNew<SsoAccountCreation>(); }

VORDA_SERVICE_ENTRY_POINTS(ssoAccountCreation, SsoAccountCreationTraits)

}  // namespace vorda
