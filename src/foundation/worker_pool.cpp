#include "foundation/worker_pool.h"

#include <exception>
#include <mutex>

#include "foundation/logger.h"
#include "platform/event.h"

namespace ravo {

namespace p = platform;

WorkerPool::WorkerPool(unsigned count)
    : workEvent_(p::CreateEventW(nullptr, 1, 0, nullptr)),
      stopEvent_(p::CreateEventW(nullptr, 1, 0, nullptr)),
      idleEvent_(p::CreateEventW(nullptr, 1, 1, nullptr)) {
  idleEvent = idleEvent_.get();
  if (count == 0) count = 1;
  // Every exit event exists before the first worker starts: a running worker
  // must never see the list being grown under it.
  for (unsigned i = 0; i < count; ++i) exitEvents_.emplace_back(p::CreateEventW(nullptr, 1, 0, nullptr));
  threads_.reserve(count);
  try {
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this, i] { WorkerLoop(i); });
  } catch (...) {
    // The started workers still reference this object: end them before the
    // exception leaves the constructor (Stop waits only for started workers).
    Stop();
    throw;
  }
}

WorkerPool::~WorkerPool() {
  Stop();
  // Queued jobs are destroyed unrun with the queue.
}

void WorkerPool::Enqueue(Job job) {
  if (p::WaitForSingleObject(stopEvent_.get(), 0) == p::WAIT_OBJECT_0) return;
  {
    std::unique_lock lock(queueLock_);
    queue_.push_back(std::move(job));
  }
  p::ResetEvent(idleEvent_.get());
  p::SetEvent(workEvent_.get());
}

unsigned WorkerPool::QueuedJobCount() const {
  std::shared_lock lock(queueLock_);
  return static_cast<unsigned>(queue_.size());
}

void WorkerPool::Stop() {
  if (stopEvent_ && workEvent_) {
    p::SetEvent(stopEvent_.get());
    p::SetEvent(workEvent_.get());
  }
  for (std::size_t i = 0; i < threads_.size(); ++i) {
    if (exitEvents_[i]) p::WaitForSingleObject(exitEvents_[i].get(), p::INFINITE);
  }
  // Joined rather than detached: a worker that set its exit event may still be
  // returning, and must be gone before the events it touched are closed.
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void WorkerPool::RunJob(Job& job) noexcept {
  try {
    job();
  } catch (const std::exception& e) {
    RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "Worker job failed: {}", e.what());
  } catch (...) {
    RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "Worker job failed with an unknown exception");
  }
}

void WorkerPool::WorkerLoop(std::size_t index) {
  p::HANDLE waits[] = {stopEvent_.get(), workEvent_.get()};  // stop first: it wins when both are set
  while (p::WaitForMultipleObjects(2, waits, 0, p::INFINITE) == p::WAIT_OBJECT_0 + 1) {
    Job job;
    bool took = false;
    {
      std::unique_lock lock(queueLock_);
      if (!queue_.empty()) {
        job = std::move(queue_.front());
        queue_.pop_front();
        took = true;
      }
      if (queue_.empty()) {
        p::SetEvent(idleEvent_.get());
        p::ResetEvent(workEvent_.get());
      }
    }
    // Run outside the lock. An empty job taken from the queue throws
    // bad_function_call, which RunJob logs like any other failed job.
    if (took) RunJob(job);
  }
  p::SetEvent(exitEvents_[index].get());
}

}  // namespace ravo
