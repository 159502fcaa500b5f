// Catalog: the offers of a store. It has no commands yet and sends nothing.
//
// Threads: the ticking thread.
#pragma once

#include "vorda_sdk/services/service_template.h"

namespace vorda {

struct CatalogTraits : StandardServiceTraits {
  static constexpr SubSystemId kId = SubSystemId::Catalog;
  static constexpr const char* kModeNames[] = {"None", "FetchOffers", nullptr};
  static SubSystem* Create();
};

class Catalog final : public StandardService<CatalogTraits> {};

}  // namespace vorda
