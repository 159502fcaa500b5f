#include "foundation/logger.h"

#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_io.h"
#include "platform/thread.h"
#include "platform/notes.h"
#include "support/fifo_release.h"
#include "support/file_size_limit.h"
#include "support/odd_entries.h"
#include "support/test_time.h"
#include "support/test_machine.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::WriteFile;

class LoggerTest : public test::MachineTest {
 protected:
  LoggerTest() {
    path_ = temp() / "logs" / "tidewell.log";
    fs::create_directories(path_.parent_path());
  }
  // Points the process-wide writer at this test's file and opens it.
  void OpenLog() {
    Logger::Instance().SetPath(path_);
    Logger::Instance().Open(false);
  }
  fs::path rotated() const { return fs::path(path_.string() + ".1"); }
  // Removes the odd entry at the log's path: the next entry starts the log
  // again, alone in it.
  void ExpectTheLogStartsAgainOnceTheEntryIsGone();

  fs::path path_;
};

// Splits the file into entries: every entry starts with CR LF.
std::vector<std::string> Entries(const std::string& file) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  EXPECT_EQ(file.compare(0, 2, "\r\n"), 0) << "a log file starts with a line break";
  while (pos < file.size()) {
    std::size_t next = file.find("\r\n", pos + 2);
    out.push_back(file.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2));
    pos = next;
  }
  return out;
}

void LoggerTest::ExpectTheLogStartsAgainOnceTheEntryIsGone() {
  std::error_code ec;
  ASSERT_TRUE(platform::RemoveOddEntry(path_, ec)) << ec.message();
  RAVO_LOG(kLogInfo, "third");
  const auto entries = Entries(ReadFile(path_));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].find("third"), std::string::npos);
}

TEST_F(LoggerTest, WritesTheEntryLayoutByteForByte) {
  OpenLog();
  const int line = __LINE__ + 1;
  Logger::Instance().Write(kLogInfo, "/src/x/tidewell.cpp", line, "hello world");
  Logger::Instance().Write(7, "C:\\src\\updater.cpp", 12, "level seven");
  Logger::Instance().Write(kLogError, "downloader.cpp", 3, "e");
  Logger::Instance().Write(kLogCritical, "a/b.cpp", 4, "c");
  Logger::Instance().Write(kLogDebug, "a/b.cpp", 5, "two\nlines");
  std::string file = ReadFile(path_);
  auto entries = Entries(file);
  ASSERT_EQ(entries.size(), 6u) << file;  // the embedded line break splits the last entry
  const std::string ids = "\t\\[" + std::to_string(::getpid()) + "\\]\t";
  const std::string tid = "\t\\[" + std::to_string(platform::GetCurrentThreadId()) + "\\]\t";
  const std::string time = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\t)";
  EXPECT_TRUE(std::regex_match(entries[0], std::regex(time + R"(\[INFO    \])" + ids + "tidewell.cpp:" + std::to_string(line) + tid + "hello world")))
      << entries[0];
  EXPECT_TRUE(std::regex_match(entries[1], std::regex(time + R"(\[INFO    \])" + ids + "updater.cpp:12" + tid + "level seven")))
      << entries[1];
  EXPECT_TRUE(std::regex_match(entries[2], std::regex(time + R"(\[ERROR   \])" + ids + "downloader.cpp:3" + tid + "e"))) << entries[2];
  EXPECT_TRUE(std::regex_match(entries[3], std::regex(time + R"(\[CRITICAL\])" + ids + "b.cpp:4" + tid + "c"))) << entries[3];
  EXPECT_TRUE(std::regex_match(entries[4], std::regex(time + R"(\[DEBUG   \])" + ids + "b.cpp:5" + tid + "two"))) << entries[4];
  EXPECT_EQ(entries[5], "lines");
  EXPECT_NE(file.back(), '\n') << "the last entry is not terminated";
  EXPECT_EQ(file.find("\n\n"), std::string::npos) << "every line break is CR LF";
}

