// The foreground update and install. Its main-log lines carry the start-up
// sequence's unit name, which the log's readers know.
#include "updater/foreground_update.h"

#include <atomic>

#include <nlohmann/json.hpp>

#include "foundation/event_reporting.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/process_facts.h"
#include "foundation/process_state.h"
#include "foundation/settings_file.h"
#include "foundation/sha256.h"
#include "foundation/text.h"
#include "foundation/translator_wrapper.h"
#include "platform/event.h"
#include "platform/gdi.h"
#include "platform/message_box.h"
#include "platform/window.h"
#include "updater/downloader.h"
#include "updater/elevated_installer.h"
#include "updater/own_entries.h"
#include "updater/package_install.h"
#include "updater/startup_hooks.h"
#include "updater/update_manifest.h"
#include "updater/vc_runtime.h"
#include "updater/version_folders.h"
#include "yorl/yorl_manager.h"

namespace ravo {

namespace fs = std::filesystem;
using namespace platform;

namespace {

// Closes held back by a SplashCloseDeferral.
std::atomic<bool> g_closesDeferred{false};
std::atomic<bool> g_closeRequested{false};

constexpr char kSkipRemoteVersionKey[] = "skip_remote_version";
constexpr char kInstalledVersionKey[] = "version";

WString Tr(const std::string& key) { return Translator::Instance().Translate(key); }

// The box of a failed step, owned by the splash window.
void SplashErrorBox(const WString& text) { MessageBoxW(SplashUi::Window, text, Tr("error"), MB_OK); }

// The version of the installed launcher; 0 when none is installed or its
// version text is no version.
std::int64_t InstalledLauncherVersion() {
  try {
    return static_cast<std::int64_t>(LauncherVersion());
  } catch (const std::exception&) {
    return 0;
  }
}

// The version text up to its first '-': "1.2.3.4-rc1" installs as 1.2.3.4.
std::string VersionBeforeDash(const std::string& version) { return version.substr(0, version.find('-')); }

// A folder is writable when it can be created and a file in it created,
// written and deleted again. Whatever stands at the probe's name and is no
// file of this user would fail the probe without saying anything about the
// folder (and send the install to the elevated installer): it goes first.
bool IsWritableFolder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return false;
  const fs::path probe = folder / kWriteTestMarker;
  ClearOddEntry(kTidewellUnit, probe, kMarkerFileRole);
  OutputFile out;
  if (!out.Open(probe, OutputFile::Mode::kTruncate)) return false;
  const bool written = out.Write("1") && out.Close();
  return fs::remove(probe, ec) && !ec && written;
}

void ShowControl(HWND control, int command) {
  if (control != nullptr) ShowWindow(control, command);
}

void SetBarToZero() {
  if (SplashUi::ProgressBar != nullptr) SendMessageW(SplashUi::ProgressBar, PBM_SETPOS, 0, 0);
}

}  // namespace

void SetSplashText(HWND control, const std::string& key) {
  if (control == nullptr) return;
  SetWindowTextW(control, Tr(key).c_str());
  InvalidateRect(control, nullptr, 1);
}

std::string InstalledVersionTextOrNone() {
  std::string text;
  try {
    text = Utf16ToUtf8(LauncherVersionText());
  } catch (const std::exception&) {
    // No installed launcher can be chosen before the storefront is known.
  }
  return text.empty() ? "NONE" : text;
}

bool IsInstallableVersion(const std::string& version) { return IsStrictVersionText(VersionBeforeDash(version)); }

void CloseSplashWindow() {
  if (g_closesDeferred) {
    g_closeRequested = true;
    return;
  }
  if (SplashUi::Window != nullptr) PostMessageW(SplashUi::Window, WM_CLOSE, 0, 0);
}

SplashCloseDeferral::SplashCloseDeferral() {
  g_closeRequested = false;
  g_closesDeferred = true;
}

SplashCloseDeferral::~SplashCloseDeferral() {
  g_closesDeferred = false;
  if (g_closeRequested.exchange(false)) CloseSplashWindow();
}

bool SplashCloseDeferral::Requested() const { return g_closeRequested; }

void ShowDownloadingState(bool withText) {
  ShowControl(SplashUi::Window, SW_SHOW);
  if (withText) SetSplashText(SplashUi::StatusText, "downloading-update");
  SetBarToZero();
  for (HWND control : {SplashUi::StatusText, SplashUi::SpeedText, SplashUi::ProgressBar}) {
    ShowControl(control, SW_SHOWNA);
  }
}

