// Brings the outcome of a service's web-request job back to the library's
// ticking thread (the thread that runs the main-thread job queue). While a
// request is in flight the link is bound to its pooled WebRequestJob; each
// outcome the job reports on the worker becomes a short SyncJob on the main
// queue, and when that runs the link notifies its own lists: cancel,
// time-out, and at the very end response, after which the job goes back to
// its pool and the link is idle again. So every request ends in exactly one
// response notification, also after a cancellation or a time-out.
//
// Threads: the job-status and job-finished callbacks run on the worker, the
// completion listeners and the data listeners on the ticking thread. A
// streamed line waits on the main queue as a job of its own; one that is
// still queued when the link dies reaches nobody. The job and sync job
// pointers are atomic; the link's mutex guards only its own
// few fields and is never held while it calls out, so no listener list's
// mutex is ever taken under it. The response, cancel and time-out listeners
// may send a new request: it binds later, when a pool takes the order.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "vorda_sdk/core/jobs.h"
#include "vorda_sdk/core/listener_list.h"
#include "vorda_sdk/core/web_request_job.h"

namespace vorda {

class SyncJob;
struct JobLinkDataAnchor;

// (web-request job, sync job, unused): the completion of a sync job.
using SyncJobListeners = ListenerList<WebRequestJob*, SyncJob*, void*>;
using WebRequestListeners = ListenerList<WebRequest*>;

// Runs once on the main queue: marks itself done and tells its completion
// listeners. Deleted by the job system once finished.
class SyncJob final : public Job {
 public:
  explicit SyncJob(WebRequestJob* job) : job_(job) {}
  void Run() override;
  SyncJobListeners& GetCompletionListeners() { return completionListeners_; }
  WebRequestJob* GetWebRequestJob() const { return job_; }

 private:
  WebRequestJob* job_;
  SyncJobListeners completionListeners_;
};

class JobLink {
 public:
  // How a bound job goes back to its pool: its request id (0: none) and pool.
  struct Handle {
    std::uint32_t id = 0;
    bool download = false;
  };

  JobLink();
  // A link that dies while bound first leaves the job's lists, then has the
  // job system finish the job and gives it back to its pool; its pending
  // orders and sync job are dropped, and so are its streamed lines still
  // waiting on the main queue.
  ~JobLink();
  JobLink(const JobLink&) = delete;
  JobLink& operator=(const JobLink&) = delete;

  // The job-created callback for jobs::SubmitWebRequest, with the link as owner.
  static void OnWebRequestJobCreated(WebRequestJob* job, void* link, std::uint32_t requestId, bool download);

  WebRequestJob* GetJob() const { return job_.load(); }
  SyncJob* GetSyncJob() const { return syncJob_.load(); }
  bool IsIdle();

  WebRequestListeners& GetResponseListeners() { return responseListeners_; }
  WebRequestListeners& GetCancelListeners() { return cancelListeners_; }
  WebRequestListeners& GetTimeOutListeners() { return timeOutListeners_; }
  // Streamed messages, on the ticking thread.
  WebRequestDataListeners& GetDataListeners() { return dataListeners_; }

 private:
  using Completion = void (JobLink::*)(WebRequestJob*, SyncJob*, void*);
  friend class JobLinkDataRelay;

  void onJobCancelled(Job* job);
  // A sync job the job system finished: when it is still the link's, it was
  // dropped unrun (the job system is shutting down).
  void onSyncJobFinished(Job* job);
  void onJobFinished(Job* job);
  void onJobStatusChanged(WebRequestJob* job, WebRequest* request, const char* url, WebRequestJobOutcome outcome,
                          JobState state);
  void onJobData(const char* data, std::uint32_t size);

  // Queues a sync job named prefix + url on the main queue; when the queue
  // refuses it, it is dropped again (false).
  bool startSyncJob(const char* prefix, const char* url, Completion completion);
  void onSyncJobDone(WebRequestJob* job, SyncJob* syncJob, void*);
  void onCancelSyncJobDone(WebRequestJob* job, SyncJob* syncJob, void*);
  void onTimeOutSyncJobDone(WebRequestJob* job, SyncJob* syncJob, void*);
  void onDestroySyncJobDone(WebRequestJob* job, SyncJob* syncJob, void*);
  // Clears the sync job and has the job system finish it.
  void finishSyncJob(SyncJob* syncJob);
  // Asserts that a completion belongs to the link's job and sync job.
  void checkCompletion(const WebRequestJob* job, const SyncJob* syncJob) const;
  // Lets go of the job and gives it back to its pool.
  void releaseJob();

  std::atomic<WebRequestJob*> job_{nullptr};
  std::atomic<SyncJob*> syncJob_{nullptr};
  std::mutex mutex_;  // guards handle_, jobFinished_ and the binding and unbinding of the job
  Handle handle_;
  bool jobFinished_ = false;  // the job system has finished the bound job
  WebRequestListeners responseListeners_;
  WebRequestListeners cancelListeners_;
  WebRequestListeners timeOutListeners_;
  WebRequestDataListeners dataListeners_;
  // Shared with every copy of the link's data listener (the queued lines
  // carry copies); cleared when the link dies.
  JobLinkDataAnchor* dataAnchor_;
};

}  // namespace vorda