TEST_F(LoggerTest, WritesNothingBeforeTheLogIsOpened) {
  // A fresh process writer has no path; a later path without Open stays unused.
  Logger::Instance().SetPath(temp() / "unused" / "tidewell.log");
  RAVO_LOG(kLogInfo, "dropped {}", 1);
  EXPECT_FALSE(fs::exists(temp() / "unused"));
}

TEST_F(LoggerTest, AppendsToAnEarlierRun) {
  WriteFile(path_, "\r\nold entry");
  OpenLog();
  RAVO_LOG(kLogInfo, "new entry");
  std::string file = ReadFile(path_);
  EXPECT_EQ(file.rfind("\r\nold entry\r\n", 0), 0u) << file;
  EXPECT_NE(file.find("new entry"), std::string::npos);
}

TEST_F(LoggerTest, TheFileIsPrivateToTheUser) {
  constexpr auto kPrivate = fs::perms::owner_read | fs::perms::owner_write;
  OpenLog();
  RAVO_LOG(kLogInfo, "first run");
  EXPECT_EQ(fs::status(path_).permissions(), kPrivate) << "a new file";

  // A file an older run left readable to everyone keeps its entries but not its access.
  fs::permissions(path_, fs::perms::others_read | fs::perms::group_read, fs::perm_options::add);
  OpenLog();
  RAVO_LOG(kLogInfo, "second run");
  EXPECT_EQ(fs::status(path_).permissions(), kPrivate) << "an older file";
  EXPECT_NE(ReadFile(path_).find("first run"), std::string::npos);

  WriteFile(path_, std::string(kMainLogRotateBytes + 1, 'a'));
  RAVO_LOG(kLogInfo, "rotated");
  EXPECT_EQ(fs::status(path_).permissions(), kPrivate) << "a file started by the rotation";
}

TEST_F(LoggerTest, RotatesOnlyPastTwoMebibytes) {
  const std::string full(kMainLogRotateBytes, 'a');
  WriteFile(path_, full);
  OpenLog();
  RAVO_LOG(kLogInfo, "at the limit");
  EXPECT_FALSE(fs::exists(rotated())) << "exactly 2097152 bytes is not rotated";
  EXPECT_EQ(ReadFile(path_).compare(0, full.size(), full), 0);

  WriteFile(rotated(), "an older rotation");
  WriteFile(path_, full + "b");  // 2097153 bytes
  OpenLog();
  RAVO_LOG(kLogInfo, "past the limit");
  EXPECT_EQ(ReadFile(rotated()), full + "b") << "the older rotation is replaced";
  auto entries = Entries(ReadFile(path_));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].find("past the limit"), std::string::npos);
}

TEST_F(LoggerTest, RecreatesAFileDeletedFromOutside) {
  OpenLog();
  RAVO_LOG(kLogInfo, "first");
  WriteFile(rotated(), "stale");
  fs::remove(path_);
  RAVO_LOG(kLogInfo, "second");
  EXPECT_FALSE(fs::exists(rotated())) << "the old rotation is deleted before the rename";
  auto entries = Entries(ReadFile(path_));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].find("second"), std::string::npos);
}

// Another process of the program appends to the same log: the size that
// counts is the file's, not what this process wrote.
TEST_F(LoggerTest, RotatesAtTheNextEntryOnceAnotherWriterPassedTheLimit) {
  OpenLog();
  RAVO_LOG(kLogInfo, "first");
  std::ofstream(path_, std::ios::binary | std::ios::app) << std::string(kMainLogRotateBytes, 'a');
  RAVO_LOG(kLogInfo, "second");
  const std::string old = ReadFile(rotated());
  EXPECT_NE(old.find("first"), std::string::npos);
  EXPECT_EQ(old.find("second"), std::string::npos);
  const auto entries = Entries(ReadFile(path_));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].find("second"), std::string::npos);
}

