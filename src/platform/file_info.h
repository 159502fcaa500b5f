// File times, attributes and drive types (FILETIME, FileTimeToSystemTime,
// GetFileAttributesExW, GetDriveTypeW).
//
// On Linux the times come from statx: creation = birth time where the file
// system records it, else the status-change time. The drive type is that of
// the file system holding the path (tmpfs/ramfs RAMDISK, NFS/SMB
// REMOTE, iso9660/udf CDROM, any other FIXED; a missing path NO_ROOT_DIR); the
// stand-in machine's fact "/drive_type" (a number) replaces the answer.
#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/types.h"

namespace ravo::platform {

// 100-nanosecond intervals since 1601-01-01 UTC.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct SYSTEMTIME {
  std::uint16_t wYear;
  std::uint16_t wMonth;
  std::uint16_t wDayOfWeek;
  std::uint16_t wDay;
  std::uint16_t wHour;
  std::uint16_t wMinute;
  std::uint16_t wSecond;
  std::uint16_t wMilliseconds;
};

struct WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
};

inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x2;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;

inline constexpr UINT DRIVE_UNKNOWN = 0;
inline constexpr UINT DRIVE_NO_ROOT_DIR = 1;
inline constexpr UINT DRIVE_REMOVABLE = 2;
inline constexpr UINT DRIVE_FIXED = 3;
inline constexpr UINT DRIVE_REMOTE = 4;
inline constexpr UINT DRIVE_CDROM = 5;
inline constexpr UINT DRIVE_RAMDISK = 6;

// TRUE with the calendar fields (UTC); FALSE (ERROR_INVALID_PARAMETER) for a
// time beyond year 30827, as on Windows.
BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime);

// The FILETIME of a Unix time in seconds and nanoseconds.
FILETIME FileTimeFromUnix(std::int64_t seconds, std::uint32_t nanoseconds);

// TRUE with attributes, times and size (GetFileExInfoStandard); FALSE with
// ERROR_FILE_NOT_FOUND or ERROR_ACCESS_DENIED. Attributes: DIRECTORY, and
// READONLY when no write bit is set; NORMAL when neither; HIDDEN for a name
// starting with '.'.
BOOL GetFileAttributesExW(const std::filesystem::path& path, WIN32_FILE_ATTRIBUTE_DATA* data);

// The drive type of the file system holding `path` (see above).
UINT GetDriveTypeW(const std::filesystem::path& path);

}  // namespace ravo::platform
