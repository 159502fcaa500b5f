#include "patcher/relaunch.h"

#include "patcher/unit_log.h"

namespace ravo {

// Not built yet: the copy is never started, so the run goes on in place.
int RestartFromVersionedFolder(const std::string& storefront, const platform::WString& /*prefix*/, bool /*elevated*/,
                               bool /*throughTask*/) {
  RAVO_LOG_AS(kTidewellUnit, kLogInfo, "Relaunch from a versioned copy not built yet: no copy was started ({})",
              storefront);
  return 10;
}

}  // namespace ravo
