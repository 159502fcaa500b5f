// The start task: to relaunch itself from its versioned copy, this program
// registers a one-time task that runs the copy, runs it at once and deletes it
// again, so that the copy is started by the task service, detached from the
// storefront's processes (with the highest run level when this process is
// elevated). The registration runs on a detached thread of its own; the
// relaunch waits for its outcome for a short time through the registrar.
// Nothing here logs: the relaunch reports the outcome. What the platform notes
// on the way (a damaged task record, a refused machine folder) reaches the log
// before the registration says it is done, and so before this process may end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/checked_mutex.h"
#include "platform/types.h"

namespace ravo {

// Connects the relaunch (main thread) and the registration thread. The flags
// live in a shared record that the registration thread keeps alive until it
// ends, so a registration that outlives the relaunch never touches freed state.
class StartTaskRegistrar {
 public:
  struct State {
    // Guards `abandoned` and `begun` and hands Done over to the wait; the
    // registration itself runs without it.
    platform::CheckedMutex mutex{"start task registration"};
    std::condition_variable_any finished;  // notified once the registration has finished
    std::atomic<bool> Done{false};     // the registration has finished, well or not
    std::atomic<bool> Failed{false};   // set when it begins, cleared once the task has started
    std::atomic<bool> Started{false};  // a registration thread was started
    bool abandoned = false;            // under mutex: the wait gave up before the registration began
    bool begun = false;                // under mutex: the registration began; it is waited for to its end
  };

  StartTaskRegistrar() = default;
  StartTaskRegistrar(const StartTaskRegistrar&) = delete;
  StartTaskRegistrar& operator=(const StartTaskRegistrar&) = delete;

  const std::shared_ptr<State>& state() const { return state_; }

  // The relaunch's wait: when a registration thread was started, waits until
  // it is done, for at most `limit` before the registration begins (once it
  // has begun it is waited for to its end). True when it finished and the task
  // started. A wait that gives up first marks the registration abandoned, so
  // it neither registers nor starts anything later. Main thread.
  bool WaitForTaskStart(std::chrono::milliseconds limit);

  // Test seams: run on the registration thread before it takes the lock, once
  // it has begun (before the task service is asked anything), and once the
  // registration has finished (well or not, or abandoned); and on the waiting
  // thread, without the lock, once the wait has seen the registration begun
  // and goes on to wait for its end.
  std::function<void()> beforeRegistration;
  std::function<void()> onceBegun;
  std::function<void()> afterRegistration;
  std::function<void()> onceWaitingForTheEnd;

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// What the registration thread receives and owns.
struct StartTaskRequest {
  bool highestPrivileges = false;
  bool runNow = true;
  platform::WString workingFolder;
  platform::WString arguments;
  platform::WString executablePath;
  platform::WString taskName;
};

// Starts the registration thread for `request` (detached; it keeps the
// registrar's state alive) and sets Started. False when no thread could be
// started; then nothing happens.
bool RegisterStartTaskAsync(StartTaskRegistrar& registrar, const platform::WString& taskName,
                            const platform::WString& executablePath, const platform::WString& arguments,
                            const platform::WString& workingFolder, bool highestPrivileges);

// The registration itself (the thread's body): unless the wait gave up before
// it began, replaces any task of that name with a new one (author "RAVO
// Launcher", interactive token, the run level only when highest, demand start,
// start when available, priority 4, idle wait "PT1M", a time trigger "Start
// RAVO Launcher" from 5 to 3600 hours after now, one exec action), runs it when
// `request.runNow`, and deletes it again once registered, whether its run
// started or not. The outcome is in the flags; Done is set last. `onceBegun`
// (a test seam) runs when it has begun, before anything is registered.
void RegisterStartTask(const std::shared_ptr<StartTaskRegistrar::State>& state, const StartTaskRequest& request,
                       const std::function<void()>& onceBegun = {});

// `local` plus `hours`, as the task boundaries write a local time:
// "YYYY-MM-DDTHH:MM:SS" (calendar arithmetic, no time zone).
platform::WString FormatTaskTime(const std::tm& local, int hours);

}  // namespace ravo
