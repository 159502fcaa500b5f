// Steps of the update engine whose components are not built yet: package
// installation, the elevated installer and the background updater. Each
// stand-in does nothing, says so in the main log and reports that nothing
// was done (false, no thread); the flows call them by these names until the
// components land, then call the real functions instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "platform/handle.h"

namespace ravo::pending {

// (bytes extracted so far, bytes of all entries).
using InstallProgress = std::function<void(std::uint32_t current, std::uint32_t total)>;

// The direct install of a launcher package into `folder`: nothing is installed (false).
bool InstallPackageDirectly(const std::filesystem::path& package, const std::filesystem::path& folder,
                            const InstallProgress& progress = {});

// The install through the elevated installer: nothing is installed (false).
bool InstallPackageWithHelper(const std::filesystem::path& zipPath, const std::filesystem::path& targetFolder);

// The background updater's thread with this run's configuration: none (null).
platform::HANDLE StartBackgroundUpdaterThread();

}  // namespace ravo::pending
