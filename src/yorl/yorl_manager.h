// The program's layer over the online-services library: one process-wide
// YorlManager starts the library (job system, one provider context, service
// discovery, then the telemetry configuration), is ticked by the telemetry
// manager's ticker, tries a failed start-up step again after a wait while the
// machine has no network route, sends numbered telemetry events (each one
// announced to the crash agent first) and holds them until the telemetry
// service is ready, can sign a user in, and shuts the library down in a fixed
// order. Its own lines go to the category "vorda".
//
// Threads: Start and Shutdown run on the telemetry manager thread, Tick (and
// the status listeners inside it) on the ticker; SendTelemetry and the logins
// may be called from any thread at any time, also while the library starts or
// stops. No operation throws.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/checked_mutex.h"

namespace vorda {
enum class StatusEventKind : std::int32_t;
}  // namespace vorda

namespace ravo {

// Event indices that the updater sends.
inline constexpr int kTelemetryLauncherInstalled = 50;  // "patcher:launcher_installed"
inline constexpr int kTelemetryLauncherLaunched = 51;   // "patcher:launcher_launched"
inline constexpr int kTelemetryDownloadFailed = 52;     // "patcher:download_failed"

// The event names by index, in the order the telemetry service registers them.
inline constexpr std::array<const char*, 53> kTelemetryEventTable = {
    "launcher:start:client", "launcher:start:content", "launcher:start:error", "launcher:coppa:screen",
    "launcher:api:status", "launcher:auto_update", "launcher:interaction_time", "launcher:settings:content",
    "launcher:settings", "launcher:contentful_delta_info", "launcher:iframebox:open", "launcher:iframebox:close",
    "store:xsolla", "store:navigation", "store:navigation:loyalty_reward", "store:personalized_promotion",
    "store:impression:reward_eligibility", "store:navigation:external", "store:navigation:promo_banner",
    "store:navigation:cta_stripe", "store:navigation:hero_promotion", "store:click_event", "store:checkout",
    "store:impression:promotion_toast", "store:impression:hero_promotion", "store:navigation:promotion_toast",
    "store:navigation:video", "store:impression:video", "store:impression:hero", "store:impression:pdp",
    "store:navigation:hero", "store:impression:missing_dob", "store:click:missing_dob", "newsarticle:navigation",
    "newsarticle:impression", "newsarticle:navigation:featured", "newsarticle:impression:featured", "login:view",
    "login:cta", "login:skip_cta", "login:sign_in", "login:user", "login:prompt", "launcher:crash", "dev:debug",
    "bds:download:start", "bds:download:canceled", "bds:download:finished", "sso:login", "sso:heartbeat",
    "patcher:launcher_installed", "patcher:launcher_launched", "patcher:download_failed"};

// One event waiting for the telemetry service; the telemetry service gives
// it its sequence number and time when it takes it.
struct PendingTelemetryEvent {
  int index = 0;
  std::string payload;  // the JSON text as sent
};

// The layer's waits. The defaults are the production values; tests shorten them.
struct YorlWaits {
  std::chrono::milliseconds loginWait{10000};      // Shutdown's wait for a login under way
  std::chrono::milliseconds loginPoll{100};        // ticking between looks during that wait
  std::chrono::milliseconds shutdownPause{1000};   // between the flush and the job system's stop
  float retryWaitSeconds = 10.0f;                  // tick time before a failed start-up step is repeated
  std::chrono::milliseconds tickPeriod{250};       // from the end of one tick to the next
  std::chrono::milliseconds startWait{3000};       // how long the start of the layer is waited for
  std::chrono::milliseconds stopWait{15000};       // how long Stop waits before it joins without limit
};

// The process's waits: the defaults, each shortened (never lengthened) by a
// whole number of milliseconds in RAVO_YORL_LOGIN_WAIT_MS,
// RAVO_YORL_SHUTDOWN_PAUSE_MS, RAVO_YORL_RETRY_WAIT_MS or RAVO_YORL_TICK_MS,
// so runs of the whole program in tests end quickly. Read once.
const YorlWaits& YorlWaitSettings();

// What the telemetry manager thread drives; the defaults of the sign-in
// operations do nothing and report success.
class YorlManagerBase {
 public:
  virtual ~YorlManagerBase() = default;
  virtual bool Start(const std::string& discoveryHost, const std::string& appId) = 0;
  virtual void Tick() = 0;
  virtual void Shutdown() = 0;
  virtual void MuteLogging() = 0;
  virtual bool LoginTarvi(const std::string& /*accessToken*/, std::uint64_t /*accessTokenLifetime*/,
                          const std::string& /*refreshToken*/, std::uint64_t /*refreshTokenLifetime*/) {
    return true;
  }
  virtual bool LoginEpic(const std::string& /*userId*/, const std::string& /*userName*/,
                         const std::string& /*accessToken*/, const std::string& /*locale*/) {
    return true;
  }
  virtual bool LoginSteam(const std::string& /*userId*/, const std::string& /*profileName*/,
                          const std::string& /*encryptedAppTicket*/, const std::string& /*locale*/) {
    return true;
  }
  virtual void ReportReady(const std::function<void(bool)>& callback) { callback(true); }
  virtual void WaitForLogin() {}
  virtual void SendTelemetry(const std::string& name, const std::string& payload) = 0;
  virtual void SendTelemetry(int index, const std::string& payload) = 0;
  virtual void FlushPending() = 0;
};

class YorlManager final : public YorlManagerBase {
 public:
  enum class SdkState : int { NotStarted = 0, Discovering = 1, ConfiguringTelemetry = 2, TelemetryReady = 3 };
  // RetryAfterWait: a start-up step failed without a network route and is
  // repeated after the retry wait; FailedWithNetwork: it failed with a route
  // and nothing repeats it; StartFailed: Start failed, the manager stays inert.
  enum class RetryState : int { None = 0, RetryAfterWait = 1, FailedWithNetwork = 2, StartFailed = 3 };
  enum class LoginState : int { None = 0, LoginPending = 1, LoginCompleted = 2 };

