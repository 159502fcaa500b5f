// Cloud data: records of the user, of the user for this product and of the
// game, created, read, updated and deleted. It has no commands yet and sends
// nothing.
//
// Threads: the ticking thread.
#pragma once

#include "vorda_sdk/services/service_template.h"

namespace vorda {

struct CloudDataTraits : StandardServiceTraits {
  static constexpr SubSystemId kId = SubSystemId::CloudData;
  static constexpr const char* kModeNames[] = {"None", "UserGlobalCreate", "UserGlobalRead", "UserGlobalUpdate",
                                               "UserGlobalDelete", "UserProductCreate", "UserProductRead",
                                               "UserProductUpdate", "UserProductDelete", "GameCreate", "GameRead",
                                               "GameUpdate", "GameDelete", nullptr};
  static SubSystem* Create();
};

class CloudData final : public StandardService<CloudDataTraits> {};

}  // namespace vorda
