#include "patcher/steam_identity.h"

#include "patcher/unit_log.h"

namespace ravo {

// Not built yet: no identity is read.
SteamLaunchIdentity CollectSteamIdentity(const std::string& /*storefront*/) { return {}; }

// Not built yet: no prefix (the relaunch that would use it is not built either).
platform::WString BuildLauncherArguments(const std::string& storefront) {
  RAVO_LOG_AS(kTidewellUnit, kLogInfo, "Launcher arguments for {} not available yet", storefront);
  return {};
}

}  // namespace ravo
