/*
 * Stands in for starting the background updater: it logs that the updater is unavailable and
 * returns a null handle.
 */
#include "updater/pending_engine.h"

#include "foundation/logger.h"

namespace ravo::pending {

platform::HANDLE StartBackgroundUpdaterThread() {
  RAVO_LOG_AS(kTidewellUnit, kLogInfo, "Background updater not available yet");
  return nullptr;
}

}  // namespace ravo::pending
