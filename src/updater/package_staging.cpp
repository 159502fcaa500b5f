// The package download of a check and its staging: the own store keeps the
// verified package with a ".complete" marker for the next start; the other
// storefronts unpack it and turn the update folder into a version folder.
#include <vector>

#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/sha256.h"
#include "foundation/signature_inspection.h"
#include "foundation/text.h"
#include "platform/file_io.h"
#include "updater/background_updater.h"
#include "updater/folder_locks.h"
#include "updater/launcher_notifications.h"
#include "updater/package_install.h"
#include "updater/version_folders.h"

namespace ravo::installer {

namespace fs = std::filesystem;
using namespace platform;

namespace {

constexpr int kMoveAttempts = 3;

// The last component of a folder, also when the path ends in a separator.
std::string FolderName(const fs::path& folder) {
  fs::path name = folder.filename();
  if (name.empty()) name = folder.parent_path().filename();
  return name.string();
}

bool SameFolder(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return !a.empty() && !b.empty() && fs::equivalent(a, b, ec) && !ec;
}

// The version text of "launcher.exe" in `folder`, cut before its first '-'.
WString StagedLauncherVersion(const fs::path& folder) {
  WString text = GetFileVersionString(folder / LauncherExeName);
  if (auto dash = text.find(u'-'); dash != WString::npos) text.resize(dash);
  return text;
}

// Removes every entry of `folder`; failures are ignored.
void ClearDirectory(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    entries.push_back(it->path());
  }
  for (const fs::path& entry : entries) fs::remove_all(entry, ec);
}

}  // namespace

void BackgroundUpdater::DownloadPackage(const fs::path& updateFolder) {
  const std::optional<std::string> name = PackageFileName();
  if (!name) {
    RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogError, "Invalid package URL {}", manifest_.installer_uri);
    NotifyMessage(kLauncherMsgCheckFailed);
    return;
  }
  CleanUpdateFolder(updateFolder, *name);
  RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogInfo, "Downloading [{}] to {}", *name, updateFolder.string());

  // A partial package of an earlier attempt is continued where it ended.
  std::int64_t offset = 0;
  const fs::path package = updateFolder / *name;
  if (IsRegularFile(package)) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(package, ec);
    if (!ec && size > 0) {
      RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogInfo, "Resuming from {}", size);
      offset = static_cast<std::int64_t>(size);
    }
  }

  NotifyMessage(kLauncherMsgDownloadStarting);
  DownloadRequest request;
  request.OnProgress = [this](TransferContext*, double, double) { return OnProgress(); };
  request.OnComplete = [this](const fs::path& path, bool success) { StagePackage(path, success); };
  request.Folder = updateFolder;
  request.ResumeOffset = offset;
  request.Quiet = true;
  request.Attempts = 4;
  if (!DownloadToFolder(*downloader_, manifest_.installer_uri, std::move(request))) {
    NotifyMessage(kLauncherMsgCheckFailed);
  }
}

void BackgroundUpdater::CleanUpdateFolder(const fs::path& updateFolder, const std::string& name) {
  std::vector<fs::path> others;
  std::error_code ec;
  for (fs::directory_iterator it(updateFolder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code typeError;
    if (!it->is_regular_file(typeError)) continue;
    const std::string extension = it->path().extension().string();
    const bool zip = extension.size() >= 4 && CompareIgnoreCase(Utf8ToUtf16(extension.substr(0, 4)), u".zip") == 0;
    if (zip && it->path().filename().string() != name) others.push_back(it->path());
  }
  for (const fs::path& other : others) {
    RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogInfo, "Deleting {}", other.filename().string());
    fs::remove(other, ec);
  }
  // A marker left from another package must never describe this one.
  if (PlainPathExists(updateFolder / kCompleteMarker)) {
    RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogInfo, "Deleting .complete file from {}", updateFolder.string());
    fs::remove(updateFolder / kCompleteMarker, ec);
  }
}

bool BackgroundUpdater::VerifyHash(const fs::path& path) const {
  return !manifest_.installer_sha256_hash.empty() && HashFileSha256(path) == manifest_.installer_sha256_hash;
}

void BackgroundUpdater::StagePackage(const fs::path& path, bool success) {
  if (!success) return;
  if (path.string().find(".zip") == std::string::npos) {
    RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogError, "{} is not a ZIP file?", path.string());
    return;
  }
  const fs::path updateFolder = path.parent_path();
  if (PlainPathExists(updateFolder / kCompleteMarker)) {
    RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogInfo, "Warning: .complete file already exists");
  }
  RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogInfo, "Completed download of {}", path.filename().string());

  std::error_code ec;
  if (!VerifyHash(path)) {
    RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogCritical, "Invalid signature, deleting file");
    fs::remove(path, ec);
    // The next check takes the lock again and downloads from scratch.
    ReleaseLock();
    NotifyUpdateResult("");
    return;
  }

  if (ownStore_) {
    const fs::path complete = updateFolder / kCompleteMarker;
    if (WriteFileAtomically(complete, manifest_.version)) {
      NotifyUpdateResult(manifest_.version);
      return;
    }
    RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogError, "Could not save {}", complete.string());
    if (manualCheck_) NotifyUpdateResult("");
    fs::remove(path, ec);
    return;
  }

  fs::remove(updateFolder / kInstallMarker, ec);
  if (!InstallZipPackage(path, updateFolder)) {
    RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogCritical, "Installation failure");
    if (manualCheck_) NotifyUpdateResult("");
    return;
  }
  NotifyUpdateResult(PromoteStagedVersion(updateFolder));
}

