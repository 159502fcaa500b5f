// Long and short path names (GetLongPathNameW/GetShortPathNameW).
// Linux has no 8.3 aliases: the short and the long form of an existing path
// are the path itself; a path that does not exist has neither.
#pragma once

#include <filesystem>

#include "platform/types.h"

namespace ravo::platform {

// Both return the form's length in characters including a terminating NUL
// (so > 0) and store it in `out`; 0 with ERROR_FILE_NOT_FOUND when `path` is
// empty or does not exist (a dangling link counts as existing).
DWORD GetShortPathNameW(const std::filesystem::path& path, std::filesystem::path& out);
DWORD GetLongPathNameW(const std::filesystem::path& path, std::filesystem::path& out);

}  // namespace ravo::platform
