// A fixed set of worker threads that run queued jobs in first-in-first-out
// order (the installed-file check runs its CRC jobs on one).
//
// Any thread may Enqueue and count; the pool's creator Stops it (or lets the
// destructor do it). Stop waits for the jobs that are running and discards
// those still queued. A job that throws, or an empty job, is logged and the
// worker goes on.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "platform/handle.h"

namespace ravo {

class WorkerPool {
 public:
  using Job = std::function<void()>;

  // Starts max(count, 1) workers at once. A thread that cannot be started
  // raises std::system_error; workers already started are stopped first.
  explicit WorkerPool(unsigned count);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job` at the back; after Stop the job is dropped without a trace.
  void Enqueue(Job job);

  // Jobs still waiting in the queue (not the ones running).
  unsigned QueuedJobCount() const;

  // Refuses further jobs, wakes every worker and waits without limit until
  // each has finished its current job. Queued jobs are not started. Must not
  // be called from inside a job.
  void Stop();

  unsigned ThreadCount() const { return static_cast<unsigned>(threads_.size()); }

  // Manual-reset; set whenever the queue has become empty (the last jobs may
  // still be running), reset when a job is queued. Wait on it directly.
  platform::HANDLE idleEvent = nullptr;

 private:
  void WorkerLoop(std::size_t index);
  void RunJob(Job& job) noexcept;

  mutable std::shared_mutex queueLock_;  // exclusive to push or pop, shared to count
  std::deque<Job> queue_;
  platform::UniqueHandle workEvent_;  // set while jobs wait
  platform::UniqueHandle stopEvent_;  // set once by Stop
  platform::UniqueHandle idleEvent_;  // owns idleEvent
  std::vector<platform::UniqueHandle> exitEvents_;  // one per worker, set as it ends
  std::vector<std::thread> threads_;
};

}  // namespace ravo
