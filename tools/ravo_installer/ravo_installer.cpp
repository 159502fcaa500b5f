// The elevated installer, "RAVO_Installer.exe": installs a launcher package
// into a folder with the same code as the direct install (files, ".crcmap",
// ".install") and reports through its exit code, an InstallStatus, which
// reaches the parent whole through the platform's 32-bit exit-code channel.
//
// Arguments: <package .zip> <existing target folder> <mode, always "0">.
// Its log is "RAVO_Installer.log" in the per-user temporary folder.
// It holds the target folder (FolderInstallLock) for its whole run, so a
// second installer, or a launcher start, waits until it has ended; one that
// finds the folder still held after FolderLockWaitMilliseconds() ends with
// GeneralFailure, having touched nothing.
// Settings for tests and the demo, from the environment:
//   RAVO_INSTALLER_RECORD    append {argv, cwd, elevated, pid} as one JSON line to this file
//   RAVO_INSTALLER_DELAY_MS  once the folder is held, wait this long (at most 60 s)
//   RAVO_INSTALLER_EXIT      then end with this code, installing nothing
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "foundation/logger.h"
#include "foundation/paths.h"
#include "platform/command_line.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "tool_support/json_record.h"
#include "updater/elevated_installer.h"
#include "updater/folder_locks.h"
#include "updater/package_install.h"

namespace fs = std::filesystem;
namespace platform = ravo::platform;

namespace {

constexpr unsigned long kMaxDelayMs = 60000;

std::optional<unsigned long> NumberSetting(const char* name) {
  auto text = platform::GetEnvironmentVariable(name);
  if (!text || text->empty()) return std::nullopt;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text->c_str(), &end, 10);
  if (*end != '\0') return std::nullopt;
  return value;
}

void RecordStart(int argc, char** argv) {
  auto file = platform::GetEnvironmentVariable("RAVO_INSTALLER_RECORD");
  if (!file) return;
  nlohmann::json record;
  record["argv"] = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) record["argv"].push_back(argv[i]);
  std::error_code ec;
  record["cwd"] = fs::current_path(ec).string();
  record["elevated"] = platform::IsElevated() != 0;
  record["pid"] = ::getpid();
  ravo::tools::AppendJsonLine(*file, record);
}

ravo::InstallStatus Install(int argc, char** argv, const ravo::FolderInstallLock* held) {
  if (argc != 4 || held == nullptr || std::string(argv[3]) != "0") {
    RAVO_LOG(ravo::kLogError, "Expected arguments: <package.zip> <target folder> 0");
    return ravo::kInstallInvalidArgs;
  }
  const fs::path package = argv[1];
  const fs::path& target = held->folder();
  std::error_code ec;
  if (!fs::is_regular_file(package, ec) || package.extension() != ".zip") {
    RAVO_LOG(ravo::kLogError, "Not a package: {}", package.string());
    return ravo::kInstallInvalidArgs;
  }
  if (!fs::is_directory(target, ec)) {
    RAVO_LOG(ravo::kLogError, "Not a folder: {}", target.string());
    return ravo::kInstallInvalidDirectory;
  }
  RAVO_LOG(ravo::kLogInfo, "Installing {} into {}", package.string(), target.string());
  return ravo::InstallPackageIntoHeldFolder(*held, package) ? ravo::kInstallOk : ravo::kInstallCheckFailure;
}

}  // namespace

int main(int argc, char** argv) {
  platform::StartProgram(argc, argv);
  RecordStart(argc, argv);
  const fs::path temp = ravo::WritableTempFolder();
  if (!temp.empty()) {
    ravo::Logger::Instance().SetPath(temp / "RAVO_Installer.log");
    ravo::Logger::Instance().Open(false);
  }
  // Held until the process ends, however it ends.
  std::optional<ravo::FolderInstallLock> held;
  if (argc == 4) {
    held.emplace(fs::path(argv[2]), ravo::FolderLockWaitMilliseconds());
    if (!held->held()) {
      RAVO_LOG(ravo::kLogError, "Another installation holds {}", held->folder().string());
      platform::ExitProcess(ravo::kInstallGeneralFailure);
    }
  }
  if (auto delay = NumberSetting("RAVO_INSTALLER_DELAY_MS")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(*delay, kMaxDelayMs)));
  }
  if (auto forced = NumberSetting("RAVO_INSTALLER_EXIT")) platform::ExitProcess(static_cast<platform::UINT>(*forced));

  ravo::InstallStatus status = ravo::kInstallGeneralFailure;
  try {
    status = Install(argc, argv, held ? &*held : nullptr);
  } catch (const std::exception& e) {
    RAVO_LOG(ravo::kLogError, "Installation failed: {}", e.what());
  }
  RAVO_LOG(ravo::kLogInfo, "Exit status: {} ({})", static_cast<unsigned>(status), ravo::InstallStatusName(status));
  platform::ExitProcess(status);
}