void ShowInstallingState() {
  for (HWND control : {SplashUi::CloseButton, SplashUi::SpeedText, SplashUi::StatusText}) ShowControl(control, SW_HIDE);
  SetSplashText(SplashUi::StatusText, "installing-update");
  ShowControl(SplashUi::StatusText, SW_SHOWNA);
  if (SplashUi::StatusText != nullptr) UpdateWindow(SplashUi::StatusText);
  SetBarToZero();
  if (SplashUi::ProgressBar != nullptr) UpdateWindow(SplashUi::ProgressBar);
}

bool IsMandatoryUpdate() {
  const UpdateManifest& manifest = RemoteManifest();
  if (manifest.mandatory_version.empty() || manifest.version.empty()) return false;
  try {
    return InstalledLauncherVersion() < static_cast<std::int64_t>(ParseVersion(manifest.mandatory_version));
  } catch (const std::exception&) {
    return false;
  }
}

void SetSkipRemoteVersion(bool declined) {
  SettingsFile& settings = UpdateSettings();
  settings.BeginBatch();
  if (declined) {
    settings.SetString(kSkipRemoteVersionKey, RemoteManifest().version);
  } else {
    settings.Remove(kSkipRemoteVersionKey);
  }
  try {
    settings.CommitBatch();
  } catch (const std::exception& e) {
    RAVO_LOG_AS(kTidewellUnit, kLogError, "Could not save the update settings: {}", e.what());
  }
}

void CreateSkipMarker(const fs::path& folder) {
  const fs::path marker = folder / kSkipMarker;
  int error = 0;
  if (!WriteOwnFile(kTidewellUnit, marker, "", kMarkerFileRole, 0644, FileSync::kDurable, &error)) {
    RAVO_LOG_AS(kTidewellUnit, kLogError, "Could not create {} - err: {}", marker.string(), error);
  }
}

void MarkVersionSkipped(const std::string& version) {
  if (IsOwnStorePlatform()) return;
  if (version.empty()) {
    CreateSkipMarker(SelectInstalledVersion(false));
  } else if (auto folder = LauncherInstallFolder(version)) {
    CreateSkipMarker(*folder);
  }
}

