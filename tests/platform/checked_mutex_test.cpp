#include "platform/checked_mutex.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "platform/file_io.h"
#include "platform/notes.h"
#include "support/test_machine.h"

namespace ravo::platform {

// The frame that takes a lock twice, for the report to name (outside the
// unnamed namespace, so its name is in the program's symbol table).
[[gnu::noinline]] void TakeFirstAndAgain(CheckedMutex& mutex) {
  std::lock_guard first(mutex);
  std::lock_guard second(mutex);
}

namespace {

namespace fs = std::filesystem;

// A lock that one thread takes twice would wait for ever, unseen by any
// sanitizer: with lock checks the run ends at once and says which lock it was
// and where the thread took it first.
class LockChecksTest : public test::MachineTest {
 protected:
  LockChecksTest() {
#ifndef RAVO_LOCK_CHECKS
    GTEST_SKIP() << "this build has no lock checks";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(LockChecksTest, ALockTakenTwiceByOneThreadEndsTheRunNamingIt) {
  CheckedMutex mutex("test lock");
  EXPECT_DEATH(TakeFirstAndAgain(mutex),
               "this thread takes \"test lock\", which it holds already(.|\n)*This thread took \"test lock\" at:"
               "(.|\n)*TakeFirstAndAgain");
  // try_lock on a held mutex is no escape.
  EXPECT_DEATH(
      {
        std::lock_guard first(mutex);
        (void)mutex.try_lock();
      },
      "\"test lock\", which it holds already");
}

TEST_F(LockChecksTest, AFolderGuardTakenTwiceByOneThreadEndsTheRun) {
  const fs::path folder = temp() / "guarded";
  fs::create_directories(folder);
  EXPECT_DEATH(
      {
        FolderGuard first(folder);
        FolderGuard second(folder);
      },
      // The death test runs in a program started anew, with a folder of its own.
      "\"machine folder guard\" \\([^)]*/guarded\\), which it holds already");
  // One after the other, and two folders at once, are no fault.
  { FolderGuard first(folder); }
  FolderGuard again(folder);
  FolderGuard other(temp());
  EXPECT_TRUE(again.ok() && other.ok());
}

TEST_F(LockChecksTest, ANoteHandedToItsSinkUnderALockEndsTheRun) {
  CheckedMutex mutex("test lock");
  EXPECT_DEATH(
      {
        SetNoteSink([](const std::string&) {});
        std::lock_guard lock(mutex);
        NotePlatformProblem("a note made under the test lock");
      },
      "a note is handed to the sink while this thread holds \"test lock\"");
}

// Waiting on a condition lets the lock go and takes it again: neither a wait
// nor a release leaves the thread marked as holding what it does not hold.
TEST_F(LockChecksTest, WaitsAndReleasesKeepTheHeldLocksTrue) {
  CheckedMutex mutex("test lock");
  std::condition_variable_any ready;
  bool set = false;
  std::thread setter([&] {
    std::lock_guard lock(mutex);
    set = true;
    ready.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    ready.wait(lock, [&] { return set; });
    lock.unlock();
    lock.lock();
  }
  setter.join();
  // Either would end the run if the wait had left the lock marked as held.
  CheckNoLockHeld("a check with every lock released");
  std::lock_guard again(mutex);
}

// The main thread's thread_local objects are gone before the exit-time
// destructors run, and those still take locks (a log line, a last report
// kept on disk): the checks must not keep what they know of the thread in one
// of them.
TEST_F(LockChecksTest, LocksTakenByExitTimeDestructorsAreStillChecked) {
  static CheckedMutex mutex("test lock");
  struct TakesTheLockAtExit {
    ~TakesTheLockAtExit() {
      { std::lock_guard lock(mutex); }
      CheckNoLockHeld("a check at exit");
      std::lock_guard lock(mutex);
      (void)mutex.try_lock();  // held already: the check ends the run
    }
  };
  EXPECT_DEATH(
      {
        static TakesTheLockAtExit atExit;
        { std::lock_guard lock(mutex); }  // the thread has held a lock before its end
        std::exit(0);
      },
      "\"test lock\", which it holds already");
}

}  // namespace
}  // namespace ravo::platform
