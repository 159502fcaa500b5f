// Announces every telemetry event to the crash agent, a separate program
// whose window ("KXAGENT64CLSLAUNCHERWIN", "RAVO Crash Agent Tarvi - <drm>")
// takes a WM_COPYDATA of 8 bytes: the whole seconds since the process's first
// report and the event index, both 32-bit little-endian.
//
// A report never holds its caller for more than one window lookup and one
// 1 ms send; what cannot be delivered is queued and resent, oldest first,
// every period by a retry thread, and once more when the notifier ends. A
// pass that finds no agent window stops there, so a window that appears
// during a pass never lets a later report overtake an earlier one.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/checked_mutex.h"
#include "platform/types.h"
#include "platform/window.h"

namespace ravo::launcher {

inline constexpr std::uintptr_t kCrashAgentCopyDataId = 0x12481025;
inline constexpr const char16_t* kCrashAgentWindowClass = u"KXAGENT64CLSLAUNCHERWIN";
inline constexpr std::chrono::milliseconds kReportRetryPeriod{2000};

using ReportPayload = std::array<std::uint8_t, 8>;

// The crash agent's window title for the drm start option `drm`.
platform::WString CrashAgentWindowTitle(std::string_view drm);

// seconds, then code, each as 4 little-endian bytes.
ReportPayload MakeReportPayload(std::uint32_t seconds, std::uint32_t code);

// How a notifier retries; tests shorten the period, drive the clock and
// stand in for the window lookup.
struct ReportRetryOptions {
  std::chrono::milliseconds period = kReportRetryPeriod;  // from the end of one pass to the next
  // The clock of the seconds field.
  std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
  // Looks the agent's window up while none is known; empty: FindWindowExW by
  // the agent's class and title.
  std::function<platform::HWND()> findWindow;
  // Starts the retry thread; a failure (std::system_error) leaves the
  // notifier without one, and queued reports wait for its last pass.
  std::function<std::thread(std::function<void()>)> startThread = [](std::function<void()> body) {
    return std::thread(std::move(body));
  };
};

// One notifier: the report origin, the cached agent window, the queue of
// undelivered reports and its retry thread. Report is thread-safe. The
// destructor stops and joins the thread, which makes one last pass first.
class CrashAgentNotifier {
 public:
  using Options = ReportRetryOptions;

  explicit CrashAgentNotifier(Options options = {});
  ~CrashAgentNotifier();
  CrashAgentNotifier(const CrashAgentNotifier&) = delete;
  CrashAgentNotifier& operator=(const CrashAgentNotifier&) = delete;

  // Sends the report for event `code` at once, or queues it and logs
  // "Message queued" (WARNING, category "vorda").
  void Report(std::uint32_t code);

 private:
  platform::HWND FindAgentWindow();
  bool Send(platform::HWND window, const ReportPayload& payload, platform::UINT flags, platform::UINT timeoutMs);
  void RetryLoop();
  void ResendPass();

  Options options_;
  std::once_flag originOnce_;
  std::chrono::steady_clock::time_point origin_;
  // Once found, the window is kept: a vanished agent makes later sends fail
  // and queue, as they would against a stale handle.
  std::atomic<platform::HWND> window_{nullptr};

  std::mutex queueMutex_;  // guards queue_; never held during a send
  std::deque<ReportPayload> queue_;

  platform::CheckedMutex retryMutex_{"crash agent retry"};  // guards stop_; released while a pass runs
  std::condition_variable_any retryWake_;
  bool stop_ = false;  // guarded by retryMutex_
  std::thread retryThread_;
};

// The process-wide entry point that YorlManager calls for every event.
class TelemetryInterface {
 public:
  // Reports through the process-wide notifier, created by the first call and
  // ended by the exit-time destructors (after its last pass).
  static void Report(std::uint32_t code);
};

}  // namespace ravo::launcher
