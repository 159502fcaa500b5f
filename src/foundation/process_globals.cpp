/*
 * Holds the storefront and drm start option texts behind one mutex. Getters return copies taken
 * under the lock and setters replace the whole text, so concurrent reads and writes never
 * interleave.
 */
#include "foundation/process_globals.h"

#include <mutex>

namespace ravo {

namespace {

std::mutex g_globalsMutex;  // guards the two texts below
std::string g_patcherPlatform;
std::string g_drmStartOption;

}  // namespace

std::string PatcherPlatform() {
  std::lock_guard lock(g_globalsMutex);
  return g_patcherPlatform;
}

void SetPatcherPlatform(const std::string& platform) {
  std::lock_guard lock(g_globalsMutex);
  g_patcherPlatform = platform;
}

std::string DrmStartOption() {
  std::lock_guard lock(g_globalsMutex);
  return g_drmStartOption;
}

void SetDrmStartOption(const std::string& drm) {
  std::lock_guard lock(g_globalsMutex);
  g_drmStartOption = drm;
}

}  // namespace ravo
