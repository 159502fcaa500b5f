#include "updater/staged_update.h"

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/sha256.h"
#include "foundation/text.h"
#include "updater/downloader.h"
#include "updater/elevated_installer.h"
#include "updater/foreground_update.h"
#include "updater/own_entries.h"
#include "updater/update_manifest.h"
#include "updater/version_folders.h"

namespace ravo {

namespace fs = std::filesystem;

namespace {

constexpr char kStagedUpdateFolder[] = "KXUPD";

// A staged package that can never be installed as it stands: without its
// ".complete" the background updater no longer counts it as staged and
// downloads it again, instead of this start-up step failing on every run.
void DropStagedPackage(const fs::path& folder, const fs::path& zip) {
  RemoveMarkerFile(kTidewellUnit, folder / kCompleteMarker);
  std::error_code ec;
  if (IsRegularFile(zip)) fs::remove(zip, ec);
}

}  // namespace

void CompleteStagedUpdate(bool& rollback) {
  const fs::path folder = WritableTempFolder() / kStagedUpdateFolder;
  const fs::path target = RegisteredInstallPath();
  if (!IsRegularFile(folder / kCompleteMarker) || !IsRegularFile(folder / kManifestCopyFile)) return;

  UpdateManifest staged;
  if (!ParseManifest(folder / kManifestCopyFile, staged)) return;
  std::error_code readError;
  const std::string stagedVersion = ReadFileToString(folder / kCompleteMarker, readError);
  // No usable file name (no '/', or one that could leave the folder) leaves
  // the update folder itself, which is no package.
  const fs::path zip = folder / FileNameFromUrl(staged.installer_uri).value_or("");

  // The texts come from files anyone with the user's rights may have changed:
  // a version that does not parse is a damaged staging, not an error of this run.
  bool older = false;
  try {
    older = static_cast<std::int64_t>(ParseVersion(stagedVersion)) <
            static_cast<std::int64_t>(ParseVersion(staged.version));
  } catch (const std::exception&) {
    RAVO_LOG_AS(kTidewellUnit, kLogError, "Unreadable staged version; Staged version: {} Manifest version: {}",
                stagedVersion, staged.version);
    DropStagedPackage(folder, zip);
    return;
  }
  if (!rollback && older) {
    RAVO_LOG_AS(kTidewellUnit, kLogError, "Skipping version staged; Staged version: {} Manifest version: {}",
                stagedVersion, staged.version);
    std::error_code ec;
    fs::remove(folder / kManifestCopyFile, ec);
    return;
  }
  if (!IsRegularFile(zip)) {
    RAVO_LOG_AS(kTidewellUnit, kLogError, "ZIP file doesn't exist ({})", zip.string());
    DropStagedPackage(folder, zip);
    return;
  }
  if (HashFileSha256(zip) != staged.installer_sha256_hash) {
    RAVO_LOG_AS(kTidewellUnit, kLogError, "Hash doesn't match");
    DropStagedPackage(folder, zip);
    return;
  }

  RAVO_LOG_AS(kTidewellUnit, kLogInfo, "Staged update found; completing installation (rollback: {})",
              rollback ? "Y" : "N");
  ShowDownloadingState(false);
  ShowInstallingState();
  if (!InstallPackageWithHelper(zip, target)) {
    RAVO_LOG_AS(kTidewellUnit, kLogError, "Could not unzip file {} to {}", zip.string(), target.string());
    return;
  }
  RAVO_LOG_AS(kTidewellUnit, kLogInfo, "Update has been installed successfully");
  std::error_code ec;
  fs::remove_all(folder, ec);
  rollback = false;
}

}  // namespace ravo
