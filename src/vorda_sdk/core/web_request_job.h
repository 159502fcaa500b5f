// Every HTTPS request of the library runs as a WebRequestJob on job queue 0
// (the worker). Two pools of eight jobs, each job holding one web request
// from the CreateWebRequest hook, are built when the job system starts. A
// caller submits an order; after each pass of the main-thread queue each pool
// starts its newest pending order on its highest free job, which calls the
// order's job-created callback (where the owner subscribes to the job's
// lists) and queues the job. The worker sends and polls the request and
// tells the status listeners about every status change. A streamed response
// is cut at line feeds into StreamMessageJobs on the main-thread queue. The
// owner finishes the job and finally gives it back with ReleaseWebRequestJob.
//
// Threads: SubmitWebRequest from any thread; dispatch and the job-created
// callback on the main-queue thread; Run and the status listeners on the
// worker; message listeners on the main-queue thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "vorda_sdk/core/jobs.h"
#include "vorda_sdk/core/listener_list.h"
#include "vorda_sdk/core/sdk_string.h"
#include "vorda_sdk/core/sdk_vector.h"
#include "vorda_sdk/core/web_request.h"

namespace vorda {

enum class WebRequestJobOutcome : std::int32_t {
  None = 0,
  NotConfigured = 1,
  SendFailed = 2,
  ResponseFailed = 3,
  HandlerError = 4,
  UnexpectedStatus = 5,
  TimedOut = 6,
};

class WebRequestJob;

// (job, owner, request id, download pool) when a pooled job takes an order.
using WebRequestJobCreated = void (*)(WebRequestJob* job, void* owner, std::uint32_t requestId, bool download);

struct WebRequestOrder {
  std::uint32_t requestId = 0;  // never 0 for a submitted order
  WebRequestMethod method = WebRequestMethod::None;
  SdkString url;
  const SdkVector<RequestHeader>* headers = nullptr;  // the caller's; read when the order starts
  SdkString body;
  bool stream = false;
  void* owner = nullptr;
  WebRequestJobCreated jobCreated = nullptr;
  bool download = false;
  std::uint32_t timeoutSeconds = 0;  // 0: none
};

using WebRequestStatusListeners = ListenerList<WebRequestJob*, WebRequest*, const char*, WebRequestJobOutcome, JobState>;
// (message text, its length), for each line of a streamed response.
using WebRequestDataListeners = ListenerList<const char*, std::uint32_t>;

class WebRequestJob final : public Job {
 public:
  // Owns `request` (destroyed with SdkDelete).
  explicit WebRequestJob(WebRequest* request);
  ~WebRequestJob() override;

  // Configures the request from the order, calls the job-created callback
  // and queues the job on queue 0; false when the queue refused it.
  bool Start(const WebRequestOrder& order);
  void Run() override;
  // Deletes every listener; the job itself stays in its pool.
  void Release() override;

  WebRequest* GetWebRequest() const { return request_; }
  const char* GetName() const { return name_.c_str(); }
  WebRequestStatusListeners& GetStatusListeners() { return statusListeners_; }
  WebRequestDataListeners& GetDataListeners() { return dataListeners_; }
  // Where the next streamed message starts in the body.
  std::uint32_t StreamMessagesStartIndex() const { return messagesStart_; }
  // False from Start until Release has cleared the lists: a pool never
  // starts a job whose last owner's Release is still running.
  bool IsIdle() const { return idle_.load(); }

 private:
  // Delivers every complete line received so far; with `final`, also the
  // text after the last line feed.
  void SplitStreamMessages(bool final);

  WebRequest* request_;
  WebRequestStatus status_ = WebRequestStatus::ConfiguringRequest;
  WebRequestStatus previousStatus_ = WebRequestStatus::ConfiguringRequest;
  SdkString name_;
  WebRequestStatusListeners statusListeners_;
  WebRequestDataListeners dataListeners_;
  bool stream_ = false;
  std::uint32_t seenBodySize_ = 0;
  std::uint32_t messagesStart_ = 0;
  std::uint32_t timeoutSeconds_ = 0;
  std::int64_t startTime_ = 0;  // elapsed microseconds at the request's first step
  std::atomic<bool> idle_{true};
};

// One line of a streamed response, delivered on the main-thread queue.
class StreamMessageJob final : public Job {
 public:
  StreamMessageJob(const char* message, std::uint32_t length);
  void Run() override;
  WebRequestDataListeners& GetMessageListeners() { return messageListeners_; }

 private:
  WebRequestDataListeners messageListeners_;
  SdkString message_;
};

class WebRequestJobPool final : public JobsListener {
 public:
  // Registers itself with the job system.
  explicit WebRequestJobPool(int size);

  void OnInit() override;
  void OnShutdown() override;
  void OnMainQueueRun() override;

  void AddOrder(const WebRequestOrder& order);
  // Drops the pending orders of `owner` (one that is going away).
  void WithdrawOrders(const void* owner);
  // Puts a finished job's number back among the free ones (once); a job
  // that is not the pool's is an assertion.
  void ReleaseJob(WebRequestJob* job);
  // Starts the newest pending order on the highest free job; false when
  // nothing started.
  bool DispatchPending();

  // Inspection.
  std::uint32_t JobCount();
  WebRequestJob* GetJob(std::uint32_t number);
  SdkVector<std::int32_t> FreeJobNumbers();
  std::uint32_t PendingOrderCount();

 private:
  std::mutex mutex_;  // guards the free numbers and the pending orders; not held while a job starts
  SdkVector<WebRequestJob*> jobs_;
  SdkVector<std::int32_t> freeJobs_;
  SdkVector<WebRequestOrder> pendingOrders_;
  const int size_;
};

namespace jobs {

inline constexpr int kWebRequestJobPoolSize = 8;
inline constexpr int kWebRequestDownloadJobPoolSize = 8;

// Appends an order to the regular pool (or the download pool); starts
// nothing itself. False, with nothing queued, unless the job system runs.
bool SubmitWebRequest(WebRequestMethod method, const char* url, const SdkVector<RequestHeader>* headers, const char* body,
                      bool stream, void* owner, WebRequestJobCreated jobCreated, bool download,
                      std::uint32_t timeoutSeconds);
// Gives a finished job back to its pool; nothing for request id 0.
void ReleaseWebRequestJob(std::uint32_t requestId, bool download, WebRequestJob* job);
// Drops the orders of `owner` that no job has taken yet, from both pools.
// Call on the main-queue thread (or while it runs no pass): an order being
// started at that moment is not stopped.
void WithdrawWebRequests(const void* owner);
WebRequestJobPool& GetWebRequestJobPool(bool download);

}  // namespace jobs

// The time-out in seconds that services pass with their requests: 0, none.
std::uint32_t GetDefaultWebRequestTimeout();

}  // namespace vorda
