// The category log: the online-services layer's own log files, one per
// named category ("vorda" -> "vorda.log"), beside the main log.
//
// Each line carries the UTC time, the level, pid, source unit, line and thread
// id; it is scrubbed of user ids unless it is a DEBUG line or holds "[DEV]" or
// "[VERBOSE_CLIENT_EVENT]", written with CR LF at once. A file that reaches
// 2 MiB is rotated into "<name>.1" .. "<name>.5". No failure reaches a caller.
// Only a regular file of the user is written: a category whose path holds
// anything else (a FIFO, a folder, a link) has no file for the run, and the
// main log says so once ("Cannot write the log "<path>": it is a FIFO").
// Thread-safe: every sink change and every write takes one lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "platform/checked_mutex.h"
#include "platform/file_io.h"

namespace ravo {

// Printed as "TRACEL3" .. "CRITICAL"; any other value prints "INFO".
enum CategoryLogLevel : int {
  kCategoryTraceL3 = -4,
  kCategoryTraceL2 = -3,
  kCategoryTraceL1 = -2,
  kCategoryDebug = -1,
  kCategoryInfo = 0,
  kCategoryWarning = 1,
  kCategoryError = 2,
  kCategoryCritical = 3,
};

// Size at which a category file is rotated after the line that reached it.
inline constexpr std::int64_t kCategoryLogRotateBytes = 2097152;

// One line to write. `message` is written as it is; the formatting Write
// fills it from a compile-time format, so outside text is only ever an argument.
struct LogRecord {
  std::string category;
  int level = kCategoryInfo;
  std::string_view sourceFile;  // the writing unit's __FILE__; printed after its last '\' or '/'
  int line = 0;
  std::string message;
};

// The wall clock that stamps lines; tests fix it.
using UtcClock = std::function<std::chrono::system_clock::time_point()>;

// One category's open file. Created only by CategoryLogger::AddFileSink.
struct LogFileSink {
  std::filesystem::path path;
  std::unique_ptr<platform::OutputFile> file;  // open while the category writes
  std::int64_t rotationLimit = kCategoryLogRotateBytes;

  // Moves the file to the next numbered name and opens a new, empty one. When
  // the move fails the same file is reopened for appending, so the category
  // keeps writing. Never throws. What stands at the path instead of a file
  // that could be reopened ("a FIFO", ...), for the caller to tell once it
  // holds no lock; empty otherwise.
  std::string Rotate();
};

class CategoryLogger {
 public:
  // The process-wide logger, created on first use; never null.
  static std::shared_ptr<CategoryLogger> Instance();

  explicit CategoryLogger(UtcClock clock = std::chrono::system_clock::now);
  CategoryLogger(const CategoryLogger&) = delete;
  CategoryLogger& operator=(const CategoryLogger&) = delete;

  // Opens `path` for appending as the category's file. Nothing happens when
  // the category has a sink already or the file cannot be opened (an odd
  // entry at the path is logged in the main log, see the top).
  void AddFileSink(const std::string& category, const std::filesystem::path& path);
  // Closes and forgets the category's sink (tests, and a layer that ends).
  void RemoveFileSink(const std::string& category);

  // Lines below `level` are dropped (INFO at creation).
  void SetLevel(int level);
  bool Enabled(int level) const { return level >= minimumLevel_.load(std::memory_order_relaxed); }

  // Writes `record.message` as one line of its category (see the top). As
  // for the main log, a line made under a checked lock ends a run with lock
  // checks (platform::CheckNoLockHeld), also when its level is dropped: the
  // log takes locks of its own and writes files, so a line is written once
  // the caller's locks are released.
  void Write(LogRecord record);

  // Writes the message formatted "{}"-style from `format` and `args`.
  template <typename... Args>
  void Write(LogRecord record, fmt::format_string<Args...> format, Args&&... args) {
    platform::CheckNoLockHeld("a category-log line is written");
    if (!Enabled(record.level)) return;
    try {
      record.message = fmt::format(format, std::forward<Args>(args)...);
    } catch (...) {
      return;  // the line is lost, never the caller's flow
    }
    Write(std::move(record));
  }

 private:
  UtcClock clock_;
  std::atomic<int> minimumLevel_{kCategoryInfo};
  platform::CheckedMutex mutex_{"category log"};  // guards sinks_ and every write
  std::unordered_map<std::string, LogFileSink> sinks_;
};

// "%Y-%m-%d %H:%M:%S.mmm" in UTC.
std::string FormatUtcTimestamp(std::chrono::system_clock::time_point time);

// The level's name padded to 8 columns.
std::string_view CategoryLevelField(int level);

// The number ("1".."5") of the next rotated file of `fileName` in `folder`:
// the largest digit after a two-character extension of a regular file whose
// name starts with `fileName` (a non-digit counts as 0), mod 5, plus 1.
// Throws std::filesystem::filesystem_error when the folder cannot be listed.
std::string RotatedLogIndex(const std::filesystem::path& folder, const std::string& fileName);

}  // namespace ravo

// Writes one category line from the calling unit:
// RAVO_CATEGORY_LOG("vorda", kCategoryError, "Discovery reported error {}", code).
#define RAVO_CATEGORY_LOG(category, level, ...) \
  ::ravo::CategoryLogger::Instance()->Write(::ravo::LogRecord{(category), (level), __FILE__, __LINE__, {}}, __VA_ARGS__)

// Writes under a fixed unit name instead, for code whose file is named after
// what it holds while its lines keep the unit name the log's readers know.
#define RAVO_CATEGORY_LOG_AS(unit, category, level, ...) \
  ::ravo::CategoryLogger::Instance()->Write(::ravo::LogRecord{(category), (level), (unit), __LINE__, {}}, __VA_ARGS__)
