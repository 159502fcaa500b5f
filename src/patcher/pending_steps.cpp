/*
 * Logs, under another unit's name, that this program's self-update check did not run, and returns
 * false.
 */
#include "patcher/pending_steps.h"

#include "foundation/paths.h"
#include "patcher/unit_log.h"

namespace ravo::pending {

bool CheckPatcherUpdate() {
  RAVO_LOG_AS("updater_shared.cpp", kLogInfo,
              "Patcher self-update not built yet: this program was not checked for updates");
  return false;
}

}  // namespace ravo::pending
