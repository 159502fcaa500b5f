// Account creation: registers a new full account. It has no commands yet and
// sends nothing.
//
// Threads: the ticking thread.
#pragma once

#include "vorda_sdk/services/service_template.h"

namespace vorda {

struct SsoAccountCreationTraits : StandardServiceTraits {
  static constexpr SubSystemId kId = SubSystemId::SsoAccountCreation;
  static constexpr const char* kModeNames[] = {"None", "RegisterAccount", nullptr};
  static SubSystem* Create();
};

class SsoAccountCreation final : public StandardService<SsoAccountCreationTraits> {};

}  // namespace vorda
