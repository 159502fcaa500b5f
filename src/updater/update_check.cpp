// The start-up update check. Its main-log lines carry the start-up
// sequence's unit name, which the log's readers know.
#include "updater/update_check.h"

#include <exception>
#include <optional>

#include "foundation/logger.h"
#include "foundation/process_state.h"
#include "foundation/text.h"
#include "updater/background_updater.h"
#include "updater/foreground_update.h"
#include "updater/local_packages.h"
#include "updater/staged_update.h"
#include "updater/startup_hooks.h"
#include "updater/update_manifest.h"
#include "updater/vc_runtime.h"
#include "updater/version_folders.h"

namespace ravo {

namespace fs = std::filesystem;
using platform::DWORD;
using platform::HANDLE;

namespace {

// A version text of the manifest that decides anything must be one that
// could be installed; "" stands for "none" where the manifest allows it.
bool IsDecidableVersion(const std::string& text, bool mayBeEmpty) {
  return text.empty() ? mayBeEmpty : IsInstallableVersion(text);
}

}  // namespace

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

namespace {

// Everything before the background updater's start: the local package, the
// decision, the staged completion, and the hand-over or the foreground
// update. Once a failure has asked for the window to close, nothing more is
// installed.
void DecideAndUpdate(const SplashCloseDeferral& closing) {
  const bool ownStore = IsOwnStorePlatform();
  if (!ownStore) ResolveSourceDirectory(InstallLocalPackage);
  if (closing.Requested()) return;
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
}

}  // namespace

HANDLE CheckUpdateAndStartUpdater() {
  HANDLE updater = nullptr;
  {
    // A close that this check asks for waits until the updater is published:
    // the stop order it leads to then finds the updater and waits for it.
    SplashCloseDeferral closing;
    DecideAndUpdate(closing);
    std::optional<DWORD> failure;  // told once the publishing lock is released
    updater = PublishUpdateThread([&failure] {
      DWORD error = 0;
      HANDLE thread = StartBackgroundUpdaterThread(error);
      if (thread == nullptr) failure = error;
      return thread;
    });
    if (failure) LogUpdaterThreadFailure(*failure);
    SignalReadyState();
  }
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
