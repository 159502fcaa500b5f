/*
 * Tests the job system's lifecycle and its queue passes using scripted jobs. It covers what is
 * refused outside Init and Shutdown, which jobs each pass steps, repeated finish and cancel calls,
 * the order of events during Shutdown, an idle worker's CPU use, and FinishJob called while the
 * worker passes. A listener registered at static initialisation and each TestJob's finish listener
 * append to one mutex-guarded event log. Tests compare that log with expected sequences.
 */
#include "vorda_sdk/core/jobs.h"

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk_test_support.h"
#include "vorda_sdk/core/web_request_job.h"

namespace vorda::test {
namespace {

// Events of the job system in order, from the listener below and the jobs.
std::mutex g_eventsMutex;
std::vector<std::string> g_events;

void Record(const std::string& event) {
  std::lock_guard lock(g_eventsMutex);
  g_events.push_back(event);
}

std::vector<std::string> Events() {
  std::lock_guard lock(g_eventsMutex);
  return g_events;
}

struct RecordingJobsListener final : JobsListener {
  void OnInit() override { Record("init"); }
  void OnShutdown() override { Record("shutdown"); }
  void OnMainQueueRun() override { Record("main-pass"); }
};

// Registered during static initialisation, as the library's own listeners are.
RecordingJobsListener g_listener;
// The comma expression calls AddListener before main runs; the bool exists only to hold that call.
[[maybe_unused]] const bool g_registered = (jobs::AddListener(&g_listener), true);

// A job that takes the states of its script, one per step (the last repeats),
// and records its finish and cancel listeners' calls. The test owns it.
class TestJob final : public Job {
 public:
  // The job subscribes to its own finish and cancel notifications, so each job counts how often it
  // was told.
  TestJob(std::string name, std::vector<JobState> script) : name_(std::move(name)), script_(std::move(script)) {
    GetFinishListeners().add(this, &TestJob::OnFinishNotified);
    GetCancelListeners().add(this, &TestJob::OnCancelNotified);
  }
  void Run() override {
    const int run = runs.fetch_add(1);
    // Run n takes entry n of the script, held at the last entry. For {Running, Completed}, the
    // first step gives Running and every later step gives Completed.
    SetState(script_[std::min<std::size_t>(static_cast<std::size_t>(run), script_.size() - 1)]);
    if (onRun) onRun();
  }
  // Release only counts calls: the test keeps ownership and checks how often the job system
  // released the job.
  void Release() override { ++releases; }

  std::atomic<int> runs{0};
  std::atomic<int> releases{0};
  std::atomic<int> finishCalls{0};
  std::atomic<int> cancelCalls{0};
  std::function<void()> onRun;

 private:
  void OnFinishNotified(Job*) {
    ++finishCalls;
    Record("finished:" + name_);
  }
  void OnCancelNotified(Job*) { ++cancelCalls; }

  std::string name_;
  std::vector<JobState> script_;
};

class JobsTest : public ::testing::Test {
 protected:
  // Clears events left by earlier tests; the static listener stays registered for the whole
  // process.
  JobsTest() {
    std::lock_guard lock(g_eventsMutex);
    g_events.clear();
  }
  ~JobsTest() override {
    // Shuts down a job system left running, for example by a failed assertion, so the next test's
    // Init can succeed.
    if (jobs::GetState() == JobsState::Running) jobs::Shutdown();
  }
  // Jobs outlive the job system of the test: they are members.
  TestJob& NewJob(const std::string& name, std::vector<JobState> script) {
    // jobs_ owns each job, and the destructor body runs Shutdown before members are destroyed, so
    // no job dies while still queued.
    return *jobs_.emplace_back(std::make_unique<TestJob>(name, std::move(script)));
  }

