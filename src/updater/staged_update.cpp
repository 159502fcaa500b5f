#include "updater/staged_update.h"

#include "foundation/logger.h"

namespace ravo {

void CompleteStagedUpdate(bool& /*rollback*/) {
  RAVO_LOG_AS(kTidewellUnit, kLogInfo, "Staged update completion not built yet: no staged update was installed");
}

}  // namespace ravo
