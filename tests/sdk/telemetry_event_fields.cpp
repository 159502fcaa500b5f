/*
 * Converts test events held as plain std::string fields to and from the library's persisted
 * records and lists, in one fixed field order, so tests can write records and compare what comes
 * back using EventFields' defaulted equality.
 */
#include "telemetry_event_fields.h"

namespace vorda::test {

PersistedTelemetryEvent ToRecord(const EventFields& f) {
  // Texts pass through c_str, so each string is cut at its first embedded null character.
  return {SdkString(f.eventId.c_str()), SdkString(f.eventName.c_str()), f.sequenceNumber, f.occurredOn,
          SdkString(f.eventData.c_str()), f.priority, SdkString(f.queueId.c_str())};
}

PersistedTelemetryList ToList(const std::vector<EventFields>& events) {
  PersistedTelemetryList list;
  for (const EventFields& f : events) list.push_back(ToRecord(f));
  return list;
}

std::vector<EventFields> FromList(const PersistedTelemetryList& list) {
  std::vector<EventFields> events;
  for (const PersistedTelemetryEvent& e : list) {
    // The braces follow EventFields' member order, the same order ToRecord writes.
    events.push_back({e.eventId.c_str(), e.eventName.c_str(), e.sequenceNumber, e.occurredOn, e.eventData.c_str(),
                      e.priority, e.queueId.c_str()});
  }
  return events;
}

}  // namespace vorda::test
