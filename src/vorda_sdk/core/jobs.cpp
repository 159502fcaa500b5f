#include "vorda_sdk/core/jobs.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "vorda_sdk/core/sdk_hooks.h"
#include "vorda_sdk/core/sdk_utils.h"

namespace vorda {

void Job::OnFinished() {
  GetFinishListeners().notify(this);
  Release();
}

void Job::OnCancelled() {
  SetState(JobState::Cancelled);
  GetCancelListeners().notify(this);
}

namespace {

struct JobRecord {
  int queueArgument = 0;
  int jobId = 0;
  std::int64_t queueTime = 0;
  std::int64_t endTime = -1;
  Job* job = nullptr;  // not owned
  JobState lastState = JobState::NotStarted;
  SdkString name;
};

struct JobQueue {
  explicit JobQueue(int queueIndex) : index(queueIndex) {}

  const int index;
  std::recursive_mutex lock;       // guards the four lists and the changes of the active set
  // The active set twice: sorted by job address to find a job's record by
  // bisection, and in queuing order, the order the pass steps them in (so
  // jobs queued together, such as the lines of one stream, run in order).
  // Both are read by the pass without the lock.
  SdkVector<JobRecord*> active;
  SdkVector<JobRecord*> stepOrder;
  SdkVector<JobRecord*> added;
  SdkVector<Job*> removal;
  SdkVector<Job*> finish;
  SdkVector<Job*> cancel;

