/*
 * Decides whether a run starts the launcher or falls back to game mode, based on a minimum Windows
 * version from the fetched manifest, and reports each launcher start as a usage event. The version
 * string is split into three numbers and packed into one integer, so that the comparison is a
 * single integer compare. BindStartupHooks passes argument reading, mutex release, hand-over and
 * progress callbacks to the update engine.
 */
#include "patcher/launcher_start.h"

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/process_facts.h"
#include "foundation/system_info.h"
#include "foundation/translator_wrapper.h"
#include "patcher/game_mode.h"
#include "patcher/instance_mutex.h"
#include "patcher/launch_args.h"
#include "patcher/patcher_state.h"
#include "patcher/splash_window.h"
#include "patcher/unit_log.h"
#include "updater/downloader.h"
#include "updater/launcher_start_checks.h"
#include "updater/startup_hooks.h"
#include "updater/update_manifest.h"
#include "yorl/yorl_manager.h"

namespace ravo {

namespace {

// Windows versions compare as (major << 32) | (minor << 16) | build, each
// part cut to 16 bits.
std::uint64_t PackWindowsVersion(std::uint32_t major, std::uint32_t minor, std::uint32_t build) {
  // For example, 10.0.19045 packs as (10 << 32) | (0 << 16) | 19045.
  return (std::uint64_t{major & 0xFFFFu} << 32) | (std::uint64_t{minor & 0xFFFFu} << 16) | (build & 0xFFFFu);
}

std::uint32_t ParseUnsigned32(const std::string& text) {
  try {
    unsigned long long value = std::stoull(text);
    // std::stoull throws on text with no number or on overflow, and either case gives 0 here. "-1"
    // is accepted by stoull and wraps to the largest value, so it is also cut to 0.
    return value > 0xFFFFFFFFull ? 0 : static_cast<std::uint32_t>(value);
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

std::array<std::uint32_t, 3> ParseMinimumWindowsVersion(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::vector<std::string> parts;
  // At most four parts are read, which is enough to reject longer strings. For example "10.0"
  // gives {0, 0, 0}, and "10.0.19041.1" also gives {0, 0, 0}.
  for (std::string part; parts.size() < 4 && std::getline(in, part, '.');) parts.push_back(part);
  if (parts.size() != 3) return {0, 0, 0};
  return {ParseUnsigned32(parts[0]), ParseUnsigned32(parts[1]), ParseUnsigned32(parts[2])};
}

nlohmann::json LauncherLaunchedPayload() {
  nlohmann::json payload = nlohmann::json::object();
  payload["locale"] = GetLocale();
  // The operating-system keys are merged at the top level. "drm" is set after them, so it
  // overrides any key of that name.
  if (nlohmann::json os = CollectOsInfo(); os.is_object()) payload.update(os);
  payload["drm"] = PatcherPlatform();
  if (std::int64_t speed = Downloader::Instance().LastSpeed(); speed != 0) payload["downloadSpeedBytesPerSec"] = speed;
  ExecutableFileRecord file;
  if (std::error_code error = ExecutableFileInfo(file)) {
    RAVO_LOG_AS(kTidewellUnit, kLogError, "Could not get drive information {} ({})", error.value(), error.message());
    return payload;
  }
  payload["updater"] = {{"creationTime", file.creationTime},
                        {"lastAccessTime", file.lastAccessTime},
                        {"lastWriteTime", file.lastWriteTime},
                        {"fileAttributes", file.attributes},
                        {"driveType", file.driveType}};
  return payload;
}

bool StartLauncherProcess() {
  return StartLauncherProcess([](bool steamDeck) { RunGameMode(steamDeck); });
}

bool StartLauncherProcess(const std::function<void(bool)>& runGameMode) {
  // The manifest's minimum applies only once this run has fetched it.
  if (const std::string minimum = RemoteManifest().windows_version; !minimum.empty()) {
    const auto [a, b, c] = ParseMinimumWindowsVersion(minimum);
    platform::DWORD major = 0, minor = 0, build = 0;
    GetWindowsVersionString(major, minor, build);
    if (IsSteamDeck()) {
      runGameMode(true);
      return true;
    }
    if (PackWindowsVersion(a, b, c) > PackWindowsVersion(major, minor, build)) {
      runGameMode(false);
      return true;
    }
  }
  // Without the running marker this program cannot tell whether a launcher
  // runs, so the start only activates.
  const bool existingInstance = LauncherInstanceExists || PatcherRunningMutexHandle == nullptr;
  if (!StartLauncher(u"launcher.exe", existingInstance)) {
    RAVO_LOG_AS(kTidewellUnit, kLogError, "Could not start Launcher process");
    return false;
  }
  RAVO_LOG_AS(kTidewellUnit, kLogInfo, "Launcher process has been started");
  // A text that is not valid UTF-8 must not cost the event.
  const std::string payload =
      LauncherLaunchedPayload().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  YorlManager::Instance()->SendTelemetry(kTelemetryLauncherLaunched, payload);
  return true;
}

void BindStartupHooks() {
  StartupHooks hooks;
  // The saved arguments are handed over with every "--update-url=" option removed.
  hooks.savedLauncherArguments = [] { return ReadLaunchArgs(true); };
  hooks.releaseInstanceMutexes = ReleaseInstanceMutexes;
  hooks.handOverToLauncher = HandOverToLauncher;
  hooks.downloadProgress = OnDownloadProgress;
  hooks.installProgress = SetProgressPercent;
  SetStartupHooks(std::move(hooks));
}

}  // namespace ravo
