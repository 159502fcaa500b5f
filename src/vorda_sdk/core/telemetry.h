// The telemetry service: the program registers its numbered events before
// the service starts; once discovery handed it its endpoint, it fetches the
// telemetry configuration (the list of queue groups, then one group per
// tick), which says which event goes into which queue with which id,
// sampling and priority. From then on telemetry::sendEvent hands each event
// to its queue with the next sequence number; the service ticks the queues
// and follows their flushes as the command ForceFlushQueues. At shutdown it
// flushes every queue and waits, within the flush time-out, for the answers,
// unless a queue was already flushing: that wait ends at once.
//
// Threads: the entry points run on the thread that drives the context, the
// ticks and answers on the ticking thread, except telemetry::sendEvent and
// telemetry::isReady, which any thread may call while the context lives.
// Lock order: a queue's mutex before the command mutex; the service never
// calls into a queue while it holds the command mutex.
#pragma once

#include <atomic>
#include <cstdint>

#include "vorda_sdk/core/service_unit.h"
#include "vorda_sdk/core/shared_data.h"
#include "vorda_sdk/core/telemetry_queue.h"

namespace vorda {

struct TelemetryTraits {
  static constexpr SubSystemId kId = SubSystemId::Telemetry;
  static constexpr const char* kModeNames[] = {"None",
                                               "Configure",
                                               "FetchQueueGroupConfigurations",
                                               "QueueGroupConfigure",
                                               "ForceFlushQueues",
                                               "ShuttingDown",
                                               nullptr};
  static constexpr LockoutMask kShutdownMask = lockout::kFsmStateNotOffline;  // its shutDown ignores it
  // The default limits and the "Default" settings.
  static SubSystem* Create();
};

// One entry of the configuration list.
struct TelemetryQueueGroup {
  SdkString configId;
  SdkString appGroupId;
  std::int32_t version = 0;
  std::uint32_t sampling = 0;  // percent
  std::uint32_t queueCount = 0;
};

class Telemetry : public Service<TelemetryTraits> {
 public:
  static constexpr std::uint32_t kConfigure = 1;
  static constexpr std::uint32_t kFetchQueueGroupConfigurations = 2;
  static constexpr std::uint32_t kQueueGroupConfigure = 3;
  static constexpr std::uint32_t kForceFlushQueues = 4;
  static constexpr std::uint32_t kShuttingDown = 5;

  // The queues' flush time-out is the settings' flushTimeoutSeconds.
  Telemetry(const TelemetryLimits& limits, const SharedSettings& settings);
  ~Telemetry() override;

  // Registers `name` at `index` while Offline (lockout 0x301, stored). The
  // stored status: 63 for an empty name, 64 beyond the event table, 65 for
  // an index already taken.
  ErrorStatus RegisterEvent(std::uint32_t index, const char* name);
  // GET "/configs?limit=100" (lockout 0x31C, stored); then one group per tick.
  ErrorStatus FetchConfigurationList();
  // The event to its queue with the next sequence number. Returned, never
  // stored: 100 before the queues are active (no number used), 70 for an
  // empty payload, 64 for an unregistered index, 69 (logged) for an event in
  // no queue; otherwise the queue's answer (a sampled-out event uses a number).
  ErrorStatus SendEvent(std::uint32_t index, const char* payload);
  // The queues are active and the status is Ok.
  bool IsReady() const;
  // Starts a flush of every queue and, when one is under way, waits for
  // them (running the main-thread queue and the service's tick on the
  // calling thread) for at most `timeoutSeconds` of the monotonic clock.
  // Ok at once with nothing to flush. A queue that was already flushing is
  // not waited for: Telemetry_FlushAlreadyInProgress is stored and ends the
  // wait at the first tick. The time-out answers
  // Telemetry_FlushInProgressFailed with an ERROR line. A wait that ends
  // without every flush settled gives them up (their posts cancelled).
  ErrorStatus ShutdownWithFlush(float timeoutSeconds);
  // Starts a flush of each queue named in `queueIds` (the first queue of
  // each id), or of every queue in queue order when there are none. Ok,
  // Telemetry_FlushAlreadyInProgress (not stored) when a queue was already
  // flushing, or the failure it stored: 100, a refused post, or
  // Telemetry_UnknownQueueId for an id no queue has, which stops the loop
  // there (queues named before it have started their flushes). Like every
  // status that is not recoverable, it stays until the service is shut down.
  ErrorStatus FlushQueues(const SdkVector<SdkString>& queueIds = {});
  // FlushQueues, its answer stored (75 when a queue was already flushing);
  // true (mode ShuttingDown) when a queue is flushing now; otherwise Ok is
  // stored.
  bool FlushAllQueues();

