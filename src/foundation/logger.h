// The main log ("tidewell.log"): one process-wide writer used from every
// thread by the foundation, the start-up sequence and the update engine.
//
// Each entry is scrubbed of user ids, the file is rotated into ".1" once it has
// grown past 2 MiB, and the entry is written at once. Until the start-up
// sequence sets the path and opens the file, entries are dropped. No failure
// of the log reaches its caller. Only a regular file of the user is written:
// anything else at the path (a FIFO, a folder, a link, another user's file)
// is left alone, entries are dropped while it stays, and standard error gets
// one line naming it, since the log itself cannot. The path is looked at when
// the open file has lost its name (removed, or replaced by a rename), grown
// past the limit or failed a write, and while no file is open; a file that
// was only renamed away keeps the entries until one of these happens.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/checked_mutex.h"

namespace ravo {

namespace platform {
class OutputFile;
}

// 0 "DEBUG", 1 "INFO", 2 "ERROR", 3 "CRITICAL"; any other value prints "INFO".
enum LogLevel : int { kLogDebug = 0, kLogInfo = 1, kLogError = 2, kLogCritical = 3 };

// The unit name of the start-up sequence and of the update flows on its
// update-check thread: code in smaller files writes under it, as the log's
// readers know those lines: RAVO_LOG_AS(kTidewellUnit, kLogInfo, "...").
inline constexpr char kTidewellUnit[] = "tidewell.cpp";
// The update engine's two unit names, which code in smaller files writes under.
inline constexpr char kUpdaterUnit[] = "updater.cpp";
inline constexpr char kUpdaterSharedUnit[] = "updater_shared.cpp";

// Size past which the file is rotated into "<name>.1" before the next entry.
inline constexpr std::uintmax_t kMainLogRotateBytes = 2097152;

class Logger {
 public:
  // The process-wide writer, created on first use with no path and no stream.
  static Logger& Instance();

  // Sets the log file. Called once by the start-up sequence, before Open.
  void SetPath(const std::filesystem::path& path);
  std::filesystem::path Path() const;

  // Opens the file for appending (false) or truncating (true); a failure
  // leaves the log closed and is not reported, but for an odd entry at the
  // path, which standard error hears of once: "Cannot write the log
  // "<path>": it is a FIFO".
  void Open(bool truncate);

  // Writes one entry: level, the writing unit's source path (only its file
  // name is printed), its line and the message. Thread-safe; never throws.
  void Write(int level, std::string_view sourcePath, int line, std::string_view message);
  // Writes the entry unless this process has written one with the same level
  // and message before: a problem that every access meets again (an odd
  // entry where a file of the program belongs) is told once. An entry dropped
  // because the log is not open does not count.
  void WriteOnce(int level, std::string_view sourcePath, int line, std::string_view message);

 private:
  Logger();
  ~Logger();
  void Enter(int level, std::string_view sourcePath, int line, std::string_view message, bool once);
  void WriteEntry(int level, std::string_view sourcePath, int line, std::string_view message, bool once);
  void OpenLocked(bool truncate);
  void RotateIfNeeded();
  bool WriteLocked(int level, std::string_view sourcePath, int line, std::string_view message);
  void TellUnwritable(const std::string& odd);

  mutable platform::CheckedMutex mutex_{"main log"};  // held for the whole of every entry, rotation included
  std::filesystem::path path_;
  std::unique_ptr<platform::OutputFile> file_;
  bool opened_ = false;  // Open has been called: entries are written from now on
  std::set<std::string> told_;  // entries of WriteOnce and lines on standard error, told already
};

// Fields 1 to 13 of an entry: line break, local time, level, pid, file:line, thread id.
std::string LogLinePrefix(std::string_view sourcePath, int line, int level);

// The name printed for a level, padded to 8 columns.
std::string_view LogLevelField(int level);

}  // namespace ravo

// Writes one main-log entry from the calling source unit: RAVO_LOG(kLogInfo, "x {}", 1).
#define RAVO_LOG(level, ...) ::ravo::Logger::Instance().Write((level), __FILE__, __LINE__, ::fmt::format(__VA_ARGS__))

// The same, told once per process (Logger::WriteOnce).
#define RAVO_LOG_ONCE(level, ...) \
  ::ravo::Logger::Instance().WriteOnce((level), __FILE__, __LINE__, ::fmt::format(__VA_ARGS__))

// Writes under a fixed unit name instead: helpers that serve a larger unit
// (the start-up sequence, the shared updater) print that unit's name, as the
// log's readers expect: RAVO_LOG_AS("tidewell.cpp", kLogInfo, "x").
#define RAVO_LOG_AS(unit, level, ...) ::ravo::Logger::Instance().Write((level), (unit), __LINE__, ::fmt::format(__VA_ARGS__))
#define RAVO_LOG_ONCE_AS(unit, level, ...) \
  ::ravo::Logger::Instance().WriteOnce((level), (unit), __LINE__, ::fmt::format(__VA_ARGS__))
