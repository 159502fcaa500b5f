// The package download of a check and its staging: the own store keeps the
// verified package with a ".complete" marker for the next start; the other
// storefronts unpack it and turn the update folder into a version folder.
#include <cerrno>
#include <string>
#include <system_error>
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
#include "updater/own_entries.h"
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

// Copies the regular file `source` to `target` (whatever stood there is
// replaced in one step). 0 or the errno of the failure.
int CopyRegularFile(const fs::path& source, const fs::path& target) {
  InputFile input;
  if (input.Open(source) != ReadFileStatus::kOk) return input.error() != 0 ? input.error() : EINVAL;
  std::error_code ec;
  const auto permissions = static_cast<mode_t>(fs::status(source, ec).permissions() & fs::perms::all);
  AtomicFileWriter writer(target, ec ? 0600 : permissions);
  std::string block(1048576, '\0');
  for (std::uint64_t done = 0; writer.ok() && done < input.size();) {
    const long long got = input.ReadAt(done, block.data(), block.size());
    if (got <= 0) return got < 0 ? errno : EIO;
    writer.Write(std::string_view(block.data(), static_cast<std::size_t>(got)));
    done += static_cast<std::uint64_t>(got);
  }
  return writer.Commit() ? 0 : (writer.error() != 0 ? writer.error() : EIO);
}

// Copies the staged folder `source` into `target` entry by entry: folders
// and this user's regular files only. A link in the staged folder is not
// followed (it could lead anywhere, and a package has none), nor is anything
// else that is not the package's: each is left out with a log line. In the
// target, what stands in the place of a copied entry goes (own_entries.h).
// False with `error` set at the first entry that could not be copied.
bool CopyStagedFolder(const fs::path& source, const fs::path& target, std::error_code& error) {
  const OddEntryRemoval removal = RemoveNonFolderAt(target);
  if (removal.found()) {
    RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogError, "{}", removal.LogLine(target, kPackageFolderRole));
    if (!removal.cleared()) {
      error = removal.error;
      return false;
    }
  }
  fs::create_directory(target, error);
  if (error) return false;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(source, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    entries.push_back(it->path());
  }
  if (error) return false;
  for (const fs::path& entry : entries) {
    const fs::path to = target / entry.filename();
    const std::string kind = OddEntryAt(entry);
    if (kind == "a folder") {
      if (!CopyStagedFolder(entry, to, error)) return false;
      continue;
    }
    if (!kind.empty()) {
      RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogError, "Not copying {}: {} in the staged folder", entry.string(), kind);
      continue;
    }
    const OddEntryRemoval replaced = RemoveOddEntryAt(to);
    if (replaced.found()) RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogError, "{}", replaced.LogLine(to, kStagedEntryRole));
    if (const int failure = CopyRegularFile(entry, to); failure != 0) {
      RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogError, "Could not copy {} to {} - err: {} ({})", entry.string(),
                  to.string(), failure, std::generic_category().message(failure));
      error.assign(failure, std::generic_category());
      return false;
    }
  }
  return true;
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
    RemoveMarkerFile(kBackgroundUpdaterUnit, updateFolder / kCompleteMarker);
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
    if (WriteOwnFile(kBackgroundUpdaterUnit, complete, manifest_.version, kMarkerFileRole, 0600)) {
      NotifyUpdateResult(manifest_.version);
      return;
    }
    RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogError, "Could not save {}", complete.string());
    if (manualCheck_) NotifyUpdateResult("");
    fs::remove(path, ec);
    return;
  }

  RemoveMarkerFile(kBackgroundUpdaterUnit, updateFolder / kInstallMarker);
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
    if (!CopyStagedFolder(source, target, ec)) {
      // The unpacked files stay for the next attempt; a partial copy must
      // not look installed.
      RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogCritical, "Could not copy directory {} to {}", source.string(),
                  target.string());
      RemoveMarkerFile(kBackgroundUpdaterUnit, target / kInstallMarker);
      RemoveMarkerFile(kBackgroundUpdaterUnit, target / kCompleteMarker);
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
  // What stands at the version folder's name and is no folder (a link
  // above all, whose removal would reach through it) goes as itself.
  const OddEntryRemoval removal = RemoveNonFolderAt(target);
  if (removal.found()) {
    RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogError, "{}", removal.LogLine(target, kPackageFolderRole));
    if (!removal.cleared()) return false;
  }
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
  if (!WriteOwnFile(kBackgroundUpdaterUnit, folder / kInstallMarker, text, kMarkerFileRole, 0600)) return false;
  if (!WriteOwnFile(kBackgroundUpdaterUnit, folder / kCompleteMarker, text, kMarkerFileRole, 0600)) {
    // Half the markers would make a folder look installed but not staged.
    RemoveMarkerFile(kBackgroundUpdaterUnit, folder / kInstallMarker);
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
  if (!PlainPathExists(launcherFolder_ / kInstallMarker) ||
      !RemoveMarkerFile(kBackgroundUpdaterUnit, launcherFolder_ / kInstallMarker)) {
    RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogError, "Warning: Could not delete .install file from {}",
                launcherFolder_.string());
  }
  int error = 0;
  if (WriteOwnFile(kBackgroundUpdaterUnit, launcherFolder_ / kSkipMarker, "", kMarkerFileRole, 0600,
                   FileSync::kDurable, &error)) {
    RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogInfo, "Folder {} marked as skipped", FolderName(launcherFolder_));
  } else {
    RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogError, "Could not create file. Error: {}", error);
  }
}

}  // namespace ravo::installer
