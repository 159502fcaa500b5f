// Process and thread identities (GetCurrentProcessId/GetCurrentThreadId) and
// thread creation (CreateThread/GetExitCodeThread).
//
// A thread handle is waitable: it polls readable once the thread's routine
// has returned. As on Windows, closing the handle does not stop the thread:
// a thread that has ended is joined at once, one that still runs is detached
// and ends on its own, so whoever starts a thread that must be waited for
// keeps its handle and waits on it before closing it.
#pragma once

#include <cstddef>

#include "platform/handle.h"
#include "platform/types.h"

namespace ravo::platform {

// The id of the calling process.
DWORD GetCurrentProcessId();

// The kernel id of the calling thread: unique among live threads of the machine.
DWORD GetCurrentThreadId();

using LPTHREAD_START_ROUTINE = DWORD (*)(void* parameter);

// Starts `start(parameter)` on a new thread at once; its result becomes the
// thread's exit code. `security` and `stackSize` are ignored (the default
// stack), `flags` must be 0 (no suspended start: ERROR_INVALID_PARAMETER). When
// `threadId` is given it receives the new thread's id. Null with
// ERROR_NOT_ENOUGH_MEMORY when no thread could be started. An exception that
// leaves the routine ends the process, as an unhandled one would on Windows.
HANDLE CreateThread(const void* security, std::size_t stackSize, LPTHREAD_START_ROUTINE start, void* parameter,
                    DWORD flags, DWORD* threadId);

// STILL_ACTIVE (259) while the routine runs, then its result. FALSE with
// ERROR_INVALID_HANDLE for a handle that is no thread.
BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode);

}  // namespace ravo::platform
