// One telemetry event as a queue holds it, posts it and keeps it in the
// persisted file until the service has accepted it. The list of them is
// loaded and saved whole through the persisted-file hooks (sdk_hooks.h).
#pragma once

#include <cstdint>

#include "vorda_sdk/core/sdk_string.h"
#include "vorda_sdk/core/sdk_vector.h"

namespace vorda {

struct PersistedTelemetryEvent {
  SdkString eventId;
  SdkString eventName;
  std::uint64_t sequenceNumber = 0;
  std::uint64_t occurredOn = 0;  // as the queue stamped it
  SdkString eventData;           // the JSON payload as text
  std::int32_t priority = 0;
  SdkString queueId;             // the queue that holds the event
};

}  // namespace vorda
