// Account linking: links the signed-in platform account to a full account (a
// new one or an existing one) and unlinks it again. It has no commands yet and
// sends nothing.
//
// Threads: the ticking thread.
#pragma once

#include "vorda_sdk/services/service_template.h"

namespace vorda {

struct SsoAccountLinkingTraits : StandardServiceTraits {
  static constexpr SubSystemId kId = SubSystemId::SsoAccountLinking;
  static constexpr const char* kModeNames[] = {"None", "CreateAndLink", "LinkExisting", "Unlink", nullptr};
  static SubSystem* Create();
};

class SsoAccountLinking final : public StandardService<SsoAccountLinkingTraits> {};

}  // namespace vorda
