/*
 * Checks CategoryLogger, which writes records of named categories to per-category files. The tests
 * cover the exact line layout, masking of user ids and secrets, level filtering, file permissions,
 * size-based rotation with numbered old files, refusal of odd entries at a sink's path, and whole
 * lines under concurrent writers and held locks. The fixture injects a clock that returns its now_
 * member and adds a file sink for the "vorda" category in a temporary logs folder. Its helpers
 * write a record, build the expected line and parse messages back from a file.
 */
#include "foundation/category_logger.h"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/checked_mutex.h"
#include "platform/file_io.h"
#include "platform/thread.h"
#include "support/fifo_release.h"
#include "support/main_log_reader.h"
#include "support/odd_entries.h"
#include "support/scoped_main_log.h"
#include "support/test_machine.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::system_clock;
using test::ReadFile;
using test::WriteFile;

// 2024-02-29 23:59:58 UTC.
const system_clock::time_point kLeapDay = system_clock::from_time_t(1709251198);

// Each test gets a fresh logs folder and a logger whose time is whatever now_ holds at each Write.
class CategoryLoggerTest : public test::MachineTest {
 protected:
  // The lambda reads now_ on each call, so tests move time by assigning now_. Because now_ is
  // declared before logger_, it is set before the logger is built.
  CategoryLoggerTest() : logger_([this] { return now_; }) {
    fs::create_directories(logs());
    // The folder must exist first: a sink whose folder is missing creates nothing (see
    // DropsLinesBelowTheLevelAndWithoutASink).
    logger_.AddFileSink("vorda", file());
  }
  fs::path logs() const { return temp() / "logs"; }
  fs::path file() const { return logs() / "vorda.log"; }
  void Write(int level, std::string message) {
    logger_.Write(LogRecord{"vorda", level, "/src/yorl/yorl_manager.cpp", 7, std::move(message)});
  }
  // The line that Write gives at `now_` with this process's ids.
  std::string ExpectedLine(std::string_view level, std::string_view message) const {
    // Fields are tab-separated, the level is padded to eight characters inside brackets, the
    // source is cut to its file name, and the line ends in CRLF.
    return FormatUtcTimestamp(now_) + "\t[" + std::string(level) + "]\t[" +
           std::to_string(platform::GetCurrentProcessId()) + "]\tyorl_manager.cpp:7\t[" +
           std::to_string(platform::GetCurrentThreadId()) + "]\t" + std::string(message) + "\r\n";
  }
  // Parses the file back into records and keeps only their messages, so tests compare content
  // without timestamps or ids.
  std::vector<std::string> Messages(const fs::path& path) const {
    std::vector<std::string> out;
    for (const auto& e : test::ReadCategoryLog(path)) out.push_back(e.message);
    return out;
  }

  system_clock::time_point now_ = kLeapDay;
  CategoryLogger logger_;
};

