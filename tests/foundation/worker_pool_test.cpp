#include "foundation/worker_pool.h"

#include <atomic>
#include <functional>
#include <memory>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/logger.h"
#include "platform/event.h"
#include "support/test_machine.h"
#include "support/test_time.h"

namespace ravo {
namespace {

namespace p = platform;

// How long a test waits for the pool to run dry.
const p::DWORD kIdleLimit = test::LimitMilliseconds(std::chrono::seconds(10));

// A gate a job waits on, so tests decide when running jobs may end.
class Gate {
 public:
  void Open() { promise_.set_value(); }
  void Wait() { future_.wait(); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
};

// Queues a job that holds its worker at `gate` and then runs `afterGate`;
// returns once a worker has taken it.
void HoldAWorker(WorkerPool& pool, Gate& gate, std::function<void()> afterGate = {}) {
  // Owned by the job too, so the promise outlives its set_value call.
  auto started = std::make_shared<std::promise<void>>();
  std::future<void> taken = started->get_future();
  pool.Enqueue([started, &gate, afterGate = std::move(afterGate)] {
    started->set_value();
    gate.Wait();
    if (afterGate) afterGate();
  });
  taken.wait();
}

// Stops `pool` while its job is held at `gate`: Stop must not return before
// the gate opens, and it has begun refusing jobs before the gate opens, so the
// worker never takes another queued job. Returns whether Stop waited.
bool StopWhileBusy(WorkerPool& pool, Gate& gate) {
  auto stopped = std::async(std::launch::async, [&] { pool.Stop(); });
  bool waited = stopped.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout;
  // A job refused by Enqueue leaves the count unchanged: Stop has begun. The
  // probes queued before that point must never run either.
  for (;;) {
    auto before = pool.QueuedJobCount();
    pool.Enqueue([] { ADD_FAILURE() << "a probe job ran"; });
    if (pool.QueuedJobCount() == before) break;
    std::this_thread::yield();
  }
  gate.Open();
  stopped.get();
  return waited;
}

TEST(WorkerPoolTest, CountZeroRunsOneWorker) {
  WorkerPool pool(0);
  EXPECT_EQ(pool.ThreadCount(), 1u);
  WorkerPool four(4);
  EXPECT_EQ(four.ThreadCount(), 4u);
}

TEST(WorkerPoolTest, OneWorkerRunsJobsInQueueOrder) {
  WorkerPool pool(1);
  Gate gate;
  HoldAWorker(pool, gate);  // the worker is busy: the next jobs all queue up
  std::mutex mutex;
  std::vector<int> order;
  for (int i = 0; i < 50; ++i) {
    pool.Enqueue([&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
    });
  }
  EXPECT_EQ(pool.QueuedJobCount(), 50u);
  gate.Open();
  ASSERT_EQ(p::WaitForSingleObject(pool.idleEvent, kIdleLimit), p::WAIT_OBJECT_0);
  pool.Stop();  // waits for the last job to return
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(WorkerPoolTest, ManyWorkersRunEveryJobOnce) {
  std::atomic<int> sum{0};
  {
    WorkerPool pool(4);
    for (int i = 1; i <= 200; ++i) pool.Enqueue([&sum, i] { sum += i; });
    ASSERT_EQ(p::WaitForSingleObject(pool.idleEvent, kIdleLimit), p::WAIT_OBJECT_0);
    pool.Stop();
  }
  EXPECT_EQ(sum.load(), 200 * 201 / 2);
}

TEST(WorkerPoolTest, SurvivesThrowingAndEmptyJobs) {
  test::TempDir dir;
  Logger::Instance().SetPath(dir.path() / "tidewell.log");
  Logger::Instance().Open(true);
  WorkerPool pool(1);
  std::atomic<int> ran{0};
  pool.Enqueue([] { throw std::runtime_error("boom"); });
  pool.Enqueue([] { throw 42; });
  pool.Enqueue(WorkerPool::Job{});
  pool.Enqueue([&] { ++ran; });
  ASSERT_EQ(p::WaitForSingleObject(pool.idleEvent, kIdleLimit), p::WAIT_OBJECT_0);
  pool.Stop();
  EXPECT_EQ(ran.load(), 1);
  std::string log = test::ReadFile(dir.path() / "tidewell.log");
  Logger::Instance().SetPath({});
  Logger::Instance().Open(true);
  EXPECT_NE(log.find("Worker job failed: boom"), std::string::npos) << log;
  EXPECT_NE(log.find("Worker job failed with an unknown exception"), std::string::npos);
  EXPECT_NE(log.find("Worker job failed: bad_function_call"), std::string::npos);
}

TEST(WorkerPoolTest, IdleEventFollowsTheQueue) {
  WorkerPool pool(1);
  EXPECT_EQ(p::WaitForSingleObject(pool.idleEvent, 0), p::WAIT_OBJECT_0);  // empty from the start

  Gate gate;
  HoldAWorker(pool, gate);
  // The worker took the only job: idle again although that job still runs.
  EXPECT_EQ(p::WaitForSingleObject(pool.idleEvent, kIdleLimit), p::WAIT_OBJECT_0);

  pool.Enqueue([] {});
  EXPECT_EQ(p::WaitForSingleObject(pool.idleEvent, 0), p::WAIT_TIMEOUT);  // queued and not taken
  gate.Open();
  EXPECT_EQ(p::WaitForSingleObject(pool.idleEvent, kIdleLimit), p::WAIT_OBJECT_0);
  pool.Stop();  // the gate must outlive the job waiting on it
}

TEST(WorkerPoolTest, StopWaitsForRunningJobsAndDropsQueuedOnes) {
  std::atomic<bool> firstEnded{false};
  std::atomic<int> queuedRan{0};
  Gate gate;
  WorkerPool pool(1);
  HoldAWorker(pool, gate, [&] { firstEnded = true; });
  for (int i = 0; i < 3; ++i) pool.Enqueue([&] { ++queuedRan; });

  EXPECT_TRUE(StopWhileBusy(pool, gate));  // Stop cannot return while the running job is held
  EXPECT_TRUE(firstEnded.load());
  EXPECT_EQ(queuedRan.load(), 0);
  EXPECT_GE(pool.QueuedJobCount(), 3u);  // discarded only when the pool is destroyed
}

TEST(WorkerPoolTest, EnqueueAfterStopIsDroppedAndLeavesEventsAlone) {
  WorkerPool pool(2);
  pool.Stop();
  ASSERT_EQ(p::WaitForSingleObject(pool.idleEvent, 0), p::WAIT_OBJECT_0);
  bool ran = false;
  pool.Enqueue([&] { ran = true; });
  EXPECT_EQ(pool.QueuedJobCount(), 0u);
  EXPECT_EQ(p::WaitForSingleObject(pool.idleEvent, 0), p::WAIT_OBJECT_0);  // not reset
  EXPECT_FALSE(ran);
}

TEST(WorkerPoolTest, DestroyingAPoolWithQueuedJobsDoesNotRunThem) {
  std::atomic<int> ran{0};
  auto token = std::make_shared<int>(0);
  {
    WorkerPool pool(1);
    Gate gate;
    HoldAWorker(pool, gate);
    pool.Enqueue([&, token] { ++ran; });
    StopWhileBusy(pool, gate);
    EXPECT_EQ(token.use_count(), 2);  // still held by the queued job
  }
  EXPECT_EQ(token.use_count(), 1);  // freed with the pool, never run
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace ravo
