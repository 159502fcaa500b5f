// The unit name that the start-up sequence's lines print: code of the
// sequence that lives in smaller files still writes as "tidewell", the unit
// the main log's readers know: RAVO_LOG_AS(kTidewellUnit, kLogInfo, "...").
// The name itself lives with the main log, which the update engine shares.
#pragma once

#include "foundation/logger.h"
