// The events of queues with retries, kept in the program's persisted file
// (through the load and save hooks) until the telemetry service accepted
// them. The file is shared by all queues; each event names its queue.
//
// Thread-safe: each operation that changes the file loads, changes and saves
// it under one process-wide lock, so events added and removed from the
// sending and the ticking thread at once are never lost.
#pragma once

#include "vorda_sdk/core/persisted_telemetry_event.h"
#include "vorda_sdk/core/sdk_hooks.h"

namespace vorda {

// Same eventId, eventData, occurredOn and sequenceNumber.
bool IsSameTelemetryEvent(const PersistedTelemetryEvent& a, const PersistedTelemetryEvent& b);

// Inserts `event` into a list kept in descending priority (compared as
// unsigned 32-bit): after the last event of a priority not above its own,
// but before the first event when its priority is at least the first's.
void InsertByPriority(PersistedTelemetryList& list, const PersistedTelemetryEvent& event);

class PersistedTelemetryStore {
 public:
  // The file's events in file order; false (with what could be read) when
  // there is no readable file.
  static bool Load(PersistedTelemetryList& events);
  // Adds `event` at its priority position; false when the file was not written.
  static bool Insert(const PersistedTelemetryEvent& event);
  // Removes each event of `batch` once from the file; writes only when
  // something was removed.
  static bool RemoveSent(const PersistedTelemetryList& batch);
};

}  // namespace vorda