TEST_F(CategoryLoggerTest, WritesTheLineLayoutByteForByte) {
  // The lowest level, so every row, trace and debug included, is written.
  logger_.SetLevel(kCategoryTraceL3);
  const std::string pid = std::to_string(platform::GetCurrentProcessId());
  const std::string tid = std::to_string(platform::GetCurrentThreadId());
  struct Case {
    milliseconds at;  // after kLeapDay
    int level;
    const char* source;
    int line;
    const char* message;
    const char* expected;  // "<pid>" and "<tid>" stand for the ids
  } cases[] = {
      {milliseconds(5), kCategoryInfo, "/src/yorl/main.cpp", 12, "hello",
       "2024-02-29 23:59:58.005\t[INFO    ]\t[<pid>]\tmain.cpp:12\t[<tid>]\thello\r\n"},
      {milliseconds(999), kCategoryWarning, "C:\\src\\yorl\\adapters.cpp", 3, "w",
       "2024-02-29 23:59:58.999\t[WARNING ]\t[<pid>]\tadapters.cpp:3\t[<tid>]\tw\r\n"},
      {milliseconds(1000), kCategoryCritical, "telemetry_interface.cpp", 40, "c",
       "2024-02-29 23:59:59.000\t[CRITICAL]\t[<pid>]\ttelemetry_interface.cpp:40\t[<tid>]\tc\r\n"},
      {milliseconds(2001), kCategoryError, "a\\b/c.cpp", 1, "two\nlines",
       "2024-03-01 00:00:00.001\t[ERROR   ]\t[<pid>]\tc.cpp:1\t[<tid>]\ttwo\r\nlines\r\n"},
      {milliseconds(0), 7, "x.cpp", 2, "seven", "2024-02-29 23:59:58.000\t[INFO    ]\t[<pid>]\tx.cpp:2\t[<tid>]\tseven\r\n"},
      {milliseconds(0), kCategoryTraceL3, "x.cpp", 2, "t3",
       "2024-02-29 23:59:58.000\t[TRACEL3 ]\t[<pid>]\tx.cpp:2\t[<tid>]\tt3\r\n"},
      {milliseconds(0), kCategoryDebug, "x.cpp", 2, "d", "2024-02-29 23:59:58.000\t[DEBUG   ]\t[<pid>]\tx.cpp:2\t[<tid>]\td\r\n"},
  };
  std::string expected;
  // The rows show the rules: the source keeps only what follows its last slash or backslash, an
  // embedded LF becomes CRLF, and an unknown level such as 7 is written as INFO.
  for (const auto& c : cases) {
    // The clock moves with each row; at 2001 ms it passes midnight, and the printed day and month
    // roll over.
    now_ = kLeapDay + c.at;
    logger_.Write(LogRecord{"vorda", c.level, c.source, c.line, c.message});
    std::string line = c.expected;
    // Puts the real ids in place of the placeholders, each once per row.
    line.replace(line.find("<pid>"), 5, pid);
    line.replace(line.find("<tid>"), 5, tid);
    expected += line;
  }
  // 999.9 ms after a full second is still that second's .999.
  now_ = kLeapDay + std::chrono::microseconds(999900);
  // The format form: each {} takes the next argument, {{ and }} give literal braces, and braces
  // inside an argument are written as they are.
  logger_.Write(LogRecord{"vorda", kCategoryInfo, "/src/x.cpp", 9, {}}, "{} of {}, {{kept}}", 1, "{x} 100%");
  expected += "2024-02-29 23:59:58.999\t[INFO    ]\t[" + pid + "]\tx.cpp:9\t[" + tid + "]\t1 of {x} 100%, {kept}\r\n";
  EXPECT_EQ(ReadFile(file()), expected);
}

TEST_F(CategoryLoggerTest, MasksUserIdsExceptInDebugAndDeveloperLines) {
  // DEBUG level, so debug lines are written and their unmasked ids can be seen.
  logger_.SetLevel(kCategoryDebug);
  const std::string id = "Steam UserID: 76561190000000000 ok";
  // The colon, the space and the digits after "UserID" become asterisks; the words around them
  // stay.
  const std::string masked = "Steam UserID******************* ok";
  struct Case {
    int level;
    std::string message;
    std::string written;
  } cases[] = {
      {kCategoryWarning, id, masked},
      {kCategoryInfo, id, masked},
      {kCategoryDebug, id, id},
      {kCategoryWarning, "[DEV] " + id, "[DEV] " + id},
      {kCategoryError, id + " [VERBOSE_CLIENT_EVENT]", id + " [VERBOSE_CLIENT_EVENT]"},
      {kCategoryError, "[dev] " + id, "[dev] " + masked},  // the marker is matched exactly
      // Lines that keep their ids still lose their secrets.
      {kCategoryDebug, "access_token=abc " + id, "access_token=*** " + id},
      {kCategoryWarning, "[DEV] Authorization: Bearer xyz", "[DEV] Authorization: Bearer ***"},
  };
  // INFO, WARNING and ERROR lines are masked. DEBUG lines and lines with the "[DEV] " or
  // "[VERBOSE_CLIENT_EVENT]" marker keep their ids. Access tokens and bearer values become *** in
  // every line.
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    Write(c.level, c.message);
    expected.push_back(c.written);
  }
  EXPECT_EQ(Messages(file()), expected);
}