  // The process-wide manager, created on first use and kept until exit.
  static std::shared_ptr<YorlManager> Instance();

  explicit YorlManager(YorlWaits waits = YorlWaitSettings());
  ~YorlManager() override;
  YorlManager(const YorlManager&) = delete;
  YorlManager& operator=(const YorlManager&) = delete;

  // Starts the job system and one provider context for `discoveryHost` and
  // `appId`, subscribes the status listeners and asks discovery for the
  // services. A second call only refreshes the host, the app id and the
  // login promise and returns true. False (inert for good, "StartFailed")
  // when the job system or the context cannot start; the library's hooks
  // must be installed before.
  bool Start(const std::string& discoveryHost, const std::string& appId) override;
  // Runs the main-thread jobs, ticks the services (the listeners run here),
  // repeats a failed start-up step once the retry wait has passed, starts a
  // requested login and sends the waiting events once telemetry is ready.
  void Tick() override;
  // The last tick, the wait for a login under way, the flush of the
  // telemetry queues, the pause, the job system's stop, the context's end
  // and muting. Events still waiting are not sent (one line says how many).
  void Shutdown() override;
  // Drops every later log line of the library; the manager's own lines stay.
  void MuteLogging() override;

  // Prepare a sign-in (own-account tokens, or Epic or Steam credentials)
  // that starts at the next tick once telemetry is ready. False, with a
  // WARNING, while one is pending (Epic warns and prepares it all the same).
  bool LoginTarvi(const std::string& accessToken, std::uint64_t accessTokenLifetime, const std::string& refreshToken,
                  std::uint64_t refreshTokenLifetime) override;
  bool LoginEpic(const std::string& userId, const std::string& userName, const std::string& accessToken,
                 const std::string& locale) override;
  bool LoginSteam(const std::string& userId, const std::string& profileName, const std::string& encryptedAppTicket,
                  const std::string& locale) override;
  // Waits up to the login wait for the current login to end, ticking
  // between looks; at once when the promise was already waited on.
  void WaitForLogin() override;

