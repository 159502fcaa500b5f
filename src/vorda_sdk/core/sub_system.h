// The base of every service of the library. A service gets its endpoint
// from discovery, runs one command at a time through a small state machine
// whose changes reach its status listeners, checks a lockout mask before
// every command, keeps the last ErrorStatus (a recoverable one is cleared by
// its own tick), builds its requests in a reserved URL and header vector,
// and receives each response on the ticking thread through its JobLink.
//
// Threads: a service is driven by one thread at a time (created and shut
// down by the thread that owns the context, ticked and answered on the
// ticking thread). The state is guarded by the state machine's mutex and a
// command's first transition by the command mutex; the stored status and
// mode are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "vorda_sdk/core/error_status.h"
#include "vorda_sdk/core/job_link.h"
#include "vorda_sdk/core/listener_list.h"
#include "vorda_sdk/core/message_system.h"
#include "vorda_sdk/core/sdk_string.h"
#include "vorda_sdk/core/sdk_vector.h"
#include "vorda_sdk/core/web_request.h"

namespace vorda {

class JsonObject;
class SubSystem;

// Preconditions a command asks SubSystem::CanExecuteCommand to check.
using LockoutMask = std::uint32_t;
namespace lockout {
inline constexpr LockoutMask kFsmStateOffline = 0x001;
inline constexpr LockoutMask kFsmStateCompleted = 0x002;
inline constexpr LockoutMask kFsmStateNotOffline = 0x004;
inline constexpr LockoutMask kFsmStateNotResponsePending = 0x008;  // only together with 0x004
inline constexpr LockoutMask kDiscovered = 0x010;
inline constexpr LockoutMask kLoggedIn = 0x020;
inline constexpr LockoutMask kNotLoggedIn = 0x040;
inline constexpr LockoutMask kModeMustNotBeNone = 0x080;
inline constexpr LockoutMask kErrorStatusOk = 0x100;
inline constexpr LockoutMask kStoreResult = 0x200;  // not a condition: store the answer

inline constexpr LockoutMask kStartUp = 0x101;
inline constexpr LockoutMask kResetToReady = 0x182;
inline constexpr LockoutMask kCommand = 0x33C;  // the usual mask of a service's commands
}  // namespace lockout

// A service's endpoint, as discovery hands it over.
struct DiscoveryEntry {
  bool discovered = false;
  SdkString name;
  SdkString baseUrl;
  SdkString scheme;
  SdkString host;
  SdkString contextPath;
};

// (mode, previous state, new state) of every transition and status change.
using FsmStatusListeners = ListenerList<std::uint32_t, FsmState, FsmState>;
// (web request, SubSystemId, service name) after every handled response.
using ResponseListeners = ListenerList<WebRequest*, SubSystemId, const char*>;

class SubSystemFsm {
 public:
  explicit SubSystemFsm(SubSystem* owner) : m_pSubSystem(owner) {}

  FsmState getCurrent() const;
  // Nothing when `state` is the current one; otherwise logs the change at
  // DEBUG and tells the listeners (without the mutex held).
  void setState(FsmState state);
  // Offline to Ready, Ready to ResponsePending, ResponsePending to
  // Completed, Completed or TimeOut to Ready.
  void advance();
  FsmStatusListeners& listeners() { return listeners_; }
  // Tells the listeners (mode, previous, current) without a change.
  void notifyUnchanged();

 private:
  mutable std::mutex mutex_;  // guards current_ and previous_
  FsmState current_ = FsmState::Offline;
  FsmState previous_ = FsmState::Offline;
  FsmStatusListeners listeners_;
  SubSystem* m_pSubSystem;
};

class SubSystem {
 public:
  SubSystem();
  // Most-derived services call ShutDownIfRunning from their own destructor.
  virtual ~SubSystem();
  SubSystem(const SubSystem&) = delete;
  SubSystem& operator=(const SubSystem&) = delete;

