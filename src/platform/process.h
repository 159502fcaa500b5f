// Processes (the kernel32 process functions). See the functions for the
// Linux form of each.
#pragma once

#include <filesystem>

#include "platform/types.h"

namespace ravo::platform {

// The running program's image path (GetModuleFileNameW of the main module):
// /proc/self/exe. Returns its length in characters, 0 on failure.
DWORD GetModuleFileNameW(std::filesystem::path& out);

}  // namespace ravo::platform
