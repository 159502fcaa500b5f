// The process-wide object through which the program sends telemetry events.
//
// Until the online-services layer is running, events are kept in memory in
// the order sent, to be delivered once the telemetry service is ready.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ravo {

// Event indices that the updater sends.
inline constexpr int kTelemetryLauncherInstalled = 50;  // "patcher:launcher_installed"
inline constexpr int kTelemetryLauncherLaunched = 51;   // "patcher:launcher_launched"
inline constexpr int kTelemetryDownloadFailed = 52;     // "patcher:download_failed"

// One event waiting for the telemetry service.
struct PendingTelemetry {
  int index = 0;
  std::string payload;           // compact JSON object
  std::int64_t sequenceNumber = 0;
  std::int64_t occurredOnMs = 0;  // whole seconds since 1970, times 1000
};

class YorlManager {
 public:
  // The process-wide manager, created on first use; never null.
  static std::shared_ptr<YorlManager> Instance();

  // Sends (or queues) one event; callable from any thread, never fails.
  void SendTelemetry(int index, const std::string& payload);

  // The events not yet delivered, oldest first.
  std::vector<PendingTelemetry> PendingEvents() const;

 private:
  mutable std::mutex pendingMutex_;  // guards the pending list and the sequence
  std::vector<PendingTelemetry> pending_;
  std::int64_t nextSequence_ = 1;
};

}  // namespace ravo