  // Worker queues only.
  bool hasWorker = false;
  std::thread worker;
  std::mutex workerMutex;          // guards the waits on `wake`
  std::condition_variable wake;
  std::atomic<bool> quit{false};
  std::atomic<bool> signal{false};
};

std::atomic<JobsState> g_state{JobsState::None};
std::atomic<JobQueue*> g_queues{nullptr};
std::atomic<int> g_queueCount{0};
std::atomic<int> g_workerCount{0};
std::atomic<int> g_nextJobId{0};
// Live RunningScopes: callers between their state check and their last use
// of a queue or a pool; Shutdown waits for them before it frees anything.
std::atomic<int> g_callsInFlight{0};

// Built on first use, before any static initialiser can register, and never
// destroyed, so its order against other static objects does not matter.
SdkVector<JobsListener*>& Registry() {
  static SdkVector<JobsListener*>& registry = *new SdkVector<JobsListener*>();
  return registry;
}

// The queue `queue` names (-1: the main-thread queue), or null.
JobQueue* ResolveQueue(int queue) {
  JobQueue* queues = g_queues.load();
  const int count = g_queueCount.load();
  if (!queues) return nullptr;
  const int index = queue == -1 ? count - 1 : queue;
  return index >= 0 && index < count ? &queues[index] : nullptr;
}

void Signal(JobQueue& queue) {
  if (!queue.hasWorker) return;
  std::lock_guard lock(queue.workerMutex);
  queue.signal.exchange(true);
  queue.wake.notify_one();
}

bool Contains(const SdkVector<Job*>& list, const Job* job) {
  return std::find(list.begin(), list.end(), job) != list.end();
}

// Appends `job` to one of the queue's lists unless it is there already, and
// then signals the queue's worker; true when it was appended.
bool AppendOnce(JobQueue& queue, SdkVector<Job*> JobQueue::*list, Job* job) {
  {
    std::lock_guard lock(queue.lock);
    if (Contains(queue.*list, job)) return false;
    (queue.*list).push_back(job);
  }
  Signal(queue);
  return true;
}

// The order of the active set: by the job's address.
bool RecordBefore(const JobRecord* record, const Job* key) { return std::less<const Job*>()(record->job, key); }

// The first active record of `job`, or the end.
JobRecord** FindRecord(SdkVector<JobRecord*>& active, const Job* job) {
  JobRecord** it = std::lower_bound(active.begin(), active.end(), job, RecordBefore);
  return it != active.end() && (*it)->job == job ? it : active.end();
}

float MillisecondsSince(std::int64_t now, std::int64_t then) { return static_cast<float>(now - then) / 1000.0f; }

// Applies what was asked since the last pass, under the queue lock, then
// finishes and cancels jobs after releasing it: their listeners take locks of
// their own (listener lists) and may queue or finish jobs meanwhile, which
// land in fresh lists for the next pass.
void ApplyPendingChanges(JobQueue& queue) {
  SdkVector<Job*> toFinish;
  SdkVector<Job*> toCancel;
  {
    std::lock_guard lock(queue.lock);
    SdkVector<JobRecord*> added = std::move(queue.added);
    for (JobRecord* record : added) {
      // An equal key goes before the existing one.
      queue.active.insert(std::lower_bound(queue.active.begin(), queue.active.end(), record->job, RecordBefore), record);
      queue.stepOrder.push_back(record);
    }
    // Only a job whose record leaves the queue now is finished: a second
    // FinishJob after its removal must not release it again.
    SdkVector<Job*> removal = std::move(queue.removal);
    SdkVector<Job*> removed;
    for (Job* job : removal) {
      JobRecord** it = FindRecord(queue.active, job);
      if (it == queue.active.end()) continue;
      JobRecord* record = *it;
      queue.active.erase(it);
      queue.stepOrder.erase(std::find(queue.stepOrder.begin(), queue.stepOrder.end(), record));
      SdkDelete(record);
      removed.push_back(job);
    }
    SdkVector<Job*> finish = std::move(queue.finish);
    for (Job* job : finish) {
      if (Contains(removed, job)) toFinish.push_back(job);
    }
    // Likewise a cancellation only reaches a job that is still queued.
    SdkVector<Job*> cancel = std::move(queue.cancel);
    for (Job* job : cancel) {
      if (FindRecord(queue.active, job) != queue.active.end()) toCancel.push_back(job);
    }
  }
  for (Job* job : toFinish) job->OnFinished();
  for (Job* job : toCancel) job->OnCancelled();
}

// Finishes every job still queued, in queuing order, and frees the records.
void DestroyQueue(JobQueue& queue) {
  SdkVector<JobRecord*> records;
  {
    std::lock_guard lock(queue.lock);
    records = std::move(queue.stepOrder);
    for (JobRecord* record : queue.added) records.push_back(record);
    queue.added.clear();
    queue.active.clear();
  }
  for (JobRecord* record : records) {
    record->job->OnFinished();
    SdkDelete(record);
  }
}

void ForEachListener(void (JobsListener::*call)()) {
  for (JobsListener* listener : Registry()) (listener->*call)();
}

}  // namespace

namespace jobs {

bool Init(int workerCount, const std::uint64_t* affinityMasks, int extraQueueCount) {
  if (!SdkCheck(g_state.load() == JobsState::None, "g_JobsState == JobsState::None")) return false;
  workerCount = std::max(workerCount, 0);
  const int count = workerCount + std::max(extraQueueCount, 0) + 1;
  auto* queues = static_cast<JobQueue*>(SdkAlloc(sizeof(JobQueue) * static_cast<std::size_t>(count)));
  for (int i = 0; i < count; ++i) new (&queues[i]) JobQueue(i);
  g_workerCount = workerCount;
  g_queueCount = count;
  g_queues = queues;  // before the workers start: they look their queue up
  for (int i = 0; i < workerCount; ++i) {
    JobQueue& queue = queues[i];
    queue.hasWorker = true;
    queue.worker = std::thread(&WorkerLoop, i);
    pthread_setname_np(queue.worker.native_handle(), "vorda-jobs");
    if (affinityMasks) {
      cpu_set_t cpus;
      CPU_ZERO(&cpus);
      for (int cpu = 0; cpu < 64 && cpu < CPU_SETSIZE; ++cpu) {
        if (affinityMasks[i] >> cpu & 1u) CPU_SET(cpu, &cpus);
      }
      pthread_setaffinity_np(queue.worker.native_handle(), sizeof cpus, &cpus);
    }
  }
  ForEachListener(&JobsListener::OnInit);
  g_state = JobsState::Running;
  return true;
}

void Shutdown() {
  SdkCheck(g_state.load() == JobsState::Running, "g_JobsState == JobsState::Running");
  g_state = JobsState::ShuttingDown;
  // A caller that saw Running before the store above finishes its append first.
  while (g_callsInFlight.load() != 0) std::this_thread::yield();

  JobQueue* queues = g_queues.load();
  const int workers = g_workerCount.load();
  for (int i = 0; queues && i < workers; ++i) {
    JobQueue& queue = queues[i];
    {
      std::lock_guard lock(queue.lock);
      queue.cancel.clear();  // pending cancellations are dropped
    }
    {
      std::lock_guard lock(queue.workerMutex);
      queue.quit = true;
      queue.signal = true;
    }
    queue.wake.notify_one();
    if (queue.worker.joinable()) queue.worker.join();
  }
  RunQueue(-1);

  const int count = g_queueCount.load();
  for (int i = 0; queues && i < count; ++i) DestroyQueue(queues[i]);
  g_queues = nullptr;
  g_queueCount = 0;
  g_workerCount = 0;
  for (int i = 0; queues && i < count; ++i) queues[i].~JobQueue();
  SdkFree(queues);

  ForEachListener(&JobsListener::OnShutdown);
  g_state = JobsState::None;
}

JobsState GetState() { return g_state.load(); }

bool AddJob(Job* job, const char* name, int queue) {
  RunningScope scope;
  if (!g_queues.load()) {
    SdkAssertFailed("g_Queues != nullptr");
    return false;
  }
  if (!scope.running() || !job) return false;
  JobQueue* target = ResolveQueue(queue);
  if (!SdkCheck(target != nullptr, "queue < g_QueueCount")) return false;
  job->SetQueueIndex(target->index);
  auto* record = SdkNew<JobRecord>();
  record->queueArgument = queue;
  record->jobId = g_nextJobId.fetch_add(1);
  record->queueTime = GetElapsedTime(SdkTimeUnit::Microseconds);
  record->job = job;
  if (SdkCheck(name != nullptr, "name != nullptr")) record->name = name;
  {
    std::lock_guard lock(target->lock);
    target->added.push_back(record);
  }
  Signal(*target);
  return true;
}

bool CancelJob(Job* job) {
  RunningScope scope;
  JobQueue* queue = scope.running() && job ? ResolveQueue(job->GetQueueIndex()) : nullptr;
  if (!queue) return false;
  AppendOnce(*queue, &JobQueue::cancel, job);
  return true;
}

bool FinishJob(Job* job) {
  RunningScope scope;
  JobQueue* queue = scope.running() && job ? ResolveQueue(job->GetQueueIndex()) : nullptr;
  if (!queue) return false;
  // Both lists in one go: a pass between the two appends would remove the
  // job without ever finishing it.
  bool toRemoval;
  bool toFinish;
  {
    std::lock_guard lock(queue->lock);
    toRemoval = !Contains(queue->removal, job);
    toFinish = !Contains(queue->finish, job);
    if (toRemoval) queue->removal.push_back(job);
    if (toFinish) queue->finish.push_back(job);
  }
  Signal(*queue);
  return toRemoval && toFinish;
}

int RunQueue(int queue) {
  JobQueue* target = ResolveQueue(queue);
  if (!target) return 0;
  ApplyPendingChanges(*target);

  // Only this pass changes the active set, so it is read without the lock;
  // jobs queued by a step wait in the added list for the next pass.
  const std::int64_t now = GetElapsedTime(SdkTimeUnit::Microseconds);
  int steps = 0;
  bool stillRunning = false;
  for (JobRecord* record : target->stepOrder) {
    Job* job = record->job;
    const JobState before = job->GetState();
    if (before == JobState::NotStarted || before == JobState::Running) {
      job->Run();
      ++steps;
      record->lastState = job->GetState();
      switch (record->lastState) {
        case JobState::Completed:
          SdkLogPrintf(kSdkLogDebug, "Job Completed: %d %s (%8.3fms)", record->jobId, record->name.c_str(),
                       static_cast<double>(MillisecondsSince(now, record->queueTime)));
          break;
        case JobState::Failed:
          SdkLogPrintf(kSdkLogWarning, "Job Error: %d %s (%8.3fms)", record->jobId, record->name.c_str(),
                       static_cast<double>(MillisecondsSince(now, record->queueTime)));
          break;
        case JobState::Running:
          stillRunning = true;
          break;
        default:
          break;
      }
    }
    if (record->lastState != JobState::Running && record->lastState != JobState::NotStarted && record->endTime == -1) {
      record->endTime = now;
    }
  }
  // A worker passes again at once while one of its jobs runs.
  if (stillRunning) Signal(*target);
  if (queue == -1) ForEachListener(&JobsListener::OnMainQueueRun);
  return steps;
}

void WorkerLoop(int queue) {
  JobQueue* target = ResolveQueue(queue);
  if (!target) return;
  for (;;) {
    {
      std::unique_lock lock(target->workerMutex);
      target->wake.wait(lock, [target] { return target->signal.load() || target->quit.load(); });
      if (target->quit.load()) return;
      target->signal.exchange(false);
    }
    RunQueue(queue);
    // Jobs still running: poll again right away, only giving up the time slice.
    if (target->signal.load()) std::this_thread::yield();
  }
}

void AddListener(JobsListener* listener) { Registry().push_back(listener); }

// The count goes up before the state is read and Shutdown stores its state
// before it reads the count, so one of the two always sees the other.
RunningScope::RunningScope() : running_((g_callsInFlight.fetch_add(1), g_state.load() == JobsState::Running)) {}

RunningScope::~RunningScope() { g_callsInFlight.fetch_sub(1); }

}  // namespace jobs

}  // namespace vorda
