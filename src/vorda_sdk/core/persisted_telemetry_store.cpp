#include "vorda_sdk/core/persisted_telemetry_store.h"

#include <mutex>

namespace vorda {

namespace {

// The program's hooks take no lock the library can reach: every
// load-change-save of the library runs under this one.
std::mutex& FileMutex() {
  static std::mutex mutex;
  return mutex;
}

std::uint32_t Priority(const PersistedTelemetryEvent& event) { return static_cast<std::uint32_t>(event.priority); }

}  // namespace

bool IsSameTelemetryEvent(const PersistedTelemetryEvent& a, const PersistedTelemetryEvent& b) {
  return a.sequenceNumber == b.sequenceNumber && a.occurredOn == b.occurredOn && a.eventId == b.eventId &&
         a.eventData == b.eventData;
}

void InsertByPriority(PersistedTelemetryList& list, const PersistedTelemetryEvent& event) {
  const std::uint32_t priority = Priority(event);
  if (list.empty() || priority <= Priority(list.back())) {
    list.push_back(event);
    return;
  }
  if (priority >= Priority(list[0])) {
    list.insert(list.begin(), event);
    return;
  }
  // Bisection between the first and the last event; an equal priority at the
  // middle takes the new event in front of it.
  std::int64_t lo = 0;
  std::int64_t hi = static_cast<std::int64_t>(list.size()) - 1;
  while (lo <= hi) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    const std::uint32_t there = Priority(list[static_cast<std::uint32_t>(mid)]);
    if (there == priority) {
      lo = mid;
      break;
    }
    if (there < priority) {
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  list.insert(list.begin() + lo, event);
}

bool PersistedTelemetryStore::Load(PersistedTelemetryList& events) {
  std::lock_guard lock(FileMutex());
  return LoadGuaranteedTelemetry(events);
}

bool PersistedTelemetryStore::Insert(const PersistedTelemetryEvent& event) {
  std::lock_guard lock(FileMutex());
  PersistedTelemetryList events;
  LoadGuaranteedTelemetry(events);  // a missing file is an empty list
  InsertByPriority(events, event);
  return SaveGuaranteedTelemetry(events);
}

bool PersistedTelemetryStore::RemoveSent(const PersistedTelemetryList& batch) {
  std::lock_guard lock(FileMutex());
  PersistedTelemetryList events;
  LoadGuaranteedTelemetry(events);
  PersistedTelemetryList unmatched(batch);
  bool removed = false;
  for (std::uint32_t i = 0; i < events.size();) {
    bool matched = false;
    for (std::uint32_t j = 0; j < unmatched.size(); ++j) {
      if (IsSameTelemetryEvent(events[i], unmatched[j])) {
        unmatched.erase(unmatched.begin() + j);
        matched = true;
        break;
      }
    }
    if (matched) {
      events.erase(events.begin() + i);
      removed = true;
    } else {
      ++i;
    }
  }
  return removed ? SaveGuaranteedTelemetry(events) : true;
}

}  // namespace vorda
