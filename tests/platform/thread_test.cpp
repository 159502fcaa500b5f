/*
 * Tests the thread functions by starting a routine that blocks on a manual-reset event held in a
 * Gate. The test can then look at the handle while the routine still runs, and again after the
 * test releases it and the routine returns. Other tests check that closing the handle leaves the
 * thread running, and that a suspended start, a null routine and a non-thread handle are refused.
 * The last test checks that a forked child reports its own process and thread ids.
 */
#include "platform/thread.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "platform/event.h"
#include "support/test_time.h"

namespace ravo::platform {
namespace {

// Shared by the test and the routine: the test sets `go` once to release the routine, and the
// routine stores its own id so the test can compare it with the id CreateThread gave back.
struct Gate {
  UniqueHandle go{CreateEventW(nullptr, 1, 0, nullptr)};
  std::atomic<DWORD> id{0};
};

// Stores the id before blocking, so `id` is already set once the routine is known to have ended;
// 42 differs from both 0 and STILL_ACTIVE, so the exit code shows the routine really returned.
DWORD WaitForGate(void* parameter) {
  auto* gate = static_cast<Gate*>(parameter);
  gate->id = GetCurrentThreadId();
  WaitForSingleObject(gate->go.get(), INFINITE);
  return 42;
}

TEST(ThreadTest, TheHandleIsSignalledWhenTheRoutineReturns) {
  Gate gate;
  DWORD id = 0;
  UniqueHandle thread(CreateThread(nullptr, 0, WaitForGate, &gate, 0, &id));
  ASSERT_TRUE(thread);
  EXPECT_NE(id, GetCurrentThreadId());
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(thread.get(), &code));
  // The event is not set yet, so the routine cannot have returned and the exit code still reads
  // STILL_ACTIVE.
  EXPECT_EQ(code, STILL_ACTIVE);
  // For the same reason a short wait on the handle must time out rather than report it signalled.
  EXPECT_EQ(WaitForSingleObject(thread.get(), 20), WAIT_TIMEOUT);

  SetEvent(gate.go.get());
  // The limit is generous, so this fails only if the thread never ends.
  EXPECT_EQ(WaitForSingleObject(thread.get(), test::LimitMilliseconds(std::chrono::seconds(30))), WAIT_OBJECT_0);
  EXPECT_EQ(gate.id.load(), id) << "the id given is the new thread's own";
  EXPECT_TRUE(GetExitCodeThread(thread.get(), &code));
  EXPECT_EQ(code, 42u);
}

TEST(ThreadTest, ClosingTheHandleLeavesARunningThreadAlone) {
  static Gate gate;  // outlives the test: the thread still uses it after the handle is gone
  // Static, like `gate`, because the lambda has no captures and must convert to a plain routine
  // pointer.
  static std::atomic<bool> ended{false};
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](void* parameter) -> DWORD {
        WaitForGate(parameter);
        ended = true;
        return 0;
      },
      &gate, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_TRUE(CloseHandle(thread));
  // The gate is still shut, so the routine cannot have reached `ended = true`.
  EXPECT_FALSE(ended.load());
  SetEvent(gate.go.get());
  // The handle is already closed, so the end is seen by polling `ended` rather than by waiting on
  // the handle.
  EXPECT_TRUE(test::WaitUntil([] { return ended.load(); }, std::chrono::seconds(30)));
}

TEST(ThreadTest, RefusesASuspendedStartAndForeignHandles) {
  Gate gate;
  // The flag value 4 is CREATE_SUSPENDED; it is refused with ERROR_INVALID_PARAMETER rather than
  // being ignored.
  EXPECT_EQ(CreateThread(nullptr, 0, WaitForGate, &gate, 4 /* CREATE_SUSPENDED */, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  UniqueHandle event(CreateEventW(nullptr, 1, 0, nullptr));
  DWORD code = 0;
  // An event handle is a valid handle but not a thread, so the call fails with
  // ERROR_INVALID_HANDLE.
  EXPECT_FALSE(GetExitCodeThread(event.get(), &code));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// The ids are asked of the kernel once, but a forked child (a test's child
// process that logs) prints its own, not the ids its parent kept.
TEST(ThreadTest, AForkedChildHasIdsOfItsOwn) {
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(::getpid()));
  EXPECT_EQ(GetCurrentThreadId(), static_cast<DWORD>(::gettid()));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child sends its ids over the pipe and leaves through _exit, so none of the parent's test
  // machinery runs in it; its exit code is 1 on a short write.
  if (child == 0) {
    const DWORD ids[2] = {GetCurrentProcessId(), GetCurrentThreadId()};
    ::_exit(::write(fds[1], ids, sizeof ids) == static_cast<ssize_t>(sizeof ids) ? 0 : 1);
  }
  ::close(fds[1]);
  DWORD ids[2] = {};
  EXPECT_EQ(::read(fds[0], ids, sizeof ids), static_cast<ssize_t>(sizeof ids));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Both ids the child reports must equal the child's pid, not the values the parent stored.
  EXPECT_EQ(ids[0], static_cast<DWORD>(child));
  EXPECT_EQ(ids[1], static_cast<DWORD>(child)) << "a child's only thread has the process's id";
  // The fork must not have changed the parent's own id.
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(::getpid()));
}

}  // namespace
}  // namespace ravo::platform
