#include "updater/local_packages.h"

#include "foundation/logger.h"

namespace ravo {

void ResolveSourceDirectory(const LocalPackageInstaller& /*install*/) {
  RAVO_LOG_AS("updater.cpp", kLogInfo, "Local launcher packages not available yet; none installed");
}

}  // namespace ravo
