#include "updater/local_packages.h"

#include "foundation/logger.h"

namespace ravo {

void ResolveSourceDirectory(const LocalPackageInstaller& /*install*/) {
  RAVO_LOG_AS("updater.cpp", kLogInfo, "Local launcher packages not built yet: no local package was looked for");
}

}  // namespace ravo
