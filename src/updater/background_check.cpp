// One background check: the update folder's lock, the manifest, the staged
// rollout, and the decision between nothing to do, a version that is ready,
// and a package download.
#include <chrono>
#include <random>

#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "platform/file_io.h"
#include "platform/handle.h"
#include "updater/background_updater.h"
#include "updater/launcher_notifications.h"
#include "updater/own_entries.h"
#include "updater/version_folders.h"

namespace ravo::installer {

namespace fs = std::filesystem;
using namespace platform;

namespace {

constexpr char kOwnStoreUpdateFolder[] = "KXUPD";
constexpr char kUpdateFolder[] = "upd";

// The bucket a file's text holds, or 0 when it holds none (no digits,
// overflow, or a value outside 1..100).
int BucketOfText(const std::string& text) {
  auto value = ParseLeadingInteger(text);
  return value && *value >= 1 && *value <= 100 ? static_cast<int>(*value) : 0;
}

// A uniform random bucket from 1 to 100.
int DrawRolloutBucket() {
  std::random_device source;
  std::mt19937 engine(source());
  return std::uniform_int_distribution<int>(1, 100)(engine);
}

}  // namespace

fs::path BackgroundUpdater::UpdateBaseFolder() const { return ownStore_ ? WritableTempFolder() : InstallRootFolder(true); }

fs::path BackgroundUpdater::UpdateFolder() const {
  return UpdateBaseFolder() / (ownStore_ ? kOwnStoreUpdateFolder : kUpdateFolder);
}

std::int64_t BackgroundUpdater::Now() const {
  if (hooks_.now) return hooks_.now();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<std::string> BackgroundUpdater::PackageFileName() const { return FileNameFromUrl(manifest_.installer_uri); }

void BackgroundUpdater::CheckForUpdate(bool& manual) {
  manualCheck_ = manual;
  manual = false;
  baseFolder_ = UpdateBaseFolder();
  const fs::path updateFolder = baseFolder_ / (ownStore_ ? kOwnStoreUpdateFolder : kUpdateFolder);
  if (!AcquireLock(updateFolder)) {
    RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogError, "Could not start updates. Using {}", updateFolder.string());
    if (manualCheck_) NotifyMessage(kLauncherMsgCheckFailed);
    return;
  }
  RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogInfo, "Checking for update. Path: {}", updateFolder.string());

  const std::string url = ManifestUrl();
  if (!manifestUrlLogged_) {
    manifestUrlLogged_ = true;
    RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogInfo, "Manifest URL: {}", url);
  }
  manifestParsed_ = false;
  DownloadRequest request;
  request.OnHeader = [this](const std::string& line) { OnHeader(line); };
  request.OnProgress = [this](TransferContext*, double, double) { return OnProgress(); };
  request.OnComplete = [this](const fs::path& path, bool success) { OnManifestDownloaded(path, success); };
  request.Folder = updateFolder;
  request.ResumeOffset = 0;
  request.Quiet = true;
  request.Attempts = 4;
  if (!DownloadToFolder(*downloader_, url, std::move(request))) {
    RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogError, "Could not download manifest file");
    if (manualCheck_) NotifyMessage(kLauncherMsgCheckFailed);
    return;
  }
  // A manifest that did not parse has been reported; deciding on the record
  // of an earlier check would answer a question nobody asked.
  if (!manifestParsed_) return;

  RemoveStagedPackages(updateFolder);
  const std::string& version = manifest_.version;
  if (manifest_.rollout_skipped) {
    RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogInfo, "Skipping {} update", version);
    if (manualCheck_) NotifyMessage(kLauncherMsgNoUpdate);
    return;
  }
  // The version names a folder and fills a marker: anything but four
  // numbers is refused.
  if (!IsStrictVersionText(version)) {
    RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogError, "Invalid manifest version {}", version);
    if (manualCheck_) NotifyMessage(kLauncherMsgCheckFailed);
    return;
  }

  // Compared unsigned, as version folders are: a first part of 32768 or more
  // is a newer version, not a negative one.
  const std::uint64_t current = LauncherVersion();
  const std::uint64_t remote = ParseVersion(version);
  if (remote > current) {
    // A newer version is never a rollback, whatever an earlier check found.
    rollback_ = false;
    if (FindStagedVersion()) {
      if (onResult_) onResult_(version);
      return;
    }
    DownloadPackage(updateFolder);
    return;
  }

  rollback_ = RollbackDue(manifest_) && remote != current;
  if (remote == current) {
    if (manualCheck_) NotifyMessage(kLauncherMsgNoUpdate);
    return;
  }
  RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogInfo, "Version installed: {} Remote version: {}", FormatPackedVersion(current),
              version);
  if (!rollback_) {
    if (manualCheck_) NotifyMessage(kLauncherMsgNoUpdate);
    return;
  }
  if (IsTargetVersionReady(current, updateFolder)) {
    if (onResult_) onResult_(version);
    return;
  }
  RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogInfo, "Rollback version to {}", version);
  DownloadPackage(updateFolder);
}

