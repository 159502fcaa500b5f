#include "updater/launcher_start_checks.h"

#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/process_facts.h"
#include "foundation/process_state.h"
#include "foundation/signature_inspection.h"
#include "foundation/text.h"
#include "platform/environment.h"
#include "platform/keyboard.h"
#include "updater/folder_locks.h"
#include "updater/installed_files.h"
#include "updater/own_entries.h"
#include "updater/startup_hooks.h"
#include "updater/update_manifest.h"
#include "updater/version_folders.h"

namespace ravo {

using namespace platform;
namespace fs = std::filesystem;

namespace {

constexpr WStringView kSteamPrefixStart = u"Steam ";
constexpr int kFirstBuildWithStartCheck = 1248;
constexpr int kCheckAllFilesKey = 'C';

bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

WString SavedLauncherArguments() {
  auto read = CurrentStartupHooks().savedLauncherArguments;
  return read ? read() : WString();
}

// Records the started launcher (null: none yet). The lock is taken for the
// handle alone: a start runs its checks, its process and its log lines
// without it, so the watcher and the stop order never wait for a start.
void RecordLauncherProcess(HANDLE process) {
  std::lock_guard lock(LauncherProcessMutex);
  LauncherProcessHandle = process;
}

// Holding 'C' while the launcher starts asks for the full CRC check.
bool FullFileCheckRequested() {
  return (GetAsyncKeyState(kCheckAllFilesKey) & (kKeyDownNow | kKeyPressedSinceLastQuery)) != 0;
}

// The signature decides whether the program may run at all; a refusal is
// logged so that a launcher that never starts can be explained, and a
// launcher that is not there is called missing, not unsigned.
bool LauncherSignatureAccepted(const fs::path& path) {
  if (!IsRegularFile(path)) {
    RAVO_LOG_AS(kUpdaterUnit, kLogError, "The launcher is missing at {}", path.string());
    return false;
  }
  if (InspectSignature(path)) return true;
  RAVO_LOG_AS(kUpdaterUnit, kLogError, "The launcher at {} has no accepted signature", path.string());
  return false;
}

// The fourth part of a FileVersion text read as a signed decimal (0 when it
// is no number or out of range); nullopt when there are fewer than four parts.
std::optional<int> BuildNumber(const std::string& version) {
  std::istringstream in(version);
  std::vector<std::string> parts;
  for (std::string part; parts.size() < 4 && std::getline(in, part, '.');) parts.push_back(part);
  if (parts.size() < 4) return std::nullopt;
  try {
    return std::stoi(parts[3]);
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

WString LauncherArgumentPrefix(const std::string& storefront, WStringView arguments) {
  if (storefront != "Steam" || arguments.substr(0, kSteamPrefixStart.size()) == kSteamPrefixStart) return {};
  auto appId = GetEnvironmentVariable("SteamAppId");
  const std::string id = appId && AllDigits(*appId) ? *appId : "0";
  return WString(kSteamPrefixStart) + Utf8ToUtf16(id) + u" -- ";
}

void WriteStartMarker(const fs::path& launcherPath, bool existingInstance, const fs::path& folder) {
  std::optional<int> build = BuildNumber(Utf16ToUtf8(GetFileVersionString(launcherPath)));
  if (!build) {
    RAVO_LOG_AS(kUpdaterUnit, kLogError, "Could not get launcher version");
    return;
  }
  if (existingInstance) {
    RAVO_LOG_AS(kUpdaterUnit, kLogInfo, "Activating existing instance");
    return;
  }
  RAVO_LOG_AS(kUpdaterUnit, kLogInfo, "Got build {}", *build);
  if (*build < kFirstBuildWithStartCheck) {
    RAVO_LOG_AS(kUpdaterUnit, kLogInfo, "No startup failure check support is available");
    return;
  }
  const fs::path marker = folder / kStartMarker;
  // Every start writes it again: no start waits for the disk for it.
  if (!WriteOwnFile(kUpdaterUnit, marker, "", kMarkerFileRole, 0644, platform::FileSync::kReplaceOnly)) {
    RAVO_LOG_AS(kUpdaterUnit, kLogError, "Could not create start file at {}", marker.string());
  }
}

bool StartLauncher(WStringView executableName, bool existingInstance) {
  RecordLauncherProcess(nullptr);
  fs::path folder;
  try {
    folder = LauncherFolder();
  } catch (const std::exception& e) {
    RAVO_LOG_AS(kUpdaterUnit, kLogError, "Could not find the launcher folder: {}", e.what());
    return false;
  }
  const fs::path file(Utf16ToUtf8(executableName));
  const fs::path path = folder / file;
  const WString arguments = SavedLauncherArguments();
  const std::string storefront = PatcherPlatform();
  const WString prefix = LauncherArgumentPrefix(storefront, arguments);

  // Held through the checks, the start and the marker: no installation
  // begins under a launcher that is being started, and none is started from
  // a folder that an installation holds.
  const FolderStartLock folderLock(folder, FolderLockWaitMilliseconds());
  if (!folderLock.held()) {
    RAVO_LOG_AS(kUpdaterUnit, kLogError, "Not starting the launcher in {}: an installation holds the folder",
                folder.string());
    return false;
  }
  if (!LauncherSignatureAccepted(path)) return false;
  if (!VerifyInstalledFiles(folder, !FullFileCheckRequested())) {
    RAVO_LOG_AS(kUpdaterUnit, kLogError, "File integrity check failure");
    return false;
  }
  HANDLE process = ShellRun(folder, file, folder, prefix + arguments, u"open", SW_SHOW);
  if (process == nullptr) {
    RAVO_LOG_AS(kUpdaterUnit, kLogError, "Could not create the launcher process. Error code: {}", GetLastError());
    return false;
  }
  SetStartedLauncherFolder(folder);
  if (!IsOwnStorePlatform()) WriteStartMarker(path, existingInstance, folder);
  RecordLauncherProcess(process);
  return true;
}

int OpenLauncherExe(const fs::path& folder) {
  if (auto release = CurrentStartupHooks().releaseInstanceMutexes) release();
  const WString arguments = SavedLauncherArguments();
  const fs::path file(LauncherExeName);
  if (!LauncherSignatureAccepted(folder / file)) return 7;
  const FolderStartLock folderLock(folder, FolderLockWaitMilliseconds());
  if (!folderLock.held()) {
    RAVO_LOG_AS(kUpdaterUnit, kLogError, "Not starting the launcher in {}: an installation holds the folder",
                folder.string());
    return 0;
  }
  HANDLE process = ShellRun(folder, file, folder, arguments, u"open", SW_SHOW);
  // The folder first: whoever sees the handle finds the folder it came from.
  SetStartedLauncherFolder(folder);
  RecordLauncherProcess(process);
  return 0;
}

}  // namespace ravo
