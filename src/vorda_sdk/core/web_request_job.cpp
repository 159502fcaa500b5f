/*
 * Runs web requests as reusable pooled jobs. SubmitWebRequest files an order under a pool's mutex,
 * and DispatchPending pairs the last free job number with the last pending order, starts the job
 * outside the lock, then removes both. Start refills the request and queues the job. Run then
 * steps it: one send, then one Poll per call, mapping each request status to a job state and
 * outcome. For streamed orders each step also turns newly completed lines into StreamMessageJobs,
 * and Release clears the lists and marks the job idle for its next order.
 */
#include "vorda_sdk/core/web_request_job.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "vorda_sdk/core/sdk_hooks.h"
#include "vorda_sdk/core/sdk_utils.h"

namespace vorda {

WebRequestJob::WebRequestJob(WebRequest* request) : request_(request) {}

WebRequestJob::~WebRequestJob() { SdkDelete(request_); }

bool WebRequestJob::Start(const WebRequestOrder& order) {
  // Marked busy first: once ReleaseJob has put the number back, a dispatch waits for Release to
  // set idle again. Every per-order field below is reset because the same job serves many orders.
  idle_ = false;
  SetState(JobState::NotStarted);
  name_ = order.url;
  stream_ = order.stream;
  timeoutSeconds_ = order.timeoutSeconds;
  seenBodySize_ = 0;
  messagesStart_ = 0;

  // A request its last owner abandoned in flight is reset first, or it
  // could never be configured again.
  if (request_->GetStatus() == WebRequestStatus::RequestSent) request_->ResetRequest();
  request_->ClearAll();
  request_->SetMethod(order.method);
  request_->SetUrl(order.url.c_str());
  if (!order.body.empty()) request_->SetBody(order.body.c_str());
  if (order.headers) {
    for (const RequestHeader& header : *order.headers) request_->AddHeader(header.name.c_str(), header.value.c_str());
  }
  // The callback runs before the job is queued, so the owner's subscriptions exist before Run can
  // report its first status.
  if (order.jobCreated) order.jobCreated(this, order.owner, order.requestId, order.download);
  const SdkString jobName = concat(SdkString("WebRequestJob: "), order.url);
  if (jobs::AddJob(this, jobName.c_str(), 0)) return true;
  Release();  // refused: the callback's subscriptions go, the job stays free
  return false;
}

void WebRequestJob::Run() {
  // Stays None when SendRequest or Poll itself fails; only a status found after a successful Poll,
  // or the time-out, sets it.
  WebRequestJobOutcome outcome = WebRequestJobOutcome::None;
  const JobState state = GetState();
  if (state == JobState::NotStarted) {
    // Taken at the first step rather than in Start, so time spent waiting in the queue does not
    // count against the time-out.
    startTime_ = GetElapsedTime(SdkTimeUnit::Microseconds);
    if (request_->SendRequest()) {
      SetState(JobState::Running);
      status_ = request_->GetStatus();
    } else {
      SetState(JobState::Failed);
      status_ = WebRequestStatus::SendFailed;
    }
  } else if (state == JobState::Running) {
    if (!request_->Poll()) {
      SetState(JobState::Failed);
      status_ = request_->GetStatus();
    } else {
      status_ = request_->GetStatus();
      switch (status_) {
        // A successful Poll that still reports configuring means nothing was sent, so the job
        // fails instead of polling for ever.
        case WebRequestStatus::ConfiguringRequest:
          SetState(JobState::Failed);
          outcome = WebRequestJobOutcome::NotConfigured;
          break;
        case WebRequestStatus::RequestSent:
          SplitStreamMessages(false);
          break;
        case WebRequestStatus::SendFailed:
          SetState(JobState::Failed);
          outcome = WebRequestJobOutcome::SendFailed;
          break;
        case WebRequestStatus::ResponseSuccessful:
          // The final split comes before Completed, so every line, including an unterminated tail,
          // is queued before the status listeners hear of completion at the end of this step.
          SplitStreamMessages(true);
          SetState(JobState::Completed);
          break;
        case WebRequestStatus::ResponseFailed:
          SetState(JobState::Failed);
          outcome = WebRequestJobOutcome::ResponseFailed;
          break;
        case WebRequestStatus::UnknownRequestHandlerError:
          SetState(JobState::Failed);
          outcome = WebRequestJobOutcome::HandlerError;
          break;
        default:
          SetState(JobState::Failed);
          outcome = WebRequestJobOutcome::UnexpectedStatus;
          break;
      }
    }
    // Checked on every Running step, so a step that just failed can still turn into Cancelled with
    // TimedOut. Example: timeoutSeconds_ 5 gives a limit of 5,000,000 microseconds; at 5,000,001
    // elapsed the job is cancelled.
    if (timeoutSeconds_ > 0 && GetState() != JobState::Completed) {
      const auto elapsed = static_cast<float>(GetElapsedTime(SdkTimeUnit::Microseconds) - startTime_);
      if (elapsed > static_cast<float>(timeoutSeconds_) * 1000000.0f) {
        SetState(JobState::Cancelled);
        outcome = WebRequestJobOutcome::TimedOut;
        status_ = WebRequestStatus::ResponseFailed;
      }
    }
  }
  // Listeners are told only when the status differs from the one last reported, together with this
  // step's outcome and job state.
  if (status_ != previousStatus_) {
    SdkLogPrintf(kSdkLogDebug, "WebRequestJob request status has changed: %s -> %s (%s)",
                 getWebRequestStatusName(previousStatus_), getWebRequestStatusName(status_), name_.c_str());
    previousStatus_ = status_;
    statusListeners_.notify(this, request_, name_.c_str(), outcome, GetState());
  }
}

void WebRequestJob::SplitStreamMessages(bool final) {
  if (!stream_) return;
  const std::uint32_t size = request_->GetResponseBodySize();
  // Nothing lies beyond the last delivered line yet.
  if (size <= messagesStart_) return;
  // Between pieces only new bytes can complete a line; the final split also
  // takes the text after the last line feed.
  if (size <= seenBodySize_ && !final) return;
  // Example: body "a\nbc", not final: "a" is delivered, the loop stops at "bc" and messagesStart_
  // becomes 2. The final call with the same size passes the check above; eventSize is 4-2+1=3 and
  // "bc" is delivered.
  seenBodySize_ = size;
  // Room for the longest possible line from messagesStart_ to the end, plus its terminator.
  const std::int64_t eventSize = static_cast<std::int64_t>(size) - messagesStart_ + 1;
  if (!SdkCheck(eventSize > 0, "eventSz > 0")) return;
  char* buffer = static_cast<char*>(SdkAlloc(static_cast<std::size_t>(eventSize)));
  const char* body = request_->GetResponseBody();
  std::uint32_t start = messagesStart_;
  while (start < size) {
    const void* lineFeed = std::memchr(body + start, '\n', size - start);
    // An unterminated tail waits for its line feed, or for the end of the body.
    if (!lineFeed && !final) break;
    const std::uint32_t end = lineFeed ? static_cast<std::uint32_t>(static_cast<const char*>(lineFeed) - body) : size;
    const std::uint32_t next = lineFeed ? end + 1 : size;
    const std::uint32_t length = end - start;
    SdkLogPrintf(kSdkLogInfo, "eventSz = %d, m_StreamMessagesStartIdx = %d, body_size = %d", static_cast<int>(eventSize),
                 static_cast<int>(start), static_cast<int>(size));
    // Advanced per line, so the next call resumes just past the last consumed line feed.
    messagesStart_ = next;
    // An empty line carries no message.
    if (length > 0) {
      std::memcpy(buffer, body + start, length);
      buffer[length] = '\0';
      // The job keeps its own copy of the text, so the buffer is reused for the next line.
      auto* message = SdkNew<StreamMessageJob>(buffer, length);
      dataListeners_.cloneInto(message->GetMessageListeners());
      const SdkString jobName = concat(SdkString("StreamMessageJob: "), name_);
      if (jobs::AddJob(message, jobName.c_str(), -1)) {
        SdkLogPrintf(kSdkLogInfo, "%s : MessageLen = %d : Message = %s", name_.c_str(), static_cast<int>(length), buffer);
      } else {
        SdkLogPrintf(kSdkLogInfo, "Failed to create StreamMessageJob - %s : MessageLen = %d : Message = %s", name_.c_str(),
                     static_cast<int>(length), buffer);
        // A refused message job has no other owner, so it is freed here.
        SdkDelete(message);
      }
    }
    start = next;
  }
  SdkFree(buffer);
}

void WebRequestJob::Release() {
  // The job has left its queue: nothing else uses its lists now.
  statusListeners_.destroy();
  dataListeners_.destroy();
  GetCancelListeners().destroy();
  GetFinishListeners().destroy();
  // A transfer its owner gave up in flight stops here, on the thread that
  // steps the job, so it never changes under a step.
  if (request_->GetStatus() == WebRequestStatus::RequestSent) request_->ResetRequest();
  // Set last, after the lists are cleared, so the pool never hands the job to a new owner while
  // the old subscriptions remain.
  idle_ = true;
}

StreamMessageJob::StreamMessageJob(const char* message, std::uint32_t length) { message_.append(message, length); }

// Delivers once; a second run of the same job does nothing.
void StreamMessageJob::Run() {
  if (GetState() != JobState::NotStarted) return;
  messageListeners_.notify(message_.c_str(), message_.length());
  SetState(JobState::Completed);
  jobs::FinishJob(this);
}

WebRequestJobPool::WebRequestJobPool(int size) : size_(size) { jobs::AddListener(this); }

void WebRequestJobPool::OnInit() {
  std::lock_guard lock(mutex_);
  // Job numbers are positions in jobs_, so a failed hook leaves fewer jobs but dense numbers.
  // Example: size 8 with one failure gives jobs 0 to 6, pushed in ascending order so back() is the
  // highest.
  for (int i = 0; i < size_; ++i) {
    WebRequest* request = CreateWebRequest();
    // Without the program's hook there is nothing to send with: no job.
    if (!SdkCheck(request != nullptr, "webRequest != nullptr")) continue;
    freeJobs_.push_back(static_cast<std::int32_t>(jobs_.size()));
    jobs_.push_back(SdkNew<WebRequestJob>(request));
  }
}

void WebRequestJobPool::OnShutdown() {
  SdkVector<WebRequestJob*> jobs;
  {
    std::lock_guard lock(mutex_);
    jobs = std::move(jobs_);
    freeJobs_.clear();
    // Orders still pending are dropped; their owners hear nothing.
    pendingOrders_.clear();
  }
  // Outside the pool's lock: a job's lists take their own mutexes, which are
  // held while an owner gives a job back.
  for (WebRequestJob* job : jobs) SdkDelete(job);
}

void WebRequestJobPool::OnMainQueueRun() { DispatchPending(); }

void WebRequestJobPool::AddOrder(const WebRequestOrder& order) {
  std::lock_guard lock(mutex_);
  pendingOrders_.push_back(order);
}

void WebRequestJobPool::WithdrawOrders(const void* owner) {
  std::lock_guard lock(mutex_);
  for (WebRequestOrder* order = pendingOrders_.begin(); order != pendingOrders_.end();) {
    // erase returns the element after the removed one, so the loop advances only when it keeps an
    // order.
    order = order->owner == owner ? pendingOrders_.erase(order) : order + 1;
  }
}

// At most one order starts per call, and OnMainQueueRun calls it once, so each main-queue pass
// starts at most one order per pool.
bool WebRequestJobPool::DispatchPending() {
  WebRequestJob* job = nullptr;
  std::int32_t number = 0;
  WebRequestOrder order;
  {
    std::lock_guard lock(mutex_);
    if (freeJobs_.empty() || pendingOrders_.empty()) return false;
    number = freeJobs_.back();
    job = jobs_[static_cast<std::uint32_t>(number)];
    if (!job->IsIdle()) return false;  // given back before its Release ended: next pass
    order = pendingOrders_.back();  // newest first
  }
  // On refusal the number stays free and the order pending, so a later pass tries again.
  if (!job->Start(order)) return false;
  // Submissions may have come in meanwhile: the started order is found by its id.
  std::lock_guard lock(mutex_);
  freeJobs_.erase(std::find(freeJobs_.begin(), freeJobs_.end(), number));
  auto started = std::find_if(pendingOrders_.begin(), pendingOrders_.end(),
                              [&order](const WebRequestOrder& pending) { return pending.requestId == order.requestId; });
  // The order may have been withdrawn while the job started, hence the check.
  if (started != pendingOrders_.end()) pendingOrders_.erase(started);
  return true;
}

void WebRequestJobPool::ReleaseJob(WebRequestJob* job) {
  if (!job) return;
  std::lock_guard lock(mutex_);
  auto it = std::find(jobs_.begin(), jobs_.end(), job);
  if (it == jobs_.end()) {
    SdkAssertFailed("false");
    return;
  }
  const auto number = static_cast<std::int32_t>(it - jobs_.begin());
  // A second release of the same job adds nothing, so the free list holds each number at most
  // once.
  if (std::find(freeJobs_.begin(), freeJobs_.end(), number) == freeJobs_.end()) freeJobs_.push_back(number);
  SdkCheck(freeJobs_.sizeAsInt() <= size_, "m_freeJobs.sizeAsInt() <= m_size");
}

std::uint32_t WebRequestJobPool::JobCount() {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

WebRequestJob* WebRequestJobPool::GetJob(std::uint32_t number) {
  std::lock_guard lock(mutex_);
  return number < jobs_.size() ? jobs_[number] : nullptr;
}

SdkVector<std::int32_t> WebRequestJobPool::FreeJobNumbers() {
  std::lock_guard lock(mutex_);
  return freeJobs_;
}

std::uint32_t WebRequestJobPool::PendingOrderCount() {
  std::lock_guard lock(mutex_);
  return pendingOrders_.size();
}

namespace {

// Constructed during static initialisation, regular pool first; each
// registers itself with the job system.
WebRequestJobPool g_regularPool(jobs::kWebRequestJobPoolSize);
WebRequestJobPool g_downloadPool(jobs::kWebRequestDownloadJobPoolSize);

std::atomic<std::uint32_t> g_nextRequestId{1};

}  // namespace

namespace jobs {

bool SubmitWebRequest(WebRequestMethod method, const char* url, const SdkVector<RequestHeader>* headers, const char* body,
                      bool stream, void* owner, WebRequestJobCreated jobCreated, bool download,
                      std::uint32_t timeoutSeconds) {
  RunningScope scope;  // the order lands before a Shutdown empties the pools
  if (!scope.running()) return false;
  WebRequestOrder order;
  // Owners only test an id for being non-zero, so 0 is skipped when the count wraps.
  do {
    order.requestId = g_nextRequestId.fetch_add(1);
  } while (order.requestId == 0);
  order.method = method;
  // A null url or body becomes empty; with an empty body Start sets no body at all.
  order.url = url ? url : "";
  order.headers = headers;
  order.body = body ? body : "";
  order.stream = stream;
  order.owner = owner;
  order.jobCreated = jobCreated;
  order.download = download;
  order.timeoutSeconds = timeoutSeconds;
  // The download flag alone picks the pool; the same flag must be passed back to
  // ReleaseWebRequestJob.
  GetWebRequestJobPool(download).AddOrder(order);
  return true;
}

void ReleaseWebRequestJob(std::uint32_t requestId, bool download, WebRequestJob* job) {
  if (requestId != 0) GetWebRequestJobPool(download).ReleaseJob(job);
}

void WithdrawWebRequests(const void* owner) {
  g_regularPool.WithdrawOrders(owner);
  g_downloadPool.WithdrawOrders(owner);
}

WebRequestJobPool& GetWebRequestJobPool(bool download) { return download ? g_downloadPool : g_regularPool; }

}  // namespace jobs

// Run applies a time-out only when it is greater than 0, so requests using this default never time
// out.
std::uint32_t GetDefaultWebRequestTimeout() { return 0; }

}  // namespace vorda