void BackgroundUpdater::NotifyUpdateResult(const std::string& version) {
  if (!onResult_) return;
  if (version.empty()) {
    RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogError, "Could not download update");
    // A background check's failure reaches the launcher only as a failed download.
    if (manualCheck_) onResult_("");
    return;
  }
  RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogInfo, "Notifying about {} update", version);
  onResult_(version);
}

bool BackgroundUpdater::CheckLauncherSignature(const fs::path& folder) const {
  if (InspectSignature(folder / LauncherExeName)) return true;
  RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogInfo, "Invalid signature");
  return false;
}

std::string BackgroundUpdater::PromoteStagedVersion(const fs::path& source) {
  if (!CheckLauncherSignature(source)) return {};
  const std::string version = Utf16ToUtf8(StagedLauncherVersion(source));
  if (!IsStrictVersionText(version)) {
    RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogError, "Invalid launcher version {}", version);
    return {};
  }
  const fs::path target = source.parent_path() / (std::string(kLauncherFolderPrefix) + version);
  // The folder of the launcher that runs is never replaced under it, nor
  // one that another process runs a launcher from or installs into.
  if (SameFolder(target, launcherFolder_) || LauncherRunsFrom(target)) {
    RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogError, "Cannot replace the folder of the running launcher {}",
                target.string());
    return {};
  }
  const FolderInstallLock targetLock(target, 0);
  if (!targetLock.held()) {
    RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogError, "Cannot replace {}: another installation holds it", target.string());
    return {};
  }

  // The lock file lives in the folder about to be renamed; the next check
  // takes it again in a new update folder.
  ReleaseLock();
  if (!MoveStagedFolder(source, target)) {
    RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogError, "Could not rename directory {} to {}", source.string(),
                target.string());
    std::error_code ec;
    fs::copy(source, target, fs::copy_options::recursive, ec);
    if (ec) {
      // The unpacked files stay for the next attempt; a partial copy must
      // not look installed.
      RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogCritical, "Could not copy directory {} to {}", source.string(),
                  target.string());
      fs::remove(target / kInstallMarker, ec);
      fs::remove(target / kCompleteMarker, ec);
      return {};
    }
    ClearDirectory(source);
    RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogInfo, "Update files copied successfully");
  }
  if (!WriteVersionMarkers(target)) {
    RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogError, "Could not write the version markers of {}", target.string());
    return {};
  }

  RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogInfo, "Successfully downloaded version {}", version);
  // The new version stays even when it is older than three others (a rollback).
  PruneVersionFolders(kLauncherFolderPrefix, {target});
  return version;
}

bool BackgroundUpdater::MoveStagedFolder(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  const bool exists = fs::exists(target, ec);
  if (ec) return false;
  if (exists && !RemoveVersionFolder(target, ec)) return false;
  for (int attempt = 0; attempt < kMoveAttempts; ++attempt) {
    if (hooks_.renameFolder) {
      ec = hooks_.renameFolder(source, target);
    } else {
      fs::rename(source, target, ec);
    }
    if (!ec) return true;
    PauseBeforeRetry(hooks_.renamePause);
  }
  return false;
}

bool BackgroundUpdater::WriteVersionMarkers(const fs::path& folder) {
  const std::string text = Utf16ToUtf8(GetFileVersionString(folder / LauncherExeName));
  std::error_code ec;
  if (!WriteFileAtomically(folder / kInstallMarker, text)) return false;
  if (!WriteFileAtomically(folder / kCompleteMarker, text)) {
    // Half the markers would make a folder look installed but not staged.
    fs::remove(folder / kInstallMarker, ec);
    return false;
  }
  if (!ownStore_ && rollback_) MarkInstalledVersionSkipped();
  return true;
}

void BackgroundUpdater::MarkInstalledVersionSkipped() {
  // Without a launcher started in this run there is no running version to demote.
  if (launcherFolder_.empty()) {
    RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogInfo, "No launcher started in this run; no folder marked as skipped");
    return;
  }
  std::error_code ec;
  if (!fs::remove(launcherFolder_ / kInstallMarker, ec)) {
    RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogError, "Warning: Could not delete .install file from {}",
                launcherFolder_.string());
  }
  int error = 0;
  if (WriteFileAtomically(launcherFolder_ / kSkipMarker, "", 0600, &error)) {
    RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogInfo, "Folder {} marked as skipped", FolderName(launcherFolder_));
  } else {
    RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogError, "Could not create file. Error: {}", error);
  }
}

}  // namespace ravo::installer
