// The process-wide object through which the program sends telemetry events.
//
// Until the online-services layer is running, events are kept in memory in
// the order sent, to be delivered once the telemetry service is ready.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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

  // Announces the event to the crash agent, then sends (or queues) it;
  // callable from any thread, never fails.
  void SendTelemetry(int index, const std::string& payload);

  // Drops every later log line of the online-services library; the
  // manager's own lines still reach "vorda.log". Never undone.
  void MuteLogging();

  // The events not yet delivered, oldest first.
  std::vector<PendingTelemetry> PendingEvents() const;

 private:
  mutable std::mutex pendingMutex_;  // guards the pending list and the sequence
  std::vector<PendingTelemetry> pending_;
  std::int64_t nextSequence_ = 1;
};

// Top-level payload members whose values never leave the machine.
const std::vector<std::string>& PayloadScrubKeys();

// The payload without its top-level scrubbed members, written compactly with
// sorted keys. A text that is not JSON, or a value with members but no keys
// (a non-empty array, a number, a string, a boolean), logs an ERROR and comes
// back with each scrubbed key and its value replaced by a random number
// (ReplaceScrubKeyInText). Thread-safe; never throws.
std::string SanitizeTelemetryPayload(const std::string& payload);

// The text with each "`key`": and its value (digits, or a run up to the next
// ',', ']' or '}') replaced by "fldNN":NN, the value quoted when it was;
// `draw` gives NN for each occurrence, left to right. A key whose colon is
// followed at once by ',', ']', '}' or the end stays. Linear in the text, so
// megabyte payloads are safe.
std::string ReplaceScrubKeyInText(const std::string& text, std::string_view key, const std::function<int()>& draw);

}  // namespace ravo
