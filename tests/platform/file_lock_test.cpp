#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/test_machine.h"

namespace ravo::platform {
namespace {

// Each lock holds its own descriptor, so two in one process exclude each
// other as two processes would; the file stays for the next holder.
TEST(ExclusiveFileLockTest, ASecondHolderWaitsUntilTheFirstReleases) {
  test::TempDir dir;
  const auto file = dir.path() / "store.lock";
  {
    ExclusiveFileLock first(file, 0);
    ASSERT_TRUE(first.held());
    ExclusiveFileLock second(file, 30);
    EXPECT_FALSE(second.held());
    EXPECT_EQ(second.error(), ETIMEDOUT);
  }
  ExclusiveFileLock again(file, 0);
  EXPECT_TRUE(again.held());
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST(ExclusiveFileLockTest, ALockFileThatCannotBeMadeIsNoLock) {
  test::TempDir dir;
  ExclusiveFileLock lock(dir.path() / "missing" / "store.lock", INFINITE);
  EXPECT_FALSE(lock.held());
  EXPECT_EQ(lock.error(), ENOENT);
}

}  // namespace
}  // namespace ravo::platform
