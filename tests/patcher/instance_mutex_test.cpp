// The launcher's instance mutex: the wait for a launcher that is exiting,
// and the hand-over of the mutex to the launcher.
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/process_facts.h"
#include "patcher/instance_mutex.h"
#include "patcher/patcher_state.h"
#include "platform/mutex.h"
#include "support/test_machine.h"

namespace ravo {
namespace {

using platform::WString;

// Each test picks a storefront, whose name ends both mutex names; the destructor sets it back to
// empty so no later test inherits it.
class InstanceMutexTest : public test::MachineTest {
 protected:
  ~InstanceMutexTest() override { SetPatcherPlatform(""); }
};

TEST_F(InstanceMutexTest, WaitsForTheLauncherInstanceToEnd) {
  SetPatcherPlatform("Steam");
  EXPECT_EQ(LauncherInstanceMutexName(), u"Local\\ravolauncherinstanceSteam");
  EXPECT_EQ(PatcherInstanceMutexName(), u"PatcherInstanceMutexSteam");
  // Another holder ends after the third attempt.
  platform::HANDLE launcher = platform::CreateMutexW(nullptr, 1, u"ravolauncherinstanceSteam");
  int pauses = 0;
  // Each pause is asked for 500 ms. Closing the holder during the third pause frees the mutex, so
  // the next probe finds it free and the wait returns true after exactly three pauses.
  EXPECT_TRUE(WaitForLauncherInstanceExit([&](platform::DWORD ms) {
    EXPECT_EQ(ms, 500u);
    if (++pauses == 3) platform::CloseHandle(launcher);
  }));
  EXPECT_EQ(pauses, 3);
  EXPECT_FALSE(IsLauncherInstanceRunning()) << "the probe's own mutex was closed again";

  launcher = platform::CreateMutexW(nullptr, 1, u"ravolauncherinstanceSteam");
  pauses = 0;
  // While the holder keeps the mutex, the wait gives up after ten pauses and returns false. At 500
  // ms each, that is about five seconds.
  EXPECT_FALSE(WaitForLauncherInstanceExit([&](platform::DWORD) { ++pauses; }));
  EXPECT_EQ(pauses, 10);
  platform::CloseHandle(launcher);
}

TEST_F(InstanceMutexTest, TakesTheLauncherInstanceMutexAndHandsItOver) {
  SetPatcherPlatform("Epic");
  // No other process holds the mutex, so both calls return false and the handle is left set, which
  // the running check then sees as held.
  EXPECT_FALSE(AcquireLauncherInstanceMutex(false));
  EXPECT_FALSE(AcquireLauncherInstanceMutex(true));
  ASSERT_NE(LauncherInstanceMutexHandle, nullptr);
  EXPECT_TRUE(IsLauncherInstanceRunning());
  PatcherInstanceMutexHandle = platform::CreateMutexW(nullptr, 1, PatcherInstanceMutexName());
  // The hand-over clears both handles to null, which frees the launcher's mutex for the launcher
  // to take.
  HandOverToLauncher();
  EXPECT_EQ(LauncherInstanceMutexHandle, nullptr);
  EXPECT_EQ(PatcherInstanceMutexHandle, nullptr);
  EXPECT_FALSE(IsLauncherInstanceRunning()) << "released for the launcher to take";
}

}  // namespace
}  // namespace ravo
