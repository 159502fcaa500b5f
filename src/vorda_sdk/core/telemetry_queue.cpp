/*
 * Holds one configured telemetry queue and moves its events through three lists: `events_` waits
 * for a flush, `inFlight_` is the batch out in a post, and `overflow_` keeps in memory what did
 * not fit for a queue without retries. SetQueueParameters moves the queue from Offline to Ready;
 * Tick then decides when StartFlushLocked posts, and a post either ends in HandleFlushResponse
 * (accepted, back to Ready) or in TickFlushing (retry, RetryWait, or give up). `post_` and
 * `postWanted_` keep a single request on the link at a time. A queue with retries also mirrors its
 * events into PersistedTelemetryStore and takes them back through RestorePersistedEvents after
 * each settled flush.
 */
#include "vorda_sdk/core/telemetry_queue.h"

#include <cstdio>

#include "vorda_sdk/core/jobs.h"
#include "vorda_sdk/core/json_util.h"
#include "vorda_sdk/core/persisted_telemetry_store.h"
#include "vorda_sdk/core/sdk_utils.h"
#include "vorda_sdk/core/vorda_services.h"
#include "vorda_sdk/core/web_request_job.h"

namespace vorda {

namespace {

// Room reserved for the request headers; sendFlushRequest pushes four.
constexpr std::uint32_t kHeaderSlots = 8;

// Passing the text through "%s" keeps any '%' inside a logged body or name from being read as a
// format directive.
void Log(int level, const char* text) { SdkLogPrintf(level, "%s", text); }

// Priorities are compared as unsigned, so -1 becomes 4294967295 and outranks every non-negative
// priority.
std::uint32_t Unsigned(std::int32_t priority) { return static_cast<std::uint32_t>(priority); }

// Right-aligns the label in 29 columns; SdkSnprintf cuts a line longer than 511 characters instead
// of overrunning `line`.
void AppendLine(SdkString& text, const char* label, const char* value) {
  char line[512];
  SdkSnprintf(line, sizeof line, "%29s : %s\n", label, value);
  text.append(line);
}

void AppendLine(SdkString& text, const char* label, std::uint32_t value) {
  char number[16];
  SdkSnprintf(number, sizeof number, "%u", value);
  AppendLine(text, label, number);
}

}  // namespace

// Straight casts of the settings' values, in the struct's order; a negative setting ends up as a
// very large limit.
TelemetryLimits TelemetryLimits::FromSettings(const SharedSettings& settings) {
  TelemetryLimits limits;
  limits.defaultSampling = static_cast<std::uint32_t>(settings.telemetrySampling);
  limits.maxQueueGroups = static_cast<std::uint32_t>(settings.telemetryMaxQueueGroups);
  limits.maxQueues = static_cast<std::uint32_t>(settings.telemetryMaxQueues);
  limits.maxEventTypes = static_cast<std::uint32_t>(settings.telemetryMaxEvents);
  limits.limit13 = static_cast<std::uint32_t>(settings.telemetryLimit13);
  limits.maxQueuedEvents = static_cast<std::uint32_t>(settings.telemetryMaxQueuedEvents);
  return limits;
}

TelemetryQueue::TelemetryQueue(std::uint32_t flushTimeoutSeconds) : flushTimeoutSeconds_(flushTimeoutSeconds) {
  requestHeaders_.reserve(kHeaderSlots);
  // Every answer to this queue's posts arrives through HandleFlushResponse, on the thread that
  // runs the job queue.
  link_.GetResponseListeners().add(this, &TelemetryQueue::HandleFlushResponse);
}

TelemetryQueue::~TelemetryQueue() {
  // A pending order reads the header vector when it starts, and the vector
  // goes before the link: withdraw the order first.
  jobs::WithdrawWebRequests(&link_);
}

// A configuration is refused without changing anything when the queue is not Offline or the queue
// object lacks queueId, name, props or a non-empty events array.
bool TelemetryQueue::SetQueueParameters(std::uint32_t groupIndex, std::int32_t queueIndex, JsonObject& queue,
                                        TelemetryEventTable& events, std::uint32_t eventCount,
                                        std::uint32_t groupSampling, std::uint64_t now, const char* authorization,
                                        const DiscoveryEntry& endpoint, const char* userAgent,
                                        const TelemetryLimits& limits) {
  std::lock_guard lock(mutex_);
  if (state_ != TelemetryQueueState::Offline) {
    Log(kSdkLogWarning, "TelemetryQueue not in offline state");
    return false;
  }
  parameters_.limits = limits;
  const char* queueId = nullptr;
  const char* queueName = nullptr;
  JsonPtr<JsonObject> props;
  JsonPtr<JsonArray> eventList;
  if (!JsonReadString(queue, "queueId", queueId) || !JsonReadString(queue, "name", queueName) ||
      !JsonReadObject(queue, "props", props) || !JsonReadArray(queue, "events", eventList) || eventList->Size() == 0) {
    Log(kSdkLogError, "TelemetryQueue::SetQueueParameters : JSON errors encountered");
    return false;
  }
  // The list must stay below the limit: with maxEventTypes 100, a list of 99 is accepted and a
  // list of 100 is refused.
  if (eventList->Size() >= limits.maxEventTypes) {
    Log(kSdkLogError,
        "TelemetryQueue::SetQueueParameters : number of event types received in the queue configuration exceeds the "
        "maximum limit on the client!");
    return false;
  }
  // A queue without its own priority gets 1, which then becomes the default for each of its
  // events.
  std::uint32_t priority = 1;
  if (!JsonReadUInt(queue, "priority", priority)) {
    Log(kSdkLogInfo, "No priority for the queue set - using the default value");
    priority = 1;
  }
  parameters_.priority = priority;
  parameters_.queueId = queueId;
  parameters_.queueName = queueName;
  // Sampling falls back from event to queue to the group's value; the queue's value is stored in
  // limits.defaultSampling.
  std::uint32_t sampling = groupSampling;
  if (!JsonReadUInt(queue, "sampling", sampling)) {
    Log(kSdkLogInfo, "No provided sampling rate for queue");
    sampling = groupSampling;
  }
  parameters_.limits.defaultSampling = sampling;

  // The props fields are optional; SetQueueParameters neither checks nor resets any of them here.
  JsonReadUInt(*props, "flushPeriodicallyInSeconds", parameters_.flushPeriodicallyInSeconds);
  JsonReadUInt(*props, "flushOnCount", parameters_.flushOnCount);
  JsonReadUInt(*props, "maxSize", parameters_.maxSize);
  JsonReadUInt(*props, "flushDelayRetryInSeconds", parameters_.flushDelayRetryInSeconds);
  JsonReadInt(*props, "flushRetries", parameters_.flushRetries);
  JsonReadBool(*props, "prioritizeEvents", parameters_.prioritizeEvents);
  JsonReadBool(*props, "discardOnOverflow", parameters_.discardOnOverflow);
  // Any non-zero retry count, negative (unlimited) included, makes this a persisting queue: its
  // events are written to the store and leave it only once the service accepts them.
  persist_ = parameters_.flushRetries != 0;

  SdkString notes("Telemetry Queue : \n    queueName = ");
  notes.append(queueName);
  notes.append("\n    queueId = ");
  notes.append(queueId);
  notes.append("\n");
  if (parameters_.flushPeriodicallyInSeconds == ~0u) notes.append("   client is opting out of flushing periodically\n");
  if (parameters_.flushOnCount == ~0u) notes.append("   client is opting out of flushing based on event count\n");
  if (parameters_.maxSize == ~0u) notes.append("   client is opting out of flushing based on memory\n");
  if (parameters_.flushRetries == 0) {
    notes.append("   client has not set the retryCount for the queue - defaulting to 0\n");
  }
  if (parameters_.flushDelayRetryInSeconds == 0) {
    notes.append("   client has not set the flush delay for the queue - defaulting to 0\n");
  }
  if (!parameters_.prioritizeEvents) notes.append("   client is opting out of prioritizing events\n");
  if (parameters_.discardOnOverflow) notes.append("   client has chosen to discard events on overflow\n");
  Log(kSdkLogInfo, notes.c_str());

  // Each listed event is matched by name against the first `eventCount` entries of the table; an
  // unknown name or an id another entry already holds is logged and skipped, while a malformed
  // item stops the whole configuration.
  for (std::uint32_t i = 0; i < eventList->Size(); ++i) {
    JsonPtr<JsonObject> item;
    const char* eventId = nullptr;
    const char* name = nullptr;
    if (!eventList->GetObject(i, item.out()) || !JsonReadString(*item, "eventId", eventId) ||
        !JsonReadString(*item, "name", name)) {
      Log(kSdkLogError, "TelemetryQueue::SetQueueParameters : JSON errors encountered parsing the events list");
      return false;
    }
    std::uint32_t eventSampling = sampling;
    if (!JsonReadUInt(*item, "sampling", eventSampling)) {
      Log(kSdkLogInfo, "No event specific sampling. Using default.");
      eventSampling = sampling;
    }
    std::uint32_t eventPriority = priority;
    if (!JsonReadUInt(*item, "priority", eventPriority)) {
      Log(kSdkLogInfo, "No event specific priority. Using default");
      eventPriority = priority;
    }
    TelemetryEventEntry* entry = nullptr;
    for (std::uint32_t e = 0; e < eventCount && e < events.size() && !entry; ++e) {
      if (events[e].name == name) entry = &events[e];
    }
    if (!entry) {
      Log(kSdkLogWarning, "Could not find the following event name... this event will be ignored on the client");
      Log(kSdkLogWarning, name);
      continue;
    }
    bool taken = false;
    // The scan does not stop at the first match, so the warning is logged once per entry holding
    // the same id.
    for (std::uint32_t e = 0; e < eventCount && e < events.size(); ++e) {
      if (!events[e].eventId.empty() && events[e].eventId == eventId) {
        Log(kSdkLogWarning, "Event ID already received...");
        taken = true;
      }
    }
    if (taken) continue;
    // The matched entry takes this queue's ids, sampling and priority, replacing whatever an
    // earlier configuration gave it.
    entry->eventId = eventId;
    entry->groupIndex = static_cast<std::int32_t>(groupIndex);
    entry->queueIndex = queueIndex;
    entry->sampling = static_cast<std::int32_t>(eventSampling);
    entry->priority = static_cast<std::int32_t>(eventPriority);
  }

  // The flush period counts from now, and the endpoint is rebuilt as the base URL plus "/events".
  lastFlushTime_ = now;
  heldBytes_ = 0;
  url_ = concat(endpoint.baseUrl, "/events");
  userAgent_ = userAgent;
  authorization_ = authorization;

  SdkString dump(" TelemetryQueueParameters :\n");
  AppendLine(dump, "queueId", queueId);
  AppendLine(dump, "queueName", queueName);
  AppendLine(dump, "sampling", parameters_.limits.defaultSampling);
  AppendLine(dump, "flushPeriodicallyInSeconds", parameters_.flushPeriodicallyInSeconds);
  AppendLine(dump, "flushOnCount", parameters_.flushOnCount);
  AppendLine(dump, "maxSize", parameters_.maxSize);
  Log(kSdkLogInfo, dump.c_str());

  // Ready must be set before the restore, because Enqueue and StartFlushLocked work from the Ready
  // state.
  state_ = TelemetryQueueState::Ready;
  queueIndex_ = queueIndex;
  RestorePersistedEvents();
  if (!events_.empty()) StartFlushLocked(now);
  return true;
}

// Called from any sending thread; the mutex serialises it with Tick and the answer handler.
ErrorStatus TelemetryQueue::QueueEvent(const char* eventId, const char* eventName, std::uint64_t sequenceNumber,
                                       const char* eventData, std::uint64_t occurredOn, std::int32_t priority,
                                       std::uint32_t sampling) {
  std::lock_guard lock(mutex_);
  if (state_ == TelemetryQueueState::Offline) return ErrorStatus::CantExecuteCommand_FeatureIsNotInCorrectFsmState;
  if (!ShouldSample(sampling)) return ErrorStatus::Ok;
  PersistedTelemetryEvent event{SdkString(eventId), SdkString(eventName), sequenceNumber, occurredOn,
                                SdkString(eventData), priority, parameters_.queueId};
  // When Enqueue refuses, a discarding queue returns Ok and the event is gone, not even persisted;
  // otherwise a flush starts unless one is already under way.
  if (!Enqueue(event, occurredOn)) {
    if (parameters_.discardOnOverflow) return ErrorStatus::Ok;
    if (state_ != TelemetryQueueState::Flushing) StartFlushLocked(occurredOn);
    // With retries the file keeps it until a restore finds room for it.
    if (!persist_) overflow_.push_back(event);
  }
  // Runs whether or not Enqueue kept the event, so a persisting queue has every accepted event in
  // the file.
  if (persist_) PersistedTelemetryStore::Insert(event);
  return ErrorStatus::Ok;
}

bool TelemetryQueue::PeriodPassed(std::uint64_t now) const {
  // Example: lastFlushTime_ 100 and a 30-second period give false at 125 and true at 130; a clock
  // earlier than the last flush gives false, and ~0u needs a gap of 4294967295 seconds.
  return now >= lastFlushTime_ && now - lastFlushTime_ >= parameters_.flushPeriodicallyInSeconds;
}

// Full at any of three bounds: the configured count, the held text bytes, or the client's
// per-queue maximum.
bool TelemetryQueue::IsFull() const {
  const std::uint32_t count = events_.size();
  return count >= parameters_.flushOnCount || heldBytes_ >= parameters_.maxSize ||
         count >= parameters_.limits.maxQueuedEvents;
}

// Refuses a new event while a due flush has not yet taken the waiting ones, or when the queue is
// full and the event cannot displace the one at the back.
bool TelemetryQueue::Enqueue(const PersistedTelemetryEvent& event, std::uint64_t now) {
  bool refused = PeriodPassed(now) && !events_.empty();
  if (!refused && IsFull()) {
    // A more important event pushes the least important one out.
    if (parameters_.prioritizeEvents && !events_.empty() && Unsigned(event.priority) > Unsigned(events_.back().priority)) {
      // Example: back priority 1 and new priority 3 drops the back event and subtracts its text
      // length; the clamp keeps heldBytes_ from wrapping below zero.
      const std::uint32_t dropped = GetEventTextLength(events_.back());
      heldBytes_ = heldBytes_ > dropped ? heldBytes_ - dropped : 0;
      events_.erase(events_.end() - 1);
    } else {
      refused = true;
    }
  }
  if (refused) {
    // A refusal marks the queue for a flush; Tick or the caller starts it.
    needsFlush_ = true;
    SdkLogPrintf(kSdkLogWarning, "Can't queue the event! Queue needs to flush : Queue -> %s",
                 parameters_.queueName.c_str());
    return false;
  }
  if (parameters_.prioritizeEvents) {
    InsertByPriority(events_, event);
  } else {
    events_.push_back(event);
  }
  // heldBytes_ counts the batch text of waiting events only, the measure that maxSize limits.
  heldBytes_ += GetEventTextLength(event);
  return true;
}

// Returns lastResult_, which a flush's success or failure sets, rather than the outcome of this
// tick alone.
ErrorStatus TelemetryQueue::Tick(float deltaSeconds, std::uint64_t now) {
  std::lock_guard lock(mutex_);
  switch (state_) {
    case TelemetryQueueState::Offline:
      lastResult_ = ErrorStatus::Telemetry_AttemptingToTickQueueThatsOffline;
      return lastResult_;
    case TelemetryQueueState::Ready: {
      const bool periodPassed = PeriodPassed(now);
      // An elapsed period with nothing waiting only restarts the period; a flush needs at least
      // one waiting event.
      if (periodPassed && events_.empty()) {
        lastFlushTime_ = now;  // nothing to send: the period starts again
        needsFlush_ = false;
      } else if ((periodPassed || IsFull()) && !events_.empty()) {
        needsFlush_ = true;
        Log(kSdkLogInfo, "Queue needs to flush!");
      } else {
        needsFlush_ = false;
      }
      if (needsFlush_) StartFlushLocked(now);
      return lastResult_;
    }
    case TelemetryQueueState::Flushing:
      return TickFlushing(now);
    case TelemetryQueueState::RetryWait:
      // Example: a 5-second delay ticked every 2 seconds leaves 3, then 1, then -1, and the retry
      // goes out on that third tick.
      retryDelayLeft_ -= deltaSeconds;
      if (retryDelayLeft_ > 0.0f) return lastResult_;
      state_ = TelemetryQueueState::Flushing;
      // Post may only mark the batch as wanted when the link is busy; TickFlushing sends it later.
      if (!Post(inFlight_, now)) flushResult_ = ErrorStatus::WebResponse_ReturnedUnexpectedStatusSendFailed;
      lastResult_ = ErrorStatus::Ok;
      return lastResult_;
  }
  lastResult_ = ErrorStatus::CodingError_UnrecognizedEnumValue;
  return lastResult_;
}

ErrorStatus TelemetryQueue::TickFlushing(std::uint64_t now) {
  // Sends a batch that was waiting for the link, once the previous answer has cleared `post_`.
  if (postWanted_ && post_ == PostState::None && !Post(inFlight_, now)) {
    flushResult_ = ErrorStatus::WebResponse_ReturnedUnexpectedStatusSendFailed;
  }
  // Example: a post at 1000 with a 30-second time-out counts as timed out from 1031 on; a post
  // that already has a failing answer is a failure, not a time-out.
  const bool timedOut = flushResult_ == ErrorStatus::Ok && now > postTime_ + flushTimeoutSeconds_;
  // A failure is acted on only while it differs from the result the queue already answers.
  const bool failed = flushResult_ != ErrorStatus::Ok && flushResult_ != lastResult_;
  if (!timedOut && !failed) return lastResult_;
  // A post without an answer in time settles nothing any more.
  if (timedOut) AbandonPost();
  if (RetryAllowed()) {
    // Clearing the result before the retry means the next failure check sees only the retried
    // post's own answer.
    flushResult_ = ErrorStatus::Ok;  // the retried post's own answer decides
    if (parameters_.flushDelayRetryInSeconds > 0) {
      state_ = TelemetryQueueState::RetryWait;
      retryDelayLeft_ = static_cast<float>(parameters_.flushDelayRetryInSeconds);
      return lastResult_;
    }
    if (!Post(inFlight_, now)) flushResult_ = ErrorStatus::WebResponse_ReturnedUnexpectedStatusSendFailed;
    lastResult_ = ErrorStatus::Ok;
    return lastResult_;
  }
  Report(QueueFlushEvent::Failed);
  // A time-out leaves the queue's result at Ok and is told apart by the TimedOut report that
  // follows Failed.
  const ErrorStatus cause = timedOut ? ErrorStatus::Ok : flushResult_;
  flushResult_ = ErrorStatus::Ok;
  retryCount_ = 0;
  state_ = TelemetryQueueState::Ready;
  // The given-up batch is dropped from memory; for a persisting queue the restore below takes it
  // back from the file.
  inFlight_.clear();
  postWanted_ = false;
  RestorePersistedEvents();
  lastResult_ = cause;
  if (timedOut) Report(QueueFlushEvent::TimedOut);
  return lastResult_;
}

// Example: with 2 retries the calls answer true, true, then false, so the batch is posted three
// times in all; -1 retries never stops.
bool TelemetryQueue::RetryAllowed() {
  const std::int32_t retries = parameters_.flushRetries;
  if (retries == 0) return false;
  if (retries < 0) return true;
  // The counter also grows on the refusing call; the give-up path and an accepted answer reset it.
  return retryCount_++ < retries;
}

ErrorStatus TelemetryQueue::StartFlush(std::uint64_t now) {
  std::lock_guard lock(mutex_);
  return StartFlushLocked(now);
}

// Expects the mutex held. With nothing waiting it only restarts the period and returns Ok.
ErrorStatus TelemetryQueue::StartFlushLocked(std::uint64_t now) {
  if (events_.empty()) {
    needsFlush_ = false;
    lastFlushTime_ = now;
    return ErrorStatus::Ok;
  }
  // Refused, but the flush under way keeps its own result.
  if (state_ == TelemetryQueueState::Flushing || state_ == TelemetryQueueState::RetryWait) {
    return ErrorStatus::Telemetry_FlushAttemptFailed;
  }
  // On a refused post the events stay in `events_` and the state stays Ready, so a later tick
  // tries again.
  const ErrorStatus result =
      Post(events_, now) ? ErrorStatus::Ok : ErrorStatus::WebResponse_ReturnedUnexpectedStatusSendFailed;
  lastResult_ = result;
  flushResult_ = result;
  if (result != ErrorStatus::Ok) return result;
  state_ = TelemetryQueueState::Flushing;
  // The waiting events become the batch; clearing after the move leaves `events_` in a known empty
  // state for new events.
  inFlight_ = std::move(events_);
  events_.clear();
  lastFlushTime_ = now;
  heldBytes_ = 0;
  needsFlush_ = false;
  Report(QueueFlushEvent::Started);
  return ErrorStatus::Ok;
}

// Stamps postTime_ even when the post only waits, so the time-out also counts the wait for the
// link.
bool TelemetryQueue::Post(const PersistedTelemetryList& batch, std::uint64_t now) {
  postTime_ = now;
  if (post_ != PostState::None) {
    // The link still carries the previous post: this one goes out at a tick
    // once that answer has arrived.
    postWanted_ = true;
    return true;
  }
  postWanted_ = false;
  // `post_` turns Live only after the job system took the order; a refusal leaves it None.
  if (sendFlushRequest(batch) != ErrorStatus::Ok) return false;
  post_ = PostState::Live;
  return true;
}

// Builds "[e1,e2,...]" with WriteEvent for each event ("[]" for an empty batch) into the reused
// text buffer, then submits it with four headers.
ErrorStatus TelemetryQueue::sendFlushRequest(const PersistedTelemetryList& batch) {
  text_.Clear();
  text_.Append("[", 1);
  for (std::uint32_t i = 0; i < batch.size(); ++i) {
    if (i > 0) text_.Append(",", 1);
    WriteEvent(batch[i], text_);
  }
  text_.Append("]", 1);
  // The headers are rebuilt for every post; the vector is a member because the pending order reads
  // it when it starts, which is also why the destructor withdraws orders.
  requestHeaders_.destroyElements();
  requestHeaders_.push_back(RequestHeader{SdkString("User-Agent"), userAgent_});
  requestHeaders_.push_back(RequestHeader{SdkString("Content-Type"), SdkString("application/json")});
  requestHeaders_.push_back(RequestHeader{SdkString("Cache-Control"), SdkString("no-cache")});
  requestHeaders_.push_back(RequestHeader{SdkString("Authorization"), authorization_});
  const bool submitted = SubmitRequest(WebRequestMethod::Post, url_.c_str(), &requestHeaders_, text_.c_str(), false);
  static constexpr const char kTitle[] = "--- TelemetryQueue::sendFlushRequest -----------------";
  char rule[sizeof kTitle];
  // A rule of dashes as long as the title closes the logged body.
  for (std::size_t i = 0; i + 1 < sizeof kTitle; ++i) rule[i] = '-';
  rule[sizeof kTitle - 1] = '\0';
  Log(kSdkLogInfo, kTitle);
  Log(kSdkLogInfo, text_.c_str());
  Log(kSdkLogInfo, rule);
  return submitted ? ErrorStatus::Ok : ErrorStatus::WebResponse_ReturnedUnexpectedStatusSendFailed;
}

bool TelemetryQueue::SubmitRequest(WebRequestMethod method, const char* url, const SdkVector<RequestHeader>* headers,
                                   const char* body, bool stream) {
  // The created job is handed to `link_`, whose response listeners lead to HandleFlushResponse.
  return jobs::SubmitWebRequest(method, url, headers, body, stream, &link_, &JobLink::OnWebRequestJobCreated, false,
                                GetDefaultWebRequestTimeout());
}

// Only a Live post is given up. A created job is cancelled unless its delivery is already under
// way; either way the post stays Abandoned until its answer arrives.
void TelemetryQueue::AbandonPost() {
  if (post_ != PostState::Live) return;
  post_ = PostState::Abandoned;
  if (WebRequestJob* job = link_.GetJob()) {
    // A delivery already on its way ends the post by itself.
    if (!link_.GetSyncJob()) jobs::CancelJob(job);
    return;
  }
  // With only a delivery under way, its answer will come and turn Abandoned into None.
  if (link_.GetSyncJob()) return;
  // No pool has taken the order yet (pools start orders on this thread):
  // withdrawn, it will never be answered.
  jobs::WithdrawWebRequests(&link_);
  // The post returns to None only when withdrawing left the link with no job at all.
  if (!link_.GetJob() && !link_.GetSyncJob()) post_ = PostState::None;
}

void TelemetryQueue::HandleFlushResponse(WebRequest* webRequest) {
  std::lock_guard lock(mutex_);
  // An answer to an abandoned post frees the link and changes nothing else.
  if (post_ != PostState::Live) {
    if (post_ == PostState::Abandoned) post_ = PostState::None;
    Log(kSdkLogInfo, "TelemetryQueue: the answer to a post that was given up settles nothing");
    return;
  }
  post_ = PostState::None;
  // On a failed answer the queue stays Flushing with flushResult_ set, and TickFlushing decides on
  // the retry.
  flushResult_ = ReadFlushAnswer(*webRequest);
  if (flushResult_ != ErrorStatus::Ok) return;
  // The sent events leave the file before the batch is cleared, since RemoveSent needs the batch
  // to find them.
  if (persist_) PersistedTelemetryStore::RemoveSent(inFlight_);
  inFlight_.clear();
  state_ = TelemetryQueueState::Ready;
  // Persisted events not yet held are taken back before the overflow, so the file's events come
  // first.
  RestorePersistedEvents();
  retryCount_ = 0;
  Report(QueueFlushEvent::Accepted);
  // What did not fit while the batch was out joins the queue, oldest first.
  const auto now = static_cast<std::uint64_t>(VordaServices::getCurrentTime());
  while (!overflow_.empty() && Enqueue(overflow_[0], now)) overflow_.erase(overflow_.begin());
}

ErrorStatus TelemetryQueue::ReadFlushAnswer(const WebRequest& webRequest) {
  // An answer that arrives while the queue is not Flushing counts as a failed response.
  if (state_ != TelemetryQueueState::Flushing) return ErrorStatus::WebResponse_ResponseFailed;
  const ErrorStatus status = WebRequestStatusResult(webRequest.GetStatus());
  if (status != ErrorStatus::Ok) return status;
  const char* body = webRequest.GetResponseBody();
  if (webRequest.GetResponseBodySize() > 0) {
    Log(kSdkLogInfo, " Response received from sending telemetry");
    Log(kSdkLogInfo, " ");
    Log(kSdkLogInfo, "response body :");
    // The body is masked before logging and only when info logging is wanted.
    if (SdkLogWanted(kSdkLogInfo)) Log(kSdkLogInfo, MaskSecretsInJson(body).c_str());
    Log(kSdkLogInfo, " ");
  }
  // Only status 200 is accepted; any other code fails the post even when the request itself
  // succeeded.
  if (webRequest.GetResponseCode() != 200) return ErrorStatus::WebResponse_UnexpectedResponseCode;
  JsonPtr<JsonDocument> document;
  JsonPtr<JsonObject> answer;
  std::uint32_t accepted = 0;
  std::uint32_t rejected = 0;
  // The body must be a JSON object with unsigned "accepted" and "rejected" members, or the answer
  // is malformed.
  if (!ParseJsonObject(body, document, answer) || !JsonReadUInt(*answer, "accepted", accepted) ||
      !JsonReadUInt(*answer, "rejected", rejected)) {
    return ErrorStatus::WebResponse_BodyMalformed;
  }
  return ErrorStatus::Ok;
}

// Loads the persisted events and queues those that belong to this queue (an empty queueId counts
// for any queue) and are neither waiting nor in flight.
void TelemetryQueue::RestorePersistedEvents() {
  if (!persist_) return;
  PersistedTelemetryList stored;
  PersistedTelemetryStore::Load(stored);
  auto held = [this](const PersistedTelemetryEvent& event) {
    for (const PersistedTelemetryEvent& waiting : events_) {
      if (IsSameTelemetryEvent(waiting, event)) return true;
    }
    for (const PersistedTelemetryEvent& posted : inFlight_) {
      if (IsSameTelemetryEvent(posted, event)) return true;
    }
    return false;
  };
  for (const PersistedTelemetryEvent& event : stored) {
    if (!event.queueId.empty() && !(event.queueId == parameters_.queueId)) continue;
    if (held(event)) continue;
    // Each event is queued at its own occurrence time, so an event older than the last flush never
    // counts as an elapsed period; the first refusal stops the restore and leaves the rest in the
    // file.
    if (!Enqueue(event, event.occurredOn)) break;
  }
}

// Listeners run under the queue's mutex, with this queue's index.
void TelemetryQueue::Report(QueueFlushEvent event) { listeners_.notify(queueIndex_, event); }

// Reports Failed and clears the results even when no flush is under way; only a flush under way is
// abandoned and its batch dropped.
void TelemetryQueue::AbortFlush() {
  std::lock_guard lock(mutex_);
  Report(QueueFlushEvent::Failed);
  lastResult_ = ErrorStatus::Ok;
  flushResult_ = ErrorStatus::Ok;
  retryCount_ = 0;
  if (state_ == TelemetryQueueState::Flushing || state_ == TelemetryQueueState::RetryWait) {
    AbandonPost();
    postWanted_ = false;
    state_ = TelemetryQueueState::Ready;
    inFlight_.clear();
    RestorePersistedEvents();
  }
}

// Abandons any post and drops the configuration, endpoint and held events; `overflow_`, the
// persisted file, the listeners and retryCount_ stay as they are.
void TelemetryQueue::Reset() {
  std::lock_guard lock(mutex_);
  AbandonPost();
  postWanted_ = false;
  url_ = "";
  authorization_ = "";
  userAgent_ = "";
  parameters_.queueId = "";
  parameters_.queueName = "";
  parameters_.limits = TelemetryLimits{};
  parameters_.flushPeriodicallyInSeconds = ~0u;
  parameters_.flushOnCount = ~0u;
  parameters_.maxSize = ~0u;
  events_.clear();
  inFlight_.clear();
  text_.Clear();
  heldBytes_ = 0;
  needsFlush_ = false;
  lastFlushTime_ = 0;
  state_ = TelemetryQueueState::Offline;
}

// Changes only where and how the next post is sent; a post already out keeps its own headers.
void TelemetryQueue::SetEndpoint(const char* authorization, const DiscoveryEntry& endpoint, const char* userAgent) {
  std::lock_guard lock(mutex_);
  url_ = concat(endpoint.baseUrl, "/events");
  authorization_ = authorization;
  userAgent_ = userAgent;
}

TelemetryQueueState TelemetryQueue::GetState() {
  std::lock_guard lock(mutex_);
  return state_;
}

bool TelemetryQueue::IsFlushing() {
  std::lock_guard lock(mutex_);
  return state_ == TelemetryQueueState::Flushing || state_ == TelemetryQueueState::RetryWait;
}

SdkString TelemetryQueue::GetQueueId() {
  std::lock_guard lock(mutex_);
  return parameters_.queueId;
}

TelemetryQueueParameters TelemetryQueue::GetParameters() {
  std::lock_guard lock(mutex_);
  return parameters_;
}

PersistedTelemetryList TelemetryQueue::GetWaitingEvents() {
  std::lock_guard lock(mutex_);
  return events_;
}

std::uint32_t TelemetryQueue::EventsWithoutFile() {
  std::lock_guard lock(mutex_);
  // A persisting queue reports 0 because the file holds all its events.
  return persist_ ? 0 : events_.size() + inFlight_.size() + overflow_.size();
}

PersistedTelemetryList TelemetryQueue::GetOverflowEvents() {
  std::lock_guard lock(mutex_);
  return overflow_;
}

std::uint32_t TelemetryQueue::GetHeldBytes() {
  std::lock_guard lock(mutex_);
  return heldBytes_;
}

ErrorStatus TelemetryQueue::GetFlushResult() {
  std::lock_guard lock(mutex_);
  return flushResult_;
}

ErrorStatus TelemetryQueue::GetLastResult() {
  std::lock_guard lock(mutex_);
  return lastResult_;
}

std::int32_t TelemetryQueue::GetRetryCount() {
  std::lock_guard lock(mutex_);
  return retryCount_;
}

bool TelemetryQueue::HasPostInFlight() {
  std::lock_guard lock(mutex_);
  return post_ != PostState::None;
}

}  // namespace vorda
