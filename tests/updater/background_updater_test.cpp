// The background updater's wait loop: its three events, the start delay, the
// periodic pause and manual requests; the interval setting; the thread that
// the start-up sequence starts.
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/paths.h"
#include "foundation/process_facts.h"
#include "foundation/process_state.h"
#include "platform/event.h"
#include "platform/thread.h"
#include "support/main_log_reader.h"
#include "support/test_time.h"
#include "updater/background_fixture.h"
#include "updater/launcher_notifications.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using namespace platform;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks that fail at once: the machine has no network route.
class UpdaterLoopTest : public test::BackgroundUpdaterTest {
 protected:
  // Every check fails at once: the downloader's route hook reports no default route, so a check
  // ends without any request to the download service.
  UpdaterLoopTest() { hooks_.downloader.hasDefaultRoute = [] { return false; }; }

  // The loop's own lines, in order.
  std::vector<std::string> LoopLines() const {
    // Only the loop's own lines are kept, filtered by the updater's log source, so lines written
    // by the failing checks never reach the ElementsAre comparisons below.
    static const std::set<std::string> kLoopLines = {
        "Waiting for start event",     "Start event received, starting check for updates",
        "Manual update check",         "Manually checking for updates per user request",
        "Quitting update check thread", "Exiting update check"};
    std::vector<std::string> lines;
    for (const auto& entry : test::ReadMainLog(logPath_)) {
      if (entry.source == kBackgroundUpdaterUnit && kLoopLines.count(entry.message)) lines.push_back(entry.message);
    }
    return lines;
  }
  // checks_ is read under mutex_ because the loop's thread updates it through the fixture's hooks
  // while the test runs.
  int Checks() {
    std::lock_guard lock(mutex_);
    return checks_;
  }
};

TEST_F(UpdaterLoopTest, AQuitBeforeTheStartEndsTheDelayAndRunsNoCheck) {
  // With a ten-minute delay the join below returns in time only if the quit event cuts the delay
  // short.
  hooks_.startDelay = std::chrono::minutes(10);
  SetEvent(quitEvent_.get());
  SetEvent(updateEvent_.get());  // quit wins over a request made at the same time
  Start();
  loop_.join();
  EXPECT_THAT(LoopLines(), ElementsAre("Waiting for start event", "Quitting update check thread", "Exiting update check"));
  EXPECT_EQ(Checks(), 0);
  EXPECT_FALSE(fs::exists(UpdateFolder())) << "no check, no lock";
}

TEST_F(UpdaterLoopTest, PeriodicChecksFollowEachOtherAfterTheInterval) {
  // With periodic_ set, UpdateCheckEvent stays set after each background check, so the loop starts
  // the next check after each interval pause.
  periodic_ = true;
  std::vector<std::chrono::steady_clock::time_point> ends;
  // The fixture's counting hook is wrapped, not replaced, so WaitForChecks still sees each end;
  // ends is read only after Stop.
  auto counted = hooks_.checkEnded;
  hooks_.checkEnded = [&ends, counted] {
    ends.push_back(std::chrono::steady_clock::now());
    counted();
  };
  Start(60);  // 60 ms with the tests' interval unit
  SetEvent(updateEvent_.get());
  WaitForChecks(3);
  Stop();
  ASSERT_GE(ends.size(), 3u);
  // Waits are counted in whole milliseconds, so a pause may end a fraction early.
  for (std::size_t i = 1; i < ends.size(); ++i) EXPECT_GE(ends[i] - ends[i - 1], std::chrono::milliseconds(55));
  // Each periodic check logs the start-event line once, so its count matches the number of
  // recorded ends.
  EXPECT_EQ(Log("Start event received, starting check for updates").size(), ends.size());
  EXPECT_THAT(Log("Manual update check"), IsEmpty());
  EXPECT_THAT(Messages(), IsEmpty()) << "failed background checks tell the launcher nothing";
}

TEST_F(UpdaterLoopTest, AManualRequestEndsThePause) {
  periodic_ = true;
  Start(7200);  // a pause far longer than the test
  // The background check leaves the loop in its 7200-second pause; the manual request below must
  // end that pause, or Check(true) would wait far past the test.
  Check(false);
  Check(true);
  Stop();
  EXPECT_THAT(LoopLines(), ElementsAre("Waiting for start event", "Start event received, starting check for updates",
                                       "Manually checking for updates per user request", "Manual update check",
                                       "Exiting update check"));
  // Only the manual check reports its failure: from the download and from the check.
  EXPECT_THAT(Messages(), ElementsAre(kLauncherMsgCheckFailed, kLauncherMsgCheckFailed));
  EXPECT_EQ(WaitForSingleObject(manualEvent_.get(), 0), WAIT_TIMEOUT) << "the request was consumed";
}

// periodic_ stays false here, so after the one manual check the loop waits again until Stop's
// quit.
TEST_F(UpdaterLoopTest, AManualRequestWhileChecksAreOffRunsOneCheck) {
  Start();
  Check(true);
  Stop();
  EXPECT_THAT(LoopLines(), ElementsAre("Waiting for start event", "Manual update check", "Quitting update check thread",
                                       "Exiting update check"));
  EXPECT_EQ(Checks(), 1);
}