std::optional<fs::path> LauncherInstallFolder(const std::string& version) {
  try {
    const fs::path root = InstallRootFolder(false);
    if (root.empty()) return std::nullopt;
    if (IsOwnStorePlatform()) return root;
    if (!IsInstallableVersion(version)) return std::nullopt;
    return root / (std::string(kLauncherFolderPrefix) + VersionBeforeDash(version));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string LauncherInstalledPayload(const std::string& launcherVersion) {
  nlohmann::json payload = nlohmann::json::object();
  if (std::int64_t speed = Downloader::Instance().LastSpeed(); speed != 0) payload["downloadSpeedBytesPerSec"] = speed;
  payload["drm"] = PatcherPlatform();
  payload["launcherVersion"] = launcherVersion;
  payload["locale"] = GetLocale();
  return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool CheckLauncherUpdate(bool rollback) {
  Downloader& downloader = Downloader::Instance();
  if (!NetworkRouteAvailable(downloader)) {
    RAVO_LOG_AS(kTidewellUnit, kLogError, "No internet connection, skipping update check");
    return false;
  }
  fs::path folder;
  if (IsOwnStorePlatform()) folder = DefaultDownloadFolder(downloader) / "KXUPD";
  const bool mandatory = IsMandatoryUpdate();
  // Nothing is installed once the runtime step has ended the run.
  if (!EnsureVcRuntime()) return false;

  const UpdateManifest& manifest = RemoteManifest();
  const std::int64_t current = InstalledLauncherVersion();
  std::int64_t remote = 0;
  try {
    remote = static_cast<std::int64_t>(ParseVersion(manifest.version));
  } catch (const std::exception&) {
  }
  if (!mandatory && !rollback && manifest.optional) {
    bool declined = false;
    if (remote > current) {
      std::string skipped;
      if (UpdateSettings().GetString(kSkipRemoteVersionKey, skipped) && skipped == manifest.version) {
        declined = true;
      } else {
        const int answer = MessageBoxW(SplashUi::Window, Tr("optional-update-available") + u"\n" + Tr("apply-it-now"),
                                       Tr("update-available"), MB_YESNO);
        declined = answer != IDYES;
        SetSkipRemoteVersion(declined);
      }
    }
    // Without a newer version, or declined, the installed launcher runs; the
    // package is downloaded after all only when it cannot be started.
    if ((remote <= current || declined) && HandOverToInstalledLauncher()) return true;
  }

  const std::string installed = InstalledVersionTextOrNone();
  if (mandatory) {
    RAVO_LOG_AS(kTidewellUnit, kLogInfo,
                "A mandatory update is available for the currently installed version {} - New version: {}", installed,
                manifest.version);
  } else {
    RAVO_LOG_AS(kTidewellUnit, kLogInfo,
                "Non-mandatory update is available and is being downloaded. Current version: {} New version: {}",
                installed, manifest.version);
  }
  // The version names the folder the package goes into: anything but four
  // numbers could put it elsewhere, so such a manifest installs nothing.
  const bool installable = IsInstallableVersion(manifest.version);
  if (installed == "NONE" && (manifest.version.empty() || !installable)) {
    // No owner: the box belongs to the desktop.
    MessageBoxW(nullptr, Tr("could-not-download-installer-information"), Tr("Error"), MB_OK);
    return false;
  }
  if (!installable) {
    RAVO_LOG_AS(kTidewellUnit, kLogError, "Refusing the manifest's version {}: not a valid version", manifest.version);
    return false;
  }
  if (rollback) MarkVersionSkipped("");
  ShowDownloadingState(true);
  ResetProgressSample();

  DownloadRequest request;
  request.OnProgress = CurrentStartupHooks().downloadProgress;
  request.OnComplete = &OnInstallerDownloaded;
  request.Folder = folder;
  request.Attempts = 4;
  // Installed and removed within the call, never shared with another start's download.
  request.Private = true;
  return DownloadToFolder(downloader, manifest.installer_uri, std::move(request));
}

void OnInstallerDownloaded(const fs::path& path, bool success) {
  if (!success) {
    SplashErrorBox(Tr("could-not-complete-the-operation"));
    CloseSplashWindow();
    return;
  }
  const std::string version = RemoteManifest().version;
  UpdateSettings().SetString(kInstalledVersionKey, version);
  OnPackageDownloaded(path, version, true);
  ShowControl(SplashUi::Window, SW_HIDE);
}

void OnPackageDownloaded(const fs::path& zip, const std::string& version, bool downloaded) {
  std::error_code ec;
  if (downloaded) {
    const std::string expected = RemoteManifest().installer_sha256_hash;
    const std::string actual = HashFileSha256(zip);
    if (actual != expected) {
      RAVO_LOG_AS(kTidewellUnit, kLogError, "Package {} has SHA-256 {}, the manifest names {}", zip.string(), actual,
                  expected);
      SplashErrorBox(Tr("the-downloaded-file-is-corrupt") + u"\n\n" + Tr("please-try-again-and-contact-us"));
      fs::remove(zip, ec);
      // Nothing was installed and no launcher started: the run ends here.
      CloseSplashWindow();
      return;
    }
  }
  ShowInstallingState();
  const std::optional<fs::path> destination = LauncherInstallFolder(version);
  bool ok = false;
  if (!destination) {
    RAVO_LOG_AS(kTidewellUnit, kLogError, "No install folder for version {}", version);
  } else {
    ok = InstallWithHelper(!IsWritableFolder(*destination), zip, *destination);
  }
  const fs::path target = destination.value_or(fs::path());
  if (ok) {
    const std::string folderName = IsOwnStorePlatform() ? std::string() : target.filename().string();
    YorlManager::Instance()->SendTelemetry(kTelemetryLauncherInstalled, LauncherInstalledPayload(folderName));
  }
  // A local package's launcher is started by the start-up check once it goes on.
  if (!ok || downloaded) LaunchAfterInstall(target);
  if (downloaded) fs::remove(zip, ec);
}

bool InstallWithHelper(bool helperNeeded, const fs::path& zip, const fs::path& destination) {
  if (helperNeeded) {
    RAVO_LOG_AS(kTidewellUnit, kLogInfo, "Installing with helper using source: {} dest: {}", zip.string(),
                destination.string());
    return InstallPackageWithHelper(zip, destination);
  }
  InstallProgress progress;
  if (auto percent = CurrentStartupHooks().installProgress) {
    progress = [percent](std::uint32_t done, std::uint32_t total) {
      percent(static_cast<std::int32_t>(done), static_cast<std::int32_t>(total));
    };
  }
  return InstallPackageDirectly(zip, destination, progress);
}

void LaunchAfterInstall(const fs::path& destination) {
  if (HandOverToInstalledLauncher()) return;
  SplashErrorBox(Tr("could-not-install-update") + u"\n\n" + Tr("please-try-again-and-contact-us"));
  ReportEvent(kEventFatal, "Update installation failure", "updater",
              {{"path", destination.string()}, {"launch_attempted", "Y"}});
  if (QuitEvent != nullptr) SetEvent(QuitEvent);
}

}  // namespace ravo
