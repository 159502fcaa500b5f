// The foreground update: the launcher update the user sees. On the
// update-check thread, when an update is mandatory, a rollback is due or the
// installed launcher could not be started, it makes sure of the VC runtime,
// asks about an optional update, downloads the launcher package with the
// splash window's progress, checks its SHA-256 against the manifest,
// installs it into its version folder (directly, or through the elevated
// installer when the folder is not writable), reports event 50 and starts
// the new launcher. Failures end in a message box and the closing of the
// splash window. The same install serves a local package of a Steam or Epic
// install. Everything runs on the update-check thread after ReadyState was
// signalled, so the main thread's message loop serves the splash window.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/types.h"
#include "platform/window.h"

namespace ravo {

// True when the launcher was handed over to, or when the package download
// succeeded (its install has then run, whatever came of it); false without a
// network route, without a valid version to install, when the VC runtime
// step ended the run, or when the download failed (its box and WM_CLOSE are
// given here). `rollback`: the start-up decision found a rollback due.
bool CheckLauncherUpdate(bool rollback);

// The installed launcher is below the manifest's mandatory_version, both
// manifest versions being set. False for a text that is no version.
bool IsMandatoryUpdate();

// Remembers (declined) or forgets the manifest's version as declined, in
// UpdateSettings; a failed save is logged and harmless.
void SetSkipRemoteVersion(bool declined);

// Nothing for the own store. Otherwise marks "app-<version>" of the install
// root, or with an empty version the installed version folder, as skipped.
void MarkVersionSkipped(const std::string& version);
// Makes `folder`/.skip an empty file, replacing whatever stood there (an odd
// entry with its log line, see own_entries.h); a failure is only logged.
void CreateSkipMarker(const std::filesystem::path& folder);

// The installed launcher's version text, or "NONE" without one.
std::string InstalledVersionTextOrNone();

// Four decimal parts of 0..65535 before an optional '-' suffix: a version
// that may name a version folder.
bool IsInstallableVersion(const std::string& version);

// Where a launcher package of `version` is installed: the own store's install
// root itself, else "app-" + the version up to its first '-' below the
// install root. nullopt when that version is not four decimal parts of
// 0..65535 or there is no install root.
std::optional<std::filesystem::path> LauncherInstallFolder(const std::string& version);

// The completion of the package download: a failed download gives its box
// and closes the splash window; a downloaded one is installed
// (OnPackageDownloaded) and the window hidden.
void OnInstallerDownloaded(const std::filesystem::path& path, bool success);

// Verifies a downloaded package's SHA-256 (exact text; a mismatch gives the
// corrupt-file box, deletes the zip and closes the splash window), installs
// it, reports event 50 on success and, for a downloaded package or a failed
// install, starts the launcher (LaunchAfterInstall). A downloaded zip is
// deleted afterwards; a local package's zip stays.
void OnPackageDownloaded(const std::filesystem::path& zip, const std::string& version, bool downloaded);

// The install itself: through the elevated installer when `helperNeeded`,
// else directly, with ".install" written afterwards. True on success.
bool InstallWithHelper(bool helperNeeded, const std::filesystem::path& zip, const std::filesystem::path& destination);

// Starts the installed launcher after an install; when that fails, the
// failure box, a Fatal error event and QuitEvent, which ends the run.
void LaunchAfterInstall(const std::filesystem::path& destination);

// Event 50's payload: compact JSON with sorted keys (the download speed when
// known, "drm", "launcherVersion", "locale").
std::string LauncherInstalledPayload(const std::string& launcherVersion);

// Splash window states: the download (window shown, the status text when
// `withText`, the bar at 0, status, speed and bar shown without activation)
// and the install (close box and speed hidden, the installing text, the bar
// at 0). Controls that do not exist are skipped.
void ShowDownloadingState(bool withText);
void ShowInstallingState();

// Sets a splash control's text to the translation of `key` and repaints it;
// nothing for a control that does not exist.
void SetSplashText(platform::HWND control, const std::string& key);

// Posts WM_CLOSE to the splash window, which ends the message loop and the
// run; while a SplashCloseDeferral lives, only records that it was asked for.
void CloseSplashWindow();

// Holds back the closes asked for during its life and posts one when it
// ends, if any was asked for. One at a time (the start-up check's); any thread
// may ask for a close meanwhile.
class SplashCloseDeferral {
 public:
  SplashCloseDeferral();
  ~SplashCloseDeferral();
  SplashCloseDeferral(const SplashCloseDeferral&) = delete;
  SplashCloseDeferral& operator=(const SplashCloseDeferral&) = delete;
  // A close was asked for since the deferral began.
  bool Requested() const;
};

}  // namespace ravo