  ScopedSdkHooks hooks_;
  std::vector<std::unique_ptr<TestJob>> jobs_;
};

// The job id in the "Job Completed: <id> <name> (...)" line of `name`.
int CompletedJobId(const std::string& name) {
  for (const auto& text : LogRecorder::Texts(kSdkLogDebug)) {
    int id = -1;
    char logged[64] = {};
    // %63s stops at the first space, so only the first word of the logged name is compared.
    if (std::sscanf(text.c_str(), "Job Completed: %d %63s", &id, logged) == 2 && logged == name) return id;
  }
  return -1;
}

TEST_F(JobsTest, RefusedOutsideRunningAndInitAgainKeepsCountingIds) {
  TestJob& early = NewJob("early", {JobState::Completed});
  EXPECT_FALSE(jobs::AddJob(&early, "early", -1));
  // A failed precondition logs its checked expression, which the test matches as text.
  EXPECT_EQ(LogRecorder::Count("g_Queues != nullptr"), 1u);
  EXPECT_EQ(jobs::RunQueue(-1), 0);
  EXPECT_FALSE(jobs::SubmitWebRequest(WebRequestMethod::Get, "https://x.example", nullptr, nullptr, false, nullptr, nullptr,
                                      false, 0));
  EXPECT_FALSE(jobs::CancelJob(&early));
  EXPECT_FALSE(jobs::FinishJob(&early));

  ASSERT_TRUE(jobs::Init(0, nullptr, 0));
  EXPECT_EQ(jobs::GetState(), JobsState::Running);
  // A second Init while running fails and logs its failed state check.
  EXPECT_FALSE(jobs::Init(0, nullptr, 0));
  EXPECT_EQ(LogRecorder::Count("g_JobsState == JobsState::None"), 1u);
  EXPECT_FALSE(jobs::AddJob(nullptr, "null", -1));

  TestJob& first = NewJob("first", {JobState::Completed});
  ASSERT_TRUE(jobs::AddJob(&first, "first", -1));
  EXPECT_EQ(jobs::RunQueue(-1), 1);
  const int firstId = CompletedJobId("first");
  ASSERT_GE(firstId, 0);
  jobs::Shutdown();
  EXPECT_EQ(jobs::GetState(), JobsState::None);
  // Shutdown finished the completed job that was still queued.
  EXPECT_EQ(first.finishCalls, 1) << "Shutdown finished the job nobody finished";

  LogRecorder::Clear();
  TestJob& late = NewJob("late", {JobState::Completed});
  EXPECT_FALSE(jobs::AddJob(&late, "late", -1));
  EXPECT_EQ(LogRecorder::Count("g_Queues != nullptr"), 1u);
  jobs::Shutdown();
  EXPECT_EQ(LogRecorder::Count("g_JobsState == JobsState::Running"), 1u);

  ASSERT_TRUE(jobs::Init(0, nullptr, 0));
  ASSERT_TRUE(jobs::AddJob(&late, "late", -1));
  jobs::RunQueue(-1);
  EXPECT_EQ(CompletedJobId("late"), firstId + 1) << "job ids keep counting across Init";
  LogRecorder::Clear();
  // A null name is accepted, but the failed check is logged.
  ASSERT_TRUE(jobs::AddJob(&early, nullptr, -1));
  EXPECT_EQ(LogRecorder::Count("name != nullptr"), 1u);
}

TEST_F(JobsTest, PassesStepOnlyQueuedJobsThatHaveNotEnded) {
  ASSERT_TRUE(jobs::Init(0, nullptr, 0));
  TestJob& added = NewJob("added", {JobState::Completed});
  TestJob& adder = NewJob("adder", {JobState::Running, JobState::Completed});
  adder.onRun = [&] {
    if (adder.runs == 1) jobs::AddJob(&added, "added", -1);
  };
  TestJob& slow = NewJob("slow", {JobState::NotStarted, JobState::NotStarted, JobState::Failed});
  ASSERT_TRUE(jobs::AddJob(&adder, "adder", -1));
  ASSERT_TRUE(jobs::AddJob(&slow, "slow", -1));
  EXPECT_EQ(added.runs, 0) << "nothing runs before a pass";

  // Pass one steps adder and slow, and the job adder adds during that pass waits. Pass two steps
  // all three (3): adder completes, slow stays NotStarted, added completes. Pass three steps only
  // slow, which fails (1). Pass four finds nothing (0).
  EXPECT_EQ(jobs::RunQueue(-1), 2);
  EXPECT_EQ(added.runs, 0) << "a job added during a pass waits for the next one";
  EXPECT_EQ(jobs::RunQueue(-1), 3);
  EXPECT_EQ(added.runs, 1);
  EXPECT_EQ(slow.runs, 2) << "NotStarted after a step is stepped again";
  EXPECT_EQ(jobs::RunQueue(-1), 1);
  EXPECT_EQ(jobs::RunQueue(-1), 0) << "ended jobs are never stepped again";
  EXPECT_EQ(adder.runs, 2);
  EXPECT_EQ(added.runs, 1);
  EXPECT_EQ(slow.runs, 3);
  // Slow's Failed state is the only thing that produces a warning, the "Job Error: " line.
  EXPECT_EQ(LogRecorder::Texts(kSdkLogWarning).size(), 1u);
  EXPECT_EQ(LogRecorder::Texts(kSdkLogWarning)[0].rfind("Job Error: ", 0), 0u);
}

TEST_F(JobsTest, FinishingOrCancellingTwiceActsOnce) {
  ASSERT_TRUE(jobs::Init(0, nullptr, 0));
  TestJob& done = NewJob("done", {JobState::Completed});
  TestJob& cancelled = NewJob("cancelled", {JobState::Running});
  ASSERT_TRUE(jobs::AddJob(&done, "done", -1));
  ASSERT_TRUE(jobs::AddJob(&cancelled, "cancelled", -1));
  jobs::RunQueue(-1);

  // A second FinishJob of the same job returns false, while a second CancelJob still returns true.
  // Each job's listeners are told once either way.
  EXPECT_TRUE(jobs::FinishJob(&done));
  EXPECT_FALSE(jobs::FinishJob(&done));
  EXPECT_TRUE(jobs::CancelJob(&cancelled));
  EXPECT_TRUE(jobs::CancelJob(&cancelled));
  jobs::RunQueue(-1);
  EXPECT_EQ(done.finishCalls, 1);
  EXPECT_EQ(done.releases, 1);
  EXPECT_EQ(cancelled.cancelCalls, 1);
  EXPECT_EQ(cancelled.GetState(), JobState::Cancelled);

  // Once the job has left its queue, finishing it again releases nothing.
  EXPECT_TRUE(jobs::FinishJob(&done));
  const int runsBefore = cancelled.runs;
  jobs::RunQueue(-1);
  EXPECT_EQ(done.releases, 1);
  EXPECT_EQ(cancelled.runs, runsBefore) << "a cancelled job stays queued, unstepped";
  EXPECT_EQ(cancelled.finishCalls, 0);
}

TEST_F(JobsTest, APassByTheLastIndexSkipsTheMainQueueListeners) {
  ASSERT_TRUE(jobs::Init(0, nullptr, 0));
  jobs::RunQueue(0);  // with no worker, queue 0 is the main-thread queue
  EXPECT_EQ(Events(), (std::vector<std::string>{"init"}));
  // Only a pass with index -1 notifies the main-pass listeners.
  jobs::RunQueue(-1);
  EXPECT_EQ(Events(), (std::vector<std::string>{"init", "main-pass"}));
}

TEST_F(JobsTest, ShutdownStopsTheWorkerRunsOneMainPassFinishesJobsThenTellsListeners) {
  // With one worker, queue 0 belongs to the worker and -1 is the main queue.
  ASSERT_TRUE(jobs::Init(1, nullptr, 0));
  TestJob& polling = NewJob("polling", {JobState::Running});
  TestJob& waiting = NewJob("waiting", {JobState::Completed});
  polling.onRun = [] { Record("poll"); };
  ASSERT_TRUE(jobs::AddJob(&polling, "polling", 0));
  ASSERT_TRUE(jobs::AddJob(&waiting, "waiting", -1));
  jobs::RunQueue(-1);
  ASSERT_TRUE(PumpMainQueue([&] { return polling.runs > 3; })) << "the worker polls a running job continuously";

  {
    std::lock_guard lock(g_eventsMutex);
    g_events.clear();
  }
  jobs::Shutdown();
  std::vector<std::string> events = Events();
  // Polls recorded before the main pass are allowed; none may come after it.
  const auto mainPass = std::find(events.begin(), events.end(), "main-pass");
  EXPECT_EQ(std::find(mainPass, events.end(), "poll"), events.end()) << "the worker had stopped before the main pass";
  events.erase(std::remove(events.begin(), events.end(), "poll"), events.end());
  // Without the polls, the order must be exactly: the main pass, both finishes in this order, then
  // the shutdown listener.
  EXPECT_EQ(events, (std::vector<std::string>{"main-pass", "finished:polling", "finished:waiting", "shutdown"}));
  EXPECT_EQ(polling.releases, 1);
  EXPECT_EQ(waiting.releases, 1);
  EXPECT_EQ(jobs::RunQueue(-1), 0);
}

// Counts CPU time for the whole process, so a spinning worker thread would show up here.
double ProcessCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

TEST_F(JobsTest, AnIdleWorkerWaitsInsteadOfSpinning) {
  ASSERT_TRUE(jobs::Init(1, nullptr, 0));
  const double before = ProcessCpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Under 0.1 s of CPU across a one-second sleep means the idle worker blocks instead of looping.
  EXPECT_LT(ProcessCpuSeconds() - before, 0.1);

  TestJob& woken = NewJob("woken", {JobState::Running, JobState::Completed});
  ASSERT_TRUE(jobs::AddJob(&woken, "woken", 0));
  ASSERT_TRUE(PumpMainQueue([&] { return woken.GetState() == JobState::Completed; })) << "adding a job wakes the worker";
  // Two runs: Running, then Completed, both on the worker that AddJob woke.
  EXPECT_EQ(woken.runs, 2);
}

}  // namespace
}  // namespace vorda::test

