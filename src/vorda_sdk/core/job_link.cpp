#include "vorda_sdk/core/job_link.h"

#include "vorda_sdk/core/sdk_hooks.h"
#include "vorda_sdk/core/sdk_utils.h"

namespace vorda {

// The link as its queued streamed lines see it. The anchor lives until the
// link and the last copy of its data listener are gone.
struct JobLinkDataAnchor {
  std::mutex mutex;  // held while a line is delivered and while the link lets go
  JobLink* link;     // null once the link is gone
  const void* owner;  // the link, for the lists' removeTarget
  std::atomic<int> references{1};
};

// The link's data listener on a job. The job hands copies of it to each
// stream-message job, which may still run after the link has died.
class JobLinkDataRelay final : public Listener<const char*, std::uint32_t> {
 public:
  explicit JobLinkDataRelay(JobLinkDataAnchor* anchor) : anchor_(anchor) { ++anchor_->references; }
  ~JobLinkDataRelay() override { Release(anchor_); }
  JobLinkDataRelay(const JobLinkDataRelay&) = delete;
  JobLinkDataRelay& operator=(const JobLinkDataRelay&) = delete;

  void Call(const char* data, std::uint32_t size) override {
    std::lock_guard lock(anchor_->mutex);
    if (anchor_->link) anchor_->link->onJobData(data, size);
  }
  Listener* Clone() const override { return SdkNew<JobLinkDataRelay>(anchor_); }
  bool HasTarget(const void* object) const override { return object == anchor_->owner; }

  static void Release(JobLinkDataAnchor* anchor) {
    if (--anchor->references == 0) SdkDelete(anchor);
  }