TEST_F(UpdaterLoopTest, AManualRequestDuringACheckIsServedNext) {
  bool first = true;
  auto counted = hooks_.checkEnded;
  hooks_.checkEnded = [&, counted] {
    // std::exchange makes this fire only at the first check's end, so the request arrives while
    // the loop is busy and must be served right after, without a new start event.
    if (std::exchange(first, false)) SetEvent(manualEvent_.get());
    counted();
  };
  Start();
  Check(false);
  WaitForChecks(2);
  Stop();
  EXPECT_THAT(LoopLines(), ElementsAre("Waiting for start event", "Start event received, starting check for updates",
                                       "Manual update check", "Quitting update check thread", "Exiting update check"));
}

TEST_F(UpdaterLoopTest, RunIsRefusedWhileItRuns) {
  Start();
  Check(true);
  // The second Run on the same updater is refused while the first still runs its loop.
  EXPECT_FALSE(updater_->Run(updateEvent_.get(), quitEvent_.get(), manualEvent_.get(), 900, UserData(), {}, {}, {}));
  Stop();
  // Once ended it may run again.
  ResetEvent(quitEvent_.get());
  std::thread again([this] { EXPECT_TRUE(updater_->Run(updateEvent_.get(), quitEvent_.get(), manualEvent_.get(), 900,
                                                       UserData(), {}, {}, {})); });
  // The event may be set before the new Run reaches its wait; it stays set, so the run still ends.
  SetEvent(quitEvent_.get());
  again.join();
}

TEST_F(UpdaterLoopTest, AFailedWaitEndsTheLoopAsAQuitDoes) {
  installer::BackgroundUpdater updater(false, hooks_);
  // Null handles make the wait fail, and Run takes that path as a quit: no check, the same quit
  // lines, a true result.
  EXPECT_TRUE(updater.Run(nullptr, nullptr, nullptr, 900, UserData(), {}, {}, {}));
  EXPECT_THAT(LoopLines(), ElementsAre("Waiting for start event", "Quitting update check thread", "Exiting update check"));
}

TEST(UpdateIntervalTest, ReadFromTheEnvironmentAndClamped) {
  struct Row {
    std::optional<std::string> text;
    std::int32_t seconds;
  } rows[] = {{std::nullopt, 900}, {"30", 60},     {"100000", 7200}, {"abc", 900}, {"120s", 120},      {"-5", 60},
              {" 300", 300},       {"+61", 61},   {"", 900},         {"7200", 7200}, {"99999999999", 900}, {"2147483648", 900}};
  for (const auto& row : rows) {
    test::ScopedEnv env;
    env.Set("KXUPDATEINTERVAL", row.text);
    EXPECT_EQ(ReadUpdateInterval(), row.seconds) << row.text.value_or("<unset>");
  }
}

// The start-up sequence's road: the run's events, the started launcher's
// folder, a thread whose handle the stop order waits for.
TEST_F(UpdaterLoopTest, TheStartedThreadRunsTheLoopUntilTheRunQuits) {
  // StartBackgroundUpdaterThread reads these globals, so they are set before the thread starts;
  // the copied hooks carry the no-route downloader and the counting hook.
  BackgroundUpdaterHookSettings() = hooks_;
  QuitEvent = quitEvent_.get();
  UpdateCheckEvent = updateEvent_.get();
  ManualCheckEvent = manualEvent_.get();
  SetStartedLauncherFolder(InstallRoot() / "app-1.0.0.0");

  DWORD error = 0;
  UniqueHandle thread(StartBackgroundUpdaterThread(error));
  ASSERT_TRUE(thread);
  EXPECT_EQ(LauncherFolderPath(), InstallRoot() / "app-1.0.0.0");
  SetEvent(manualEvent_.get());
  WaitForChecks(1);
  EXPECT_TRUE(CurrentBackgroundUpdater());
  // The lock under the update folder exists while the loop runs and goes when it ends, as checked
  // below.
  EXPECT_TRUE(fs::exists(UpdateFolder() / ".lock"));
  SetEvent(QuitEvent);
  EXPECT_EQ(WaitForSingleObject(thread.get(), test::LimitMilliseconds(std::chrono::seconds(30))), WAIT_OBJECT_0);
  DWORD code = STILL_ACTIVE;
  EXPECT_TRUE(GetExitCodeThread(thread.get(), &code));
  EXPECT_EQ(code, 0u);
  EXPECT_FALSE(fs::exists(UpdateFolder() / ".lock")) << "the lock goes with the loop's end";
  EXPECT_THAT(LoopLines(), ElementsAre("Waiting for start event", "Manual update check", "Quitting update check thread",
                                       "Exiting update check"));

  // The handles belong to the fixture, so the globals are cleared before it ends and no later code
  // meets them.
  QuitEvent = UpdateCheckEvent = ManualCheckEvent = nullptr;
  BackgroundUpdaterHookSettings() = {};
}

}  // namespace
}  // namespace ravo
