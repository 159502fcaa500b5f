// A service of the tests' own over the library's base class, and a fixture
// that runs it the way the program does: the library's hooks point at the
// log recorder, the program's JSON adapters, in-memory web requests
// (FakeWebRequests) and a clock the test moves; the process-wide account
// and running data are the fixture's; the test thread is the ticking thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_web_request.h"
#include "sdk_test_support.h"
#include "vorda_sdk/core/service_unit.h"
#include "vorda_sdk/core/shared_data.h"
#include "vorda_sdk/core/sub_system.h"

namespace vorda::test {

// Id Store (11), which no service of the library has; modes "None",
// "Fetch", "Post". Its command sends to the endpoint's base URL + a path;
// its handler runs the response prologue, records the call, completes on a
// 2xx answer and answers WebResponse_UnexpectedResponseCode otherwise.
class TestService final : public SubSystem {
 public:
  static constexpr std::uint32_t kFetch = 1;
  static constexpr std::uint32_t kPost = 2;
  // The checks of a command that needs neither discovery nor a user.
  static constexpr LockoutMask kOpenCommand =
      lockout::kStoreResult | lockout::kErrorStatusOk | lockout::kFsmStateNotOffline |
      lockout::kFsmStateNotResponsePending;

  struct Call {
    WebRequestStatus status;
    int code;
    std::string body;
    FsmState state;  // when the handler ran
    std::thread::id thread;
    ErrorStatus answer;
  };

  // Sends the application header unless told to use the bearer one.
  TestService() { useBearerAuth_ = false; }
  ~TestService() override;

  // A GET (mode Fetch) to base URL + `path` with the standard headers.
  ErrorStatus Fetch(const char* path, LockoutMask mask = kOpenCommand, std::uint32_t timeoutSeconds = 0);
  // Discovered, with `baseUrl`.
  void SetEndpoint(const char* baseUrl);
  // The next handled response sends a Fetch of `path` from inside the handler.
  void FollowUpWith(const std::string& path);
  void UseBearer(bool bearer) { useBearerAuth_ = bearer; }

  std::vector<Call> Calls();
  int TimeOuts();

  ErrorStatus handleWebResponse(WebRequest* webRequest) override;
  ErrorStatus onTimeOut() override;
  SubSystemId getSubSystemId() const override { return SubSystemId::Store; }
  const char* const* getModeNames() const override;

  using SubSystem::beginCommand;
  using SubSystem::BuildRequestUrl;
  using SubSystem::completeCommand;

 private:
  std::mutex mutex_;  // guards calls_, timeOuts_ and followUp_
  std::vector<Call> calls_;
  int timeOuts_ = 0;
  std::string followUp_;
};

// Records every (mode, previous, new) a service's state machine reports.
// Declare it before the service it watches: it must outlive it.
class FsmRecorder {
 public:
  struct Change {
    std::uint32_t mode;
    FsmState previous;
    FsmState current;
    bool operator==(const Change&) const = default;
  };
  void Attach(SubSystem& service) { service.getFsm().listeners().add(this, &FsmRecorder::OnChange); }
  std::vector<Change> Changes() {
    std::lock_guard lock(mutex_);
    return changes_;
  }

 private:
  void OnChange(std::uint32_t mode, FsmState previous, FsmState current) {
    std::lock_guard lock(mutex_);
    changes_.push_back({mode, previous, current});
  }
  std::mutex mutex_;
  std::vector<Change> changes_;
};

// Records the program's status events of one service: (mode, event).
class StatusRecorder {
 public:
  struct Event {
    std::uint32_t mode;
    StatusEventKind kind;
    bool operator==(const Event&) const = default;
  };
  void Attach(StatusListeners& listeners) { listeners.add(this, &StatusRecorder::OnStatus); }
  std::vector<Event> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t Count(StatusEventKind kind) {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const Event& event : events_) count += event.kind == kind ? 1 : 0;
    return count;
  }

 private:
  void OnStatus(std::uint32_t mode, StatusEventKind kind) {
    std::lock_guard lock(mutex_);
    events_.push_back({mode, kind});
  }
  std::mutex mutex_;
  std::vector<Event> events_;
};

class ServiceTest : public ::testing::Test {
 protected:
  static constexpr const char* kBaseUrl = "https://services.ravo.example/test/v1";

  ServiceTest();
  ~ServiceTest() override;

  static SdkHooks Hooks();
  // One worker, as the program runs the job system.
  static void StartJobs();
  // Pumps the main queue and ticks `service` until `done` holds.
  static bool PumpService(SubSystem& service, const std::function<bool()>& done);
  // The regular pool's free job numbers, and whether every job is free and idle.
  static bool RegularPoolIsIdle();
  // Pumps until the link is idle and its job is back in the pool.
  static bool PumpUntilDelivered(SubSystem& service);
  // Waits until the worker has sent a request to `url` (the job's time-out counts from then).
  static bool WaitUntilSent(const std::string& url);

  static AccountInfo& Account();
  static SharedSubSystemData& Shared();

  ScopedSdkHooks hooks_;
};

}  // namespace vorda::test
