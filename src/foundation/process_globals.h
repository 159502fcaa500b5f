// Process-wide texts that the foundation reads but other subsystems set:
// the storefront chosen at start (set once by the storefront detection) and
// the "drm" start option kept by the online-services layer once it starts.
// Both are empty until set; reads and writes are thread-safe.
#pragma once

#include <string>

namespace ravo {

// "Steam", "Epic", "Tarvi Launcher", or empty before the storefront detection.
std::string PatcherPlatform();
void SetPatcherPlatform(const std::string& platform);

// The storefront handed to the online-services layer; empty until it starts.
std::string DrmStartOption();
void SetDrmStartOption(const std::string& drm);

}  // namespace ravo
