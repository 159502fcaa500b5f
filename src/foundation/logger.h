// The main log ("tidewell.log"): one process-wide writer used from every
// thread by the foundation, the start-up sequence and the update engine.
//
// Each entry is scrubbed of user ids, the file is rotated into ".1" once it has
// grown past 2 MiB, and the entry is written and flushed at once. Until the
// start-up sequence sets the path and opens the file, entries are dropped.
// No failure of the log reaches its caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ravo {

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
  // leaves a closed stream and is not reported.
  void Open(bool truncate);

  // Writes one entry: level, the writing unit's source path (only its file
  // name is printed), its line and the message. Thread-safe; never throws.
  void Write(int level, std::string_view sourcePath, int line, std::string_view message);

 private:
  Logger() = default;
  void OpenLocked(bool truncate);
  void RotateIfNeeded();

  mutable std::mutex mutex_;  // held for the whole of every entry, rotation included
  std::filesystem::path path_;
  std::ofstream stream_;
  bool opened_ = false;  // Open has been called: entries are written from now on
};

// Fields 1 to 13 of an entry: line break, local time, level, pid, file:line, thread id.
std::string LogLinePrefix(std::string_view sourcePath, int line, int level);

// The name printed for a level, padded to 8 columns.
std::string_view LogLevelField(int level);

}  // namespace ravo

// Writes one main-log entry from the calling source unit: RAVO_LOG(kLogInfo, "x {}", 1).
#define RAVO_LOG(level, ...) ::ravo::Logger::Instance().Write((level), __FILE__, __LINE__, ::fmt::format(__VA_ARGS__))

// Writes under a fixed unit name instead: helpers that serve a larger unit
// (the start-up sequence, the shared updater) print that unit's name, as the
// log's readers expect: RAVO_LOG_AS("tidewell.cpp", kLogInfo, "x").
#define RAVO_LOG_AS(unit, level, ...) ::ravo::Logger::Instance().Write((level), (unit), __LINE__, ::fmt::format(__VA_ARGS__))
