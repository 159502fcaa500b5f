// The start-up update check. Its main-log lines carry the start-up
// sequence's unit name, which the log's readers know.
#include "updater/update_check.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>

#include "foundation/logger.h"
#include "foundation/process_state.h"
#include "foundation/text.h"
#include "platform/environment.h"
#include "updater/foreground_update.h"
#include "updater/local_packages.h"
#include "updater/pending_engine.h"
#include "updater/staged_update.h"
#include "updater/startup_hooks.h"
#include "updater/update_manifest.h"
#include "updater/updater_shared.h"
#include "updater/vc_runtime.h"

namespace ravo {

namespace fs = std::filesystem;
using platform::HANDLE;

namespace {

constexpr std::int32_t kDefaultIntervalSeconds = 900;
constexpr std::int32_t kMinIntervalSeconds = 60;
constexpr std::int32_t kMaxIntervalSeconds = 7200;

// A version text of the manifest that decides anything must be one that
// could be installed; "" stands for "none" where the manifest allows it.
bool IsDecidableVersion(const std::string& text, bool mayBeEmpty) {
  return text.empty() ? mayBeEmpty : IsInstallableVersion(text);
}

}  // namespace

std::int32_t ReadUpdateInterval() {
  std::int32_t value = kDefaultIntervalSeconds;
  if (auto text = platform::GetEnvironmentVariable("KXUPDATEINTERVAL")) {
    const char* start = text->c_str();
    char* end = nullptr;
    errno = 0;
    const long long number = std::strtoll(start, &end, 10);
    if (end != start && errno != ERANGE && number >= INT32_MIN && number <= INT32_MAX) {
      value = static_cast<std::int32_t>(number);
    }
  }
  return std::clamp(value, kMinIntervalSeconds, kMaxIntervalSeconds);
}

StartupUpdateDecision DecideStartupUpdate() {
  StartupUpdateDecision decision;
  if (!FetchUpdateManifest()) return decision;
  const UpdateManifest& manifest = RemoteManifest();
  if (!IsDecidableVersion(manifest.version, false) || !IsDecidableVersion(manifest.mandatory_version, true)) {
    RAVO_LOG_AS(kTidewellUnit, kLogError, "Ignoring the manifest: version {} or mandatory version {} is not valid",
                manifest.version, manifest.mandatory_version);
    return decision;
  }
  std::uint64_t current = 0;
  std::uint64_t required = 0;
  std::uint64_t target = 0;
  try {
    current = LauncherVersion();
    required = manifest.mandatory_version.empty() ? 0 : ParseVersion(manifest.mandatory_version);
    target = ParseVersion(manifest.version);
  } catch (const std::exception& e) {
    // An installed launcher whose version is no version decides nothing either.
    RAVO_LOG_AS(kTidewellUnit, kLogError, "Could not compare launcher versions: {}", e.what());
    return decision;
  }
  RAVO_LOG_AS(kTidewellUnit, kLogInfo, "Current: {} Mandatory: {}", FormatPackedVersion(current),
              FormatPackedVersion(required));
  if (static_cast<std::int64_t>(current) < static_cast<std::int64_t>(required)) {
    decision.mandatory = true;
  } else if (RollbackDue(manifest) && static_cast<std::int64_t>(current) > static_cast<std::int64_t>(target)) {
    decision.rollback = true;
    RAVO_LOG_AS(kTidewellUnit, kLogInfo, "Rolling back to version {}", manifest.version);
  }
  return decision;
}

void InstallLocalPackage(const platform::WString& zip, const std::string& version, const std::string& /*sha256*/) {
  const std::optional<fs::path> folder = LauncherInstallFolder(version);
  if (!folder) {
    RAVO_LOG_AS(kTidewellUnit, kLogError, "Refusing the local package's version {}: not a valid version", version);
    return;
  }
  std::error_code ec;
  if (fs::exists(*folder / kSkipMarker, ec)) {
    RAVO_LOG_AS(kTidewellUnit, kLogInfo, "Skipping local ZIP file installation; it was marked as skipped");
    return;
  }
  SignalReadyState();
  // Nothing is installed once the runtime step has ended the run.
  if (!EnsureVcRuntime()) return;
  RAVO_LOG_AS(kTidewellUnit, kLogInfo, "Not skipping local ZIP file installation; it was not marked as skipped");
  ShowDownloadingState(false);
  OnPackageDownloaded(fs::path(zip), version, false);
}

HANDLE CheckUpdateAndStartUpdater() {
  const bool ownStore = IsOwnStorePlatform();
  if (!ownStore) ResolveSourceDirectory(InstallLocalPackage);
  ResetProgressSample();

  StartupUpdateDecision decision = DecideStartupUpdate();
  if (ownStore) {
    SignalReadyState();
    CompleteStagedUpdate(decision.rollback);
  } else if (decision.mandatory) {
    RAVO_LOG_AS(kTidewellUnit, kLogInfo, "Installing due to mandatory update {}. Current version is {}",
                RemoteManifest().mandatory_version, InstalledVersionTextOrNone());
  } else if (decision.rollback) {
    RAVO_LOG_AS(kTidewellUnit, kLogInfo, "Installing due to rollback requirement {}. Current version is {}",
                RemoteManifest().version, InstalledVersionTextOrNone());
  }

  const bool handedOver = !decision.mandatory && !decision.rollback && HandOverToInstalledLauncher();
  if (!handedOver) {
    SignalReadyState();
    if (!CheckLauncherUpdate(decision.rollback) && !HandOverToInstalledLauncher()) CloseSplashWindow();
  }

  HANDLE updater = pending::StartBackgroundUpdaterThread();
  // Published before the last signal, so that a main thread that leaves its
  // message loop at once still waits for the updater in its stop order.
  UpdateThreadHandle = updater;
  SignalReadyState();
  return updater;
}

void StartCheckUpdate() {
  try {
    CheckUpdateAndStartUpdater();
  } catch (const std::exception& e) {
    RAVO_LOG_AS(kTidewellUnit, kLogCritical, "Update check failed: {}", e.what());
    // The main thread may still wait for ReadyState: let it go on and end the run.
    SignalReadyState();
    CloseSplashWindow();
  }
  RAVO_LOG_AS(kTidewellUnit, kLogInfo, "StartCheckUpdate was called");
}

}  // namespace ravo
