#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/fault_injection.h"
#include "platform/file_io.h"
#include "support/odd_entries.h"
#include "support/platform_notes.h"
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

// A lock file carries no data: whatever else stands at its path is replaced
// by a fresh lock file, with a note naming it, and the lock is taken at once,
// never waited for. One that cannot be replaced fails at once with its error.
TEST(ExclusiveFileLockTest, AnOddEntryInPlaceOfTheLockFileIsReplaced) {
  for (const test::OddEntry kind : test::OddEntryKinds()) {
    SCOPED_TRACE(test::OddEntryTrace(kind));
    test::TempDir dir;
    const auto file = dir.path() / "folder.lock";
    test::MakeOddEntry(file, kind, dir.path() / "outside");
    test::NotesCollector notes;
    {
      ExclusiveFileLock lock(file, INFINITE);
      ASSERT_TRUE(lock.held()) << lock.error();
      EXPECT_EQ(OddEntryAt(file), "");
      EXPECT_TRUE(notes.Has("Replaced the lock file \"" + file.string() + "\", which was " +
                            test::OddEntryDescription(kind)));
      ExclusiveFileLock second(file, 0);
      EXPECT_FALSE(second.held()) << "the new file is the lock";
      EXPECT_EQ(second.error(), ETIMEDOUT);
    }
    if (kind == test::OddEntry::kLink) {
      EXPECT_EQ(test::ReadFile(dir.path() / "outside" / "folder.lock.linked"), test::LinkedFileText());
    }
  }
  test::TempDir dir;
  const auto file = dir.path() / "folder.lock";
  test::MakeOddEntry(file, test::OddEntry::kFolder, dir.path());
  FaultRule refused;
  refused.op = FaultOp::kRemove;
  refused.count = 0;
  refused.path = "folder.lock";
  refused.error = EACCES;
  SetFaultRules({refused});
  test::NotesCollector notes;
  SharedFileLock lock(file, INFINITE);
  ClearFaultRules();
  EXPECT_FALSE(lock.held());
  EXPECT_EQ(lock.error(), EACCES);
  EXPECT_TRUE(notes.Has("Cannot replace the lock file \"" + file.string() + "\", which is a folder"));
}

// Shared holders meet each other freely; an exclusive one waits for all of
// them, and holds them off while it is held.
TEST(SharedFileLockTest, SharedHoldersExcludeOnlyAnExclusiveOne) {
  test::TempDir dir;
  const auto file = dir.path() / "folder.lock";
  {
    SharedFileLock first(file, 0);
    SharedFileLock second(file, 0);
    ASSERT_TRUE(first.held());
    EXPECT_TRUE(second.held());
    ExclusiveFileLock writer(file, 30);
    EXPECT_FALSE(writer.held());
    EXPECT_EQ(writer.error(), ETIMEDOUT);
  }
  ExclusiveFileLock writer(file, 0);
  ASSERT_TRUE(writer.held());
  SharedFileLock reader(file, 30);
  EXPECT_FALSE(reader.held());
  EXPECT_EQ(reader.error(), ETIMEDOUT);
}

// The kernel drops the lock of a holder that is killed: the next holder
// never waits for a dead one.
TEST(ExclusiveFileLockTest, AKilledHolderFreesTheLock) {
  test::TempDir dir;
  const auto file = dir.path() / "folder.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    ExclusiveFileLock lock(file, 0);
    const char state = lock.held() ? '1' : '0';
    if (::write(ready[1], &state, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ASSERT_GT(holder, 0);
  ::close(ready[1]);
  char state = 0;
  ASSERT_EQ(::read(ready[0], &state, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(state, '1');
  EXPECT_FALSE(ExclusiveFileLock(file, 0).held());
  ::kill(holder, SIGKILL);
  int status = 0;
  ::waitpid(holder, &status, 0);
  EXPECT_TRUE(ExclusiveFileLock(file, 0).held());
}

// Machine-wide locks are files in the stand-in machine's "locks" folder;
// only plain names make one.
TEST(MachineLockFileTest, PlainNamesGiveAFileInTheMachinesLocks) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.Set("RAVO_PLATFORM_ROOT", (dir.path() / "machine").string());
  const auto file = MachineLockFile("folder-0a1b");
  EXPECT_EQ(file, dir.path() / "machine" / "locks" / "folder-0a1b.lock");
  EXPECT_TRUE(ExclusiveFileLock(file, 0).held());
  for (const char* name : {"", ".hidden", "a/b", "..", "a b", "x\\y"}) {
    EXPECT_EQ(MachineLockFile(name), std::filesystem::path()) << name;
  }
  EXPECT_EQ(MachineLockFile(std::string(201, 'a')), std::filesystem::path());
  EXPECT_NE(MachineLockFile(std::string(200, 'a')), std::filesystem::path());
}

}  // namespace
}  // namespace ravo::platform
