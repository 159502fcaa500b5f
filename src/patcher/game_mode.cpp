#include "patcher/game_mode.h"

#include "patcher/unit_log.h"

namespace ravo {

// Not built yet: nothing is shown and no game is started.
void RunGameMode(bool steamDeck) { RAVO_LOG_AS(kTidewellUnit, kLogInfo, "Game mode not available yet (Steam Deck: {})", steamDeck); }

}  // namespace ravo
