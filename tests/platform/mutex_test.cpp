#include "platform/mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/machine.h"

#include "support/spawned_process.h"
#include "support/test_machine.h"

namespace ravo::platform {
namespace {

namespace fs = std::filesystem;

class MutexTest : public test::MachineTest {
 protected:
  // Starts a second process that holds `names`, and waits until it does.
  std::unique_ptr<test::SpawnedProcess> Holder(std::vector<std::string> names, std::vector<std::string>* results = nullptr) {
    std::vector<std::string> args = {"mutex_holder", "hold"};
    args.insert(args.end(), names.begin(), names.end());
    auto child = std::make_unique<test::SpawnedProcess>(test::BinPath("mutex_holder"), args);
    for (std::string line = child->ReadLine(); line != "ready"; line = child->ReadLine()) {
      if (line.empty()) ADD_FAILURE() << "holder ended early";
      if (line.empty()) break;
      if (results) results->push_back(line);
    }
    return child;
  }
  std::string Probe(const std::string& name) {
    return test::RunProgram(test::BinPath("mutex_holder"), {"mutex_holder", "probe", name}).output;
  }
};

TEST_F(MutexTest, ReportsAlreadyExistsWithinOneProcess) {
  HANDLE first = CreateMutexW(nullptr, 1, u"Local\\patcher_running");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  HANDLE second = CreateMutexW(nullptr, 1, u"patcher_running");  // "Local\X" and "X" are one name
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  HANDLE other = CreateMutexW(nullptr, 1, u"Patcher_Running");  // names are case-sensitive
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);

  EXPECT_TRUE(ReleaseMutex(first));
  EXPECT_FALSE(ReleaseMutex(first)) << "ownership was given up already";
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  EXPECT_FALSE(ReleaseMutex(second)) << "an existing mutex is opened without ownership";

  CloseHandle(first);
  HANDLE open = OpenMutexW(MUTEX_ALL_ACCESS, 0, u"Local\\patcher_running");
  EXPECT_NE(open, nullptr) << "the second handle keeps the object alive";
  CloseHandle(open);
  CloseHandle(second);
  CloseHandle(other);
  EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, 0, u"patcher_running"), nullptr) << "gone with its last handle";
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(MutexTest, OwnershipBelongsToTheCreatingThread) {
  HANDLE m = CreateMutexW(nullptr, 1, u"owned");
  ASSERT_NE(m, nullptr);
  BOOL fromOtherThread = 1;
  std::thread([&] { fromOtherThread = ReleaseMutex(m); }).join();
  EXPECT_FALSE(fromOtherThread);
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(m);
  EXPECT_FALSE(ReleaseMutex(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(MutexTest, OddAndLongNamesAreDistinctObjects) {
  std::u16string longA(260, u'a');
  std::u16string longB = longA;
  longB.back() = u'b';
  HANDLE a = CreateMutexW(nullptr, 1, longA);
  HANDLE b = CreateMutexW(nullptr, 1, longB);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(CreateMutexW(nullptr, 1, longA + u"x"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
  HANDLE slash = CreateMutexW(nullptr, 1, u"../a/b\\%c\u00e9");
  ASSERT_NE(slash, nullptr);
  for (const auto& entry : fs::directory_iterator(machine() / "objects")) {
    EXPECT_EQ(entry.path().parent_path(), machine() / "objects");
  }
  for (HANDLE h : {a, b, slash}) CloseHandle(h);
  std::size_t left = 0;
  for (const auto& entry : fs::directory_iterator(machine() / "objects")) left += entry.path().extension() == ".mutex";
  EXPECT_EQ(left, 0u) << "the last holder removes the lock file";
}

TEST_F(MutexTest, TwoProcessesSeeEachOthersMutexes) {
  HANDLE mine = CreateMutexW(nullptr, 1, u"Local\\ravolauncherinstanceSteam");
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(Probe("ravolauncherinstanceSteam"), "exists\n");
  EXPECT_EQ(Probe("ravolauncherinstanceEpic"), "absent\n");

  std::vector<std::string> results;
  auto holder = Holder({"Local\\ravolauncherinstanceSteam", "PatcherInstanceMutexEpic"}, &results);
  EXPECT_EQ(results, (std::vector<std::string>{"Local\\ravolauncherinstanceSteam 183", "PatcherInstanceMutexEpic 0"}));
  HANDLE theirs = CreateMutexW(nullptr, 1, u"PatcherInstanceMutexEpic");
  ASSERT_NE(theirs, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  CloseHandle(theirs);
  CloseHandle(mine);

  holder->CloseInput();  // the holder closes its handles and ends
  EXPECT_EQ(holder->Wait(), 0);
  EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, 0, u"PatcherInstanceMutexEpic"), nullptr);
}

TEST_F(MutexTest, AMutexDiesWithAKilledHolder) {
  auto holder = Holder({"Local\\ravolauncherinstanceTarvi Launcher"});
  HANDLE seen = OpenMutexW(MUTEX_ALL_ACCESS, 0, u"ravolauncherinstanceTarvi Launcher");
  ASSERT_NE(seen, nullptr);
  CloseHandle(seen);
  holder->Kill();
  EXPECT_EQ(holder->Wait(), 128 + 9);
  EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, 0, u"ravolauncherinstanceTarvi Launcher"), nullptr);
  HANDLE fresh = CreateMutexW(nullptr, 1, u"Local\\ravolauncherinstanceTarvi Launcher");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "a dead holder's lock file does not count as a holder";
  CloseHandle(fresh);
}

// Lock files that someone else placed in the objects folder: another user's
// file (free, or held as a running instance would hold it) and a link. Each
// is refused untouched, by both calls, instead of being locked or removed.
TEST_F(MutexTest, RefusesALockFileThatIsNotThisUsersFile) {
  const fs::path objects = MachineFolder("objects");  // made private, as the layer makes it
  ASSERT_EQ(objects, machine() / "objects");
  const fs::path file = objects / "planted.mutex";
  const fs::path elsewhere = temp() / "elsewhere";
  test::WriteFile(elsewhere, "");
  int holder = -1;  // another user's running process, holding its file
  struct Case {
    const char* what;
    bool needsRoot;
    std::function<void()> place;
  } cases[] = {
      {"another user's free file", true,
       [&] {
         test::WriteFile(file, "");
         ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
       }},
      {"another user's held file", true,
       [&] {
         test::WriteFile(file, "");
         ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
         holder = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
         ASSERT_EQ(::flock(holder, LOCK_SH), 0);
       }},
      {"a link to a file of ours", false, [&] { fs::create_symlink(elsewhere, file); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && ::geteuid() != 0) continue;  // only root can give a file to another user
    std::error_code ec;
    fs::remove(file, ec);
    c.place();
    EXPECT_EQ(CreateMutexW(nullptr, 1, u"planted"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, 0, u"Local\\planted"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(fs::exists(fs::symlink_status(file))) << "left where it was";
  }
  EXPECT_TRUE(fs::exists(elsewhere));
  if (holder >= 0) ::close(holder);
}

}  // namespace
}  // namespace ravo::platform
