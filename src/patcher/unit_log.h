// The unit name that the start-up sequence's lines print. Code of the
// sequence that lives in smaller files still writes as "tidewell", the unit
// the main log's readers know: RAVO_LOG_AS(kTidewellUnit, kLogInfo, "...").
#pragma once

#include "foundation/logger.h"

namespace ravo {

inline constexpr char kTidewellUnit[] = "tidewell.cpp";

}  // namespace ravo
