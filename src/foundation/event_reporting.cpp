#include "foundation/event_reporting.h"

#include "foundation/logger.h"

namespace ravo {

namespace {

const char* LevelName(int level) {
  switch (level) {
    case kEventInfo: return "Info";
    case kEventWarning: return "Warning";
    case kEventError: return "Error";
    case kEventFatal: return "Fatal";
    default: return nullptr;
  }
}

}  // namespace

void ReportEvent(int level, const std::string& message, const std::string& category, const EventTags& tags) {
  (void)category;
  (void)tags;
  if (level != -1) {
    const char* name = LevelName(level);
    Logger::Instance().Write(kLogError, "updater_shared.cpp", __LINE__, name ? std::string(name) + ": " + message : message);
  }
}

}  // namespace ravo
