// The serialised start of the background updater against the stop order:
// once the stop order has looked, no updater is started. The stop is
// process-wide and one-way, so each case runs in a process of its own.
#include "foundation/process_state.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace ravo {
namespace {

using platform::HANDLE;

HANDLE FakeThread() { return reinterpret_cast<HANDLE>(std::uintptr_t{0x1234}); }

// Runs `check` in a child process; the test passes when it returns true.
void InOwnProcess(bool (*check)()) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(check() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(UpdateThreadStartTest, AnUpdaterStartedBeforeTheStopIsHandedToIt) {
  InOwnProcess([] {
    const HANDLE published = PublishUpdateThread(FakeThread);
    return published == FakeThread() && UpdateThreadHandle.load() == FakeThread() &&
           TakeUpdateThreadForStop() == FakeThread() && UpdateThreadHandle.load() == nullptr;
  });
}

TEST(UpdateThreadStartTest, NoUpdaterIsStartedOnceTheStopHasLooked) {
  InOwnProcess([] {
    static int starts = 0;
    const bool nothingTaken = TakeUpdateThreadForStop() == nullptr;
    const HANDLE published = PublishUpdateThread([] {
      ++starts;
      return FakeThread();
    });
    return nothingTaken && published == nullptr && starts == 0 && UpdateThreadHandle.load() == nullptr;
  });
}

}  // namespace
}  // namespace ravo
