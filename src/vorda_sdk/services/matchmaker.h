// Matchmaking: creates a match request, follows its status and cancels it. It
// has no commands yet and sends nothing.
//
// Threads: the ticking thread.
#pragma once

#include "vorda_sdk/services/service_template.h"

namespace vorda {

struct MatchmakerTraits : StandardServiceTraits {
  static constexpr SubSystemId kId = SubSystemId::Matchmaker;
  static constexpr const char* kModeNames[] = {"None", "CreateMatchRequest", "RequestMatchStatus",
                                               "CancelMatchmaking", nullptr};
  static SubSystem* Create();
};

class Matchmaker final : public StandardService<MatchmakerTraits> {};

}  // namespace vorda