 private:
  JobLinkDataAnchor* anchor_;
};

void SyncJob::Run() {
  if (GetState() != JobState::NotStarted) return;
  SetState(JobState::Completed);
  completionListeners_.notify(job_, this, nullptr);
}

JobLink::JobLink() : dataAnchor_(SdkNew<JobLinkDataAnchor>()) {
  dataAnchor_->link = this;
  dataAnchor_->owner = this;
}

JobLink::~JobLink() {
  {
    // Waits for a line being delivered; later ones reach nobody.
    std::lock_guard lock(dataAnchor_->mutex);
    dataAnchor_->link = nullptr;
  }
  JobLinkDataRelay::Release(dataAnchor_);
  jobs::WithdrawWebRequests(this);
  // A job system that has shut down has finished (and the link let go of)
  // every job and sync job already.
  if (jobs::GetState() != JobsState::Running) return;
  // After these removals no callback of the job or the sync job reaches the
  // link: a notification running on another thread is waited for.
  if (WebRequestJob* job = job_.load()) {
    job->GetStatusListeners().removeTarget(this);
    job->GetCancelListeners().removeTarget(this);
    job->GetFinishListeners().removeTarget(this);
    job->GetDataListeners().removeTarget(this);
    bool finished;
    {
      std::lock_guard lock(mutex_);
      finished = jobFinished_;
    }
    // The job leaves its queue before its pool can start it again; its
    // runner stops the transfer when it lets the job go.
    if (!finished) jobs::FinishJob(job);
    releaseJob();
  }
  if (SyncJob* syncJob = syncJob_.exchange(nullptr)) {
    syncJob->GetCompletionListeners().removeTarget(this);
    syncJob->GetFinishListeners().removeTarget(this);
    jobs::FinishJob(syncJob);
  }
}

void JobLink::OnWebRequestJobCreated(WebRequestJob* job, void* owner, std::uint32_t requestId, bool download) {
  auto* link = static_cast<JobLink*>(owner);
  // The job is not queued yet, so nothing reaches these before they are all in place.
  job->GetStatusListeners().add(link, &JobLink::onJobStatusChanged);
  job->GetCancelListeners().add(link, &JobLink::onJobCancelled);
  job->GetFinishListeners().add(link, &JobLink::onJobFinished);
  job->GetDataListeners().add(SdkNew<JobLinkDataRelay>(link->dataAnchor_));
  std::lock_guard lock(link->mutex_);
  SdkCheck(link->job_.load() == nullptr, "m_job == nullptr");
  link->job_ = job;
  link->jobFinished_ = false;
  SdkCheck(link->handle_.id == 0, "m_hJobQueue.id == 0");
  link->handle_ = Handle{requestId, download};
}

bool JobLink::IsIdle() {
  std::lock_guard lock(mutex_);
  return job_.load() == nullptr && syncJob_.load() == nullptr && handle_.id == 0;
}

void JobLink::onJobStatusChanged(WebRequestJob* job, WebRequest* request, const char* url, WebRequestJobOutcome outcome,
                                 JobState state) {
  SdkCheck(job_.load() == job, "m_job == job");
  switch (state) {
    case JobState::Completed:
    case JobState::Failed:
      SdkCheck(syncJob_.load() == nullptr, "m_syncJob == nullptr");
      startSyncJob("WebRequestSyncJob: ", url, &JobLink::onSyncJobDone);
      break;
    case JobState::Cancelled:
      if (outcome == WebRequestJobOutcome::TimedOut) {
        startSyncJob("WebRequestTimeOutSyncJob: ", request->GetUrl(), &JobLink::onTimeOutSyncJobDone);
      } else {
        startSyncJob("WebRequestCancelSyncJob: ", request->GetUrl(), &JobLink::onCancelSyncJobDone);
      }
      break;
    default:
      break;
  }
}

void JobLink::onJobCancelled(Job* job) {
  WebRequestJob* bound = job_.load();
  SdkCheck(bound == job, "m_job == job");
  if (bound && syncJob_.load() == nullptr) {
    startSyncJob("WebRequestCancelSyncJob: ", bound->GetWebRequest()->GetUrl(), &JobLink::onCancelSyncJobDone);
  }
}

void JobLink::onJobFinished(Job* job) {
  WebRequestJob* bound = job_.load();
  SdkCheck(bound == job, "m_job == job");
  SdkCheck(syncJob_.load() == nullptr, "m_syncJob == nullptr");
  if (!bound) return;
  {
    std::lock_guard lock(mutex_);
    jobFinished_ = true;
  }
  // Only a job system that is shutting down refuses the sync job: nothing
  // would deliver the response, and the pools are about to free their jobs.
  if (!startSyncJob("WebRequestDestroySyncJob: ", bound->GetWebRequest()->GetUrl(), &JobLink::onDestroySyncJobDone)) {
    releaseJob();
  }
}

void JobLink::onJobData(const char* data, std::uint32_t size) { dataListeners_.notify(data, size); }

bool JobLink::startSyncJob(const char* prefix, const char* url, Completion completion) {
  auto* syncJob = SdkNew<SyncJob>(job_.load());
  syncJob->GetCompletionListeners().add(this, completion);
  syncJob->GetFinishListeners().add(this, &JobLink::onSyncJobFinished);
  // Stored before it is queued: the ticking thread may run it at once.
  syncJob_ = syncJob;
  SdkString name(prefix);
  name.append(url);
  if (jobs::AddJob(syncJob, name.c_str(), -1)) return true;
  SyncJob* expected = syncJob;
  syncJob_.compare_exchange_strong(expected, nullptr);
  SdkDelete(syncJob);
  return false;
}

void JobLink::checkCompletion(const WebRequestJob* job, const SyncJob* syncJob) const {
  SdkCheck(job_.load() == job, "m_job == webRequestJob");
  SdkCheck(syncJob_.load() == syncJob, "m_syncJob == syncJob");
}

void JobLink::finishSyncJob(SyncJob* syncJob) {
  // The sync job is done with the link: it may outlive it on the queue.
  syncJob->GetFinishListeners().removeTarget(this);
  syncJob_ = nullptr;
  jobs::FinishJob(syncJob);
}

// Each completion lets go of the sync job before it finishes the
// web-request job: the worker's finish callback may run at once and checks
// that none is in flight.
void JobLink::onSyncJobDone(WebRequestJob* job, SyncJob* syncJob, void*) {
  checkCompletion(job, syncJob);
  finishSyncJob(syncJob);
  jobs::FinishJob(job);
}

void JobLink::onCancelSyncJobDone(WebRequestJob* job, SyncJob* syncJob, void*) {
  checkCompletion(job, syncJob);
  cancelListeners_.notify(job->GetWebRequest());
  finishSyncJob(syncJob);
  jobs::FinishJob(job);
}

void JobLink::onTimeOutSyncJobDone(WebRequestJob* job, SyncJob* syncJob, void*) {
  checkCompletion(job, syncJob);
  timeOutListeners_.notify(job->GetWebRequest());
  finishSyncJob(syncJob);
  jobs::FinishJob(job);
}

void JobLink::onDestroySyncJobDone(WebRequestJob* job, SyncJob* syncJob, void*) {
  checkCompletion(job, syncJob);
  finishSyncJob(syncJob);
  responseListeners_.notify(job->GetWebRequest());
  releaseJob();
}

void JobLink::onSyncJobFinished(Job* job) {
  SyncJob* expected = static_cast<SyncJob*>(job);
  if (!syncJob_.compare_exchange_strong(expected, nullptr)) return;
  bool finished;
  {
    std::lock_guard lock(mutex_);
    finished = jobFinished_;
  }
  // A dropped destroy sync job leaves a job that the job system is done with.
  if (finished) releaseJob();
}

void JobLink::releaseJob() {
  WebRequestJob* job = job_.exchange(nullptr);
  Handle handle;
  {
    std::lock_guard lock(mutex_);
    handle = handle_;
    handle_ = Handle{};
    jobFinished_ = false;
  }
  if (!job) return;
  SdkCheck(handle.id != 0, "m_hJobQueue.id != 0");
  jobs::ReleaseWebRequestJob(handle.id, handle.download, job);
}

}  // namespace vorda
