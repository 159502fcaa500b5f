// The elevated installer: a package that must go into a folder this process
// cannot write is handed to "RAVO_Installer.exe" of that folder, started with
// administrator rights ("runas", the system's consent prompt), and its exit
// code says how the installation went. Runs on the calling thread and blocks
// it while the installer runs and while a box waits for the user.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace ravo {

// The installer's exit codes; only kInstallOk is a success.
enum InstallStatus : platform::DWORD {
  kInstallOk = 0,
  kInstallInvalidArgs = 1,
  kInstallInvalidDirectory = 2,
  kInstallCouldNotStopService = 3,
  kInstallCouldNotLaunchProgram = 4,
  kInstallCheckFailure = 5,
  kInstallGeneralFailure = 999,
};

// The wait for one installer run.
inline constexpr platform::DWORD kInstallerWaitMilliseconds = 120000;
// The setup package that is installed before a launcher package lying beside it.
inline constexpr std::string_view kSetupPackageName = "ravo_setup_shared.zip";

// "Ok", "InvalidArgs", ... as logged; "Unknown status code" for other values.
std::string InstallStatusName(platform::DWORD code);

// Appends one argument and a blank, quoted by the Windows rules so the
// installer receives it unchanged (blanks, quotes and backslashes included).
void AppendArgument(platform::WString& commandLine, platform::WStringView argument);

// One installer run: `zipPath` (an existing ".zip") into `targetFolder`,
// after the installer's signature was checked. A refused consent prompt asks
// the user whether to try again. False unless the installer ended with
// kInstallOk within `waitMilliseconds`; on a time-out it is left running.
bool RunInstallerHelper(const std::filesystem::path& zipPath, const std::filesystem::path& targetFolder,
                        const std::string& mode, platform::DWORD waitMilliseconds = kInstallerWaitMilliseconds);

// The setup package beside `zipPath` first, when there is one, then `zipPath`;
// a package file that is not there counts as installed. False as soon as a
// run fails.
bool InstallPackageWithHelper(const std::filesystem::path& zipPath, const std::filesystem::path& targetFolder,
                              platform::DWORD waitMilliseconds = kInstallerWaitMilliseconds);

}  // namespace ravo
