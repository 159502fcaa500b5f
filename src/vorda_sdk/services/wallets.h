// Wallets: the signed-in user's wallets. It has no commands yet and sends
// nothing.
//
// Threads: the ticking thread.
#pragma once

#include "vorda_sdk/services/service_template.h"

namespace vorda {

struct WalletsTraits : StandardServiceTraits {
  static constexpr SubSystemId kId = SubSystemId::Wallets;
  static constexpr const char* kModeNames[] = {"None", "FetchWallets", nullptr};
  static SubSystem* Create();
};

class Wallets final : public StandardService<WalletsTraits> {};

}  // namespace vorda