  bool IsStarted() const { return started_; }
  void MarkStarted() { started_ = true; }

  // Inspection.
  bool QueuesActive() const { return queuesActive_.load(); }
  std::uint32_t QueueCount() const { return queueCount_.load(); }
  std::uint32_t EventCount() const { return eventCount_; }
  const TelemetryEventEntry& Event(std::uint32_t index) const { return events_[index]; }
  std::uint64_t LastSequenceNumber() const { return sequenceNumber_.load(); }
  // Some configured queue is Flushing or RetryWait (takes each queue's mutex).
  bool AnyQueueFlushing();

  ErrorStatus shutDown(LockoutMask mask) override;
  ErrorStatus tick(float deltaSeconds) override;
  ErrorStatus handleWebResponse(WebRequest* webRequest) override;
  ErrorStatus onTimeOut() override;
  ErrorStatus HandleMessageAccountInfo(JsonObject* payload) override;
  ErrorStatus recoverFromWebRequestError() override;
  // The bearer header once signed in, else the application header.
  SdkString getAuthorizationHeader() override;

 private:
  struct FlushStatus {
    std::int32_t queueIndex;
    QueueFlushEvent event;
  };

  ErrorStatus SendRequest(const char* path, std::uint32_t mode);
  void LogBody(const char* title, const WebRequest& webRequest);
  ErrorStatus HandleConfigurationListResponse(const WebRequest& webRequest);
  ErrorStatus HandleQueueGroupConfigurationResponse(const WebRequest& webRequest);
  ErrorStatus FetchQueueGroupConfiguration();
  ErrorStatus ConfigureQueueGroup(std::uint32_t groupIndex, const char* body);
  // Ticks the queues, or only those with a flush being followed, and ends
  // ForceFlushQueues once every followed flush is over.
  void TickQueues(float deltaSeconds);
  void EndFollowedFlushes(bool allAccepted);
  void ForgetFollowedFlushes();
  // The first queue of `queueId`, or null.
  TelemetryQueue* FindQueue(const SdkString& queueId);
  void ResetQueues();
  // Ends ShuttingDown: every flush aborted, the queues reset, mode None.
  void GiveUpShutdownFlushes();
  // The listener of every queue (any thread, with the queue's mutex held).
  void OnQueueFlushStatus(std::int32_t queueIndex, QueueFlushEvent event);
  static std::uint64_t Now();

  SdkVector<TelemetryQueue*> queues_;
  std::atomic<std::uint32_t> queueCount_{0};
  std::uint32_t groupIndex_ = 0;
  std::uint32_t groupCount_ = 0;
  SdkVector<TelemetryQueueGroup> groups_;
  std::uint32_t eventCount_ = 0;  // written before the queues are active
  TelemetryEventTable events_;
  std::atomic<std::uint64_t> sequenceNumber_{0};
  TelemetryLimits limits_;
  SharedSettings settings_;
  std::atomic<bool> queuesActive_{false};
  bool started_ = false;
  // Guarded by the command mutex:
  SdkVector<FlushStatus> flushStatuses_;
  bool flushStarted_ = false;
  ErrorStatus followedFailure_ = ErrorStatus::Ok;  // a followed flush given up with this status
};

namespace telemetry {
// Telemetry::FetchConfigurationList of the context's service.
ErrorStatus fetchQueueGroupConfigurations(int context);
bool isReady(int context);
ErrorStatus sendEvent(std::uint32_t index, const char* payload, int context);
// Waits within the context's flushTimeoutSeconds; Ok without a service.
ErrorStatus shutdownWithFlush(int context);
}  // namespace telemetry

}  // namespace vorda
