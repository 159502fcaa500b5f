// The category log of the online-services layer ("vorda.log"), which the
// program's own layer and the library's log hook share.
#pragma once

#include "foundation/category_logger.h"

namespace ravo {

inline constexpr const char* kVordaLogCategory = "vorda";
inline constexpr const char* kVordaLogFileName = "vorda.log";

}  // namespace ravo

// One line of the calling unit in "vorda.log": VORDA_LOG(kCategoryError, "x {}", 1).
#define VORDA_LOG(level, ...) RAVO_CATEGORY_LOG(::ravo::kVordaLogCategory, level, __VA_ARGS__)
