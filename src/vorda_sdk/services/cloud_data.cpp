#include "vorda_sdk/services/cloud_data.h"

#include "vorda_sdk/core/service_entry_points.h"

namespace vorda {

SubSystem* CloudDataTraits::Create() { return SdkNew<CloudData>(); }

VORDA_SERVICE_ENTRY_POINTS(cloudData, CloudDataTraits)

}  // namespace vorda