namespace vorda::test {
namespace {

// FinishJob from another thread while the worker keeps passing (a job of
// its own is still running): each finished job leaves its queue with its
// finish listeners told, whatever pass the request lands in.
TEST_F(JobsTest, JobsFinishedWhileTheWorkerPassesAreEachFinishedOnce) {
  // The busy job stays Running, so the worker keeps passing its queue while the 2000 finish
  // requests arrive.
  ASSERT_TRUE(jobs::Init(1, nullptr, 0));
  TestJob& busy = NewJob("busy", {JobState::Running});
  ASSERT_TRUE(jobs::AddJob(&busy, "busy", 0));
  std::vector<TestJob*> done;
  for (int i = 0; i < 2000; ++i) {
    done.push_back(&NewJob("done" + std::to_string(i), {JobState::Completed}));
    ASSERT_TRUE(jobs::AddJob(done.back(), "done", 0));
  }
  // Waits until every job has been stepped once, so each one is queued and completed when it is
  // finished.
  ASSERT_TRUE(PumpMainQueue([&] { return std::all_of(done.begin(), done.end(), [](TestJob* j) { return j->runs > 0; }); }));
  // These calls come from this thread while the worker is still passing, so each request can land
  // in any pass.
  for (TestJob* job : done) ASSERT_TRUE(jobs::FinishJob(job));
  EXPECT_TRUE(PumpMainQueue(
      [&] { return std::all_of(done.begin(), done.end(), [](TestJob* j) { return j->finishCalls == 1; }); },
      std::chrono::seconds(10)));
  // The busy job never ends on its own, so it is finished too before the fixture shuts down.
  EXPECT_TRUE(jobs::FinishJob(&busy));
}

}  // namespace
}  // namespace vorda::test
