// The library's job system: all asynchronous work runs as jobs, objects
// whose Run makes one step and that queues step again and again until they
// reach an end state. jobs::Init builds one queue per worker thread, optional
// extra queues, and last the main-thread queue, which whoever calls
// jobs::RunQueue(-1) runs (the library's ticking thread).
//
// A job's path: AddJob puts it on a queue's added list; from the next pass it
// is stepped while NotStarted or Running; once it has ended the queue keeps it
// unstepped until FinishJob, after which the next pass removes it and calls
// OnFinished (finish listeners, then Release). CancelJob makes the next pass
// call OnCancelled. Shutdown stops the workers, runs one main pass, finishes
// every job still queued and then tells the JobsListeners.
//
// Threads: AddJob, CancelJob and FinishJob may be called from any thread;
// Init and Shutdown from one owning thread, never at once; a queue is run by
// one thread at a time. Run, OnFinished and OnCancelled are called on the
// queue's runner thread without the queue's lock, so their listeners may take
// other locks and queue, finish or cancel jobs. Misuse is reported as a
// failed assertion in the log.
#pragma once

#include <atomic>
#include <cstdint>

#include "vorda_sdk/core/listener_list.h"

namespace vorda {

enum class JobState : std::int32_t { NotStarted = 0, Running = 1, Completed = 2, Failed = 3, Cancelled = 4 };
enum class JobsState : std::int32_t { None = 0, Running = 1, ShuttingDown = 2 };

class Job;
using JobListeners = ListenerList<Job*>;

// Base of every job. Jobs live in SdkAlloc memory (SdkNew): the default
// Release destroys the job.
class Job {
 public:
  Job() = default;
  virtual ~Job() = default;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  virtual JobState GetState() const { return state_.load(); }
  virtual void SetQueueIndex(int index) { queueIndex_.store(index); }
  virtual int GetQueueIndex() const { return queueIndex_.load(); }
  // Tells the finish listeners, then Release.
  virtual void OnFinished();
  // Cancelled, then tells the cancel listeners.
  virtual void OnCancelled();
  // One step; the queue reads the state afterwards.
  virtual void Run() {}
  virtual JobListeners& GetCancelListeners() { return cancelListeners_; }
  virtual JobListeners& GetFinishListeners() { return finishListeners_; }
  virtual void Release() { SdkDelete(this); }

  void SetState(JobState state) { state_.exchange(state); }

 private:
  std::atomic<JobState> state_{JobState::NotStarted};
  std::atomic<int> queueIndex_{-1};
  JobListeners cancelListeners_;
  JobListeners finishListeners_;
};

// Told when the system starts (before jobs can be queued), after every pass
// of the main-thread queue run as -1, and after the system has shut down.
class JobsListener {
 public:
  virtual ~JobsListener() = default;
  virtual void OnInit() = 0;
  virtual void OnShutdown() = 0;
  virtual void OnMainQueueRun() = 0;
};

namespace jobs {

// Builds workerCount + extraQueueCount + 1 queues, starts one thread per
// worker queue (pinned to affinityMasks[i] when given) and tells the
// listeners. Refused (false, with an assertion) unless the state is None.
bool Init(int workerCount, const std::uint64_t* affinityMasks, int extraQueueCount);
// Stops and joins every worker, runs one main pass, finishes every queued
// job, frees the queues and tells the listeners; then Init may run again.
void Shutdown();
JobsState GetState();

// Queues `job` (not owned) under `name` on `queue` (-1: the main-thread
// queue). False, queuing nothing, unless the system is running.
bool AddJob(Job* job, const char* name, int queue);
// Has the job's queue call OnCancelled on its next pass (once, however
// often asked before it). False unless running or for a null job.
bool CancelJob(Job* job);
// Has the job's queue remove it and call OnFinished on its next pass; false
// when it was already asked to (or not running, or null).
bool FinishJob(Job* job);
// One pass over `queue` on the calling thread; the number of jobs stepped.
int RunQueue(int queue);
// The body of a worker thread.
void WorkerLoop(int queue);

// Registers a listener for the process (it is never removed). Call only
// while no Init, Shutdown or pass runs, as static initialisers do.
void AddListener(JobsListener* listener);

// For calls that may come from any thread and touch what Shutdown frees:
// while a scope that saw the system running is alive, Shutdown waits
// before it tears anything down.
class RunningScope {
 public:
  RunningScope();
  ~RunningScope();
  RunningScope(const RunningScope&) = delete;
  RunningScope& operator=(const RunningScope&) = delete;
  bool running() const { return running_; }

 private:
  bool running_;
};

}  // namespace jobs

}  // namespace vorda
