/*
 * Tests the smaller start-up pieces on a test machine. These are recognising a relaunched copy's
 * arguments, removing the program path and update-URL options from saved arguments, and the
 * per-storefront .args file. They also cover the named instance mutexes and the hand-over, the
 * telemetry guard and the ready-state signal. Most of these read the patcher platform set through
 * SetPatcherPlatform, so the fixture resets it to empty after each test.
 */
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/process_globals.h"
#include "patcher/instance_mutex.h"
#include "patcher/launch_args.h"
#include "patcher/patcher_state.h"
#include "patcher/tidewell.h"
#include "platform/mutex.h"
#include "support/test_machine.h"
#include "yorl/yorl_start.h"

namespace ravo {
namespace {

using platform::WString;

class StartupPartsTest : public test::MachineTest {
 protected:
  ~StartupPartsTest() override { SetPatcherPlatform(""); }
};

// FirstArgumentIs compares exactly and needs at least one argument after the platform name. For
// Steam, the app id is read like a number that skips leading blanks and stops at trailing text. A
// value beyond 32 bits, or no digits at all, gives 0.
TEST_F(StartupPartsTest, RecognisesARelaunchedCopyAndItsSteamAppId) {
  struct Case {
    std::vector<WString> argv;
    const char* platform;
    bool firstIsPlatform;
    std::int32_t appId;
  } cases[] = {
      {{u"p", u"Steam", u"480", u"--"}, "Steam", true, 480},
      {{u"p", u"Steam", u"480abc"}, "Steam", true, 480},      // trailing text accepted
      {{u"p", u"Steam", u"  -12"}, "Steam", true, -12},       // leading blanks accepted
      {{u"p", u"Steam", u"abc"}, "Steam", true, 0},           // no number
      {{u"p", u"Steam", u"99999999999"}, "Steam", true, 0},   // beyond 32 bits
      {{u"p", u"Steam"}, "Steam", false, 0},                  // no app id argument
      {{u"p", u"steam", u"480"}, "Steam", false, 0},          // exact comparison
      {{u"p", u"Epic", u"--"}, "Epic", true, 1},              // other storefronts give 1
      {{u"p", u"Epic"}, "Epic", false, 1},
      {{u"p", u"Tarvi Launcher", u"--"}, "Tarvi Launcher", true, 1},
      {{u"p", u"-EpicPortal", u"x"}, "Epic", false, 0},
      {{u"p"}, "Steam", false, 0},
  };
  for (const auto& c : cases) {
    SetStartupArguments(c.argv, "");
    SetPatcherPlatform(c.platform);
    EXPECT_EQ(FirstArgumentIs(c.platform), c.firstIsPlatform) << ::testing::PrintToString(c.argv.size());
    EXPECT_EQ(ReadSteamAppIdArgument(), c.appId) << c.platform << " " << c.argv.size();
  }
}

// The program path is either a quoted token or the text up to the first blank. It is dropped
// together with the blanks after it. An unclosed quote still ends at a blank, so "\"unclosed a"
// keeps "a".
TEST_F(StartupPartsTest, SavedArgumentsLoseTheProgramPath) {
  struct Case {
    std::u16string commandLine;
    std::u16string saved;
  } cases[] = {
      {u"\"C:\\Program Files\\Tidewell.exe\" a b", u"a b"},
      {u"C:\\Tidewell.exe a b", u"a b"},
      {u"C:\\Tidewell.exe   a b", u"a b"},
      {u"C:\\Tidewell.exe", u""},  // only the program path
      {u"\"C:\\x y\\Tidewell.exe\"", u""},
      {u"\" \" None", u"None"},
      {u"\"unclosed a", u"a"},
      {u"", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WithoutProgramPath(c.commandLine), c.saved);
  }
}

// Each option is removed up to the next blank, while the blanks on both sides stay, which leaves
// two double blanks here.
TEST_F(StartupPartsTest, StripsEveryUpdateUrlOptionButKeepsTheBlanks) {
  WString text = u"a --update-url=https://x/y.json b --update-url= c";
  StripUpdateUrlArgument(text);
  EXPECT_EQ(text, u"a  b  c");
}

// The file lands under the storefront's folder in .config without the program path. Reading with
// true strips the update-URL option, and a missing file reads as empty.
TEST_F(StartupPartsTest, WritesAndReadsTheArgumentsFile) {
  SetPatcherPlatform("Epic");
  WriteLaunchArgs(u"prog.exe one --update-url=https://h/m.json two");
  auto file = home() / ".config" / "RAVO Launcher" / "Epic" / ".args";
  EXPECT_EQ(test::ReadFile(file), "one --update-url=https://h/m.json two");
  EXPECT_EQ(ReadLaunchArgs(false), u"one --update-url=https://h/m.json two");
  EXPECT_EQ(ReadLaunchArgs(true), u"one  two");
  std::filesystem::remove(file);
  EXPECT_EQ(ReadLaunchArgs(true), u"");
}

// Each pause is asked for with 500 ms. Closing the other holder on the third pause lets the wait
// succeed after exactly three. In the second part the holder never releases, so the wait gives up
// after 10 pauses and answers false.
TEST_F(StartupPartsTest, WaitsForTheLauncherInstanceToEnd) {
  SetPatcherPlatform("Steam");
  EXPECT_EQ(LauncherInstanceMutexName(), u"Local\\ravolauncherinstanceSteam");
  EXPECT_EQ(PatcherInstanceMutexName(), u"PatcherInstanceMutexSteam");
  // Another holder ends after the third attempt.
  platform::HANDLE launcher = platform::CreateMutexW(nullptr, 1, u"ravolauncherinstanceSteam");
  int pauses = 0;
  EXPECT_TRUE(WaitForLauncherInstanceExit([&](platform::DWORD ms) {
    EXPECT_EQ(ms, 500u);
    if (++pauses == 3) platform::CloseHandle(launcher);
  }));
  EXPECT_EQ(pauses, 3);
  EXPECT_FALSE(IsLauncherInstanceRunning()) << "the probe's own mutex was closed again";

  launcher = platform::CreateMutexW(nullptr, 1, u"ravolauncherinstanceSteam");
  pauses = 0;
  EXPECT_FALSE(WaitForLauncherInstanceExit([&](platform::DWORD) { ++pauses; }));
  EXPECT_EQ(pauses, 10);
  platform::CloseHandle(launcher);
}

// Both calls answer false here, yet the launcher handle is held afterwards. The hand-over closes
// both handles and sets them to null, so the launcher mutex is free again.
TEST_F(StartupPartsTest, TakesTheLauncherInstanceMutexAndHandsItOver) {
  SetPatcherPlatform("Epic");
  EXPECT_FALSE(AcquireLauncherInstanceMutex(false));
  EXPECT_FALSE(AcquireLauncherInstanceMutex(true));
  ASSERT_NE(LauncherInstanceMutexHandle, nullptr);
  EXPECT_TRUE(IsLauncherInstanceRunning());
  PatcherInstanceMutexHandle = platform::CreateMutexW(nullptr, 1, PatcherInstanceMutexName());
  HandOverToLauncher();
  EXPECT_EQ(LauncherInstanceMutexHandle, nullptr);
  EXPECT_EQ(PatcherInstanceMutexHandle, nullptr);
  EXPECT_FALSE(IsLauncherInstanceRunning()) << "released for the launcher to take";
}

// Without a configuration, InitTelemetry starts nothing. A guard built from Start stops the layer
// when it leaves scope.
TEST_F(StartupPartsTest, TelemetryIsNotStartedWithoutAConfiguration) {
  {
    TelemetryShutdownGuard guard = InitTelemetry("Steam", false);
    EXPECT_FALSE(guard.Started);
  }
  EXPECT_FALSE(TelemetryManager::Running());
  {
    TelemetryShutdownGuard guard(TelemetryManager::Start(nullptr));
    EXPECT_TRUE(TelemetryManager::Running());
  }
  EXPECT_FALSE(TelemetryManager::Running()) << "the guard stops what was started";
}

// The signal comes before the wait, so WaitForReadyState, called with ReadyState's mutex held,
// returns at once because the flag is already set.
TEST_F(StartupPartsTest, ReadyStateSignalledEarlyEndsTheWaitAtOnce) {
  SignalReadyState();
  std::unique_lock lock(ReadyState.mutex);
  WaitForReadyState(lock);
  EXPECT_TRUE(ReadyState.flag);
}

}  // namespace
}  // namespace ravo
