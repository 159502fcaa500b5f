// One queue of the telemetry configuration. It samples the events the
// telemetry service hands it, keeps them in order (by priority when the
// configuration asks), decides when to flush (after a period, at a count, at
// a size, when full), posts the batch to the telemetry endpoint and retries a
// failed post. What it cannot hold is dropped, kept in memory or, for a queue
// with retries, kept in the persisted file, where every event of such a queue
// stays until the service accepted it.
//
// Each flush is reported to the status listeners: started, accepted, failed,
// and after a failure that was a time-out, timed out.
//
// One post at a time: a new post waits until the answer of the previous one
// has arrived, a post given up on its time-out is cancelled and its late
// answer settles nothing, and a retry's own answer decides it.
//
// Threads: QueueEvent runs on any thread that sends an event; the other
// operations run on the thread that ticks the library (which also runs the
// main-thread job queue, where the answers arrive). Every operation holds the
// queue's mutex, also while it tells the listeners and while it loads or
// saves the persisted file; listeners may take the service's command mutex.
#pragma once

#include <cstdint>
#include <mutex>

#include "vorda_sdk/core/error_status.h"
#include "vorda_sdk/core/job_link.h"
#include "vorda_sdk/core/listener_list.h"
#include "vorda_sdk/core/persisted_telemetry_event.h"
#include "vorda_sdk/core/sdk_hooks.h"
#include "vorda_sdk/core/sdk_string.h"
#include "vorda_sdk/core/sdk_vector.h"
#include "vorda_sdk/core/shared_data.h"
#include "vorda_sdk/core/sub_system.h"
#include "vorda_sdk/core/telemetry_event_text.h"
#include "vorda_sdk/core/web_request.h"

namespace vorda {

class JsonObject;

// The six telemetry limits of the settings, in their order there.
struct TelemetryLimits {
  std::uint32_t defaultSampling = 100;  // percent
  std::uint32_t maxQueueGroups = 5;
  std::uint32_t maxQueues = 10;
  std::uint32_t maxEventTypes = 100;
  std::uint32_t limit13 = 50;           // consulted by nothing
  std::uint32_t maxQueuedEvents = 500;  // per queue

  static TelemetryLimits FromSettings(const SharedSettings& settings);
};

// A registered event and what the configuration made of it.
struct TelemetryEventEntry {
  SdkString name;
  SdkString eventId;  // the id the configuration gives the event
  std::int32_t groupIndex = -1;
  std::int32_t queueIndex = -1;
  std::int32_t sampling = -1;  // percent; -1 (as unsigned) always samples
  std::int32_t priority = 1;
};

struct TelemetryQueueParameters {
  SdkString queueId;
  SdkString queueName;
  std::uint32_t priority = 1;                    // of the queue's events unless they have their own
  std::uint32_t flushPeriodicallyInSeconds = ~0u;  // all bits set: never
  std::uint32_t flushOnCount = ~0u;
  std::uint32_t flushDelayRetryInSeconds = 0;
  std::uint32_t maxSize = ~0u;                   // bytes of event text held
  std::int32_t flushRetries = 0;                 // 0 none, negative without limit
  bool prioritizeEvents = false;
  bool discardOnOverflow = false;
  TelemetryLimits limits;                        // defaultSampling is the queue's sampling
};

enum class TelemetryQueueState : std::int32_t { Offline = 0, Ready = 1, Flushing = 2, RetryWait = 3 };
enum class QueueFlushEvent : std::int32_t { Started = 1, Accepted = 2, Failed = 3, TimedOut = 4 };

// (queue index, event) for every flush.
using QueueFlushListeners = ListenerList<std::int32_t, QueueFlushEvent>;
using TelemetryEventTable = SdkVector<TelemetryEventEntry>;

class TelemetryQueue {
 public:
  static constexpr std::uint32_t kInitialTextCapacity = 4224;

  // A post that has no answer `flushTimeoutSeconds` after it went out is
  // given up (or retried).
  explicit TelemetryQueue(std::uint32_t flushTimeoutSeconds);
  virtual ~TelemetryQueue();
  TelemetryQueue(const TelemetryQueue&) = delete;
  TelemetryQueue& operator=(const TelemetryQueue&) = delete;

  // Takes the configuration of one queue while Offline: its ids, flush
  // settings and events (their entries in `events` get this queue's ids,
  // sampling and priority), the endpoint's base URL + "/events", the
  // User-Agent and authorization; then Ready, with the persisted events of
  // this queue taken back (a flush starts when there are any). False, with
  // the reason logged, for a configuration it cannot use.
  bool SetQueueParameters(std::uint32_t groupIndex, std::int32_t queueIndex, JsonObject& queue,
                          TelemetryEventTable& events, std::uint32_t eventCount, std::uint32_t groupSampling,
                          std::uint64_t now, const char* authorization, const DiscoveryEntry& endpoint,
                          const char* userAgent, const TelemetryLimits& limits);