  // The virtual operations, in this order (services keep it).
  virtual std::uint32_t getMode() const;
  virtual void setMode(std::uint32_t mode);
  // The mode's name, or "" beyond the service's names.
  virtual const char* getModeName(std::uint32_t mode) const;
  // Offline with Ok to Ready, mode None; a refusal is returned, not stored.
  virtual ErrorStatus startUp();
  // Clears a stored failure (with a warning) and goes Offline, unless `mask` refuses.
  virtual ErrorStatus shutDown(LockoutMask mask);
  // Asks the job system to cancel the bound job (none while a sync job is in flight).
  virtual bool cancelJob();
  // Recovers from a recoverable status; answers the stored status.
  virtual ErrorStatus tick(float deltaSeconds);
  // Discovery entries and account broadcasts; other types answer 21.
  virtual ErrorStatus HandleMessage(MessageType type, JsonObject* payload);
  // Completed (with a mode, Ok) back to Ready with mode None.
  virtual ErrorStatus resetToReady();
  virtual SubSystemId getSubSystemId() const;
  virtual const char* getName() const;
  virtual bool isResponsePending() const;
  // The response of the bound request, on the ticking thread; its answer is stored.
  virtual ErrorStatus handleWebResponse(WebRequest* webRequest) = 0;
  virtual ErrorStatus onTimeOut();
  virtual ErrorStatus HandleMessageDiscoveryEntry(JsonObject* payload);
  virtual ErrorStatus HandleMessageAccountInfo(JsonObject* payload);
  // Nothing while a job or sync job is bound; otherwise recovers from Ok or
  // a recoverable status, or logs that the status is unrecoverable.
  virtual void ResetErrorStatus();
  // Ok, Ready and mode None; services drop partial results here first.
  virtual ErrorStatus recoverFromWebRequestError();
  // Submits the order (regular pool, the link as owner) and starts the
  // command in `mode`. Answers Ok, or, when the job system refuses the
  // order, stores and answers WebResponse_ReturnedUnexpectedStatusSendFailed
  // (recoverable: the next tick brings the service back to Ready). Callers
  // store what it answers. `headers` must stay unchanged until the order starts.
  virtual ErrorStatus SendWebRequest(WebRequestMethod method, const char* url, const SdkVector<RequestHeader>* headers,
                                     std::uint32_t mode, const char* body, bool stream, std::uint32_t timeoutSeconds);
  virtual void onBeforeSendRequest(const SdkVector<RequestHeader>* headers);
  virtual void notifyRequestEvent(std::uint32_t event, void* data);
  // The bearer header when useBearerAuth_, else the application header,
  // from the process-wide account; "" without one.
  virtual SdkString getAuthorizationHeader();
  virtual void clearResults();
  virtual void completeCommand();
  virtual void beginCommand(std::uint32_t mode);
  // The service's mode names, "None" first, ended by a null entry.
  virtual const char* const* getModeNames() const = 0;

  // Checks the preconditions of `mask` in their fixed order; the first
  // refusal is logged ("Lockout - <mode>: <condition>") and answered. With
  // 0x200 the answer is also stored, Ok included.
  ErrorStatus CanExecuteCommand(LockoutMask mask);
  // Stores `status`; a change tells the status listeners with the unchanged states.
  ErrorStatus SetErrorStatus(ErrorStatus status);
  // "[<name>] <text>" at `level`, the text cut at 4095 characters.
  [[gnu::format(printf, 3, 4)]] void logf(int level, const char* format, ...);
  // "[<name>] <heading><json>" with the JSON's secrets masked at every depth
  // (MaskSecretsInJson); the text is parsed only when the level is written.
  void logMaskedJson(int level, const char* heading, const char* json);
  void logMaskedJson(int level, const char* heading, JsonObject& json);
  // Appends a header; a null text stays empty.
  void AddRequestHeader(const char* name, const char* value);

  ErrorStatus getErrorStatus() const { return errorStatus_.load(); }
  bool isRecoverableError() const { return recoverableError_.load(); }
  SubSystemFsm& getFsm() { return fsm_; }
  const DiscoveryEntry& getDiscoveryEntry() const { return discoveryEntry_; }
  JobLink& getJobLink() { return jobLink_; }
  ResponseListeners& getResponseListeners() { return responseListeners_; }

 protected:
  // For destructors: when the service is not Offline (the lockout check
  // 0x004, whose refusal is logged), shutDown(mask).
  void ShutDownIfRunning(LockoutMask mask);
  // The headers every request of the library starts with, in this order:
  // "User-Agent", "Content-Type: application/json", "Cache-Control:
  // no-cache", "Authorization" with `authorization`.
  void SetStandardRequestHeaders(const char* authorization);
  // The first steps of a response handler: WebResponse_ResponseFailed
  // unless a response is awaited, then WebRequestStatusResult of the
  // request; Ok means the handler reads the answer.
  ErrorStatus ResponsePrologue(const WebRequest& webRequest) const;
  // url_ := the endpoint's base URL + `path`; false (with
  // WebRequest_InvalidURL stored) when there is no base URL.
  bool BuildRequestUrl(const char* path);

  DiscoveryEntry discoveryEntry_;
  std::atomic<bool> recoverableError_{false};
  SubSystemFsm fsm_;
  bool useBearerAuth_ = true;
  SdkString url_;
  SdkVector<RequestHeader> requestHeaders_;
  JobLink jobLink_;
  ResponseListeners responseListeners_;
  std::recursive_mutex commandMutex_;  // held while a command sets its mode and first transition
  std::atomic<ErrorStatus> errorStatus_{ErrorStatus::Ok};
  std::atomic<std::uint32_t> mode_{0};

 private:
  // Start and reset: unless `mask` refuses (not stored), the next state
  // (Ready), mode None and Ok.
  ErrorStatus advanceToReady(LockoutMask mask);
  void onJobResponse(WebRequest* webRequest);
  void onJobCancelled(WebRequest* webRequest);
  void onJobTimedOut(WebRequest* webRequest);
};

// The status a response handler answers for the status of a finished web
// request that carries no response: Ok for RequestSent and
// ResponseSuccessful (the handler reads the answer), otherwise 6, 10, 11,
// 13 or, for a value outside the enumeration, 2.
ErrorStatus WebRequestStatusResult(WebRequestStatus status);

}  // namespace vorda
