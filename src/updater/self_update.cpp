// Self-update of this program. The main-log lines carry the unit name of
// the version folders ("updater_shared"), which the log's readers know.
#include "updater/self_update.h"

#include <cstdint>
#include <exception>

#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/process_facts.h"
#include "foundation/sha256.h"
#include "foundation/signature_inspection.h"
#include "foundation/text.h"
#include "foundation/timing.h"
#include "updater/downloader.h"
#include "updater/folder_locks.h"
#include "updater/package_install.h"
#include "updater/version_folders.h"

namespace ravo {

namespace fs = std::filesystem;

namespace {

// Used as the download's attempt count, the same number of attempts FetchUpdateManifest gives the
// manifest download.
constexpr int kDownloadAttempts = 4;

// The error_code overload of remove reports failure through ec instead of throwing, so this never
// throws.
void DeleteDownloadedFile(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);  // a leftover in the temporary folder is harmless
}

// Falls back to the parent of the executable's path only when ExecutableFolder throws a
// std::exception; other exceptions still propagate.
fs::path ProgramFolder() {
  try {
    return ExecutableFolder();
  } catch (const std::exception&) {
    return ExecutablePath().parent_path();
  }
}

// The version of the newest signed copy, or with none, of the Tidewell.exe
// beside the running program (0 when there is none).
std::uint64_t CurrentCopyVersion() {
  const PatcherCopy copy = NewestPatcherCopy();
  // An empty Folder means NewestPatcherCopy found no copy, so the program's own folder supplies
  // the executable whose version is read.
  const fs::path folder = copy.Folder.empty() ? ProgramFolder() : fs::path(copy.Folder);
  // ParseVersion may throw on a version string it cannot read; CheckPatcherUpdate calls this
  // inside its try block and turns that into a logged false.
  return ParseVersion(Utf16ToUtf8(GetFileVersionString(folder / PatcherExeName)));
}

}  // namespace

bool IsValidPatcherEntry(const UpdateManifest& manifest) {
  // rfind at position 0 can only match at the start, so this is a prefix test; 64 characters is
  // the length of a SHA-256 digest written in hex, which InstallPatcherUpdate compares as text.
  return manifest.patcher_uri.rfind("https://", 0) == 0 && manifest.patcher_sha256_hash.size() == 64 &&
         IsStrictVersionText(manifest.patcher_version);
}

bool CheckPatcherUpdate() {
  // FetchUpdateManifest parses into RemoteManifest(), so the reference taken next reads the record
  // this call just fetched.
  if (!FetchUpdateManifest()) return false;
  const UpdateManifest& manifest = RemoteManifest();
  if (!IsValidPatcherEntry(manifest)) {
    RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "No valid Tidewell information found");
    return false;
  }
  std::uint64_t remote = 0;
  std::uint64_t current = 0;
  try {
    remote = ParseVersion(manifest.patcher_version);
    current = CurrentCopyVersion();
  } catch (const std::exception& e) {
    RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "Could not read the installed Tidewell version: {}", e.what());
    return false;
  }
  RAVO_LOG_AS(kUpdaterSharedUnit, kLogInfo, "Current version: {} Remote version: {}", FormatPackedVersion(current),
              FormatPackedVersion(remote));
  if (static_cast<std::int64_t>(current) >= static_cast<std::int64_t>(remote)) return true;
  RAVO_LOG_AS(kUpdaterSharedUnit, kLogInfo, "Downloading patcher update");
  if (!DownloadPatcherUpdate()) {
    RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "Could not download update");
    return false;
  }
  return true;
}

bool DownloadPatcherUpdate() {
  Downloader& downloader = Downloader::Instance();
  if (!NetworkRouteAvailable(downloader)) {
    RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "No internet connection; cannot download update");
    return false;
  }
  // A local copy, so the completion lambda's reference refers to this copy and not to the shared
  // record.
  const UpdateManifest manifest = RemoteManifest();
  const Stopwatch stopwatch;
  bool installed = false;
  DownloadRequest request;
  // Captures stopwatch, installed and manifest by reference; the install result is written into
  // installed, which stays false unless this callback runs and the install succeeds.
  request.OnComplete = [&](const fs::path& path, bool success) {
    RAVO_LOG_AS(kUpdaterSharedUnit, kLogInfo, "Download took {}ms", stopwatch.ElapsedMilliseconds());
    installed = InstallPatcherUpdate(path, success, manifest);
  };
  request.Quiet = true;
  request.Attempts = kDownloadAttempts;
  // Concurrent starts each fetch their own copy: installed and removed within the call.
  request.Private = true;
  const bool downloaded = DownloadToFolder(downloader, manifest.patcher_uri, std::move(request));
  // Both must hold: a download that finished but failed hashing, extraction or the signature check
  // still returns false.
  return downloaded && installed;
}

bool InstallPatcherUpdate(const fs::path& path, bool success, const UpdateManifest& manifest) {
  if (!success) {
    RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "File download failure");
    return false;
  }
  const std::string hash = HashFileSha256(path);
  if (hash.empty()) {
    RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "Could not compute hash");
    return false;
  }
  // A case-sensitive text comparison, so the manifest's hash must use the same letter case as
  // HashFileSha256's output.
  if (hash != manifest.patcher_sha256_hash) {
    RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "Downloaded file is corrupted");
    DeleteDownloadedFile(path);
    return false;
  }
  if (!IsStrictVersionText(manifest.patcher_version)) return false;  // checked before the download
  const fs::path root = InstallRootFolder(true);
  // An empty root gives up before extraction; the package is deleted and the extraction message is
  // logged.
  if (root.empty()) {
    RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "Could not extract file");
    DeleteDownloadedFile(path);
    return false;
  }
  const fs::path folder = root / (std::string(kPatcherFolderPrefix) + manifest.patcher_version);
  std::error_code ec;
  fs::create_directories(folder, ec);
  bool extracted = false;
  {
    // Concurrent starts self-update into the same folder one after another.
    const FolderInstallLock lock(folder, FolderLockWaitMilliseconds());
    // Extraction runs only while the lock is held; if the lock is not obtained, extracted stays
    // false. The lock ends at the closing brace, before the package is deleted.
    extracted = lock.held() && InstallZipPackage(path, folder);
  }
  // Deleted whether extraction worked or not.
  DeleteDownloadedFile(path);
  if (!extracted) {
    RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "Could not extract file");
    return false;
  }
  if (!InspectSignature(folder / PatcherExeName)) {
    RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "Download corrupted. Update aborted");
    return false;
  }
  // The final flag is true only on the platform named in the comparison; the DLL comes from the
  // program's folder.
  CopyFileIfMissing("steam_api.dll", ProgramFolder(), folder, PatcherPlatform() == "Steam");
  // Runs last, once the new copy is complete, so that copy is one of the folders pruning
  // considers.
  PruneVersionFolders(kPatcherFolderPrefix);
  return true;
}

}  // namespace ravo