  // Samples the event and keeps it (dropped, kept in memory or persisted
  // when the queue is full, which starts a flush). Ok, or
  // CantExecuteCommand_FeatureIsNotInCorrectFsmState while Offline.
  ErrorStatus QueueEvent(const char* eventId, const char* eventName, std::uint64_t sequenceNumber,
                         const char* eventData, std::uint64_t occurredOn, std::int32_t priority,
                         std::uint32_t sampling);

  // Ready: starts a flush when the period passed or the queue is full.
  // Flushing: sends a post that waited for the link, and settles a failed
  // or timed-out post (retry, retry after the delay, or give up). Answers
  // the queue's last result.
  virtual ErrorStatus Tick(float deltaSeconds, std::uint64_t now);

  // Posts the waiting events. Ok also with nothing waiting;
  // Telemetry_FlushAttemptFailed (the queue's result untouched) while a
  // flush is under way; WebResponse_ReturnedUnexpectedStatusSendFailed when
  // the job system refused the post (the events stay waiting).
  ErrorStatus StartFlush(std::uint64_t now);

  // Gives the flush under way up (its post cancelled) and clears the results.
  void AbortFlush();
  // Back to Offline without configuration or events (the overflow stays).
  void Reset();
  // A new authorization after a sign-in or sign-out.
  void SetEndpoint(const char* authorization, const DiscoveryEntry& endpoint, const char* userAgent);

  QueueFlushListeners& GetStatusListeners() { return listeners_; }

  // Inspection (each takes the mutex).
  TelemetryQueueState GetState();
  bool IsFlushing();  // Flushing or RetryWait
  SdkString GetQueueId();
  TelemetryQueueParameters GetParameters();
  PersistedTelemetryList GetWaitingEvents();
  PersistedTelemetryList GetOverflowEvents();
  std::uint32_t GetHeldBytes();
  ErrorStatus GetFlushResult();
  ErrorStatus GetLastResult();
  std::int32_t GetRetryCount();
  // A post is out (or given up) and its answer has not arrived.
  bool HasPostInFlight();
  // The events a Reset would lose: those waiting, in flight or kept in
  // memory by a queue without retries (a queue with retries has them all
  // in the persisted file).
  std::uint32_t EventsWithoutFile();

 protected:
  // Builds the body of `batch` and posts it (POST, the four headers);
  // WebResponse_ReturnedUnexpectedStatusSendFailed when refused.
  virtual ErrorStatus sendFlushRequest(const PersistedTelemetryList& batch);
  // One order to the job system for this queue's link; false when refused.
  virtual bool SubmitRequest(WebRequestMethod method, const char* url, const SdkVector<RequestHeader>* headers,
                             const char* body, bool stream);

 private:
  enum class PostState { None, Live, Abandoned };

  // Each expects the mutex held.
  bool Enqueue(const PersistedTelemetryEvent& event, std::uint64_t now);
  bool IsFull() const;
  bool PeriodPassed(std::uint64_t now) const;
  ErrorStatus StartFlushLocked(std::uint64_t now);
  // Posts `batch` now, or once the link is idle again. False when the job
  // system refused it.
  bool Post(const PersistedTelemetryList& batch, std::uint64_t now);
  // A post whose answer no longer counts: cancelled or withdrawn.
  void AbandonPost();
  ErrorStatus TickFlushing(std::uint64_t now);
  bool RetryAllowed();
  void RestorePersistedEvents();
  void Report(QueueFlushEvent event);
  void ClearConfiguration();
  void HandleFlushResponse(WebRequest* webRequest);
  ErrorStatus ReadFlushAnswer(const WebRequest& webRequest);

  std::mutex mutex_;  // guards everything below but the link and the listeners
  PersistedTelemetryList events_;
  JobLink link_;
  SdkString url_;
  SdkString authorization_;
  SdkString userAgent_;
  TelemetryQueueParameters parameters_;
  bool needsFlush_ = false;
  std::uint64_t lastFlushTime_ = 0;
  TelemetryQueueState state_ = TelemetryQueueState::Offline;
  ErrorStatus lastResult_ = ErrorStatus::Ok;
  bool persist_ = false;
  std::int32_t retryCount_ = 0;
  std::uint32_t heldBytes_ = 0;
  float retryDelayLeft_ = 0.0f;
  PersistedTelemetryList inFlight_;
  PersistedTelemetryList overflow_;
  const std::uint32_t flushTimeoutSeconds_;
  ErrorStatus flushResult_ = ErrorStatus::Ok;
  QueueFlushListeners listeners_;
  std::int32_t queueIndex_ = -1;
  TextBuffer text_{kInitialTextCapacity};
  SdkVector<RequestHeader> requestHeaders_;
  PostState post_ = PostState::None;
  bool postWanted_ = false;      // the in-flight batch waits for the link
  std::uint64_t postTime_ = 0;   // when the current post went out (or was wanted)
};

}  // namespace vorda
