/*
 * LiveContextTest gives each test a clean log, hooks whose wall clock is the fake set to kNow, and
 * a started job system. It destroys the context and stops the jobs at teardown. CreateContext
 * points a context at the fake discovery host and attaches status recorders for discovery and
 * sign-on. Discover drives one discovery request through main-queue passes and ticks, and
 * AccountBroadcastsOf filters the recorded log.
 */
#include "live_context_fixture.h"

#include <chrono>
#include <thread>

#include "vorda_sdk/core/discovery.h"
#include "vorda_sdk/core/jobs.h"
#include "vorda_sdk/core/service_entry_points.h"

namespace vorda::test {

LiveContextTest::LiveContextTest() {
  LogRecorder::Clear();
  // Starts from the hooks already installed so only the wall clock changes.
  SdkHooks hooks = InstalledSdkHooks();
  hooks.wallClockSeconds = &FakeWallClock::Now;
  InstallSdkHooks(hooks);
  FakeWallClock::Set(kNow);
  EXPECT_TRUE(jobs::Init(1, nullptr, 0));
}

LiveContextTest::~LiveContextTest() {
  DestroyContext();
  // Shutdown is called only while the job system reports Running.
  if (jobs::GetState() == JobsState::Running) jobs::Shutdown();
}

int LiveContextTest::CreateContext(const std::vector<std::string>& eventNames) {
  EnvironmentConfig environment;
  environment.host = ravo::test::FakeOnlineServices::kDiscoveryHost;
  PlatformProduct product;
  product.platformName = "Windows";
  product.productId = kApplicationId;
  product.platformNumber = 1;
  SdkVector<SdkString> names;
  for (const std::string& name : eventNames) names.push_back(SdkString(name.c_str()));
  context_ = OnlineServices::CreateContext(SharedSettings{}, environment, product, names);
  // A negative id means creation failed, and then no recorders are attached.
  if (context_ >= 0) {
    discoveryEvents_.Attach(discovery::getStatusListeners(context_));
    ssoEvents_.Attach(sso::getStatusListeners(context_));
  }
  return context_;
}

void LiveContextTest::DestroyContext() {
  if (context_ >= 0) OnlineServices::DestroyContext(context_);
  // Reset to -1 so the destructor's DestroyContext does nothing after an explicit destroy.
  context_ = -1;
}

void LiveContextTest::Tick() { OnlineServices::TickSubSystems(0.25f, context_); }

bool LiveContextTest::PumpUntil(const std::function<bool()>& done) {
  return PumpAndTick(done, [this] { Tick(); });
}

ErrorStatus LiveContextTest::Discover() {
  const ErrorStatus sent = discovery::requestServices(context_);
  // A failed send returns at once, without ticking.
  if (sent != ErrorStatus::Ok) return sent;
  Tick();  // reports Started before any answer can arrive
  SubSystem* discovery = Service(SubSystemId::Discovery);
  // The answer arrives with a main-queue pass; the outcome is read before a
  // tick could recover from it, then one tick reports it.
  EXPECT_TRUE(PumpMainQueue([discovery] {
    return discovery->getErrorStatus() != ErrorStatus::Ok || discovery->getFsm().getCurrent() == FsmState::Completed;
  })) << "discovery has no outcome";
  // Read before the tick below, which could recover from a failure.
  const ErrorStatus outcome = discovery->getErrorStatus();
  Tick();
  return outcome;
}

SubSystem* LiveContextTest::Service(SubSystemId id) {
  SubSystem* service = OnlineServices::FindSubSystem(id, context_);
  EXPECT_NE(service, nullptr) << getSubSystemIdName(id);
  return service;
}

std::vector<std::string> LiveContextTest::AccountBroadcastsOf(const std::string& name) {
  std::vector<std::string> lines;
  const std::string prefix = "[" + name + "] {";
  for (const LogLine& line : LogRecorder::Lines()) {
    // Keeps lines that start with "[name] {" and contain the "isInitialized" key.
    if (line.text.rfind(prefix, 0) == 0 && line.text.find("\"isInitialized\"") != std::string::npos) {
      lines.push_back(line.text);
    }
  }
  return lines;
}

}  // namespace vorda::test
