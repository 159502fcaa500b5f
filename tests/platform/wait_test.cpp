/*
 * Tests the wait functions on FdObject, a kernel object whose waitable descriptor is an eventfd,
 * so Signal makes it ready. The tests cover which handle a wait reports, time-outs, and how null
 * handles are refused. A further test checks that environment variable names are looked up without
 * regard to case.
 */
#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/handle.h"
#include "support/test_machine.h"

namespace ravo::platform {
namespace {

// A minimal waitable object for exercising the wait functions.
class FdObject : public KernelObject {
 public:
  // An eventfd starts at 0, so the object starts unsignalled.
  FdObject() : fd_(::eventfd(0, EFD_CLOEXEC)) {}
  ~FdObject() override { ::close(fd_); }
  int WaitFd() const override { return fd_; }
  // Adding 1 to the eventfd's counter makes it readable, which is what the waits see as signalled.
  void Signal() {
    std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }

 private:
  int fd_;
};

TEST(WaitTest, ReturnsFirstSignalledInListOrder) {
  auto* a = new FdObject;
  auto* b = new FdObject;
  auto* c = new FdObject;
  b->Signal();
  c->Signal();
  HANDLE handles[] = {a, b, c};
  // Wait-any with a zero time-out reports index 1 (b), the first signalled handle in the list,
  // although c is signalled too.
  EXPECT_EQ(WaitForMultipleObjects(3, handles, 0, 0), WAIT_OBJECT_0 + 1);
  // Wait-all times out because a is still unsignalled.
  EXPECT_EQ(WaitForMultipleObjects(3, handles, 1, 10), WAIT_TIMEOUT);
  a->Signal();
  EXPECT_EQ(WaitForMultipleObjects(3, handles, 1, 10), WAIT_OBJECT_0);
  // The objects made with new are released only through CloseHandle; no delete follows.
  for (auto h : handles) EXPECT_TRUE(CloseHandle(h));
}

TEST(WaitTest, TimesOutAndRejectsBadHandles) {
  UniqueHandle a(new FdObject);
  EXPECT_EQ(WaitForSingleObject(a.get(), 20), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // Closing a null handle fails.
  EXPECT_FALSE(CloseHandle(nullptr));
}

TEST(EnvironmentTest, LooksUpNamesWithoutCase) {
  test::ScopedEnv env;
  env.Set("SteamAppId", "480");
  // A name set as "SteamAppId" is found by an uppercase lookup.
  EXPECT_EQ(GetEnvironmentVariable("STEAMAPPID").value_or(""), "480");
  env.Set("STEAMAPPID", "570");  // replaces the same variable, not a second one
  EXPECT_EQ(GetEnvironmentVariable("steamappid").value_or(""), "570");
  env.Set("SteamAppId", std::nullopt);
  EXPECT_FALSE(GetEnvironmentVariable("SteamAppId"));
}

}  // namespace
}  // namespace ravo::platform
