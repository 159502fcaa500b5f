// The facts of this run that are learnt once and read anywhere: plain
// values, not the events, locks and handles through which threads coordinate
// (those are in process_state.h). The storefront chosen at start (set once by
// the storefront detection) and the "drm" start option kept by the
// online-services layer once it starts are empty until set; whether another
// copy of this program was already running at start and the folder of the
// launcher started last are read by the update engine. Reads and writes are
// thread-safe.
#pragma once

#include <filesystem>
#include <string>

namespace ravo {

// "Steam", "Epic", "Tarvi Launcher", or empty before the storefront detection.
std::string PatcherPlatform();
void SetPatcherPlatform(const std::string& platform);

// The storefront handed to the online-services layer; empty until it starts.
std::string DrmStartOption();
void SetDrmStartOption(const std::string& drm);

// Set at start when "Local\patcher_running" already existed; false until then.
bool PatcherAlreadyRunning();
void SetPatcherAlreadyRunning(bool running);

// The folder from which the launcher was last started; empty until a start succeeds.
std::filesystem::path StartedLauncherFolder();
void SetStartedLauncherFolder(const std::filesystem::path& folder);

}  // namespace ravo
