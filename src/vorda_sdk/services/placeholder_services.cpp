// The account and commerce services that are still placeholders, one row
// each. A service that lands adds its own files beside this one (its class
// over Service<Traits> and VORDA_SERVICE_ENTRY_POINTS for its namespace)
// and deletes its row here. The blank lines between rows keep such
// deletions on separate branches from touching each other when they merge.
#include "vorda_sdk/core/placeholder_service.h"
#include "vorda_sdk/core/service_entry_points.h"

namespace vorda {

VORDA_PLACEHOLDER_SERVICE(ssoHeartBeat, SsoHeartBeat)

VORDA_PLACEHOLDER_SERVICE(ssoRefresh, SsoRefresh)

VORDA_PLACEHOLDER_SERVICE(ssoLegalDocuments, SsoLegalDocuments)

VORDA_PLACEHOLDER_SERVICE(ssoAccountLinking, SsoAccountLinking)

VORDA_PLACEHOLDER_SERVICE(ssoAccountCreation, SsoAccountCreation)

VORDA_PLACEHOLDER_SERVICE(entitlements, Entitlements)

VORDA_PLACEHOLDER_SERVICE(catalog, Catalog)

VORDA_PLACEHOLDER_SERVICE(purchasing, Purchasing)

VORDA_PLACEHOLDER_SERVICE(promo, PromoService)

VORDA_PLACEHOLDER_SERVICE(promov2, PromoV2)

VORDA_PLACEHOLDER_SERVICE(wallets, Wallets)

VORDA_PLACEHOLDER_SERVICE(matchmaker, Matchmaker)

VORDA_PLACEHOLDER_SERVICE(cloudData, CloudData)

}  // namespace vorda
