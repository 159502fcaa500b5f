// Notifications to a running launcher (the fake launcher, a real second
// process) and the launcher watcher's rows.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/logger.h"
#include "foundation/process_facts.h"
#include "platform/event.h"
#include "updater/launcher_notifications.h"
#include "support/fake_launcher.h"
#include "support/main_log_reader.h"
#include "support/scoped_main_log.h"
#include "support/test_machine.h"
#include "support/test_time.h"

namespace ravo {
namespace {

using namespace platform;
using namespace std::chrono_literals;
using nlohmann::json;

// A waitable handle on a child process (readable once it has ended).
class ChildProcess : public KernelObject {
 public:
  // pidfd_open returns a descriptor that becomes readable once the process ends, or a negative
  // value on failure, which the destructor skips.
  explicit ChildProcess(int pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~ChildProcess() override {
    if (fd_ >= 0) ::close(fd_);
  }
  // The platform wait functions poll this descriptor, so waiting on this object waits for the
  // child to end.
  int WaitFd() const override { return fd_; }

 private:
  int fd_;
};

// The class name is written as a stream inserter writes text: padded to the
// field width (with the default blank: this library cannot set the fill of a
// char16_t stream), on the side the adjustment says, and the width is spent
// on the prefix alone.
TEST(LauncherWindowClassTest, ThePrefixFollowsTheStreamsWidthAndAdjustment) {
  // The prefix "ravowndclass" has 12 characters. Width 5 is narrower than the prefix, so nothing
  // is padded. Width 14 puts 2 blanks before the prefix, and width 15 with left adjustment puts 3
  // blanks after it. "Steam" is written unpadded because the width was used up.
  struct Case {
    std::streamsize width;
    bool left;
    std::u16string expected;
  };
  const Case cases[] = {
      {0, false, u"ravowndclassSteam"},
      {5, false, u"ravowndclassSteam"},
      {14, false, u"  ravowndclassSteam"},
      {15, true, u"ravowndclass   Steam"},
  };
  for (const Case& c : cases) {
    std::basic_ostringstream<char16_t> out;
    out.width(c.width);
    if (c.left) out.setf(std::ios_base::left, std::ios_base::adjustfield);
    WriteLauncherWindowClassPrefix(out) << u"Steam";
    EXPECT_EQ(out.str(), c.expected) << "width " << c.width;
    // The width is reset to 0 after the prefix, as after a formatted insertion.
    EXPECT_EQ(out.width(), 0);
    EXPECT_TRUE(out.good());
  }
  std::basic_ostringstream<char16_t> failed;
  failed.setstate(std::ios_base::failbit);
  WriteLauncherWindowClassPrefix(failed);
  EXPECT_TRUE(failed.str().empty()) << "a failed stream gets nothing";
}

class LauncherNotificationsTest : public test::MachineTest {
 protected:
  LauncherNotificationsTest() {
    // The storefront the fake launcher's window is found by; the destructor clears it so later
    // tests start without one.
    SetPatcherPlatform("Steam");
  }
  ~LauncherNotificationsTest() override {
    SetPatcherPlatform("");
  }
  std::unique_ptr<test::FakeLauncher> StartLauncher(json script = json::object(),
                                                    std::vector<std::pair<std::string, std::string>> env = {}) {
    // Storefront, an id, "--" and an extra argument go to the fake launcher's command line.
    return std::make_unique<test::FakeLauncher>(temp() / "launcher", std::move(script),
                                                std::vector<std::string>{"Steam", "480", "--", "-x"},
                                                std::filesystem::path{}, env);
  }
  std::vector<std::string> Log(const std::string& fragment) { return test::MainLogMessagesContaining(log_, fragment); }