// Anything but a regular file of the user at the log's path (a FIFO that
// would block the open, a folder, a link of any kind, another user's file) is
// never written, waited on or rotated away; as the log cannot say so itself,
// standard error gets one line naming it, and the run goes on. Once the entry
// has gone, the log is written again.
TEST_F(LoggerTest, AnOddEntryAtThePathIsNeverWrittenAndStandardErrorNamesItOnce) {
  for (const test::OddEntry kind : test::OddEntryKinds()) {
    SCOPED_TRACE(test::OddEntryTrace(kind));
    path_ = temp() / ("logs-" + std::to_string(static_cast<int>(kind))) / "tidewell.log";
    fs::create_directories(path_.parent_path());
    test::MakeOddEntry(path_, kind, temp() / "outside");
    const std::string before = kind == test::OddEntry::kOtherUsersFile ? ReadFile(path_) : "";
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(test::EndsWithoutAReader(path_, [this] {
      OpenLog();
      RAVO_LOG(kLogInfo, "first");
      RAVO_LOG(kLogError, "second");
    }, std::chrono::seconds(10)));
    const std::string told = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(told, "Cannot write the log \"" + path_.string() + "\": it is " + test::OddEntryDescription(kind) + "\n");
    EXPECT_EQ(platform::OddEntryAt(path_), test::OddEntryDescription(kind)) << "left where it was";
    EXPECT_FALSE(fs::exists(fs::symlink_status(rotated()))) << "not rotated away";
    if (kind == test::OddEntry::kLink) {
      EXPECT_EQ(ReadFile(temp() / "outside" / "tidewell.log.linked"), test::LinkedFileText());
    }
    if (kind == test::OddEntry::kOtherUsersFile) {
      EXPECT_EQ(ReadFile(path_), before);
    }

    ExpectTheLogStartsAgainOnceTheEntryIsGone();
    EXPECT_EQ(fs::status(path_).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }
}

// The open log replaced by an odd entry (renamed over it, or put there
// once it was removed) is noticed at the next entry as at the open: nothing
// goes through the entry, standard error names it, and once it is gone the
// log starts again.
TEST_F(LoggerTest, AnOddEntryThatReplacesTheOpenLogIsNoticedAtTheNextEntry) {
  for (const test::OddEntry kind : test::OddEntryKinds()) {
    SCOPED_TRACE(test::OddEntryTrace(kind));
    path_ = temp() / ("replaced-" + std::to_string(static_cast<int>(kind))) / "tidewell.log";
    fs::create_directories(path_.parent_path());
    OpenLog();
    RAVO_LOG(kLogInfo, "first");
    if (kind == test::OddEntry::kFolder) {
      // A folder cannot be renamed over a file.
      fs::remove(path_);
      test::MakeOddEntry(path_, kind, temp() / "outside");
    } else {
      const fs::path made = path_.parent_path() / "odd";
      test::MakeOddEntry(made, kind, temp() / "outside");
      fs::rename(made, path_);
    }
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(test::EndsWithoutAReader(path_, [] { RAVO_LOG(kLogInfo, "second"); }, std::chrono::seconds(10)));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Cannot write the log \"" + path_.string() + "\": it is " + test::OddEntryDescription(kind) + "\n");
    EXPECT_EQ(platform::OddEntryAt(path_), test::OddEntryDescription(kind)) << "left where it was";
    if (kind == test::OddEntry::kLink) {
      EXPECT_EQ(ReadFile(temp() / "outside" / "odd.linked"), test::LinkedFileText());
    }
    if (kind == test::OddEntry::kOtherUsersFile) {
      EXPECT_EQ(ReadFile(path_).find("second"), std::string::npos);
    }

    ExpectTheLogStartsAgainOnceTheEntryIsGone();
  }
}

