// Local launcher packages. The main-log lines carry the update engine's unit
// name ("updater"), which the log's readers know.
#include "updater/local_packages.h"

#include <exception>

#include <json/value.h>

#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/process_facts.h"
#include "foundation/sha256.h"
#include "foundation/signature_inspection.h"
#include "foundation/text.h"
#include "foundation/translator_wrapper.h"
#include "platform/file_io.h"
#include "platform/message_box.h"
#include "platform/window.h"
#include "updater/installed_files.h"
#include "updater/update_manifest.h"
#include "updater/version_folders.h"

namespace ravo {

namespace fs = std::filesystem;

namespace {

fs::path CanonicalProgramFolder() {
  try {
    return ExecutableFolder();
  } catch (const std::exception&) {
    return ExecutablePath().parent_path();
  }
}

// The version text before its first '-', when it is four decimal parts: the
// only form that may name a version folder.
bool IsUsableVersion(const std::string& version) {
  return IsStrictVersionText(version.substr(0, version.find('-')));
}

// The installed launcher's packed version, or nullopt when none counts as
// installed: missing, unsigned, or without a readable version.
std::optional<std::uint64_t> InstalledLauncherVersion(const fs::path& folder) {
  const fs::path exe = folder / LauncherExeName;
  if (!IsRegularFile(exe) || !InspectSignature(exe)) return std::nullopt;
  try {
    return ParseVersion(Utf16ToUtf8(GetFileVersionString(exe)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string StorefrontMarkerName(const std::string& storefront) {
  if (storefront == "Steam") return "steam.dir";
  if (storefront == "Epic") return "epic.dir";
  return "tarvi.dir";
}

LocalSource LocalSourceDirectory() { return LocalSourceDirectoryIn(CanonicalProgramFolder()); }

LocalSource LocalSourceDirectoryIn(const fs::path& programFolder) {
  fs::path folder = programFolder;
  const platform::ReadFileResult marker = platform::ReadRegularFile(folder / StorefrontMarkerName(PatcherPlatform()));
  if (marker.status == platform::ReadFileStatus::kOk) {
    const fs::path named(Utf8ToUtf16(marker.bytes));
    std::error_code ec;
    if (!named.empty() && fs::is_directory(named, ec)) folder = named;
  }
  return LocalSource{folder / "launcher.json", folder};
}

LocalInstallerInfo ReadLocalInstallerInfo(const fs::path& path) {
  if (!IsRegularFile(path)) return {};
  try {
    Json::Value root;
    if (!ReadJsonFile(path, root)) {
      const Translator& texts = Translator::Instance();
      platform::MessageBoxW(platform::GetDesktopWindow(), texts.Translate("could-not-parse-local-installer-information"),
                            texts.Translate("warning"), platform::MB_OK);
      return {};
    }
    LocalInstallerInfo info;
    info.file = root.get("file", "").asString();
    info.sha256_hash = root.get("sha256_hash", "").asString();
    info.version = root.get("version", "").asString();
    info.vc_runtime = root.get("vc_runtime", "").asString();
    return info;
  } catch (const std::exception&) {
    return {};
  }
}

void ResolveSourceDirectory(const LocalPackageInstaller& install) {
  ResolveSourceDirectoryIn(CanonicalProgramFolder(), install);
}

void ResolveSourceDirectoryIn(const fs::path& programFolder, const LocalPackageInstaller& install) {
  try {
    const LocalSource source = LocalSourceDirectoryIn(programFolder);
    const fs::path installed = SelectInstalledVersion(false);
    RAVO_LOG_AS(kUpdaterUnit, kLogInfo, "Using {} as source directory", source.Folder.string());
    if (!IsRegularFile(source.Manifest)) {
      RAVO_LOG_AS(kUpdaterUnit, kLogInfo, "No manifest file");
      return;
    }
    // One reading serves both the comparison and the install, so the package
    // installed is the one that was found newer.
    const LocalInstallerInfo info = ReadLocalInstallerInfo(source.Manifest);
    const bool usableVersion = IsUsableVersion(info.version);
    if (const auto current = InstalledLauncherVersion(installed); current && usableVersion) {
      if (*current >= ParseVersion(info.version)) return;
    }
    if (!info.file.empty() && !IsContainedRelativePath(info.file)) {
      RAVO_LOG_AS(kUpdaterUnit, kLogError, "Ignoring the local package: {} is not inside {}", info.file,
                  source.Folder.string());
      return;
    }
    const fs::path zip = source.Folder / fs::path(Utf8ToUtf16(info.file));
    if (!IsRegularFile(zip)) return;
    if (HashFileSha256(zip) != info.sha256_hash) return;
    if (!usableVersion) {
      // The version names the folder the package goes into.
      RAVO_LOG_AS(kUpdaterUnit, kLogError, "Ignoring the local package: {} is not a valid version", info.version);
      return;
    }
    install(zip.u16string(), info.version, info.sha256_hash);
  } catch (const std::exception& e) {
    RAVO_LOG_AS(kUpdaterUnit, kLogError, "Local package not installed: {}", e.what());
  }
}

}  // namespace ravo
