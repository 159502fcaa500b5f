/*
 * Keeps four facts of the run behind one mutex: each getter locks and returns a copy, and each
 * setter locks and replaces the whole value. A reader therefore never sees a string or path half
 * written by another thread, and what it got stays valid after a later set.
 */
#include "foundation/process_facts.h"

#include <mutex>

namespace ravo {

namespace {

std::mutex g_factsMutex;  // guards the values below
std::string g_patcherPlatform;
std::string g_drmStartOption;
bool g_patcherAlreadyRunning = false;
std::filesystem::path g_startedLauncherFolder;

}  // namespace

std::string PatcherPlatform() {
  std::lock_guard lock(g_factsMutex);
  return g_patcherPlatform;
}

void SetPatcherPlatform(const std::string& platform) {
  std::lock_guard lock(g_factsMutex);
  g_patcherPlatform = platform;
}

std::string DrmStartOption() {
  std::lock_guard lock(g_factsMutex);
  return g_drmStartOption;
}

void SetDrmStartOption(const std::string& drm) {
  std::lock_guard lock(g_factsMutex);
  g_drmStartOption = drm;
}

bool PatcherAlreadyRunning() {
  std::lock_guard lock(g_factsMutex);
  return g_patcherAlreadyRunning;
}

void SetPatcherAlreadyRunning(bool running) {
  std::lock_guard lock(g_factsMutex);
  g_patcherAlreadyRunning = running;
}

// Returned by value, so the caller's path is not changed by a later SetStartedLauncherFolder.
std::filesystem::path StartedLauncherFolder() {
  std::lock_guard lock(g_factsMutex);
  return g_startedLauncherFolder;
}

void SetStartedLauncherFolder(const std::filesystem::path& folder) {
  std::lock_guard lock(g_factsMutex);
  g_startedLauncherFolder = folder;
}

}  // namespace ravo
