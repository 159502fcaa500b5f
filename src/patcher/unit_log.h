// Main-log lines under a fixed source unit name. The main log names the unit
// that wrote a line (tidewell, updater_shared, updater, ...); code of the
// start-up sequence that lives in smaller files still writes as "tidewell".
#pragma once

#include "foundation/logger.h"

#define RAVO_LOG_AS(unit, level, ...) \
  ::ravo::Logger::Instance().Write((level), (unit), __LINE__, ::fmt::format(__VA_ARGS__))

#define TIDEWELL_LOG(level, ...) RAVO_LOG_AS("tidewell.cpp", level, __VA_ARGS__)
