// A persisted telemetry event as the tests write and compare it (plain
// texts), and its conversions to and from the library's record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vorda_sdk/core/persisted_telemetry_event.h"

namespace vorda::test {

struct EventFields {
  std::string eventId;
  std::string eventName;
  std::uint64_t sequenceNumber = 0;
  std::uint64_t occurredOn = 0;
  std::string eventData;
  std::int32_t priority = 0;
  std::string queueId;
  bool operator==(const EventFields&) const = default;
};

PersistedTelemetryEvent ToRecord(const EventFields& fields);
PersistedTelemetryList ToList(const std::vector<EventFields>& events);
std::vector<EventFields> FromList(const PersistedTelemetryList& list);

}  // namespace vorda::test
