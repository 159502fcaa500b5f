#include "vorda_sdk/services/sso_account_linking.h"

#include "vorda_sdk/core/service_entry_points.h"

namespace vorda {

SubSystem* SsoAccountLinkingTraits::Create() { return SdkNew<SsoAccountLinking>(); }

VORDA_SERVICE_ENTRY_POINTS(ssoAccountLinking, SsoAccountLinkingTraits)

}  // namespace vorda
