// Folders, paths and small file functions: the program's own path, the working
// folder, the per-user known folders, the user data folder, the install root,
// a writable temporary folder and the own store's registered install folder.
// Free functions without state. Nothing logs; failures give empty paths, false
// or error codes. Only InstallRootFolder/GetAppDataFolder ("DRM not defined")
// and ExecutableFolder (std::filesystem::filesystem_error) throw.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/handle.h"
#include "platform/types.h"

namespace ravo {

inline constexpr std::string_view PatcherExeName = "Tidewell.exe";
inline constexpr std::string_view ProductFolderName = "RAVO Launcher";
inline constexpr std::string_view LauncherExeName = "launcher.exe";
inline constexpr std::string_view InstallerExeName = "RAVO_Installer.exe";  // the elevated installer

// The running program's full path (empty when it cannot be read).
std::filesystem::path ExecutablePath();

// The canonical folder of ExecutablePath; throws filesystem_error when it
// cannot be resolved.
std::filesystem::path ExecutableFolder();

// The current folder, or ExecutableFolder() when it cannot be read.
std::filesystem::path WorkingFolder();

// The known folders (see platform/known_folders.h); empty when unknown.
std::filesystem::path LocalAppDataFolder();
std::filesystem::path RoamingAppDataFolder();

// HKLM "Software\KX\RAVO Launcher" value "InstallPath" (REG_SZ only, with
// data), exactly as stored; empty on any failure.
std::filesystem::path RegisteredInstallPath();

// True when RegisteredInstallPath() is not empty and equals `folder` ignoring
// case, with no normalisation of separators (a trailing '/' makes a difference).
bool IsRegisteredInstallPath(const std::filesystem::path& folder);

// Where version folders live: the registered install folder for the own store
// ("Tarvi Launcher") unless `forceLocal`; otherwise LocalAppData/"RAVO
// Launcher", created. Empty when the base is unknown. Throws
// std::runtime_error "DRM not defined" while PatcherPlatform() is empty.
std::filesystem::path InstallRootFolder(bool forceLocal);

// RoamingAppData/`name`/PatcherPlatform() (no storefront folder for "Tarvi
// Launcher" or none), created 0700 where missing. Empty when RoamingAppData
// is unknown.
std::filesystem::path UserDataFolder(const std::filesystem::path& name);

// RoamingAppData/"RAVO Launcher"/drm start option (no subfolder for "Tarvi
// Launcher"), created 0700 where missing. Empty when RoamingAppData is
// unknown; throws std::runtime_error "DRM not defined" when the drm start
// option is empty.
std::filesystem::path GetAppDataFolder();

// The per-user temporary folder when a probe file can be created in it, else
// RoamingAppData itself. The probe is created exclusively (never truncating or
// deleting a file that was already there) and removed again.
std::filesystem::path WritableTempFolder();

// The probe step of WritableTempFolder: creates `folder`/`name` exclusively
// and removes it. False when the name exists already (that file is left as it
// is) or the file cannot be created or removed.
bool ProbeFolderWritable(const std::filesystem::path& folder, const std::string& name);

// Starts `folder`/`file` through the shell stand-in (ShellExecuteExW with
// SEE_MASK_NOCLOSEPROCESS, no window): verb "open" or "runas", the parameter
// text split by the Windows rules (build it with platform::ArgsToParameters),
// in `workingFolder`, or in `folder` when that is empty. The process handle,
// which the caller closes, or null when nothing was started.
platform::HANDLE ShellRun(const std::filesystem::path& folder, const std::filesystem::path& file,
                          const std::filesystem::path& workingFolder, platform::WStringView parameters,
                          platform::WStringView verb, int showCommand);

// Compares after lower-casing (A-Z, as towlower in the C locale): <0, 0, >0;
// a text sorts before any longer text that starts with it.
int CompareIgnoreCase(platform::WStringView a, platform::WStringView b);
platform::WString ToLowerCopy(platform::WStringView text);

// The path exists and (following links) is a regular file; false on any error.
bool IsRegularFile(const std::filesystem::path& path);

// True when `path` is an existing folder; otherwise creates it with its
// parents and is true only when a folder was created now. Not a plain
// existence test: use PlainPathExists for that.
bool PathExists(const std::filesystem::path& path);

// The plain existence test: something (a file, folder or other entry) is at
// `path`; creates nothing. False when the status cannot be read.
bool PlainPathExists(const std::filesystem::path& path);

// The whole file as read in text mode (CR LF -> LF, reading stops at the first
// 0x1A). Not a regular file: empty, generic error 2. Unreadable or larger
// than platform::kMaxDocumentBytes: empty, generic error 5. Success clears
// `error`. Never blocks on a FIFO.
std::string ReadFileToString(const std::filesystem::path& path, std::error_code& error);

// GetFileVersionString(path) when the path exists, else empty.
platform::WString FileVersionOf(const std::filesystem::path& path);

}  // namespace ravo