// A line told once is written once per process; one that could not be
// written (the log not open yet) is told when it can be.
TEST_F(LoggerTest, AnEntryToldOnceIsWrittenOnce) {
  Logger::Instance().SetPath({});
  RAVO_LOG_ONCE(kLogError, "told once {}", 1);
  OpenLog();
  for (int i = 0; i < 3; ++i) RAVO_LOG_ONCE(kLogError, "told once {}", 1);
  RAVO_LOG_ONCE(kLogInfo, "told once {}", 1);
  RAVO_LOG_ONCE(kLogError, "told once {}", 2);
  const auto entries = Entries(ReadFile(path_));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_NE(entries[0].find("[ERROR   ]"), std::string::npos);
  EXPECT_NE(entries[1].find("[INFO    ]"), std::string::npos);
  EXPECT_NE(entries[2].find("told once 2"), std::string::npos);
}

// The platform layer may note a problem while the log writes an entry (its
// fault seam reads a damaged machine-facts file at every write). Handed back
// to the log as the program's note sink does, the note follows the entry
// instead of waiting for the lock its own thread holds. In a child process:
// a wait for ever ends there, at its alarm.
TEST_F(LoggerTest, ANoteMadeWhileAnEntryIsWrittenFollowsIt) {
  WriteMachineFacts("{ not JSON");
  const int result = test::RunWithFileSizeLimit(1u << 30, [this] {
    ::alarm(static_cast<unsigned>(test::LimitSeconds(20)));
    platform::SetNoteSink([](const std::string& note) { RAVO_LOG(kLogError, "{}", note); });
    OpenLog();
    RAVO_LOG(kLogInfo, "the entry");
    RAVO_LOG(kLogInfo, "the next entry");
    return 0;
  });
  EXPECT_EQ(result, 0) << "the child did not end by itself";
  const auto entries = Entries(ReadFile(path_));
  ASSERT_GE(entries.size(), 3u);
  EXPECT_NE(entries[0].find("the entry"), std::string::npos);
  EXPECT_NE(entries[1].find("Ignoring damaged file \"" + (machine() / "platform.json").string()), std::string::npos);
  EXPECT_NE(entries.back().find("the next entry"), std::string::npos);
}

TEST_F(LoggerTest, EntriesFromManyThreadsNeverInterleave) {
  OpenLog();
  constexpr int kThreads = 8;
  constexpr int kEntries = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Long messages make a torn write visible.
      std::string body(200 + t, static_cast<char>('a' + t));
      for (int i = 0; i < kEntries; ++i) RAVO_LOG(kLogInfo, "T{} #{} {}", t, i, body);
    });
  }
  for (auto& th : threads) th.join();
  auto entries = Entries(ReadFile(path_));
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kThreads * kEntries));
  const std::regex shape(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\t\[INFO    \]\t\[\d+\]\tlogger_test\.cpp:\d+\t\[\d+\]\tT(\d) #(\d+) ([a-z]+))");
  std::set<std::string> seen;
  for (const auto& entry : entries) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(entry, m, shape)) << entry.substr(0, 120);
    int t = std::stoi(m[1]);
    EXPECT_EQ(m[3].str(), std::string(200 + t, static_cast<char>('a' + t)));
    seen.insert(m[1].str() + "/" + m[2].str());
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEntries));
}

TEST_F(LoggerTest, MasksAMebibyteMessageWithASteamId) {
  OpenLog();
  std::string message = "Steam UserID: 76561190000000000 " + std::string(1 << 20, 'x') + " steam 42";
  RAVO_LOG(kLogInfo, "{}", message);
  std::string file = ReadFile(path_);
  EXPECT_EQ(file.find("76561190000000000"), std::string::npos);
  EXPECT_NE(file.find("\tSteam UserID******************* xxx"), std::string::npos);
  EXPECT_EQ(file.substr(file.size() - 9), " steam***");
}

}  // namespace
}  // namespace ravo