void BackgroundUpdater::OnHeader(const std::string& line) {
  if (auto date = DateFromHeaderLine(line)) manifest_.server_date = *date;
}

int BackgroundUpdater::OnProgress() {
  if (WaitForSingleObject(quitEvent_, 0) != WAIT_TIMEOUT) {
    RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogInfo, "Quit event signaled, stopping the download");
    return 1;
  }
  if (!manualCheck_ && WaitForSingleObject(updateCheckEvent_, 0) != WAIT_OBJECT_0) {
    RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogInfo, "Auto-update setting has changed. Pausing the download");
    return 1;
  }
  return 0;
}

void BackgroundUpdater::OnManifestDownloaded(const fs::path& path, bool success) {
  if (!success) {
    if (manualCheck_) NotifyMessage(kLauncherMsgCheckFailed);
    return;
  }
  // The copy is what the next start reads to complete a staged update; it is
  // made before the parse and replaced in one step, a failure ignored.
  const fs::path updateFolder = UpdateFolder();
  std::error_code ec;
  fs::create_directories(updateFolder, ec);
  ReadFileResult downloaded = ReadRegularFile(path);
  if (downloaded.status == ReadFileStatus::kOk) {
    WriteOwnFile(kBackgroundUpdaterUnit, updateFolder / kManifestCopyFile, downloaded.bytes, kManifestCopyRole, 0600);
  }

  if (!ParseManifest(path, manifest_)) {
    if (manualCheck_) NotifyMessage(kLauncherMsgCheckFailed);
    return;
  }
  manifestParsed_ = true;
  // The staged rollout holds back background checks outside the manifest's
  // groups until its delay has passed; a manual check always looks.
  if (!manualCheck_ && manifest_.delay_until > 0 && Now() < manifest_.delay_until) {
    const int bucket = ReadRolloutBucket();
    if (bucket > 0 && (bucket < manifest_.update_group_low || bucket > manifest_.update_group_high)) {
      manifest_.rollout_skipped = true;
    }
  }
}

int BackgroundUpdater::ReadRolloutBucket() {
  if (userDataFolder_.empty()) return 0;
  const fs::path path = userDataFolder_ / kRolloutMarker;
  // Only the file a check wrote: anything else at the path (a FIFO, a folder,
  // a link) counts as no bucket, and the new bucket's file takes its place.
  ReadFileResult file = ReadOwnFile(path);
  if (!file.oddEntry.empty()) {
    RAVO_LOG_ONCE_AS(kBackgroundUpdaterUnit, kLogError, "Ignoring rollout bucket file \"{}\": it is {}", path.string(),
                     file.oddEntry);
  }
  if (file.status == ReadFileStatus::kOk) {
    if (const int bucket = BucketOfText(file.bytes); bucket > 0) return bucket;
  }
  const int bucket = DrawRolloutBucket();
  return WriteFileAtomically(path, std::to_string(bucket)) ? bucket : 0;
}

void BackgroundUpdater::RemoveStagedPackages(const fs::path& updateFolder) {
  if (!ownStore_) return;
  const std::string name = PackageFileName().value_or("");
  std::vector<fs::path> superseded;
  std::error_code ec;
  for (fs::directory_iterator it(updateFolder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& entry = it->path();
    if (entry.extension() == ".zip" && entry.filename().string() != name) superseded.push_back(entry);
  }
  for (const fs::path& entry : superseded) {
    RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogInfo, "Removing staged file {}", entry.string());
    fs::remove(entry, ec);
  }
}

bool BackgroundUpdater::FindStagedVersion() {
  if (baseFolder_.empty()) return false;
  const std::string& version = manifest_.version;
  const fs::path candidate =
      ownStore_ ? baseFolder_ / kOwnStoreUpdateFolder : baseFolder_ / (std::string(kLauncherFolderPrefix) + version);
  if (!PlainPathExists(candidate) ||
      (!PlainPathExists(candidate / kCompleteMarker) && !PlainPathExists(candidate / kInstallMarker))) {
    return false;
  }
  const ReadFileResult complete = ReadRegularFile(candidate / kCompleteMarker);
  const std::optional<std::string> name = PackageFileName();
  // Exactly the version text: a line end or a blank makes it another one.
  if (complete.status == ReadFileStatus::kOk && complete.bytes == version && name && IsRegularFile(candidate / *name)) {
    RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogInfo, "Skipping downloading of update - already staged version {}", version);
    return true;
  }
  RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogInfo, "No staged updates found");
  return false;
}

bool BackgroundUpdater::IsTargetVersionReady(std::uint64_t current, const fs::path& updateFolder) {
  if (ownStore_) return FindStagedVersion();
  const fs::path folder = updateFolder.parent_path() / (std::string(kLauncherFolderPrefix) + FormatPackedVersion(current));
  return IsRegularFile(folder / kCompleteMarker) && !IsRegularFile(folder / kSkipMarker);
}

}  // namespace ravo::installer
