#include "updater/pending_engine.h"

#include "foundation/logger.h"

namespace ravo::pending {

bool InstallPackageDirectly(const std::filesystem::path& /*package*/, const std::filesystem::path& /*folder*/,
                            const InstallProgress& /*progress*/) {
  RAVO_LOG_AS("updater.cpp", kLogError, "Package installation not available yet");
  return false;
}

bool InstallPackageWithHelper(const std::filesystem::path& /*zipPath*/, const std::filesystem::path& /*targetFolder*/) {
  RAVO_LOG_AS("updater.cpp", kLogError, "Elevated installer not available yet");
  return false;
}

platform::HANDLE StartBackgroundUpdaterThread() {
  RAVO_LOG_AS(kTidewellUnit, kLogInfo, "Background updater not available yet");
  return nullptr;
}

}  // namespace ravo::pending
