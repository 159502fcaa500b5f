// A provider context against the loopback fake of the online services: the
// program's hooks with the fake's CA and connect-to entries, the job system
// with its one worker, a wall clock the test sets, and helpers that tick the
// context the way the program's ticker does (main queue, then the tick).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "fake_services_fixture.h"
#include "test_service.h"
#include "vorda_sdk/core/online_services.h"

namespace vorda::test {

class LiveContextTest : public FakeServicesTest {
 protected:
  static constexpr const char* kApplicationId = "test-app";
  static constexpr std::int64_t kNow = 1'700'000'000;

  LiveContextTest();
  ~LiveContextTest() override;

  // A context for the fake's discovery host (telemetry too with `eventNames`); its id.
  int CreateContext(const std::vector<std::string>& eventNames = {});
  void DestroyContext();
  void Tick();
  // Ticks (after a main-queue pass each time) until `done` holds; false after 30 s.
  bool PumpUntil(const std::function<bool()>& done);
  // Sends the discovery request and waits for its outcome (Completed or Failed).
  ErrorStatus Discover();
  // The service `id` of the context (a failure when it has none).
  SubSystem* Service(SubSystemId id);
  // The log lines "[<name>] {...}": the account broadcasts a service logged.
  static std::vector<std::string> AccountBroadcastsOf(const std::string& name);

  int context_ = -1;
  StatusRecorder discoveryEvents_;
  StatusRecorder ssoEvents_;
};

}  // namespace vorda::test
