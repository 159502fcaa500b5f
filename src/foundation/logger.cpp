#include "foundation/logger.h"

#include <sys/time.h>

#include <ctime>

#include "foundation/log_scrubber.h"
#include "foundation/text_mode_file.h"
#include "platform/file_io.h"
#include "platform/thread.h"

namespace ravo {

namespace fs = std::filesystem;

Logger& Logger::Instance() {
  static Logger instance;
  return instance;
}

void Logger::SetPath(const fs::path& path) {
  std::lock_guard lock(mutex_);
  path_ = path;
}

fs::path Logger::Path() const {
  std::lock_guard lock(mutex_);
  return path_;
}

void Logger::Open(bool truncate) {
  std::lock_guard lock(mutex_);
  opened_ = true;
  OpenLocked(truncate);
}

void Logger::OpenLocked(bool truncate) {
  std::ofstream next;
  // The log can carry what users pass on the command line: it is private to
  // them. Anything but a regular file at the path (a FIFO would block the
  // open) leaves the stream closed.
  if (!path_.empty() && platform::MakePrivateFile(path_)) {
    next.open(path_, std::ios::out | std::ios::binary | (truncate ? std::ios::trunc : std::ios::app));
  }
  stream_ = std::move(next);
}

void Logger::RotateIfNeeded() {
  try {
    std::error_code ec;
    auto size = fs::file_size(path_, ec);
    if (!ec && size <= kMainLogRotateBytes) return;
    fs::path rotated = path_;
    rotated += ".1";
    fs::remove(rotated, ec);
    stream_.close();
    fs::rename(path_, rotated, ec);
    if (ec) {
      // Across volumes a rename fails; a copy keeps the old entries.
      std::error_code copyError;
      if (fs::copy_file(path_, rotated, fs::copy_options::overwrite_existing, copyError)) fs::remove(path_, copyError);
    }
    OpenLocked(true);
  } catch (...) {
    // A failed rotation loses nothing but the rotation itself.
  }
}

void Logger::Write(int level, std::string_view sourcePath, int line, std::string_view message) {
  try {
    std::lock_guard lock(mutex_);
    // Nothing is written (and no file touched) before the start-up sequence
    // has opened the log. After that a stream that failed to open is retried
    // by the rotation, which treats an unreadable size as "rotate".
    if (path_.empty() || !opened_) return;
    std::string scrubbed = ScrubLogText(message);
    RotateIfNeeded();
    // The file is written in binary with explicit CR LF, as a text-mode
    // stream on Windows would write each line break.
    std::string entry = LogLinePrefix(sourcePath, line, level);
    entry += scrubbed;
    std::string out = EncodeTextMode(entry);
    stream_.write(out.data(), static_cast<std::streamsize>(out.size()));
    stream_.flush();
  } catch (...) {
    // The log never throws into its caller; a failed scrub drops the entry.
  }
}

std::string_view LogLevelField(int level) {
  switch (level) {
    case kLogDebug: return "DEBUG   ";
    case kLogError: return "ERROR   ";
    case kLogCritical: return "CRITICAL";
    default: return "INFO    ";
  }
}

std::string LogLinePrefix(std::string_view sourcePath, int line, int level) {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  std::tm local{};
  time_t secs = tv.tv_sec;
  ::localtime_r(&secs, &local);
  auto slash = sourcePath.find_last_of("/\\");
  std::string_view file = slash == std::string_view::npos ? sourcePath : sourcePath.substr(slash + 1);
  return fmt::format("\n{:4d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d}\t[{}]\t[{}]\t{}:{}\t[{}]\t", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     static_cast<int>(tv.tv_usec / 1000), LogLevelField(level), platform::GetCurrentProcessId(), file, line,
                     platform::GetCurrentThreadId());
}

}  // namespace ravo
