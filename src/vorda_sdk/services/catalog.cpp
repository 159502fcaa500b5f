#include "vorda_sdk/services/catalog.h"

#include "vorda_sdk/core/service_entry_points.h"

namespace vorda {

SubSystem* CatalogTraits::Create() { return SdkNew<Catalog>(); }

VORDA_SERVICE_ENTRY_POINTS(catalog, CatalogTraits)

}  // namespace vorda
