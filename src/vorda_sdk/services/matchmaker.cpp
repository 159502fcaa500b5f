#include "vorda_sdk/services/matchmaker.h"

#include "vorda_sdk/core/service_entry_points.h"

namespace vorda {

SubSystem* MatchmakerTraits::Create() { return SdkNew<Matchmaker>(); }

VORDA_SERVICE_ENTRY_POINTS(matchmaker, MatchmakerTraits)

}  // namespace vorda
