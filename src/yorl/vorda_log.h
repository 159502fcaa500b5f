// The category log of the online-services layer ("vorda.log"), which the
// program's own layer and the library's log hook share.
#pragma once

#include "foundation/category_logger.h"

namespace ravo {

inline constexpr const char* kVordaLogCategory = "vorda";
inline constexpr const char* kVordaLogFileName = "vorda.log";
// The unit name that the layer's start-up (InitYorl, the telemetry manager,
// the library's log hook) prints in "vorda.log".
inline constexpr char kYorlStartUnit[] = "main.cpp";

}  // namespace ravo

// One line of the calling unit in "vorda.log": VORDA_LOG(kCategoryError, "x {}", 1).
#define VORDA_LOG(level, ...) RAVO_CATEGORY_LOG(::ravo::kVordaLogCategory, level, __VA_ARGS__)
// The same under a fixed unit name: VORDA_LOG_AS(kYorlStartUnit, kCategoryInfo, "x").
#define VORDA_LOG_AS(unit, level, ...) RAVO_CATEGORY_LOG_AS((unit), ::ravo::kVordaLogCategory, level, __VA_ARGS__)