  // Announces the event to the crash agent, then sends it when telemetry is
  // ready and no start-up failure is pending, else keeps it (in send order)
  // until then. After a failed start, or once Shutdown has begun, the event
  // is dropped with a WARNING. By name: an unknown name logs an ERROR and
  // nothing is announced or sent.
  void SendTelemetry(const std::string& name, const std::string& payload) override;
  void SendTelemetry(int index, const std::string& payload) override;
  // Sends the waiting events in send order. Events the telemetry service
  // refuses because its queues are not all configured yet stay waiting,
  // ahead of later ones.
  void FlushPending() override;

  // Status listeners of discovery, sign-on and telemetry: (mode, event).
  void OnDiscoveryStatus(std::uint32_t mode, vorda::StatusEventKind event);
  void OnSsoStatus(std::uint32_t mode, vorda::StatusEventKind event);
  void OnTelemetryStatus(std::uint32_t mode, vorda::StatusEventKind event);

  SdkState GetSdkState() const { return sdkState_.load(); }
  RetryState GetRetryState() const { return retryState_.load(); }
  LoginState GetLoginState() const { return loginState_.load(); }
  int ContextId() const { return contextId_.load(); }
  // The events waiting, oldest first.
  std::vector<PendingTelemetryEvent> PendingEvents() const;

 private:
  // Telemetry is configured, no failure is pending and the service takes events.
  bool CanSendNow() const;
  // Sanitises the payload and hands it to the telemetry service; its answer.
  int SendNow(int index, const std::string& payload);
  void RetryStartup();
  // A failed start-up step: repeated after the wait unless a route exists.
  void FailStartupStep();
  // Marks a prepared login pending; starts it at once (`now`) or at the next
  // tick when telemetry is ready.
  void RunSso(bool now);
  void StartSso();
  bool PrepareLogin(const char* who, bool refuseWhilePending, bool inject, const std::function<std::string()>& build);
  void SetLoginResult(bool result);

  const YorlWaits waits_;
  std::unordered_map<std::string, int> eventIndexByName_;

  // Guards pending_, flushing_, closing_; never held while sending or logging.
  mutable platform::CheckedMutex pendingMutex_{"pending telemetry"};
  std::vector<PendingTelemetryEvent> pending_;
  bool flushing_ = false;  // FlushPending is sending taken events: later ones wait behind them
  bool closing_ = false;   // Shutdown has begun: nothing more is sent
  // Held shared by every sender from its look at the state to the end of its
  // send, and exclusively by Shutdown to close, so no send reaches a context
  // that is being flushed or destroyed.
  std::shared_mutex sendGate_;

  std::atomic<int> contextId_{-1};
  std::atomic<SdkState> sdkState_{SdkState::NotStarted};
  std::atomic<RetryState> retryState_{RetryState::None};
  std::atomic<LoginState> loginState_{LoginState::None};
  std::atomic<bool> telemetryConfigured_{false};
  std::atomic<bool> loginRequested_{false};  // a login prepared off the ticker waits for the next tick

  // Guards the texts, the credentials and the promise below; nothing logs,
  // and no caller's function runs, under it.
  platform::CheckedMutex loginMutex_{"yorl login"};
  std::string discoveryHost_;
  std::string appId_;
  std::string loginClientName_;  // the app id while a login is prepared, else empty
  std::string credentials_;
  bool injectAuth_ = false;
  std::promise<bool> loginPromise_;

  // Ticking thread only.
  float retryTimer_ = 0.0f;
  std::int64_t lastTickSeconds_ = -1;  // -1 until the first tick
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
