#include "patcher/pending_steps.h"

#include "foundation/paths.h"
#include "patcher/patcher_state.h"
#include "patcher/splash_window.h"
#include "patcher/unit_log.h"
#include "updater/background_updater.h"

namespace ravo::pending {

bool CheckPatcherUpdate() {
  RAVO_LOG_AS("updater_shared.cpp", kLogInfo,
              "Patcher self-update not built yet: this program was not checked for updates");
  return false;
}

bool InstallPackageWithHelper(const platform::WString& /*package*/, const platform::WString& /*destination*/) {
  RAVO_LOG_AS("updater.cpp", kLogError, "Elevated installer not built yet: nothing was installed");
  return false;
}

void StartCheckUpdate() {
  RAVO_LOG_AS(kTidewellUnit, kLogInfo, "Update check not built yet: no update was checked and no launcher was started");
  // Published before ReadyState lets the main thread on, so that its stop
  // order always finds the updater thread and waits for it.
  UpdateThreadHandle = StartBackgroundUpdaterThread();
  SignalReadyState();
  RAVO_LOG_AS(kTidewellUnit, kLogInfo, "StartCheckUpdate was called");
  if (SplashUi::Window != nullptr) platform::PostMessageW(SplashUi::Window, platform::WM_CLOSE, 0, 0);
}

}  // namespace ravo::pending
