// Files opened with a share mode (CreateFileW), in the one form the program
// uses: an empty lock file that only one writer at a time may hold open and
// that disappears when its holder closes it (GENERIC_WRITE, FILE_SHARE_READ,
// CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE).
//
// Linux stand-in: the handle holds the file open with an exclusive,
// non-blocking flock; a second writer (this or another process) fails with
// ERROR_SHARING_VIOLATION as on Windows. The lock dies with its holder, also
// when the holder crashes. Delete-on-close removes the path at close only
// while it still names the holder's own file, and a new holder checks after
// locking that the path still names the file it locked, so a file unlinked
// by its last holder is never mistaken for a held one.
#pragma once

#include <filesystem>

#include "platform/file_info.h"  // FILE_ATTRIBUTE_NORMAL
#include "platform/handle.h"
#include "platform/types.h"

namespace ravo::platform {

inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD FILE_SHARE_READ = 0x00000001;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000;

inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_SHARING_VIOLATION = 32;
inline constexpr DWORD ERROR_DISK_FULL = 112;

// Creates (or truncates) and opens `path` for writing. Accepted: access
// GENERIC_WRITE, share mode 0 or FILE_SHARE_READ, creation CREATE_ALWAYS,
// attributes FILE_ATTRIBUTE_NORMAL with or without FILE_FLAG_DELETE_ON_CLOSE;
// anything else fails with ERROR_INVALID_PARAMETER. Unlike Windows a failure
// gives a null handle (never INVALID_HANDLE_VALUE, so CloseHandle cannot meet
// it), with the last error: ERROR_SHARING_VIOLATION while another handle
// holds the file, ERROR_PATH_NOT_FOUND for a missing folder, ERROR_DISK_FULL,
// else ERROR_ACCESS_DENIED (also for a folder, a link, any other
// non-regular file, or another user's file at the path). The handle cannot be waited for.
HANDLE CreateFileW(const std::filesystem::path& path, DWORD desiredAccess, DWORD shareMode, DWORD creation,
                   DWORD flagsAndAttributes);

}  // namespace ravo::platform