TEST_F(CategoryLoggerTest, TheFilesArePrivateToTheUser) {
  // Read and write for the owner, nothing for group or others.
  constexpr auto kPrivate = fs::perms::owner_read | fs::perms::owner_write;
  Write(kCategoryInfo, "first");
  EXPECT_EQ(fs::status(file()).permissions(), kPrivate);
  // Filling the file to the rotation limit makes the next line rotate it, so the fresh file's mode
  // can be checked too.
  WriteFile(file(), std::string(kCategoryLogRotateBytes, 'a'));
  Write(kCategoryInfo, "rotated");
  ASSERT_TRUE(fs::exists(logs() / "vorda.log.1"));
  EXPECT_EQ(fs::status(file()).permissions(), kPrivate) << "a file started by the rotation";
}

TEST_F(CategoryLoggerTest, DropsLinesBelowTheLevelAndWithoutASink) {
  // The starting level drops DEBUG but lets the INFO line below through.
  Write(kCategoryDebug, "below INFO");
  // A category with no sink drops its line without creating any file.
  logger_.Write(LogRecord{"other", kCategoryError, "x.cpp", 1, "no sink"});
  logger_.AddFileSink("vorda", logs() / "second.log");  // the first file stays
  // A sink whose folder does not exist creates neither the folder nor its parents, even when a
  // line is written to it.
  logger_.AddFileSink("broken", temp() / "missing" / "folder" / "x.log");
  logger_.Write(LogRecord{"broken", kCategoryError, "x.cpp", 1, "unopenable"});
  Write(kCategoryInfo, "kept");
  logger_.SetLevel(kCategoryWarning);
  Write(kCategoryInfo, "below WARNING");
  EXPECT_EQ(Messages(file()), std::vector<std::string>{"kept"});
  EXPECT_FALSE(fs::exists(logs() / "second.log"));
  EXPECT_FALSE(fs::exists(temp() / "missing"));
}

TEST_F(CategoryLoggerTest, RotatesOnceTheLineReachesTheLimit) {
  // The exact line "crossing" will produce, so the prefill can be sized to the byte.
  const std::string line = ExpectedLine("INFO    ", "crossing");
  // One byte short of the limit after the line: no rotation.
  WriteFile(file(), std::string(kCategoryLogRotateBytes - line.size() - 1, 'a'));
  Write(kCategoryInfo, "crossing");
  EXPECT_FALSE(fs::exists(logs() / "vorda.log.1"));
  // The current file is empty afterwards, so the rotation came after this line was written, not
  // before it.
  Write(kCategoryInfo, "x");  // now well past the limit
  ASSERT_TRUE(fs::exists(logs() / "vorda.log.1"));
  EXPECT_EQ(ReadFile(file()), "");
  Write(kCategoryInfo, "after");
  EXPECT_EQ(Messages(file()), std::vector<std::string>{"after"});

  // Exactly at the limit after the line: the line stays whole in the old file.
  fs::remove(logs() / "vorda.log.1");
  // The sink is removed while the file is refilled and added again afterwards, so it starts from
  // the refilled file.
  logger_.RemoveFileSink("vorda");
  WriteFile(file(), std::string(kCategoryLogRotateBytes - line.size(), 'b'));
  logger_.AddFileSink("vorda", file());
  Write(kCategoryInfo, "crossing");
  const std::string old = ReadFile(logs() / "vorda.log.1");
  // The old file is exactly the limit in size and ends with the whole line: a line that brings the
  // size to the limit is never split across files.
  ASSERT_EQ(old.size(), static_cast<std::size_t>(kCategoryLogRotateBytes));
  EXPECT_EQ(old.substr(old.size() - line.size()), line);
  EXPECT_EQ(ReadFile(file()), "");
}

