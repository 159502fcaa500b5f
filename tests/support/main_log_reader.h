// Reads the entries of a main-log or category-log file back for assertions.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace ravo::test {

struct MainLogEntry {
  std::string level;    // "ERROR", "INFO", "CRITICAL", "DEBUG" (padding removed)
  std::string source;   // file name of the writing unit, e.g. "downloader.cpp"
  std::string message;  // the text after the prefix, line breaks as LF
};

// Every entry of the file, oldest first; empty when the file is missing.
std::vector<MainLogEntry> ReadMainLog(const std::filesystem::path& file);

// Every line of a category-log file (one entry per CR LF line), oldest first.
std::vector<MainLogEntry> ReadCategoryLog(const std::filesystem::path& file);

// The messages of the entries whose message contains `fragment`.
std::vector<std::string> MainLogMessagesContaining(const std::filesystem::path& file, const std::string& fragment);

// The last message of a run. The update-check thread is not waited for at
// exit, so its closing "StartCheckUpdate was called" may follow the main
// thread's "Quitting instance"; that line is passed over.
std::string LastRunMessage(const std::vector<std::string>& messages);

}  // namespace ravo::test
