// Facts about the machine: the JSON texts attached to error events
// (SystemInfo) and the decisions that the start-up sequence takes from them
// (too old a Windows, a Steam Deck, a network). Every fact comes through the
// platform layer, so tests set them as facts of the stand-in machine.
//
// Any thread may call these; collecting never throws (memory exhaustion
// aside) and the decisions fall to the safe side when a fact is unreadable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/file_info.h"
#include "platform/types.h"

namespace ravo {

// Context name -> compact JSON text: "os" always, "cpu" when the processor
// can be read, "ram" when the memory status can be read.
using SystemInfoMap = std::map<std::string, std::string>;
SystemInfoMap SystemInfo();

// The objects behind the texts; null when the facts cannot be read.
nlohmann::json CollectOsInfo();
nlohmann::json CollectCpuInfo();
nlohmann::json CollectMemoryInfo();

// The x64 VC runtime's registry values "bld", "installed", "major", "minor",
// "rbld" (numbers, -1 when unreadable) and "version" (text, "Error <code>"
// when unreadable).
nlohmann::json VcRuntimeInfo();

// Bytes in GiB rounded up to two decimals: 16 GiB -> 16.0, 16 GiB + 1 -> 16.01.
double GibRoundedUp(std::uint64_t bytes);

// The cpuinfo vendor value as text ("Intel", "AMD", ..., "unknown").
std::string CpuVendorName(int vendor);

// The Windows version (major, minor, build); logs "Windows a.b.c". False
// when it could not be read (the numbers then hold what was found).
bool GetWindowsVersionString(platform::DWORD& major, platform::DWORD& minor, platform::DWORD& build);

// The version from the registry's "CurrentVersion" (6.1 -> 7.0, 6.2 -> 8.0,
// 6.3 -> 8.1) and "CurrentBuild", for systems that report no version above 9.
bool LegacyWindowsVersion(platform::DWORD& major, platform::DWORD& minor, platform::DWORD& build);

// Older than Windows 10 build 17134. An unreadable version logs "Could not
// get version info" and is not below the minimum.
bool IsBelowMinimumWindows();

// "SteamDeck" set in the environment (any value) and a processor name that
// contains "AMD Custom".
bool IsSteamDeck();

// The product type is not a workstation (a server or domain controller).
bool IsServerWindows();

// Wine's "winex11.drv" is loaded: never on Linux.
bool IsRunningUnderWine();

// An IPv4 route to 0.0.0.0 exists: the test that a network is available.
bool HasDefaultRoute();

// This program's own file, for failure reports: its three times (FileTimeText),
// attributes and drive type (DriveTypeName).
struct ExecutableFileRecord {
  std::string creationTime;
  std::string lastAccessTime;
  std::string lastWriteTime;
  platform::DWORD attributes = 0;
  std::string driveType;
};

// Fills `record` for this program's path: the times and attributes when the
// file can be read, the drive type in every case; 0. When the program's path
// cannot be read: its error (system category) and the record untouched.
std::error_code ExecutableFileInfo(ExecutableFileRecord& record);

// "Invalid path" for a null path; else the drive type of the path's drive
// ("DRIVE_FIXED", ..., "Unknown (7)"). Linux paths have no drive part: the
// file system holding the path stands for it.
std::string DriveTypeName(const std::filesystem::path* path);
std::string DriveTypeNameOf(platform::UINT driveType);

// UTC "2023-04-05T06:07:08.009Z"; empty when the time cannot be converted.
std::string FileTimeText(const platform::FILETIME& fileTime);

// The "cpu" text of a SystemInfo map ("" when absent), and the "cpu.name"
// text of a parsed object ("" when it is no object or has no such key; a
// name that is no text throws the JSON library's type error).
std::string CpuTextOf(const SystemInfoMap& info);
std::string CpuNameOf(const nlohmann::json& cpu);

}  // namespace ravo
