// Named mutexes (CreateMutexW/OpenMutexW/ReleaseMutex), used by the program to
// see whether another process holds a name: the single-instance markers.
//
// Linux stand-in: one lock file per name in MachineFolder("objects"). Every
// handle is a descriptor holding a shared flock on that file, so the named
// object lives while any handle in any process is open and dies with its last
// holder, also when that holder crashes. Whether the object already exists is
// decided by a non-blocking exclusive probe taken under a machine-wide guard
// lock. "Local\X" and "X" are the same name (one session). Names are matched
// exactly (case-sensitive), as on Windows. Handles are never inherited by
// child processes. Waiting on a mutex handle is not supported (WAIT_FAILED):
// the program only tests for existence. A lock file that is not a regular
// file of this user (another user's, a link) is refused and left alone, as
// Windows refuses an object whose owner denies access (ERROR_ACCESS_DENIED).
#pragma once

#include "platform/handle.h"
#include "platform/security.h"
#include "platform/types.h"

namespace ravo::platform {

inline constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001;
inline constexpr DWORD ERROR_NOT_OWNER = 288;
inline constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;

// Creates the named mutex, or opens it when it exists. Last error afterwards:
// ERROR_ALREADY_EXISTS (183) when it existed (initial ownership is then not
// granted), else ERROR_SUCCESS. An empty name makes a private mutex. Null on
// failure (no machine folder or a refused lock file: ERROR_ACCESS_DENIED; a
// name longer than 260 characters: ERROR_FILENAME_EXCED_RANGE). Security
// attributes are accepted and ignored (see platform/security.h).
HANDLE CreateMutexW(const SECURITY_ATTRIBUTES* attributes, BOOL initialOwner, WStringView name);

// Opens an existing named mutex; null with ERROR_FILE_NOT_FOUND when no
// process holds it, ERROR_ACCESS_DENIED for a refused lock file. The access
// mask is not checked.
HANDLE OpenMutexW(DWORD desiredAccess, BOOL inheritHandle, WStringView name);

// Gives up ownership taken at creation. False with ERROR_NOT_OWNER when the
// calling thread does not own it, ERROR_INVALID_HANDLE for a non-mutex.
BOOL ReleaseMutex(HANDLE mutex);

}  // namespace ravo::platform
