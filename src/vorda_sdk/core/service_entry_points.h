// The entry points the provider contexts start, tick and shut down, for
// each of the sixteen services in its own namespace. Each namespace is
// defined by exactly one unit, the service's own. A service's commands are
// declared in its own header.
#pragma once

#include "vorda_sdk/core/service_unit.h"

namespace vorda {

VORDA_DECLARE_SERVICE_ENTRY_POINTS(discovery)
VORDA_DECLARE_SERVICE_ENTRY_POINTS(sso)
VORDA_DECLARE_SERVICE_ENTRY_POINTS(ssoRefresh)
VORDA_DECLARE_SERVICE_ENTRY_POINTS(ssoLegalDocuments)
VORDA_DECLARE_SERVICE_ENTRY_POINTS(ssoHeartBeat)
VORDA_DECLARE_SERVICE_ENTRY_POINTS(entitlements)
VORDA_DECLARE_SERVICE_ENTRY_POINTS(ssoAccountLinking)
VORDA_DECLARE_SERVICE_ENTRY_POINTS(telemetry)
VORDA_DECLARE_SERVICE_ENTRY_POINTS(catalog)
VORDA_DECLARE_SERVICE_ENTRY_POINTS(wallets)
VORDA_DECLARE_SERVICE_ENTRY_POINTS(purchasing)
VORDA_DECLARE_SERVICE_ENTRY_POINTS(promo)
VORDA_DECLARE_SERVICE_ENTRY_POINTS(promov2)
VORDA_DECLARE_SERVICE_ENTRY_POINTS(matchmaker)
VORDA_DECLARE_SERVICE_ENTRY_POINTS(cloudData)
VORDA_DECLARE_SERVICE_ENTRY_POINTS(ssoAccountCreation)

namespace telemetry {
// Registers an event name at `index` before the service starts, creating
// the context's instance (not started) when it has none.
ErrorStatus registerEvent(std::uint32_t index, const char* name, int context);
}  // namespace telemetry

}  // namespace vorda
