/*
 * Implements the process-wide YorlManager. Start builds one library context and subscribes three
 * status listeners. The listeners run inside Tick and move sdkState_ from Discovering through
 * ConfiguringTelemetry to TelemetryReady, or record a failed step in retryState_; Tick repeats a
 * RetryAfterWait step after the retry wait. SendTelemetry announces each event to the crash agent,
 * then sends it or appends it to pending_, which FlushPending drains in order under the shared
 * sendGate_; Shutdown takes that gate exclusively to close. Payloads lose their scrubbed keys
 * through a JSON pass, or through a text pass when JSON cannot apply.
 */
#include "yorl/yorl_manager.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "foundation/system_info.h"
#include "foundation/timing.h"
#include "platform/environment.h"
#include "vorda_sdk/core/discovery.h"
#include "vorda_sdk/core/jobs.h"
#include "vorda_sdk/core/online_services.h"
#include "vorda_sdk/core/service_entry_points.h"
#include "vorda_sdk/core/single_sign_on.h"
#include "vorda_sdk/core/telemetry.h"
#include "yorl/adapters.h"
#include "yorl/telemetry_interface.h"
#include "yorl/vorda_log.h"

namespace ravo {

using vorda::ErrorStatus;
using vorda::StatusEventKind;
using nlohmann::json;

namespace {

// A variable that is no whole number, or asks for more than `wait`, is ignored.
void Shorten(const char* name, std::chrono::milliseconds& wait) {
  const auto text = platform::GetEnvironmentVariable(name);
  if (!text || text->empty()) return;
  char* end = nullptr;
  // The end check rejects trailing text. With wait 10000: "2500" gives 2500 ms, "2500ms" stops at
  // 'm' and is ignored, and "20000" is over the default and is ignored.
  const unsigned long long value = std::strtoull(text->c_str(), &end, 10);
  if (end == nullptr || *end != 0 || value > static_cast<unsigned long long>(wait.count())) return;
  wait = std::chrono::milliseconds(static_cast<std::int64_t>(value));
}

YorlWaits WaitsFromEnvironment() {
  YorlWaits waits;
  Shorten("RAVO_YORL_LOGIN_WAIT_MS", waits.loginWait);
  Shorten("RAVO_YORL_SHUTDOWN_PAUSE_MS", waits.shutdownPause);
  Shorten("RAVO_YORL_TICK_MS", waits.tickPeriod);
  // The retry wait is kept in seconds, so it goes through milliseconds and back: 10.0f gives
  // 10000, and a variable of "500" gives 0.5 seconds. loginPoll, startWait and stopWait are never
  // read from the environment.
  auto retry = std::chrono::milliseconds(static_cast<std::int64_t>(waits.retryWaitSeconds * 1000));
  Shorten("RAVO_YORL_RETRY_WAIT_MS", retry);
  waits.retryWaitSeconds = static_cast<float>(retry.count()) / 1000.0f;
  return waits;
}

// Only this answer from the library makes SendTelemetry and FlushPending keep an event waiting;
// every other answer ends that event's wait, whether it succeeded or not.
constexpr int kRefusedBeforeQueuesActive = static_cast<int>(ErrorStatus::CantExecuteCommand_FeatureIsNotInCorrectFsmState);

}  // namespace

const YorlWaits& YorlWaitSettings() {
  static const YorlWaits waits = WaitsFromEnvironment();
  return waits;
}

std::shared_ptr<YorlManager> YorlManager::Instance() {
  static const std::shared_ptr<YorlManager> instance = std::make_shared<YorlManager>();
  return instance;
}

YorlManager::YorlManager(YorlWaits waits) : waits_(waits) {
  // Known from the start, so an event sent by name before the layer runs waits like any other.
  for (std::size_t i = 0; i < kTelemetryEventTable.size(); ++i) {
    eventIndexByName_.emplace(kTelemetryEventTable[i], static_cast<int>(i));
  }
}

YorlManager::~YorlManager() = default;

bool YorlManager::Start(const std::string& discoveryHost, const std::string& appId) {
  {
    // This runs on every call, a repeated one too, so a later WaitForLogin can take a new future.
    // PrepareLogin later copies appId_ as the login's client name.
    std::lock_guard lock(loginMutex_);
    loginPromise_ = std::promise<bool>();
    discoveryHost_ = discoveryHost;
    appId_ = appId;
  }
  if (sdkState_.load() != SdkState::NotStarted) return true;

  if (!vorda::jobs::Init(1, nullptr, 0)) {
    VORDA_LOG(kCategoryError, "Failed to start vorda job system");
    retryState_ = RetryState::StartFailed;
    return false;
  }
  // The names are registered in table order, so the index that SendNow passes is the event's
  // position in kTelemetryEventTable.
  vorda::SdkVector<vorda::SdkString> eventNames;
  for (const char* name : kTelemetryEventTable) eventNames.push_back(vorda::SdkString(name));
  vorda::EnvironmentConfig environment;
  environment.host = discoveryHost.c_str();
  vorda::PlatformProduct product;
  product.platformName = "Windows";
  product.productId = appId.c_str();
  product.platformNumber = 1;
  const int context = vorda::OnlineServices::CreateContext(vorda::SharedSettings{}, environment, product, eventNames);
  if (context == -1) {
    VORDA_LOG(kCategoryError, "Failed to create vordaProvider context");
    retryState_ = RetryState::StartFailed;
    // Nothing will ever stop a job system left running for an inert manager.
    vorda::jobs::Shutdown();
    return false;
  }
  contextId_ = context;
  vorda::discovery::getStatusListeners(context).add(this, &YorlManager::OnDiscoveryStatus);
  vorda::sso::getStatusListeners(context).add(this, &YorlManager::OnSsoStatus);
  vorda::telemetry::getStatusListeners(context).add(this, &YorlManager::OnTelemetryStatus);
  vorda::discovery::requestServices(context);
  // This is set after the request, so that if discovery fails, RetryStartup repeats exactly this
  // request.
  sdkState_ = SdkState::Discovering;
  return true;
}

void YorlManager::Tick() {
  const int context = contextId_.load();
  // After Shutdown sets contextId_ to -1, every tick returns here.
  if (context == -1 || retryState_.load() == RetryState::StartFailed) return;
  // exchange clears the flag as it reads it, so a login requested from another thread starts once,
  // here on the ticking thread.
  if (loginRequested_.exchange(false)) StartSso();
  vorda::jobs::RunQueue(-1);

  // Whole seconds: the delta is 0 on most ticks and 1 when a second boundary passed.
  const std::int64_t now = vorda::GetMonotonicTime(vorda::SdkTimeUnit::Seconds);
  // Example: a first tick at second 100 gives delta 0, later ticks within 100 also give 0, and the
  // first tick at 101 gives 1.
  if (lastTickSeconds_ < 0) lastTickSeconds_ = now;
  const auto delta = static_cast<float>(now - lastTickSeconds_);
  lastTickSeconds_ = now;
  vorda::OnlineServices::TickSubSystems(delta, context);

  if (retryState_.load() == RetryState::RetryAfterWait) {
    // The timer grows by whole seconds only. With retryWaitSeconds 0.5 the repeat comes at the
    // first second boundary after the failure; with 10 it comes at the tenth. FailedWithNetwork
    // never enters this branch.
    retryTimer_ += delta;
    if (retryTimer_ >= waits_.retryWaitSeconds) {
      retryTimer_ = 0.0f;
      // The state is cleared before the repeat, so a listener that reports the repeat's failure
      // can set a new one.
      retryState_ = RetryState::None;
      if (sdkState_.load() != SdkState::TelemetryReady) {
        RetryStartup();
      } else if (loginState_.load() == LoginState::LoginPending) {
        RunSso(true);
      }
    }
  }
  // Events held back while the service could not take them (a flush that
  // failed, a failure waited out) go as soon as it can again.
  if (CanSendNow()) FlushPending();
}

void YorlManager::RetryStartup() {
  const int context = contextId_.load();
  switch (sdkState_.load()) {
    case SdkState::Discovering:
      vorda::discovery::resetErrorStatus(context);
      vorda::discovery::requestServices(context);
      break;
    case SdkState::ConfiguringTelemetry:
      vorda::telemetry::resetErrorStatus(context);
      // Clearing it lets a login that completes before the configuration ask for the configuration
      // again in OnSsoStatus.
      telemetryConfigured_ = false;
      vorda::telemetry::fetchQueueGroupConfigurations(context);
      break;
    default:
      break;
  }
}

void YorlManager::FailStartupStep() {
  // With a route, the step becomes FailedWithNetwork: Tick never repeats it, and CanSendNow stays
  // false while it stands. Without a route, the step is repeated after retryWaitSeconds.
  retryState_ = HasDefaultRoute() ? RetryState::FailedWithNetwork : RetryState::RetryAfterWait;
}

void YorlManager::OnDiscoveryStatus(std::uint32_t mode, StatusEventKind event) {
  if (mode != vorda::Discovery::kBegin) return;
  if (event == StatusEventKind::Completed) {
    // Runs inside Tick, so the configuration is requested on the same tick on which discovery
    // completed.
    vorda::telemetry::fetchQueueGroupConfigurations(contextId_.load());
    sdkState_ = SdkState::ConfiguringTelemetry;
  } else if (event == StatusEventKind::Failed || event == StatusEventKind::Timeout) {
    FailStartupStep();
    VORDA_LOG(kCategoryError, "Discovery reported error {}",
              static_cast<int>(vorda::discovery::getErrorStatus(contextId_.load())));
  }
}

void YorlManager::OnTelemetryStatus(std::uint32_t mode, StatusEventKind event) {
  if (event == StatusEventKind::Completed) {
    // Other telemetry completions, such as a send, change nothing.
    if (mode != vorda::Telemetry::kQueueGroupConfigure) return;
    sdkState_ = SdkState::TelemetryReady;
    telemetryConfigured_ = true;
    // Events held during start-up go first. A waiting login starts right after, on this ticking
    // thread.
    FlushPending();
    if (loginState_.load() == LoginState::LoginPending) RunSso(true);
  } else if (event == StatusEventKind::Failed || event == StatusEventKind::Timeout) {
    // Only the configuration is a start-up step: a flush that fails later
    // must not hold back the events after it.
    if (mode >= vorda::Telemetry::kConfigure && mode <= vorda::Telemetry::kQueueGroupConfigure) FailStartupStep();
  }
}

void YorlManager::OnSsoStatus(std::uint32_t mode, StatusEventKind event) {
  constexpr std::uint32_t kLogin = 1;
  const int context = contextId_.load();
  // A login that completes before telemetry is configured asks for the configuration itself; once
  // the configuration has completed, telemetryConfigured_ stops this.
  if (mode == kLogin && event == StatusEventKind::Completed && !telemetryConfigured_.load()) {
    vorda::telemetry::fetchQueueGroupConfigurations(context);
    sdkState_ = SdkState::ConfiguringTelemetry;
  }
  switch (event) {
    case StatusEventKind::Started:
      return;
    case StatusEventKind::Completed:
      if (mode != kLogin) return;
      VORDA_LOG(kCategoryInfo, "Login completed");
      {
        std::lock_guard lock(loginMutex_);
        // With the fields cleared, later RunSso and StartSso calls return without starting
        // anything until a new login is prepared.
        loginClientName_.clear();
        credentials_.clear();
      }
      loginState_ = LoginState::LoginCompleted;
      SetLoginResult(true);
      return;
    case StatusEventKind::Failed:
    case StatusEventKind::Timeout: {
      // Here the promise is not set, so WaitForLogin waits out its full loginWait.
      if (HasDefaultRoute()) {
        retryState_ = RetryState::FailedWithNetwork;
        return;
      }
      const ErrorStatus status = vorda::sso::getErrorStatus(context);
      // loginState_ is still LoginPending, so after the retry wait Tick calls RunSso(true).
      if (status == ErrorStatus::Sso_LoginServerError) {
        retryState_ = RetryState::RetryAfterWait;
        return;
      }
      VORDA_LOG(kCategoryError, "SSO failed for YORL : {}", vorda::getErrorStatusName(status));
      // Any other error gives up the login but still resolves the promise, which only ends
      // WaitForLogin's wait.
      loginState_ = LoginState::None;
      SetLoginResult(true);
      return;
    }
  }
  // Reached only for an event kind that none of the four cases names.
  VORDA_LOG(kCategoryError, "Unhandled SSO event {}", static_cast<int>(event));
}

// ---- logins ---------------------------------------------------------------

bool YorlManager::PrepareLogin(const char* who, bool refuseWhilePending, bool inject,
                               const std::function<std::string()>& build) {
  if (loginState_.load() == LoginState::LoginPending) {
    VORDA_LOG(kCategoryWarning, "{} called whilst already logging in", who);
    if (refuseWhilePending) return false;
  }
  // The caller's function runs before the lock is taken.
  std::optional<std::string> credentials;
  try {
    // Only std::exception is caught. The stored credentials_ are then kept and an error is logged,
    // yet the login still runs and true is returned.
    credentials = build();
  } catch (const std::exception&) {
    // The login goes on with the credentials stored before.
  }
  {
    std::lock_guard lock(loginMutex_);
    // appId_ comes from Start. Before any Start it is empty, and RunSso then returns without
    // marking the login pending.
    loginClientName_ = appId_;
    injectAuth_ = inject;
    if (credentials) credentials_ = std::move(*credentials);
  }
  if (!credentials) VORDA_LOG(kCategoryError, "Json parsing error in {}", who);
  RunSso(false);
  return true;
}

bool YorlManager::LoginTarvi(const std::string& accessToken, std::uint64_t accessTokenLifetime,
                             const std::string& refreshToken, std::uint64_t refreshTokenLifetime) {
  // Refused while another login is pending, and sent through injectAuth rather than login.
  return PrepareLogin("LoginTarvi", true, true, [&] {
    return json{{"accessToken", accessToken},
                {"accessTokenExpiresIn", accessTokenLifetime},
                {"refreshToken", refreshToken},
                {"refreshTokenExpiresIn", refreshTokenLifetime}}
        .dump();
  });
}

namespace {

std::string PlatformCredentials(json credentials, const std::string& locale) {
  json body = {{"accountType", "platform"}, {"credentials", std::move(credentials)}};
  // An empty locale leaves the member out instead of sending an empty string.
  if (!locale.empty()) body["locale"] = locale;
  return body.dump();
}

}  // namespace

bool YorlManager::LoginEpic(const std::string& userId, const std::string& userName, const std::string& accessToken,
                            const std::string& locale) {
  return PrepareLogin("LoginEpic", false, false, [&] {
    return PlatformCredentials(
        {{"type", "epic"}, {"epicUserId", userId}, {"epicUserName", userName}, {"epicAccessToken", accessToken}},
        locale);
  });
}

bool YorlManager::LoginSteam(const std::string& userId, const std::string& profileName,
                             const std::string& encryptedAppTicket, const std::string& locale) {
  return PrepareLogin("LoginSteam", true, false, [&] {
    return PlatformCredentials({{"type", "steam"},
                                {"steamUserId", userId},
                                {"steamProfileName", profileName},
                                {"encryptedAppTicket", encryptedAppTicket}},
                               locale);
  });
}

void YorlManager::RunSso(bool now) {
  {
    std::lock_guard lock(loginMutex_);
    if (loginClientName_.empty() || credentials_.empty()) return;
  }
  // The login is marked pending even before telemetry is ready, so OnTelemetryStatus and Tick's
  // retry branch know a login is waiting.
  loginState_ = LoginState::LoginPending;
  // Until telemetry is ready the telemetry listener starts the login.
  if (sdkState_.load() != SdkState::TelemetryReady) return;
  // The library's context belongs to the ticking thread: a login asked for
  // on another thread starts at the next tick.
  if (now) {
    StartSso();
  } else {
    loginRequested_ = true;
  }
}

void YorlManager::StartSso() {
  std::string clientName;
  std::string credentials;
  bool inject = false;
  {
    std::lock_guard lock(loginMutex_);
    if (loginClientName_.empty() || credentials_.empty()) return;
    // Each start gets a new promise whose future WaitForLogin can take, even if an earlier login's
    // future was already taken.
    loginPromise_ = std::promise<bool>();
    clientName = loginClientName_;
    credentials = credentials_;
    inject = injectAuth_;
  }
  const int context = contextId_.load();
  // The copies let the library calls run without loginMutex_ held.
  vorda::OnlineServices::SetUserAgent(clientName.c_str(), context);
  // The outcome arrives through OnSsoStatus.
  if (inject) {
    vorda::sso::injectAuth(credentials.c_str(), context);
  } else {
    vorda::sso::login(credentials.c_str(), context);
  }
}

void YorlManager::SetLoginResult(bool result) {
  std::lock_guard lock(loginMutex_);
  try {
    // A second outcome throws future_error, and the catch keeps the first.
    loginPromise_.set_value(result);
  } catch (const std::future_error&) {
    // Already told: the first outcome stands.
  }
}

void YorlManager::WaitForLogin() {
  std::future<bool> future;
  {
    std::lock_guard lock(loginMutex_);
    try {
      // get_future throws on a second call for the same promise, so only the first waiter on each
      // promise waits.
      future = loginPromise_.get_future();
    } catch (const std::future_error&) {
      return;  // waited on already
    }
  }
  const Stopwatch stopwatch;
  // Example: loginWait 10000 and loginPoll 100 give at most about a hundred looks, each followed
  // by a Tick on the caller's thread. A promise that nothing sets, as when no login was started,
  // costs the whole loginWait.
  while (stopwatch.ElapsedMilliseconds() < static_cast<double>(waits_.loginWait.count())) {
    if (future.wait_for(waits_.loginPoll) == std::future_status::ready) return;
    Tick();
  }
}

// ---- telemetry --------------------------------------------------------------

bool YorlManager::CanSendNow() const {
  return sdkState_.load() == SdkState::TelemetryReady && retryState_.load() == RetryState::None &&
         vorda::telemetry::isReady(contextId_.load());
}

int YorlManager::SendNow(int index, const std::string& payload) {
  // The local copy keeps alive the text that c_str points into during sendEvent.
  const std::string sanitized = SanitizeTelemetryPayload(payload);
  return static_cast<int>(
      vorda::telemetry::sendEvent(static_cast<std::uint32_t>(index), sanitized.c_str(), contextId_.load()));
}

void YorlManager::SendTelemetry(const std::string& name, const std::string& payload) {
  const auto found = eventIndexByName_.find(name);
  if (found == eventIndexByName_.end()) {
    VORDA_LOG(kCategoryError, "The telemetry event {} is not valid", name);
    return;
  }
  SendTelemetry(found->second, payload);
}

void YorlManager::SendTelemetry(int index, const std::string& payload) {
  // Announced before any check, so an event that is dropped or queued still reaches the crash
  // agent.
  launcher::TelemetryInterface::Report(static_cast<std::uint32_t>(index));
  if (retryState_.load() == RetryState::StartFailed) {
    VORDA_LOG(kCategoryWarning, "Telemetry event {} dropped: the online services did not start", index);
    return;
  }
  // Held until after SendNow, so Shutdown's exclusive lock cannot set closing_ between this check
  // and the send.
  std::shared_lock gate(sendGate_);
  {
    std::unique_lock lock(pendingMutex_);
    if (closing_) {
      lock.unlock();
      VORDA_LOG(kCategoryWarning, "Telemetry event {} dropped: the online services are shutting down", index);
      return;
    }
    // Behind events still waiting or being sent, so events go out in send order.
    if (flushing_ || !pending_.empty() || !CanSendNow()) {
      pending_.push_back({index, payload});
      return;
    }
  }
  // The send runs without pendingMutex_. A refused event goes to the front of pending_, ahead of
  // events queued while it was being sent.
  if (SendNow(index, payload) == kRefusedBeforeQueuesActive) {
    std::lock_guard lock(pendingMutex_);
    pending_.insert(pending_.begin(), {index, payload});
  }
}

void YorlManager::FlushPending() {
  std::shared_lock gate(sendGate_);
  // Each pass takes everything queued so far, and events queued during a pass go in the next pass.
  // The loop ends on an empty queue, on closing, or on a refusal.
  for (;;) {
    std::vector<PendingTelemetryEvent> taken;
    {
      std::lock_guard lock(pendingMutex_);
      if (closing_ || pending_.empty()) {
        flushing_ = false;
        return;
      }
      taken.swap(pending_);
      // While flushing_ is set, SendTelemetry queues instead of sending, so no event overtakes the
      // taken ones.
      flushing_ = true;
    }
    for (std::size_t i = 0; i < taken.size(); ++i) {
      if (SendNow(taken[i].index, taken[i].payload) != kRefusedBeforeQueuesActive) continue;
      // Not every queue group is configured yet: this one and the rest wait
      // for the next completed configuration, ahead of events sent meanwhile.
      std::lock_guard lock(pendingMutex_);
      // Example: taken A, B, C, with B refused and D queued meanwhile, leave pending_ as B, C, D.
      pending_.insert(pending_.begin(), std::make_move_iterator(taken.begin() + static_cast<std::ptrdiff_t>(i)),
                      std::make_move_iterator(taken.end()));
      flushing_ = false;
      return;
    }
  }
}

std::vector<PendingTelemetryEvent> YorlManager::PendingEvents() const {
  std::lock_guard lock(pendingMutex_);
  return pending_;
}

// ---- shutdown -----------------------------------------------------------------

void YorlManager::Shutdown() {
  // The final tick runs queued jobs, and it may flush waiting events before closing.
  Tick();
  WaitForLogin();
  std::size_t unsent = 0;
  {
    // Waits for sends under way; later ones find the manager closing.
    std::unique_lock gate(sendGate_);
    std::lock_guard lock(pendingMutex_);
    // Nothing here sets closing_ back, so every event after this point is dropped, even after a
    // later Start.
    closing_ = true;
    unsent = pending_.size();
    pending_.clear();
  }
  const int context = contextId_.load();
  if (context != -1) {
    // This flushes the library's own queues; events in pending_ were cleared above and are only
    // counted.
    const ErrorStatus flushed = vorda::telemetry::shutdownWithFlush(context);
    if (flushed == ErrorStatus::Telemetry_FlushAlreadyInProgress) {
      VORDA_LOG(kCategoryWarning, "Flushing already in progress");
    } else if (flushed != ErrorStatus::Ok) {
      VORDA_LOG(kCategoryError, "Could not flush queue. Err: {}", static_cast<int>(flushed));
    }
  }
  std::this_thread::sleep_for(waits_.shutdownPause);
  if (vorda::jobs::GetState() == vorda::JobsState::Running) vorda::jobs::Shutdown();
  if (context != -1) vorda::OnlineServices::DestroyContext(context);
  // -1 makes every later Tick return at once and makes CanSendNow false.
  contextId_ = -1;
  sdkState_ = SdkState::NotStarted;
  MuteLogging();
  // Logged after muting, because MuteLogging silences only the library's lines.
  if (unsent > 0) VORDA_LOG(kCategoryWarning, "{} telemetry events were never sent", unsent);
  VORDA_LOG(kCategoryInfo, "Shutdown process completed");
}

void YorlManager::MuteLogging() { MuteSdkLogging(); }

// ---- payload sanitising -------------------------------------------------------

namespace {

// White space and digits as the "C" locale classifies them.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// A ',' inside a quoted value also ends it, so "a,b" is cut at the comma.
bool EndsValue(char c) { return c == ',' || c == ']' || c == '}'; }

struct ScrubMatch {
  // npos marks no match; end is one past the value.
  std::size_t begin = std::string::npos;
  std::size_t end = 0;
  bool quoted = false;  // the value began with a double quote
};

// The leftmost `"key":` at or after `from` that is followed by a value, with
// the extent a backtracking engine gives `"key":\s*(\d+|[^,\]\}]+)`: the
// blanks, then a digit run, or else the longest run without ',', ']' and '}'.
// When the blanks run into such a character (or the end), the last blank
// alone is the value; with no blank at all that occurrence is no match.
ScrubMatch FindScrubKey(const std::string& text, const std::string& quotedKey, std::size_t from) {
  // A failed occurrence resumes one character on, so overlapping occurrences are still tried.
  for (std::size_t pos = text.find(quotedKey, from); pos != std::string::npos; pos = text.find(quotedKey, pos + 1)) {
    const std::size_t valueFrom = pos + quotedKey.size();
    std::size_t cursor = valueFrom;
    while (cursor < text.size() && IsSpace(text[cursor])) ++cursor;
    ScrubMatch match;
    match.begin = pos;
    // Example: `"ageCategory": 12abc,` matches only through 12 and leaves abc in place.
    if (cursor < text.size() && IsDigit(text[cursor])) {
      while (cursor < text.size() && IsDigit(text[cursor])) ++cursor;
      match.end = cursor;
      return match;
    }
    if (cursor < text.size() && !EndsValue(text[cursor])) {
      match.quoted = text[cursor] == '"';
      while (cursor < text.size() && !EndsValue(text[cursor])) ++cursor;
      match.end = cursor;
      return match;
    }
    // Blanks alone before an ending character still match, covering the blanks. With no blank, the
    // occurrence fails and the search goes on.
    if (cursor > valueFrom) {
      match.end = cursor;
      return match;
    }
  }
  return {};
}

unsigned RandomSeed() {
  try {
    // std::random_device can throw when it cannot produce a number; the steady clock then seeds
    // the generator.
    return std::random_device{}();
  } catch (...) {
    return static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
}

// Keeps the payload but makes every scrubbed key and value unreadable.
std::string SanitizeAsText(const std::string& payload) {
  std::mt19937 generator(RandomSeed());
  std::uniform_int_distribution<int> distribution(10, 99);
  std::string text = payload;
  for (const auto& key : PayloadScrubKeys()) {
    text = ReplaceScrubKeyInText(text, key, [&] { return distribution(generator); });
  }
  return text;
}

}  // namespace

const std::vector<std::string>& PayloadScrubKeys() {
  static const std::vector<std::string> keys{"ageCategory"};
  return keys;
}

std::string ReplaceScrubKeyInText(const std::string& text, std::string_view key, const std::function<int()>& draw) {
  // The pattern starts at the opening quote, so `"xageCategory":` is not matched.
  const std::string quotedKey = "\"" + std::string(key) + "\":";
  std::string out;
  std::size_t copied = 0;
  // A replacement holds no `"key":` and cannot complete one with the text
  // around it, and every start before it failed on characters it leaves in
  // place; so the next search goes on after it instead of from the start.
  for (ScrubMatch match = FindScrubKey(text, quotedKey, 0); match.begin != std::string::npos;
       match = FindScrubKey(text, quotedKey, match.end)) {
    // Example: `{"ageCategory":"teen","a":1}` with draw giving 42 becomes `{"fld42":"42","a":1}`.
    const std::string number = std::to_string(draw());
    out.append(text, copied, match.begin - copied);
    out += "\"fld" + number + "\":";
    out += match.quoted ? "\"" + number + "\"" : number;
    copied = match.end;
  }
  // The text after the last match, or the whole text when nothing matched.
  out.append(text, copied, std::string::npos);
  return out;
}

std::string SanitizeTelemetryPayload(const std::string& payload) {
  try {
    nlohmann::json value = nlohmann::json::parse(payload);
    if (value.is_object()) {
      // erase removes top-level members only: `{"ageCategory":5,"b":1}` becomes `{"b":1}`, while
      // nested objects keep theirs.
      for (const auto& key : PayloadScrubKeys()) value.erase(key);
    } else if (!value.is_null() && !(value.is_array() && value.empty())) {
      // Array elements and plain values have no member keys to look at.
      throw std::domain_error("payload is not an object");
    }
    return value.dump();
  } catch (...) {
    VORDA_LOG(kCategoryError, "Could not parse payload. Returning original data with random value");
    // Reached on invalid JSON or on the domain_error, as for `[1,2]`; such text goes through the
    // text replacement.
    return SanitizeAsText(payload);
  }
}

}  // namespace ravo
