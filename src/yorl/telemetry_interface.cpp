#include "yorl/telemetry_interface.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "foundation/process_facts.h"
#include "foundation/text.h"
#include "yorl/vorda_log.h"

namespace ravo::launcher {

namespace p = ravo::platform;

namespace {

// The caller's send gives up at once on a hung agent and after 1 ms
// otherwise; a retry waits only while the agent is still pumping.
constexpr p::UINT kReportFlags = p::SMTO_ABORTIFHUNG;
constexpr p::UINT kReportTimeoutMs = 1;
constexpr p::UINT kRetryFlags = p::SMTO_ABORTIFHUNG | p::SMTO_NOTIMEOUTIFNOTHUNG;
constexpr p::UINT kRetryTimeoutMs = 2;

void PutLittleEndian(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

p::WString CrashAgentWindowTitle(std::string_view drm) {
  return Utf8ToUtf16("RAVO Crash Agent Tarvi - " + std::string(drm));
}

ReportPayload MakeReportPayload(std::uint32_t seconds, std::uint32_t code) {
  ReportPayload payload{};
  PutLittleEndian(payload.data(), seconds);
  PutLittleEndian(payload.data() + 4, code);
  return payload;
}

CrashAgentNotifier::CrashAgentNotifier(Options options) : options_(std::move(options)) {
  try {
    retryThread_ = options_.startThread([this] { RetryLoop(); });
  } catch (const std::system_error&) {
    // No retry thread: queued reports wait for the last pass.
  }
}

CrashAgentNotifier::~CrashAgentNotifier() {
  {
    std::lock_guard lock(retryMutex_);
    stop_ = true;
  }
  retryWake_.notify_all();
  if (retryThread_.joinable()) {
    retryThread_.join();
    return;
  }
  // At process exit the main thread's message queue is already gone, so the
  // last pass gets a thread of its own whenever one can be had.
  try {
    options_.startThread([this] { ResendPass(); }).join();
  } catch (const std::system_error&) {
    ResendPass();
  }
}

void CrashAgentNotifier::Report(std::uint32_t code) {
  const auto now = options_.clock();
  std::call_once(originOnce_, [&] { origin_ = now; });
  // Two first reports can read the clock in either order: never below 0.
  const auto seconds = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now - origin_).count());
  const ReportPayload payload = MakeReportPayload(static_cast<std::uint32_t>(seconds), code);
  const p::HWND window = FindAgentWindow();
  if (window != nullptr && Send(window, payload, kReportFlags, kReportTimeoutMs)) return;
  {
    std::lock_guard lock(queueMutex_);
    queue_.push_back(payload);
  }
  VORDA_LOG(kCategoryWarning, "Message queued");
}

p::HWND CrashAgentNotifier::FindAgentWindow() {
  p::HWND window = window_.load();
  if (window != nullptr) return window;
  if (options_.findWindow) {
    window = options_.findWindow();
  } else {
    const p::WString title = CrashAgentWindowTitle(DrmStartOption());
    window = p::FindWindowExW(nullptr, nullptr, kCrashAgentWindowClass, title.c_str());
  }
  window_.store(window);
  return window;
}

bool CrashAgentNotifier::Send(p::HWND window, const ReportPayload& payload, p::UINT flags, p::UINT timeoutMs) {
  p::COPYDATASTRUCT data;
  data.dwData = kCrashAgentCopyDataId;
  data.cbData = static_cast<p::DWORD>(payload.size());
  data.lpData = payload.data();
  return p::SendMessageTimeoutW(window, p::WM_COPYDATA, 0, reinterpret_cast<p::LPARAM>(&data), flags, timeoutMs,
                                nullptr) != 0;
}

void CrashAgentNotifier::RetryLoop() {
  std::unique_lock lock(retryMutex_);
  for (;;) {
    // The period counts from the end of the previous pass.
    const auto deadline = std::chrono::steady_clock::now() + options_.period;
    if (retryWake_.wait_until(lock, deadline, [this] { return stop_; })) break;
    // A pass looks for windows and sends, which may note and log: never
    // under the lock. A stop asked for meanwhile is seen at the next wait,
    // and the destructor's join waits for the pass.
    lock.unlock();
    ResendPass();
    lock.lock();
  }
  lock.unlock();
  // The last pass before the notifier ends runs here, on a thread whose
  // message queue still exists even during the exit-time destructors.
  ResendPass();
}

void CrashAgentNotifier::ResendPass() {
  std::deque<ReportPayload> pending;
  {
    std::lock_guard lock(queueMutex_);
    pending.swap(queue_);
  }
  std::vector<ReportPayload> kept;
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    // Without a window nothing after this report could be delivered either,
    // and a window that appears in the middle of the pass must not let later
    // reports overtake it: the pass ends here and the rest keep their order.
    const p::HWND window = FindAgentWindow();
    if (window == nullptr) {
      kept.insert(kept.end(), it, pending.end());
      break;
    }
    // A send that fails with the window found (a hung or vanished agent)
    // keeps only that report; the others are still tried.
    if (!Send(window, *it, kRetryFlags, kRetryTimeoutMs)) kept.push_back(*it);
  }
  if (kept.empty()) return;
  // Behind whatever was reported while this pass ran.
  std::lock_guard lock(queueMutex_);
  queue_.insert(queue_.end(), kept.begin(), kept.end());
}

void TelemetryInterface::Report(std::uint32_t code) {
  // Created once even when several threads report first at the same time.
  static CrashAgentNotifier notifier;
  notifier.Report(code);
}

}  // namespace ravo::launcher