// The next index follows the largest single-digit suffix and wraps to 1 once .5 exists. For
// example, .1 to .4 give 5, and .5 with .1 and .2 gives 1.
TEST_F(CategoryLoggerTest, NumbersRotatedFilesFromOneToFiveAndCountsStrayNames) {
  struct Case {
    std::vector<std::string> present;
    const char* next;
  } cases[] = {
      {{}, "1"},
      {{"vorda.log.1"}, "2"},
      {{"vorda.log.1", "vorda.log.2", "vorda.log.3", "vorda.log.4"}, "5"},
      {{"vorda.log.5"}, "1"},  // .5 stays the largest: every later rotation goes to .1
      {{"vorda.log.5", "vorda.log.1", "vorda.log.2"}, "1"},
      {{"vorda.log.x"}, "1"},                // a non-digit counts as 0
      {{"vorda.log.10", "vorda.log.2"}, "3"},  // three characters after the dot: ignored
      {{"vorda.logs.4"}, "5"},               // only the name's start is compared
      {{"other.log.4"}, "1"},
  };
  // Each row gets its own folder holding the current vorda.log and the listed names;
  // RotatedLogIndex answers with the next suffix as text.
  for (const auto& c : cases) {
    test::TempDir folder;
    WriteFile(folder.path() / "vorda.log", "current");
    for (const auto& name : c.present) WriteFile(folder.path() / name, "old");
    EXPECT_EQ(RotatedLogIndex(folder.path(), "vorda.log"), c.next) << ::testing::PrintToString(c.present);
  }
  // A folder of a rotated name is no rotated file.
  test::TempDir folder;
  // A directory with a rotated name is skipped, so the largest index stays 0 and the next is 1.
  fs::create_directories(folder.path() / "vorda.log.4");
  EXPECT_EQ(RotatedLogIndex(folder.path(), "vorda.log"), "1");

  // Through Write: with .5 present the next rotation replaces .1.
  WriteFile(logs() / "vorda.log.5", "five");
  WriteFile(logs() / "vorda.log.1", "stale one");
  logger_.RemoveFileSink("vorda");
  WriteFile(file(), std::string(kCategoryLogRotateBytes, 'c'));
  logger_.AddFileSink("vorda", file());
  Write(kCategoryInfo, "rotate");
  EXPECT_EQ(ReadFile(logs() / "vorda.log.1").substr(0, 3), "ccc");
  EXPECT_EQ(ReadFile(logs() / "vorda.log.5"), "five");
}

TEST_F(CategoryLoggerTest, AFailedRotationKeepsWritingToTheSameFile) {
  // A rotated name that is a folder with content can be neither removed nor replaced.
  WriteFile(logs() / "vorda.log.1" / "keep", "x");
  logger_.RemoveFileSink("vorda");
  WriteFile(file(), std::string(kCategoryLogRotateBytes, 'd'));
  logger_.AddFileSink("vorda", file());
  // The prefill is already at the limit, so this first line tries to rotate; that try and the one
  // after the second line both fail on the folder.
  Write(kCategoryWarning, "first");
  Write(kCategoryWarning, "second");
  const std::string content = ReadFile(file());
  // The fill still starts the file, so the failed rotation neither moved nor truncated it, and
  // both new lines follow the fill.
  EXPECT_EQ(content.find_first_not_of('d'), static_cast<std::size_t>(kCategoryLogRotateBytes)) << "old lines kept";
  EXPECT_NE(content.find("\tfirst\r\n"), std::string::npos);
  EXPECT_NE(content.find("\tsecond\r\n"), std::string::npos);
  EXPECT_EQ(ReadFile(logs() / "vorda.log.1" / "keep"), "x");
}

