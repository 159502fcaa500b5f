// Process and thread identities (GetCurrentProcessId/GetCurrentThreadId).
#pragma once

#include "platform/types.h"

namespace ravo::platform {

// The id of the calling process.
DWORD GetCurrentProcessId();

// The kernel id of the calling thread: unique among live threads of the machine.
DWORD GetCurrentThreadId();

}  // namespace ravo::platform
