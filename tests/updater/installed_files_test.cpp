/*
 * Tests how installed files are checked against a ".crcmap" listing: the parsing of one map line,
 * the signature stamp, the presence-only and the full CRC checks, and what each logs. The fixture
 * makes a version folder under temp, writes files and a map as the package installation does, and
 * reads the main log it redirects to a file. The concurrent tests force one interleaving of the
 * line reader and the worker pool through the InstalledFilesCheckOptions hooks, using a mutex and
 * condition variable shared with the hooks. FileCrcMatches is tested on its own for the shared
 * failure flag it sets.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/crc32.h"
#include "foundation/logger.h"
#include "support/main_log_reader.h"
#include "support/scoped_main_log.h"
#include "support/test_launcher.h"
#include "support/test_machine.h"
#include "support/test_time.h"
#include "updater/installed_files.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Each search restarts one character after the last match, so overlapping matches count:
// Count("aaa", "aa") is 2.
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Waits (bounded, never in a passing run) until `ready` holds.
template <typename Pred>
void WaitUntil(std::mutex& m, std::condition_variable& cv, Pred ready) {
  std::unique_lock lock(m);
  // Returns once `ready` holds or the limit passes; the caller's later expectations report a
  // timeout.
  cv.wait_for(lock, test::Limit(std::chrono::seconds(20)), ready);
}

class InstalledFilesTest : public test::MachineTest {
 protected:
  InstalledFilesTest() {
    folder_ = temp() / "app-1.0.0.0";
    fs::create_directories(folder_);
  }
  ~InstalledFilesTest() override {
  }

  std::string Log() const { return test::ReadFile(logPath_); }

  void AddFile(const std::string& path, const std::string& bytes) {
    test::WriteFile(folder_ / path, bytes);
    files_.push_back(path);
  }

  // Writes ".crcmap" the way the package installation does: the lines through
  // a text-mode stream, then the CRC stamp.
  void WriteMap(const std::string& extraLines = "") { ASSERT_TRUE(test::WriteCrcMap(folder_, files_, extraLines)); }

  // The standard folder: a few files, one in a subfolder, one empty.
  void MakeStandardFolder() {
    AddFile("launcher.exe", std::string(100000, 'L'));
    AddFile("data/strings.json", "{\"a\": 1}\r\n");
    AddFile("empty.txt", "");
    WriteMap();
  }

  // Declared before mainLog_ because members are built in declaration order, and mainLog_ is
  // constructed from this path.
  fs::path logPath_ = temp() / "tidewell.log";
  test::ScopedMainLog mainLog_{logPath_};
  fs::path folder_;
  std::vector<std::string> files_;
};

// The hex CRC follows the C library's rules: blanks and a "0x" prefix are accepted, and parsing
// stops at the first non-hex character ("7fz" gives 0x7F). No digits, or a value wider than 32
// bits, is invalid. Absolute, drive-relative and ".." paths are refused with either slash, yet the
// path and CRC stay recorded. "..name" passes because only a whole ".." component counts.
TEST(CrcMapLineTest, ParsesLikeTheCLibraryAndRefusesUnsafePaths) {
  struct Case {
    std::string line;
    bool valid;
    std::uint32_t crc;
    std::string path;
  } cases[] = {
      {"a.exe\t1f", true, 0x1F, "a.exe"},
      {"a.exe\tCBF43926", true, 0xCBF43926, "a.exe"},
      {"a.exe\t0xcbf43926", true, 0xCBF43926, "a.exe"},
      {"a.exe\t  7fz", true, 0x7F, "a.exe"},
      {"dir/sub/b.dll\tffffffff", true, 0xFFFFFFFF, "dir/sub/b.dll"},
      {"empty\t0", true, 0, "empty"},  // the CRC of an empty file
      {"a.exe\t00000000", true, 0, "a.exe"},
      {"a.exe\tzz", false, 0, "a.exe"},
      {"a.exe\t", false, 0, "a.exe"},
      {"a.exe\t100000000", false, 0, "a.exe"},
      {"a.exe 1f", false, 0, ""},
      {"", false, 0, ""},
      {"\t1f", false, 0x1F, ""},
      {"/etc/passwd\t1f", false, 0x1F, "/etc/passwd"},
      {"../outside\t1f", false, 0x1F, "../outside"},
      {"a/../../outside\t1f", false, 0x1F, "a/../../outside"},
      {"a\\..\\..\\outside\t1f", false, 0x1F, "a\\..\\..\\outside"},
      {"C:outside\t1f", false, 0x1F, "C:outside"},
      {"..name\t1f", true, 0x1F, "..name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    CrcMapEntry entry = ParseCrcMapLine(c.line);
    EXPECT_EQ(entry.valid, c.valid);
    EXPECT_EQ(entry.crc, c.crc);
    EXPECT_EQ(entry.path, c.path);
  }
}

TEST_F(InstalledFilesTest, MapMadeForFolderVerifiesBothWays) {
  MakeStandardFolder();
  const std::string onDisk = test::ReadFile(folder_ / ".crcmap");
  // The first line is the path, a tab, the CRC in lower-case hex without leading zeros, and CRLF.
  EXPECT_EQ(onDisk.substr(0, onDisk.find("data/")), "launcher.exe\t" + [] {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", Crc32(std::string(100000, 'L')));
    return std::string(hex);
  }() + "\r\n");
  // The stamp follows the last line directly.
  EXPECT_THAT(onDisk, HasSubstr("empty.txt\t0\r\n\x07" "CRM"));

  // True checks only that files exist and logs "File check took" without the integrity lines;
  // false runs the CRC check on the thread pool.
  EXPECT_TRUE(VerifyInstalledFiles(folder_, true));
  EXPECT_THAT(Log(), HasSubstr("File check took "));
  EXPECT_THAT(Log(), Not(HasSubstr("Performing file integrity checks")));

  EXPECT_TRUE(VerifyInstalledFiles(folder_, false));
  EXPECT_THAT(Log(), HasSubstr("Performing file integrity checks"));
  EXPECT_THAT(Log(), HasSubstr("Waiting for thread pool to finish (work_queue="));
  // N and N: no timeout while waiting, no failure, and nothing left queued.
  EXPECT_THAT(Log(), ::testing::ContainsRegex("File integrity check took [0-9]+ms - timeout: N / failed: N \\(work_queue=0\\)"));
}

TEST_F(InstalledFilesTest, ChangedFileFailsFullCheckAndPassesPresenceCheck) {
  MakeStandardFolder();
  test::WriteFile(folder_ / "data/strings.json", "{\"a\": 2}\r\n");
  // The presence check passes on the changed content; only the CRC check finds it.
  EXPECT_TRUE(VerifyInstalledFiles(folder_, true));
  EXPECT_FALSE(VerifyInstalledFiles(folder_, false));
  EXPECT_THAT(Log(), HasSubstr("CRC32 mismatch"));
}

TEST_F(InstalledFilesTest, BadStampFailsBeforeAnyLineIsRead) {
  MakeStandardFolder();
  std::string map = test::ReadFile(folder_ / ".crcmap");
  map[0] = 'X';  // "Xauncher.exe" would also be reported missing if lines were read
  test::WriteFile(folder_ / ".crcmap", map);
  EXPECT_FALSE(VerifyInstalledFiles(folder_, false));
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("The crcmap signature doesn't match the expected value"));
  EXPECT_THAT(log, Not(HasSubstr("does not exist")));
  // No pool is started when the stamp is wrong.
  EXPECT_THAT(log, Not(HasSubstr("Waiting for thread pool")));

  test::WriteFile(folder_ / ".crcmap", "launcher.exe\t1f\r\n");  // no stamp at all
  // A map with no stamp fails even the presence check.
  EXPECT_FALSE(VerifyInstalledFiles(folder_, true));
}

TEST_F(InstalledFilesTest, NoMapPassesAndStampOnlyMapPasses) {
  // No map at all passes after the warning.
  EXPECT_TRUE(VerifyInstalledFiles(folder_, false));
  EXPECT_THAT(Log(), HasSubstr("Warning: the crcmap file was not found; skipping file checks..."));
  // The check's lines keep the shared updater's unit name.
  for (const auto& e : test::ReadMainLog(logPath_)) EXPECT_EQ(e.source, "updater_shared.cpp") << e.message;
  // With no files listed the map is the stamp alone, and both checks pass on it.
  WriteMap();
  EXPECT_EQ(fs::file_size(folder_ / ".crcmap"), 9u);
  EXPECT_TRUE(VerifyInstalledFiles(folder_, false));
  EXPECT_TRUE(VerifyInstalledFiles(folder_, true));
}

TEST_F(InstalledFilesTest, InvalidOrMissingEntriesFailWithTheirLines) {
  struct Case {
    std::string extra;
    std::string logged;
  } cases[] = {
      {"no tab here\n", "Invalid entry in crcmap file"},
      {"launcher.exe\tnothex\n", "Invalid entry in crcmap file"},
      {"../escape.exe\t1f\n", "Invalid entry in crcmap file"},
      {"missing.dll\t1f\n", "File missing.dll does not exist"},
      {"data\t1f\n", "File data does not exist"},  // a folder is no installed file
  };
  // Every case's map lists these two valid entries plus the case's extra line.
  AddFile("launcher.exe", "L");
  AddFile("data/x", "x");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    Logger::Instance().Open(true);
    WriteMap(c.extra);
    EXPECT_FALSE(VerifyInstalledFiles(folder_, true));
    // Every case fails both kinds of check: bad lines and missing files fail even without CRCs.
    EXPECT_FALSE(VerifyInstalledFiles(folder_, false));
    EXPECT_THAT(Log(), HasSubstr(c.logged));
  }
}

// The full check's wait for the pool times out while jobs are still queued. Jobs that never run do
// not count as failures.
TEST_F(InstalledFilesTest, FullCheckWaitRunsOutAndUncheckedFilesDoNotFail) {
  AddFile("first.bin", "first");
  for (int i = 0; i < 5; ++i) AddFile("later" + std::to_string(i) + ".bin", "later");
  WriteMap();
  // later4.bin no longer matches its map entry, so its job would fail if it ran.
  test::WriteFile(folder_ / "later4.bin", "changed after the map was made");

  std::mutex m;
  std::condition_variable cv;
  bool firstStarted = false, release = false;
  std::set<std::string> ran;
  InstalledFilesCheckOptions options;
  // With one worker, a blocked first.bin job keeps the other five queued.
  options.workerCount = 1;
  options.idleWaitMilliseconds = 3000;
  options.beforeFileJob = [&](const fs::path& file) {
    std::unique_lock lock(m);
    ran.insert(file.filename().string());
    if (file.filename() == "first.bin") {
      firstStarted = true;
      cv.notify_all();
      // The first job holds until `release` is set, which happens only after the outcome has been
      // logged.
      cv.wait_for(lock, test::Limit(std::chrono::seconds(20)), [&] { return release; });
    }
  };
  platform::DWORD askedLimit = 0;
  std::thread releaser;
  // Replaces the wait for the pool: it records the limit asked for, waits until the first job is
  // busy and answers WAIT_TIMEOUT at once.
  options.waitForIdle = [&](platform::HANDLE, platform::DWORD limit) {
    askedLimit = limit;
    WaitUntil(m, cv, [&] { return firstStarted; });
    // The first job is still busy: the queue holds the five others. The job is
    // let go once the outcome has been logged, as if the limit ran out then.
    releaser = std::thread([&] {
      test::WaitUntil([&] { return Log().find("File integrity check took") != std::string::npos; },
                      std::chrono::seconds(20), std::chrono::milliseconds(1));
      std::lock_guard lock(m);
      release = true;
      cv.notify_all();
    });
    return platform::WAIT_TIMEOUT;
  };
  bool result = VerifyInstalledFiles(folder_, false, options);
  if (releaser.joinable()) releaser.join();
  EXPECT_EQ(askedLimit, 3000u);
  // Y reports the timeout, and the queue still holds the five later jobs.
  EXPECT_THAT(Log(), ::testing::ContainsRegex("timeout: Y / failed: N \\(work_queue=5\\)"));
  std::lock_guard lock(m);
  // A file whose job never ran does not fail the result; had it run, it must have.
  EXPECT_EQ(result, ran.count("later4.bin") == 0);
}

// Two changed files, but the reader stops queuing after the first failure. The second job finds
// the flag already set, so only one failure is logged.
TEST_F(InstalledFilesTest, LaterLineAfterAFailureStopsQueuingOnce) {
  AddFile("a.bin", "a");
  AddFile("b.bin", "b");
  AddFile("c.bin", "c");
  AddFile("d.bin", "d");
  WriteMap();
  test::WriteFile(folder_ / "a.bin", "A");
  test::WriteFile(folder_ / "b.bin", "B");

  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> jobs;
  std::vector<std::size_t> entries;
  InstalledFilesCheckOptions options;
  options.workerCount = 1;
  options.beforeFileJob = [&](const fs::path& file) {
    {
      std::lock_guard lock(m);
      jobs.push_back(file.filename().string());
      cv.notify_all();
    }
    // a fails only once line 1 has been read and queued (line 2 begun), so
    // that line 1 cannot already see the failure.
    if (file.filename() == "a.bin") WaitUntil(m, cv, [&] { return entries.size() >= 3; });
  };
  options.beforeEntry = [&](std::size_t index) {
    {
      std::lock_guard lock(m);
      entries.push_back(index);
      cv.notify_all();
    }
    // Before line 2 goes on the single worker has moved on to b, so a has failed.
    if (index == 2) WaitUntil(m, cv, [&] { return jobs.size() >= 2; });
  };
  EXPECT_FALSE(VerifyInstalledFiles(folder_, false, options));
  const std::string log = Log();
  EXPECT_EQ(Count(log, "CRC check failure"), 1u);
  EXPECT_EQ(Count(log, "CRC32 mismatch"), 1u);  // b's job found the flag set and did nothing
  std::lock_guard lock(m);
  EXPECT_EQ(entries, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(jobs, (std::vector<std::string>{"a.bin", "b.bin"}));
}

// An empty file's CRC is 0, and the map records it as "0".
TEST_F(InstalledFilesTest, EmptyListedFileWithZeroCrcPasses) {
  AddFile("empty.txt", "");
  WriteMap();
  EXPECT_THAT(test::ReadFile(folder_ / ".crcmap"), HasSubstr("empty.txt\t0\r\n"));
  EXPECT_TRUE(VerifyInstalledFiles(folder_, false));
  EXPECT_TRUE(VerifyInstalledFiles(folder_, true));
}

// 0xCBF43926 is the standard CRC-32 check value of "123456789", so the first call matches and
// leaves the flag unset.
TEST(FileCrcMatchesTest, SetsTheFlagOnlyOnMismatchAndOnlyWhileItLives) {
  test::TempDir dir;
  fs::path file = dir.path() / "f";
  test::WriteFile(file, "123456789");
  auto flag = std::make_shared<std::atomic<bool>>(false);
  FileCrcMatches(file, 0xCBF43926u, flag);
  EXPECT_FALSE(*flag);
  // A mismatch sets the flag; no call clears it.
  FileCrcMatches(file, 0x12345678u, flag);
  EXPECT_TRUE(*flag);

  std::weak_ptr<std::atomic<bool>> expired;
  {
    auto gone = std::make_shared<std::atomic<bool>>(false);
    expired = gone;
  }
  FileCrcMatches(file, 0x12345678u, expired);  // nothing to set, no crash

  // A file whose size cannot be read counts as matching.
  auto fresh = std::make_shared<std::atomic<bool>>(false);
  FileCrcMatches(dir.path() / "missing", 1u, fresh);
  EXPECT_FALSE(*fresh);
}

}  // namespace
}  // namespace ravo