// Anything but a regular file of the user at a category's path (a FIFO, a
// folder, a link of any kind, another user's file) is never written nor
// waited on: the category has no file for the run, and the main log names
// the entry once.
TEST_F(CategoryLoggerTest, AnOddEntryAtTheFileIsNeverWrittenAndTheMainLogNamesIt) {
  test::ScopedMainLog mainLog(temp() / "tidewell.log");
  for (const test::OddEntry kind : test::OddEntryKinds()) {
    SCOPED_TRACE(test::OddEntryTrace(kind));
    // A separate category per kind keeps each sink and each once-per-entry log line apart between
    // iterations.
    const std::string category = "odd" + std::to_string(static_cast<int>(kind));
    const fs::path path = logs() / (category + ".log");
    test::MakeOddEntry(path, kind, temp() / "outside");
    // Another user's file is read first, so its content can be checked unchanged afterwards.
    const std::string before = kind == test::OddEntry::kOtherUsersFile ? ReadFile(path) : "";
    // Adding the sink twice, around a write and a removal, must finish within ten seconds without
    // anything opening a FIFO for reading.
    EXPECT_TRUE(test::EndsWithoutAReader(path, [&] {
      logger_.AddFileSink(category, path);
      logger_.Write(LogRecord{category, kCategoryError, "x.cpp", 1, "a line"});
      logger_.RemoveFileSink(category);
      logger_.AddFileSink(category, path);
    }, std::chrono::seconds(10)));
    // Exactly one matching main log line, although the sink was added twice.
    EXPECT_EQ(test::MainLogMessagesContaining(mainLog.path(), "Cannot write the log \"" + path.string() +
                                                                  "\": it is " + test::OddEntryDescription(kind)),
              std::vector<std::string>{"Cannot write the log \"" + path.string() + "\": it is " +
                                       test::OddEntryDescription(kind)});
    EXPECT_EQ(platform::OddEntryAt(path), test::OddEntryDescription(kind));
    if (kind == test::OddEntry::kLink) {
      // The link's target keeps its own text, so nothing was written through the link.
      EXPECT_EQ(ReadFile(temp() / "outside" / (category + ".log.linked")), test::LinkedFileText());
    }
    if (kind == test::OddEntry::kOtherUsersFile) {
      EXPECT_EQ(ReadFile(path), before);
    }
  }
}

TEST_F(CategoryLoggerTest, LinesFromManyThreadsNeverInterleave) {
  // Four writers of 200 lines each, all to the same file.
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kLines; ++i) Write(kCategoryInfo, "thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> seen;
  for (const auto& message : Messages(file())) seen.insert(message);
  // 800 distinct messages show that none was lost or mangled; 800 parsed records show that no two
  // lines were merged or split.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
  EXPECT_EQ(test::ReadCategoryLog(file()).size(), static_cast<std::size_t>(kThreads * kLines));
}

// A line made under a checked lock would write its file, and take the log's
// own lock, with the caller's held: with lock checks the run ends naming the
// lock, whatever the line's level (a dropped level today may be written
// tomorrow). Both the built and the formatted line are checked.
TEST_F(CategoryLoggerTest, ALineMadeUnderACheckedLockEndsTheRunNamingIt) {
#ifndef RAVO_LOCK_CHECKS
  GTEST_SKIP() << "this build has no lock checks";
#endif
  // The threadsafe style runs the death statement in a fresh run of the test binary instead of a
  // bare fork of a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  platform::CheckedMutex lock("test lock");
  EXPECT_DEATH(
      {
        std::lock_guard held(lock);
        Write(kCategoryInfo, "under the test lock");
      },
      "a category-log line is written while this thread holds \"test lock\"");
  // A DEBUG line, below the starting level, with format arguments: the check must fire before the
  // level test and before formatting.
  EXPECT_DEATH(
      {
        std::lock_guard held(lock);
        logger_.Write(LogRecord{"vorda", kCategoryDebug, "x.cpp", 1, {}}, "dropped {}", 1);
      },
      "a category-log line is written while this thread holds \"test lock\"");
}

}  // namespace
}  // namespace ravo
