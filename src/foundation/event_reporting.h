// Error events for support: ReportEvent writes the event to the main log and
// hands it to the error-reporting client, which sends it in the background
// with the machine's facts as tags and the caller's details as extra data.
// No reporting endpoint (the default) means no reporting.
#pragma once

#include <map>
#include <string>

namespace ravo {

// 0 "Info", 1 "Warning", 2 "Error", 3 "Fatal".
enum EventLevel : int { kEventInfo = 0, kEventWarning = 1, kEventError = 2, kEventFatal = 3 };

using EventTags = std::map<std::string, std::string>;

// Logs one ERROR line ("<Level>: <message>", the bare message for other
// levels; nothing for -1), starts the reporter on first use and captures the
// event. Any thread; never blocks on the network; never throws.
void ReportEvent(int level, const std::string& message, const std::string& category, const EventTags& tags = {});

}  // namespace ravo
