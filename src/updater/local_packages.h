// Local launcher packages: a Steam or Epic install can carry a launcher
// package beside this program ("launcher.json" and its zip), which is
// installed at start-up, without a download, when it is newer than the
// installed launcher. Runs on the update-check thread.
#pragma once

#include <functional>
#include <string>

#include "platform/types.h"

namespace ravo {

// Receives (package zip path, version text, the zip's SHA-256 text).
using LocalPackageInstaller =
    std::function<void(const platform::WString& zip, const std::string& version, const std::string& sha256)>;

// Finds the local package of this install and hands it to `install` (at most
// once) when it is to be installed. Not built yet: logs so and finds nothing.
void ResolveSourceDirectory(const LocalPackageInstaller& install);

}  // namespace ravo
