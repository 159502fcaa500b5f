/*
 * Runs the telemetry service. Event names are registered while it is Offline. After startUp, a
 * configuration list request names the queue groups; tick then fetches each group's configuration
 * one at a time, and each answer sets up that group's queues from a pool allocated in the
 * constructor. When the last group is configured, queuesActive_ opens SendEvent to other threads,
 * and tick drives the queues' sending. Queue flushes report through OnQueueFlushStatus; the first
 * one turns the next tick into a kForceFlushQueues command, which TickQueues ends once every
 * followed flush is over. Shutdown flushes all queues and, while any is still flushing, stays in
 * kShuttingDown until tick, ShutdownWithFlush's loop or a time-out finishes it.
 */
#include "vorda_sdk/core/telemetry.h"

#include <chrono>
#include <thread>

#include "vorda_sdk/core/json_util.h"
#include "vorda_sdk/core/online_services.h"
#include "vorda_sdk/core/service_entry_points.h"
#include "vorda_sdk/core/vorda_services.h"
#include "vorda_sdk/core/web_request_job.h"

namespace vorda {

namespace {

// Events can be registered only while Offline and with Ok, so the table is fixed before any queue
// reads it. The fetch mask asks for discovery and Ready or Completed but not for a sign-in, so the
// list can be fetched with the application header.
constexpr LockoutMask kRegisterMask = lockout::kStoreResult | lockout::kErrorStatusOk | lockout::kFsmStateOffline;
constexpr LockoutMask kFetchMask = lockout::kStoreResult | lockout::kErrorStatusOk | lockout::kDiscovered |
                                   lockout::kFsmStateNotResponsePending | lockout::kFsmStateNotOffline;

using Unit = ServiceUnit<TelemetryTraits>;

const char* UserAgent() {
  SharedSubSystemData* shared = VordaServices::getSharedData();
  return shared ? shared->userAgent.c_str() : "";
}

// A signed-in account gives the bearer header, and any other account gives the application header.
SdkString AuthorizationOf(const AccountInfo& account) {
  return account.isLoggedIn ? account.bearerAuthorizationHeaderString : account.applicationAuthorizationHeaderString;
}

}  // namespace

// Default limits and settings; how many queues, groups and event slots exist depends on them.
SubSystem* TelemetryTraits::Create() { return SdkNew<Telemetry>(TelemetryLimits{}, SharedSettings{}); }

// Every queue is allocated here, up to maxQueues, and each has its flush listener attached once,
// so configuration only hands out pool entries. A negative flush time-out becomes 0. Groups and
// event slots are created at full size, so later indices are checked against these sizes.
Telemetry::Telemetry(const TelemetryLimits& limits, const SharedSettings& settings)
    : limits_(limits), settings_(settings) {
  const auto timeout = static_cast<std::uint32_t>(settings.flushTimeoutSeconds > 0 ? settings.flushTimeoutSeconds : 0);
  queues_.reserve(limits.maxQueues);
  for (std::uint32_t i = 0; i < limits.maxQueues; ++i) {
    auto* queue = SdkNew<TelemetryQueue>(timeout);
    queue->GetStatusListeners().add(this, &Telemetry::OnQueueFlushStatus);
    queues_.push_back(queue);
  }
  groups_.insert(groups_.end(), limits.maxQueueGroups, TelemetryQueueGroup{});
  events_.insert(events_.end(), limits.maxEventTypes, TelemetryEventEntry{});
}

// Mask 0 makes the shutdown unconditional. It is skipped in kShuttingDown, where shutDown would
// refuse. The queues are deleted only after the shutdown has reset them.
Telemetry::~Telemetry() {
  // Waiting for flushes is over once the service is destroyed.
  if (getFsm().getCurrent() != FsmState::Offline && getMode() != kShuttingDown) shutDown(0);
  for (TelemetryQueue* queue : queues_) SdkDelete(queue);
}

std::uint64_t Telemetry::Now() { return static_cast<std::uint64_t>(VordaServices::getCurrentTime()); }

// eventCount_ becomes the highest registered index plus one: registering 5 and then 2 gives 6, and
// slots 0, 1, 3 and 4 stay without names. An index that already has a name is refused.
ErrorStatus Telemetry::RegisterEvent(std::uint32_t index, const char* name) {
  const ErrorStatus allowed = CanExecuteCommand(kRegisterMask);
  if (allowed != ErrorStatus::Ok) return allowed;
  if (!SdkStrHasText(name)) return SetErrorStatus(ErrorStatus::Telemetry_EventNameIsNullOrEmpty);
  if (index >= limits_.maxEventTypes || index >= events_.size()) {
    return SetErrorStatus(ErrorStatus::Telemetry_EventIndexOutOfRange);
  }
  if (!events_[index].name.empty()) return SetErrorStatus(ErrorStatus::Telemetry_EventAlreadyRegistered);
  if (index + 1 > eventCount_) eventCount_ = index + 1;
  events_[index].name = name;
  return SetErrorStatus(ErrorStatus::Ok);
}

ErrorStatus Telemetry::FetchConfigurationList() {
  const ErrorStatus allowed = CanExecuteCommand(kFetchMask);
  if (allowed != ErrorStatus::Ok) return allowed;
  // The list is the first step of configuration; its answer sets the mode that lets tick fetch
  // each group.
  return SendRequest("/configs?limit=100", kConfigure);
}

// The configuration requests carry no Cache-Control.
ErrorStatus Telemetry::SendRequest(const char* path, std::uint32_t mode) {
  // BuildRequestUrl has already stored WebRequest_InvalidURL, so the stored status is the answer.
  if (!BuildRequestUrl(path)) return getErrorStatus();
  // Only a URL whose first letter is h or H is sent, so an endpoint with any other scheme is
  // refused before a request is made.
  if (url_.c_str()[0] != 'h' && url_.c_str()[0] != 'H') return SetErrorStatus(ErrorStatus::WebRequest_InvalidURL);
  requestHeaders_.destroyElements();  // the storage stays for the next request
  AddRequestHeader("User-Agent", UserAgent());
  AddRequestHeader("Content-Type", "application/json");
  AddRequestHeader("Authorization", getAuthorizationHeader().c_str());
  // The sent result is stored here because the header asks callers to store what SendWebRequest
  // answers.
  return SetErrorStatus(SendWebRequest(WebRequestMethod::Get, url_.c_str(), &requestHeaders_, mode, nullptr, false,
                                       GetDefaultWebRequestTimeout()));
}

// A response in any mode other than the two configuration modes is accepted without reading it.
ErrorStatus Telemetry::handleWebResponse(WebRequest* webRequest) {
  const ErrorStatus prologue = ResponsePrologue(*webRequest);
  if (prologue != ErrorStatus::Ok) return prologue;
  ErrorStatus status = ErrorStatus::Ok;
  switch (getMode()) {
    case kConfigure:
      status = HandleConfigurationListResponse(*webRequest);
      break;
    case kQueueGroupConfigure:
      status = HandleQueueGroupConfigurationResponse(*webRequest);
      break;
    default:
      return ErrorStatus::Ok;
  }
  // Without its configuration the service never becomes ready: an answer it
  // cannot use (not JSON, nested too deep, not the expected shape, another
  // status) is told once, with the request it answered.
  if (status != ErrorStatus::Ok) {
    logf(kSdkLogError, "The configuration answer was refused (%s): %s", getErrorStatusName(status), url_.c_str());
  }
  return status;
}

// The body goes through logMaskedJson, so any secrets it holds are masked in the log.
void Telemetry::LogBody(const char* title, const WebRequest& webRequest) {
  logf(kSdkLogInfo, "%s", title);
  logf(kSdkLogInfo, "%s", "response body :");
  logMaskedJson(kSdkLogInfo, "", webRequest.GetResponseBody());
  logf(kSdkLogInfo, "%s", " ");
}

// The body is logged only when there is one. Any code other than 200, or an empty array, refuses
// the list.
ErrorStatus Telemetry::HandleConfigurationListResponse(const WebRequest& webRequest) {
  if (webRequest.GetResponseBodySize() > 0) LogBody("Telemetry::HandleConfigurationListResponse ", webRequest);
  if (webRequest.GetResponseCode() != 200) return ErrorStatus::WebResponse_UnexpectedResponseCode;
  JsonPtr<JsonDocument> document;
  JsonPtr<JsonArray> list;
  if (!ParseJsonArray(webRequest.GetResponseBody(), document, list) || list->Size() == 0) {
    return ErrorStatus::WebResponse_BodyMalformed;
  }
  // The list must be strictly shorter than maxQueueGroups: with a limit of 8, seven entries pass
  // and eight are refused.
  if (list->Size() >= limits_.maxQueueGroups) return ErrorStatus::Telemetry_MaxNumQueueGroupsExceeded;
  groupCount_ = list->Size();
  for (std::uint32_t i = 0; i < groupCount_; ++i) {
    JsonPtr<JsonObject> entry;
    const char* configId = nullptr;
    const char* appGroupId = nullptr;
    std::int32_t version = 0;
    if (!list->GetObject(i, entry.out()) || !JsonReadString(*entry, "configId", configId) ||
        !JsonReadString(*entry, "appGroupId", appGroupId) || !JsonReadInt(*entry, "version", version)) {
      return ErrorStatus::WebResponse_JsonParsingError;
    }
    groups_[i].configId = configId;
    groups_[i].appGroupId = appGroupId;
    groups_[i].version = version;
  }
  // Under the command mutex the command moves from ResponsePending to Completed, and the mode then
  // tells the next tick to fetch the first group.
  std::lock_guard lock(commandMutex_);
  completeCommand();
  setMode(kFetchQueueGroupConfigurations);
  return ErrorStatus::Ok;
}

// Past the last group nothing is sent. From Completed, SendWebRequest forces Ready and starts the
// new command.
ErrorStatus Telemetry::FetchQueueGroupConfiguration() {
  if (groupIndex_ >= groupCount_) return ErrorStatus::Ok;
  SdkString path("/configs/");
  // The id comes from the server: it names one path segment, nothing more.
  AppendPercentEncoded(path, groups_[groupIndex_].configId.c_str());
  return SendRequest(path.c_str(), kQueueGroupConfigure);
}

// With three groups, the answer for index 2 raises groupIndex_ to 3, which equals groupCount_, so
// the queues become active and the mode stays kQueueGroupConfigure in Completed, which stops
// further fetches. Before that, the mode is set back so that the next tick fetches the next group.
ErrorStatus Telemetry::HandleQueueGroupConfigurationResponse(const WebRequest& webRequest) {
  LogBody("HandleQueueGroupConfigurationResponse ", webRequest);
  if (webRequest.GetResponseCode() != 200) return ErrorStatus::WebResponse_UnexpectedResponseCode;
  const ErrorStatus configured = ConfigureQueueGroup(groupIndex_, webRequest.GetResponseBody());
  if (configured != ErrorStatus::Ok) return configured;
  ++groupIndex_;
  if (groupIndex_ == groupCount_) {
    queuesActive_.store(true);  // publishes the event table to the sending threads
    logf(kSdkLogInfo, "%s", "Queues Are Active");
  }
  std::lock_guard lock(commandMutex_);
  completeCommand();
  if (!queuesActive_.load()) setMode(kFetchQueueGroupConfigurations);
  return ErrorStatus::Ok;
}

// The answer must repeat the configId and version of its list entry, and must have at least one
// queue.
ErrorStatus Telemetry::ConfigureQueueGroup(std::uint32_t groupIndex, const char* body) {
  JsonPtr<JsonDocument> document;
  JsonPtr<JsonObject> root;
  if (!ParseJsonObject(body, document, root)) return ErrorStatus::WebResponse_BodyMalformed;
  TelemetryQueueGroup& group = groups_[groupIndex];
  const char* configId = nullptr;
  std::int32_t version = 0;
  JsonPtr<JsonArray> queues;
  if (!JsonReadString(*root, "configId", configId) || !JsonReadInt(*root, "version", version) ||
      !JsonReadArray(*root, "queues", queues) || queues->Size() == 0 || !(group.configId == configId) ||
      group.version != version) {
    return ErrorStatus::Telemetry_InvalidQueueGroupConfiguration;
  }
  // The sum is taken in 64 bits so it cannot wrap: with 6 queues already configured and a limit of
  // 8, a group with 3 queues is refused.
  if (static_cast<std::uint64_t>(queueCount_.load()) + queues->Size() > limits_.maxQueues) {
    return ErrorStatus::Telemetry_MaxNumQueuesExceeded;
  }
  std::uint32_t sampling = limits_.defaultSampling;
  // A missing or unreadable sampling value falls back to the limits' default for the whole group.
  if (!JsonReadUInt(*root, "sampling", sampling)) {
    logf(kSdkLogInfo, "%s", "Using default sampling for queue configuration");
    sampling = limits_.defaultSampling;
  }
  group.sampling = sampling;
  group.queueCount = queues->Size();
  const SdkString authorization = getAuthorizationHeader();
  for (std::uint32_t i = 0; i < queues->Size(); ++i) {
    // Queues are taken from the pool in order; queueCount_ grows one queue at a time, so SendEvent
    // on another thread only ever sees queues that are fully set up.
    const std::uint32_t index = queueCount_.load();
    JsonPtr<JsonObject> queue;
    if (!queues->GetObject(i, queue.out()) ||
        !queues_[index]->SetQueueParameters(groupIndex, static_cast<std::int32_t>(index), *queue, events_, eventCount_,
                                            sampling, Now(), authorization.c_str(), discoveryEntry_, UserAgent(),
                                            limits_)) {
      return ErrorStatus::Telemetry_InvalidQueueGroupConfiguration;
    }
    queueCount_.store(index + 1);
  }
  return ErrorStatus::Ok;
}

// May be called from threads other than the ticking one; none of its refusals is stored.
ErrorStatus Telemetry::SendEvent(std::uint32_t index, const char* payload) {
  if (!queuesActive_.load()) return ErrorStatus::CantExecuteCommand_FeatureIsNotInCorrectFsmState;
  if (!SdkStrHasText(payload)) return ErrorStatus::Telemetry_EventDataIsNullOrEmpty;
  if (index >= eventCount_) return ErrorStatus::Telemetry_EventIndexOutOfRange;
  const TelemetryEventEntry& entry = events_[index];
  // The index -1 turns into the largest unsigned value, so an event in no queue fails the range
  // check below.
  const auto queue = static_cast<std::uint32_t>(entry.queueIndex);  // -1: in no queue
  if (queue >= queueCount_.load()) {
    logf(kSdkLogError, "Queue index is out of range! event :%s", entry.name.c_str());
    return ErrorStatus::Telemetry_QueueIndexOutOfRange;
  }
  // fetch_add answers the value before the increment, so the first event gets sequence number 1.
  const std::uint64_t sequenceNumber = sequenceNumber_.fetch_add(1) + 1;
  // Not stored: this runs beside the ticks, whose statuses it must not replace.
  return queues_[queue]->QueueEvent(entry.eventId.c_str(), entry.name.c_str(), sequenceNumber, payload, Now(),
                                    entry.priority, static_cast<std::uint32_t>(entry.sampling));
}

bool Telemetry::IsReady() const { return queuesActive_.load() && getErrorStatus() == ErrorStatus::Ok; }

// The base tick runs first, so a recoverable failure is recovered before any queue work.
ErrorStatus Telemetry::tick(float deltaSeconds) {
  const ErrorStatus status = SubSystem::tick(deltaSeconds);
  if (status != ErrorStatus::Ok) return status;
  if (getMode() == kShuttingDown) {
    // Events that arrived meanwhile, and queues whose flush was already under
    // way when the shutdown began, are flushed too.
    FlushQueues();
    TickQueues(deltaSeconds);
    // A stored failure ends the wait, so the shutdown does not hang on a flush that already
    // failed.
    if (AnyQueueFlushing() && getErrorStatus() == ErrorStatus::Ok) return ErrorStatus::Ok;
    ResetQueues();
    ForgetFollowedFlushes();
    fsm_.setState(FsmState::Ready);
    setMode(0);
    return getErrorStatus();
  }
  // flushStarted_ is set by OnQueueFlushStatus. The forced Ready followed by beginCommand makes
  // the flush a command in ResponsePending whatever state the service was in.
  if (queuesActive_.load()) {
    {
      std::lock_guard lock(commandMutex_);
      if (flushStarted_) {
        flushStarted_ = false;
        fsm_.setState(FsmState::Ready);
        beginCommand(kForceFlushQueues);
      }
    }
    TickQueues(deltaSeconds);
  } else if (getMode() == kFetchQueueGroupConfigurations) {
    // Stored so a refused group request is recovered by a later tick.
    SetErrorStatus(FetchQueueGroupConfiguration());
  }
  return getErrorStatus();
}

// Each queue has at most one entry. flushStarted_ is raised only when no followed flush is already
// Started: if queue 0 starts and queue 1 starts while 0 is still running, one command covers both.
// A non-Started event for a queue that is not followed is dropped.
void Telemetry::OnQueueFlushStatus(std::int32_t queueIndex, QueueFlushEvent event) {
  std::lock_guard lock(commandMutex_);
  FlushStatus* own = nullptr;
  bool anyStarted = false;
  for (FlushStatus& status : flushStatuses_) {
    if (status.queueIndex == queueIndex) own = &status;
    if (status.event == QueueFlushEvent::Started) anyStarted = true;
  }
  if (event == QueueFlushEvent::Started) {
    if (!anyStarted) flushStarted_ = true;
    if (!own) {
      flushStatuses_.push_back(FlushStatus{queueIndex, event});
      return;
    }
  }
  if (own) own->event = event;
}

// A copy of the followed flushes is ticked, so OnQueueFlushStatus can change the list during the
// ticks. Without followed flushes, every queue is ticked and the first failure stops the round.
void Telemetry::TickQueues(float deltaSeconds) {
  const std::uint64_t now = Now();
  SdkVector<FlushStatus> followed;
  {
    std::lock_guard lock(commandMutex_);
    followed = flushStatuses_;
  }
  if (followed.empty()) {
    for (std::uint32_t i = 0; i < queueCount_.load(); ++i) {
      const ErrorStatus result = queues_[i]->Tick(deltaSeconds, now);
      SetErrorStatus(result);  // tells the listeners only of a change
      if (result != ErrorStatus::Ok) break;
    }
    return;
  }
  // Only the queues whose flush is still Started are ticked, and each failure is kept for
  // EndFollowedFlushes.
  std::uint32_t failedTicks = 0;
  ErrorStatus lastFailure = ErrorStatus::Ok;
  for (const FlushStatus& status : followed) {
    if (status.event != QueueFlushEvent::Started) continue;
    const ErrorStatus result = queues_[static_cast<std::uint32_t>(status.queueIndex)]->Tick(deltaSeconds, now);
    if (result != ErrorStatus::Ok) {
      ++failedTicks;
      lastFailure = result;
      followedFailure_ = result;
    }
  }
  // The ticks may have settled flushes: look again.
  std::uint32_t ended = 0;
  std::uint32_t accepted = 0;
  std::uint32_t count = 0;
  {
    std::lock_guard lock(commandMutex_);
    count = flushStatuses_.size();
    for (const FlushStatus& status : flushStatuses_) {
      if (status.event != QueueFlushEvent::Started) ++ended;
      if (status.event == QueueFlushEvent::Accepted) ++accepted;
    }
  }
  // A flush given up counts as over, so the command ends instead of waiting
  // for a flush that will never be accepted.
  if (count > 0 && ended == count) {
    // Example: queue 0 Accepted and queue 1 TimedOut gives ended 2 of 2 and accepted 1, so the
    // flushes end without all of them accepted. If every followed tick failed instead, the last
    // failure is stored and following stops.
    EndFollowedFlushes(accepted == count);
  } else if (failedTicks == followed.size()) {
    SetErrorStatus(lastFailure);
    ForgetFollowedFlushes();
  }
}

// The failure is read and cleared first, so it counts for this ending only.
void Telemetry::EndFollowedFlushes(bool allAccepted) {
  const ErrorStatus failure = followedFailure_;
  followedFailure_ = ErrorStatus::Ok;
  {
    // A flush another thread started meanwhile stays followed.
    std::lock_guard lock(commandMutex_);
    // The index advances only past a kept entry, because erasing moves the next entry into place
    // i.
    for (std::uint32_t i = 0; i < flushStatuses_.size();) {
      if (flushStatuses_[i].event == QueueFlushEvent::Started) {
        ++i;
      } else {
        flushStatuses_.erase(flushStatuses_.begin() + i);
      }
    }
  }
  // While shutting down, the shutdown's own wait decides.
  if (getMode() != kForceFlushQueues || getFsm().getCurrent() != FsmState::ResponsePending) return;
  if (!allAccepted && failure != ErrorStatus::Ok) {
    SetErrorStatus(failure);  // Failed; the next tick recovers from it
    return;
  }
  std::lock_guard lock(commandMutex_);
  if (allAccepted) {
    // All accepted: ResponsePending becomes Completed and then Ready. Otherwise the command passes
    // through TimeOut to Ready, so listeners see how it ended.
    completeCommand();
  } else {
    fsm_.setState(FsmState::TimeOut);  // a flush given up on its time-out
  }
  fsm_.setState(FsmState::Ready);
  setMode(0);
}

// Clears the followed flushes, the start flag and the kept failure together under the mutex, so a
// later flush starts a fresh command.
void Telemetry::ForgetFollowedFlushes() {
  std::lock_guard lock(commandMutex_);
  flushStatuses_.destroyElements();
  flushStarted_ = false;
  followedFailure_ = ErrorStatus::Ok;
}

bool Telemetry::AnyQueueFlushing() {
  for (std::uint32_t i = 0; i < queueCount_.load(); ++i) {
    if (queues_[i]->IsFlushing()) return true;
  }
  return false;
}

// Only configured queues are searched, and the first queue with the id is answered.
TelemetryQueue* Telemetry::FindQueue(const SdkString& queueId) {
  for (std::uint32_t i = 0; i < queueCount_.load(); ++i) {
    if (queues_[i]->GetQueueId() == queueId) return queues_[i];
  }
  return nullptr;
}

// An empty list means every configured queue. Example: ids {a, x, b} with x unknown flushes a,
// never reaches b, and stores Telemetry_UnknownQueueId. A queue already flushing does not stop the
// others; any other start failure returns at once and is stored.
ErrorStatus Telemetry::FlushQueues(const SdkVector<SdkString>& queueIds) {
  if (!queuesActive_.load()) return SetErrorStatus(ErrorStatus::CantExecuteCommand_FeatureIsNotInCorrectFsmState);
  // The queues to flush, in order; an unknown id ends the list.
  SdkVector<TelemetryQueue*> chosen;
  bool unknownId = false;
  if (queueIds.empty()) {
    for (std::uint32_t i = 0; i < queueCount_.load(); ++i) chosen.push_back(queues_[i]);
  }
  for (const SdkString& id : queueIds) {
    TelemetryQueue* queue = FindQueue(id);
    if (queue == nullptr) {
      unknownId = true;
      break;
    }
    chosen.push_back(queue);
  }
  ErrorStatus result = ErrorStatus::Ok;
  for (TelemetryQueue* queue : chosen) {
    if (queue->IsFlushing()) {
      result = ErrorStatus::Telemetry_FlushAlreadyInProgress;
      continue;
    }
    const ErrorStatus started = queue->StartFlush(Now());
    // A flush another thread started meanwhile is one already in progress.
    if (started == ErrorStatus::Telemetry_FlushAttemptFailed) {
      result = ErrorStatus::Telemetry_FlushAlreadyInProgress;
    } else if (started != ErrorStatus::Ok) {
      return SetErrorStatus(started);
    }
  }
  // Stored and returned: a flush asked of a queue that does not exist did not happen.
  if (unknownId) return SetErrorStatus(ErrorStatus::Telemetry_UnknownQueueId);
  return result;
}

// Answers true only while some queue is still flushing; the tick's shutdown branch then ends the
// wait.
bool Telemetry::FlushAllQueues() {
  if (!queuesActive_.load()) return false;
  // A queue whose flush was already under way is not waited for: its 75 is
  // stored and ends the shutdown's wait at the next tick, so a stalled
  // endpoint cannot hold the exit for the flush time-out. A queue with
  // retries still has the events in its file for the next run.
  SetErrorStatus(FlushQueues());
  if (AnyQueueFlushing()) {
    setMode(kShuttingDown);
    return true;
  }
  SetErrorStatus(ErrorStatus::Ok);
  return false;
}

// Runs the wait on the calling thread: each pass runs the job queue and ticks with the measured
// time. With a 5-second limit, the first pass whose summed deltas exceed 5.0 calls onTimeOut,
// which in kShuttingDown gives up the flushes.
ErrorStatus Telemetry::ShutdownWithFlush(float timeoutSeconds) {
  if (!queuesActive_.load() || !FlushAllQueues()) return ErrorStatus::Ok;
  // Measured from this call: an earlier call's reading says nothing about this wait.
  std::int64_t previous = GetMonotonicTime(SdkTimeUnit::Microseconds);
  double elapsed = 0.0;
  ErrorStatus result = ErrorStatus::Ok;
  while (getMode() == kShuttingDown) {
    const std::int64_t now = GetMonotonicTime(SdkTimeUnit::Microseconds);
    const double delta = static_cast<double>(now - previous) / 1e6;
    previous = now;
    jobs::RunQueue(-1);
    result = tick(static_cast<float>(delta));
    elapsed += delta;
    if (elapsed > timeoutSeconds) {
      result = onTimeOut();
      Unit::logf(kSdkLogError, "Telemetry Timeout on shutdown:  (ErrorStatus: %s)", getErrorStatusName(result));
      return result;
    }
    // Any failure from tick ends the loop; the mode check below then decides whether the flushes
    // still need to be given up.
    if (result != ErrorStatus::Ok) break;
    // The answers come from the job worker: leave it the processor.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A wait ended by a failure (a flush that was already under way, 75) no
  // longer follows the flushes, so the service's own shutdown finds it idle.
  if (getMode() == kShuttingDown) GiveUpShutdownFlushes();
  return result;
}

// The mask is not used. A second shutdown during the flush wait is refused. When a flush is under
// way, this returns at once and the tick's branch later ends in Ready with mode 0; only the path
// without flushes reaches Offline here.
ErrorStatus Telemetry::shutDown(LockoutMask) {
  const ErrorStatus allowed = CanExecuteCommand(lockout::kFsmStateNotOffline);
  if (allowed != ErrorStatus::Ok) return allowed;
  if (getMode() == kShuttingDown) return ErrorStatus::CantExecuteCommand_FeatureIsNotInCorrectFsmState;
  if (getErrorStatus() != ErrorStatus::Ok) {
    logf(kSdkLogWarning, "%s", "Telemetry::ShutDown : shutting down while in an error state - clearing error status");
    SetErrorStatus(ErrorStatus::Ok);
  }
  if (FlushAllQueues()) return getErrorStatus();
  ResetQueues();
  ForgetFollowedFlushes();
  fsm_.setState(FsmState::Offline);
  return SetErrorStatus(ErrorStatus::Ok);
}

// Counting comes before AbortFlush and ResetQueues, so the queues still know what they hold.
void Telemetry::GiveUpShutdownFlushes() {
  // Every flush is given up and its post cancelled, so a late answer settles
  // nothing; queues with retries keep their events in the file, the others'
  // are counted, so none is lost without a line.
  std::uint64_t lost = 0;
  for (std::uint32_t i = 0; i < queueCount_.load(); ++i) lost += queues_[i]->EventsWithoutFile();
  if (lost > 0) {
    logf(kSdkLogWarning, "%llu events were not sent: the shutdown stopped waiting for their flush",
         static_cast<unsigned long long>(lost));
  }
  for (std::uint32_t i = 0; i < queueCount_.load(); ++i) queues_[i]->AbortFlush();
  ResetQueues();
  ForgetFollowedFlushes();
  fsm_.setState(FsmState::Ready);
  setMode(0);
}

// The count is swapped to 0 before the queues are reset, so SendEvent and the loops bounded by
// queueCount_ no longer reach them.
void Telemetry::ResetQueues() {
  for (TelemetryQueueGroup& group : groups_) group = TelemetryQueueGroup{};
  const std::uint32_t count = queueCount_.exchange(0);
  for (std::uint32_t i = 0; i < count; ++i) queues_[i]->Reset();
  groupIndex_ = 0;
  groupCount_ = 0;
}

// A failure during configuration restarts it from the first group.
ErrorStatus Telemetry::recoverFromWebRequestError() {
  const std::uint32_t mode = getMode();
  if (mode >= kConfigure && mode <= kQueueGroupConfigure) {
    groupIndex_ = 0;
    groupCount_ = 0;
  }
  if (queuesActive_.load()) {
    for (std::uint32_t i = 0; i < queueCount_.load(); ++i) queues_[i]->AbortFlush();
  }
  ForgetFollowedFlushes();
  return SubSystem::recoverFromWebRequestError();
}

// In kShuttingDown the flushes are given up and the shutdown is answered as failed. During a
// forced flush this keeps answering TimeOut_Retry until every followed flush reports TimedOut;
// then the base time-out runs and each of those queues is ticked once with 0 so it settles.
ErrorStatus Telemetry::onTimeOut() {
  const std::uint32_t mode = getMode();
  if (mode == kShuttingDown) {
    GiveUpShutdownFlushes();
    return ErrorStatus::Telemetry_FlushInProgressFailed;
  }
  if (mode != kForceFlushQueues) return SubSystem::onTimeOut();
  SdkVector<FlushStatus> followed;
  {
    std::lock_guard lock(commandMutex_);
    followed = flushStatuses_;
  }
  for (const FlushStatus& status : followed) {
    if (status.event != QueueFlushEvent::TimedOut) return ErrorStatus::TimeOut_Retry;
  }
  const ErrorStatus result = SubSystem::onTimeOut();
  for (const FlushStatus& status : followed) queues_[static_cast<std::uint32_t>(status.queueIndex)]->Tick(0.0f, Now());
  return result;
}

// An account that cannot be read is stored as a failure but answered with Ok to the sender. A
// readable one moves every configured queue to the matching header.
ErrorStatus Telemetry::HandleMessageAccountInfo(JsonObject* payload) {
  SubSystem::HandleMessageAccountInfo(payload);  // the masked account, as every service logs it
  AccountInfo account;
  if (!payload || !account.FromJson(*payload)) {
    SetErrorStatus(ErrorStatus::Sso_FailedToDeserializeAccountInfo);
    return ErrorStatus::Ok;
  }
  // A sign-in switches every queue to the bearer header.
  const SdkString authorization = AuthorizationOf(account);
  for (std::uint32_t i = 0; i < queueCount_.load(); ++i) {
    queues_[i]->SetEndpoint(authorization.c_str(), discoveryEntry_, UserAgent());
  }
  return ErrorStatus::Ok;
}

// Chosen by the account's sign-in, not by useBearerAuth_, so queues work with the application
// header before a sign-in.
SdkString Telemetry::getAuthorizationHeader() {
  AccountInfo* account = VordaServices::getAccountInfo();
  return account ? AuthorizationOf(*account) : SdkString();
}

namespace telemetry {

SubSystemFactory factory = &TelemetryTraits::Create;

namespace {

Telemetry* Find(int context) { return static_cast<Telemetry*>(Unit::serviceOf(context)); }

// For the commands: an id beyond the instance table is logged.
Telemetry* Target(int context) { return static_cast<Telemetry*>(Unit::commandTarget(context)); }

// The context's service, created (not started) when it has none.
Telemetry* FindOrCreate(int context) {
  // Creating without starting lets events be registered while the service is still Offline.
  if (Telemetry* telemetry = Find(context)) return telemetry;
  SubSystemInstance* instance = Unit::create(context, factory);
  return instance ? static_cast<Telemetry*>(instance->service()) : nullptr;
}

}  // namespace

ErrorStatus registerEvent(std::uint32_t index, const char* name, int context) {
  Telemetry* telemetry = FindOrCreate(context);
  return telemetry ? telemetry->RegisterEvent(index, name) : ErrorStatus::VordaProvider_InvalidContext;
}

// An already started service only logs a warning and answers its stored status. MarkStarted comes
// before startUp, so a failed start still counts as started.
ErrorStatus startup(int context) {
  Unit::logf(kSdkLogInfo, "startup");
  Telemetry* telemetry = Target(context);
  if (telemetry && telemetry->IsStarted()) {
    Unit::logf(kSdkLogWarning, "Telemetry already started on Context: %d", context);
    return telemetry->getErrorStatus();
  }
  if (!telemetry) telemetry = FindOrCreate(context);
  if (!telemetry) return ErrorStatus::VordaProvider_InvalidContext;
  telemetry->MarkStarted();
  return telemetry->startUp();
}

bool tick(float deltaSeconds, int context) { return Unit::tick(deltaSeconds, context); }

ErrorStatus shutdown(int context, bool destroyNow) { return Unit::shutdown(context, destroyNow); }

StatusListeners& getStatusListeners(int context) { return Unit::getStatusListeners(context); }

ErrorStatus getErrorStatus(int context) { return Unit::getErrorStatus(context); }

ErrorStatus resetErrorStatus(int context) { return Unit::resetErrorStatus(context); }

ErrorStatus fetchQueueGroupConfigurations(int context) {
  Telemetry* telemetry = Target(context);
  return telemetry ? telemetry->FetchConfigurationList() : ErrorStatus::VordaProvider_InvalidContext;
}

bool isReady(int context) {
  Telemetry* telemetry = Target(context);
  return telemetry && telemetry->IsReady();
}

ErrorStatus sendEvent(std::uint32_t index, const char* payload, int context) {
  Telemetry* telemetry = Target(context);
  return telemetry ? telemetry->SendEvent(index, payload) : ErrorStatus::VordaProvider_InvalidContext;
}

// Without a service there is nothing to flush, so the answer is Ok; the time-out comes from the
// context's shared settings.
ErrorStatus shutdownWithFlush(int context) {
  Telemetry* telemetry = Target(context);
  if (!telemetry) return ErrorStatus::Ok;
  const SharedSettings& settings = OnlineServices::GetSharedSettings(context);
  return telemetry->ShutdownWithFlush(static_cast<float>(settings.flushTimeoutSeconds));
}

}  // namespace telemetry

}  // namespace vorda
