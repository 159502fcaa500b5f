// The persisted telemetry file ("GuaranteedTelemetry.json") as a damaged disk
// or another program leaves it: the library's load hook reads it, and what it
// read is saved and read back unchanged (a damaged file is kept aside as
// ".bad" on the way).
#include <cstdint>
#include <cstdlib>

#include "foundation/paths.h"
#include "foundation/process_facts.h"
#include "support/fuzz_support.h"
#include "vorda_sdk/core/persisted_telemetry_event.h"
#include "vorda_sdk/core/sdk_vector.h"
#include "yorl/adapters.h"

namespace fs = std::filesystem;

namespace {

bool Same(const vorda::PersistedTelemetryEvent& a, const vorda::PersistedTelemetryEvent& b) {
  return a.eventId == b.eventId && a.eventName == b.eventName && a.sequenceNumber == b.sequenceNumber &&
         a.occurredOn == b.occurredOn && a.eventData == b.eventData && a.priority == b.priority &&
         a.queueId == b.queueId;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ravo::fuzz::UseScratchHome();
  ravo::SetDrmStartOption("Steam");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path file = ravo::GetGuaranteedTelemetryPath();
  if (file.empty()) std::abort();
  ravo::fuzz::WriteWholeFile(file, ravo::fuzz::AsText(data, size));
  vorda::PersistedTelemetryList events;
  (void)ravo::LoadGuaranteedTelemetry(events);
  if (!ravo::SaveGuaranteedTelemetry(events)) std::abort();
  vorda::PersistedTelemetryList again;
  if (!ravo::LoadGuaranteedTelemetry(again) || again.size() != events.size()) std::abort();
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (!Same(events[i], again[i])) std::abort();
  }
  return 0;
}