  std::filesystem::path log_ = temp() / "tidewell.log";
  test::ScopedMainLog mainLog_{log_};
};

TEST_F(LauncherNotificationsTest, EachMessageArrivesWithItsParameters) {
  auto launcher = StartLauncher();
  for (int msg : {kLauncherMsgCheckFailed, kLauncherMsgNoUpdate, kLauncherMsgDownloadStarting,
                  kLauncherMsgUpdateFailed}) {
    SendLauncherMessage(msg);
  }
  OnUpdateCheckResult("1.2.3.4");
  OnUpdateCheckResult("");
  struct Row {
    UINT msg;
    std::uint64_t wParam;
    std::int64_t lParam;
    std::size_t count;
  } rows[] = {
      {0x800B, 0x00030004, 0x00010002, 1}, {0x8068, 0, 0, 1}, {0x8069, 0, 0, 1},
      {0x806A, 0, 0, 1},                   {0x806C, 0, 0, 2},
  };
  // One id arrives twice: the empty result shares it with one of the four plain sends.
  for (const auto& row : rows) {
    auto seen = launcher->Messages(row.msg);
    ASSERT_EQ(seen.size(), row.count) << std::hex << row.msg;
    for (const auto& m : seen) {
      EXPECT_EQ(m["wparam"], row.wParam) << std::hex << row.msg;
      EXPECT_EQ(m["lparam"], row.lParam) << std::hex << row.msg;
    }
  }
  // One notification line for the version and one error line for the empty result, and no failure
  // lines.
  EXPECT_EQ(Log("Update notification sent to Launcher").size(), 1u);
  EXPECT_EQ(Log("Notifying update check error").size(), 1u);
  EXPECT_TRUE(Log("Could not").empty());
}

TEST_F(LauncherNotificationsTest, NoWindowOfThisStorefrontSendsNothing) {
  auto launcher = StartLauncher();
  // Switched after the launcher is running, so no window matches the class.
  SetPatcherPlatform("Epic");
  EXPECT_EQ(FindLauncherWindow(), nullptr);
  EXPECT_FALSE(NotifyLauncher(kLauncherMsgNoUpdate, 0, 0));
  OnUpdateCheckResult("2.0.0.1");
  EXPECT_EQ(Log("Could not find launcher window for DRM Epic while sending update notification").size(), 2u);
  auto failed = Log("Could not send update notification message. Error code: ");
  ASSERT_EQ(failed.size(), 1u);
  auto entries = test::ReadMainLog(log_);
  for (const auto& e : entries) {
    // Every line carries the source tidewell.cpp, and the "Could not" lines are at ERROR level.
    EXPECT_EQ(e.source, "tidewell.cpp");
    if (e.message.find("Could not") == 0) {
      EXPECT_EQ(e.level, "ERROR");
    }
  }
  SetPatcherPlatform("Steam");
  EXPECT_EQ(FindLauncherWindow(), launcher->Window());
  EXPECT_TRUE(launcher->Messages(kLauncherMsgNoUpdate).empty());
}

TEST_F(LauncherNotificationsTest, HungLauncherFailsAndIsLogged) {
  // A 200 ms threshold makes the stopped fake launcher count as hung soon.
  auto launcher = StartLauncher(json::object(), {{"RAVO_HUNG_THRESHOLD_MS", "200"}});
  // Once the window stops pumping messages, sends to it time out.
  ASSERT_TRUE(PostMessageW(launcher->Window(), test::kFakeLauncherStopPumping, 0, 0));
  ASSERT_TRUE(test::WaitUntil([&] { return IsHungAppWindow(launcher->Window()) != 0; }, 3s, 10ms));
  EXPECT_FALSE(NotifyLauncher(kLauncherMsgCheckFailed, 0, 0));
  OnUpdateCheckResult("1.0.0.0");
  auto failed = Log("Could not send update notification message. Error code: ");
  ASSERT_EQ(failed.size(), 1u);
  // The failure line carries ERROR_TIMEOUT as its code.
  EXPECT_EQ(failed[0], "Could not send update notification message. Error code: " + std::to_string(ERROR_TIMEOUT));
}

TEST_F(LauncherNotificationsTest, VersionThatDoesNotParseIsNotAnnounced) {
  auto launcher = StartLauncher();
  OnUpdateCheckResult("1.x.3.4");
  EXPECT_EQ(Log("Could not parse update version 1.x.3.4").size(), 1u);
  EXPECT_TRUE(launcher->Messages(kLauncherMsgUpdateReady).empty());
}

// ---- the watcher --------------------------------------------------------------

LRESULT SplashProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) { return DefWindowProcW(hwnd, msg, wParam, lParam); }

class WatcherTest : public LauncherNotificationsTest {
 protected:
  WatcherTest() {
    // A function-local static registers the class once per process, across all WatcherTest tests.
    static bool registered = [] {
      WNDCLASSEXW wc;
      wc.lpfnWndProc = SplashProc;
      wc.lpszClassName = u"ravotidewell";
      return RegisterClassExW(&wc) != 0;
    }();
    EXPECT_TRUE(registered);
    // A tiny popup standing in for the splash; SplashGotClose looks for WM_CLOSE in its queue.
    splash_ = CreateWindowExW(0, u"ravotidewell", u"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    quit_.reset(CreateEventW(nullptr, 1, 0, nullptr));
    // Saved here and restored in the destructor; the 10 ms poll keeps quit waits short.
    saved_ = LauncherWaitSettings();
    LauncherWaitSettings().quitPollMs = 10;
    watch_.quitEvent = quit_.get();
    // Returns null for the first nullPolls_ polls and then the launcher handle, as if the launcher
    // started late.
    watch_.launcherProcess = [this] {
      ++polls_;
      return polls_ > nullPolls_ ? launcherHandle_.get() : nullptr;
    };
    watch_.updatePending = [this] { return pending_.load(); };
    watch_.startedFolder = [] { return std::filesystem::path("/games/app-1.0.0.0"); };
    watch_.restartLauncher = [this] {
      events_.push_back("restart");
      return restartWorks_;
    };
    watch_.splashWindow = [this] { return splash_; };
    // Records the pause instead of sleeping, so the order of restart and sleep can be checked.
    watch_.sleep = [this](DWORD ms) { events_.push_back("sleep " + std::to_string(ms)); };
  }
  ~WatcherTest() override {
    LauncherWaitSettings() = saved_;
    DestroyWindow(splash_);
    MSG msg;
    // Empties this thread's message queue so no message carries into the next test.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
  }
  void Run() {
    // The watcher runs on its own thread, as it would in the updater; join makes Run block until
    // it exits.
    std::thread watcher([this] { WatchLauncherProcess(watch_); });
    watcher.join();
  }
  bool SplashGotClose() {
    MSG msg;
    return PeekMessageW(&msg, splash_, WM_CLOSE, WM_CLOSE, PM_REMOVE) != 0;
  }
  void UseLauncher(test::FakeLauncher& launcher) { launcherHandle_.reset(new ChildProcess(launcher.pid())); }

  HWND splash_ = nullptr;
  UniqueHandle quit_;
  UniqueHandle launcherHandle_;
  LauncherWatch watch_;
  LauncherWaits saved_;
  std::atomic<int> polls_{0};
  int nullPolls_ = 0;
  std::atomic<bool> pending_{false};
  bool restartWorks_ = true;
  std::vector<std::string> events_;
};

TEST_F(WatcherTest, QuitBeforeAnyLauncherClosesTheWindow) {
  std::thread setter([this] {
    test::WaitUntil([this] { return polls_.load() >= 3; }, 10s, 1ms);
    SetEvent(quit_.get());
  });
  // No launcher ever appears; the setter sets quit after three empty polls.
  nullPolls_ = 1 << 30;
  Run();
  setter.join();
  EXPECT_GT(polls_.load(), 1);  // polled again after each empty wait
  EXPECT_TRUE(SplashGotClose());
  EXPECT_EQ(Log("Quit event signaled, exit loop").size(), 1u);
  EXPECT_EQ(Log("Exiting launcher process watcher").size(), 1u);
  EXPECT_TRUE(events_.empty());
}

TEST_F(WatcherTest, QuitWhileTheLauncherRunsLeavesTheWindowAlone) {
  auto launcher = StartLauncher();
  UseLauncher(*launcher);
  // Set before Run, but the launcher is found on the first poll, so the watcher exits without
  // closing the window.
  SetEvent(quit_.get());
  Run();
  EXPECT_FALSE(SplashGotClose());
  EXPECT_EQ(Log("Got launcher process. Started off /games/app-1.0.0.0").size(), 1u);
  EXPECT_EQ(Log("Exiting launcher process watcher").size(), 1u);
  EXPECT_TRUE(Log("Quit event signaled").empty());
}

TEST_F(WatcherTest, LauncherEndingWithoutUpdateClosesTheWindow) {
  auto launcher = StartLauncher();
  UseLauncher(*launcher);
  nullPolls_ = 3;  // started late by the update-check thread
  // The launcher ends once the watcher has it.
  std::thread ender([&] {
    test::WaitUntil([this] { return polls_.load() > 3; }, 10s, 1ms);
    PostMessageW(launcher->Window(), test::kFakeLauncherExit, 0, 0);
  });
  Run();
  ender.join();
  // Three empty polls, then the one that returned the handle.
  EXPECT_EQ(polls_.load(), 4);
  EXPECT_TRUE(SplashGotClose());
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(Log("Restarting").empty());
}

TEST_F(WatcherTest, PendingUpdateRestartsPausesThenCloses) {
  auto launcher = StartLauncher();
  UseLauncher(*launcher);
  pending_ = true;
  PostMessageW(launcher->Window(), test::kFakeLauncherExit, 0, 0);
  Run();
  // The restart is followed by a 2000 ms pause, and only then is the window closed.
  EXPECT_EQ(events_, (std::vector<std::string>{"restart", "sleep 2000"}));
  EXPECT_TRUE(SplashGotClose());
  auto entries = test::ReadMainLog(log_);
  std::vector<std::string> messages;
  for (const auto& e : entries) messages.push_back(e.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"Got launcher process. Started off /games/app-1.0.0.0",
                                                "Restarting launcher to apply update", "Tidewell is restarting",
                                                "Exiting launcher process watcher"}));
}

TEST_F(WatcherTest, FailedRestartIsLoggedAndStillCloses) {
  auto launcher = StartLauncher();
  UseLauncher(*launcher);
  pending_ = true;
  restartWorks_ = false;
  PostMessageW(launcher->Window(), test::kFakeLauncherExit, 0, 0);
  Run();
  // No pause follows a failed restart, but the window still gets WM_CLOSE.
  EXPECT_EQ(events_, (std::vector<std::string>{"restart"}));
  EXPECT_TRUE(SplashGotClose());
  auto errors = Log("Could not restart the launcher");
  EXPECT_EQ(errors.size(), 1u);
}

}  // namespace
}  // namespace ravo
