#include "patcher/launcher_start.h"

#include "patcher/unit_log.h"

namespace ravo {

// Not built yet: no launcher is started.
bool StartLauncherProcess() {
  RAVO_LOG_AS(kTidewellUnit, kLogInfo, "Launcher start not available yet");
  return false;
}

}  // namespace ravo
