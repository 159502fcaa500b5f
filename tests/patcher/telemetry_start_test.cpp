// Telemetry's start and stop around the run, and the ready signal that lets
// the main thread go on.
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/process_facts.h"
#include "foundation/process_state.h"
#include "patcher/tidewell.h"
#include "support/test_machine.h"
#include "yorl/yorl_start.h"

namespace ravo {
namespace {

using platform::WString;

class TelemetryStartTest : public test::MachineTest {
 protected:
  ~TelemetryStartTest() override { SetPatcherPlatform(""); }
};

TEST_F(TelemetryStartTest, TelemetryIsNotStartedWithoutAConfiguration) {
  {
    TelemetryShutdownGuard guard = InitTelemetry("Steam", false);
    EXPECT_FALSE(guard.Started);
  }
  EXPECT_FALSE(TelemetryManager::Instance().Running());
}

TEST_F(TelemetryStartTest, ReadyStateSignalledEarlyEndsTheWaitAtOnce) {
  SignalReadyState();
  std::unique_lock lock(ReadyState.mutex);
  WaitForReadyState(lock);
  EXPECT_TRUE(ReadyState.flag);
}

}  // namespace
}  // namespace ravo
