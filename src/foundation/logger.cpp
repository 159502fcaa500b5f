#include "foundation/logger.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>

#include "foundation/log_scrubber.h"
#include "foundation/text_mode_file.h"
#include "platform/checked_mutex.h"
#include "platform/file_io.h"
#include "platform/notes.h"
#include "platform/thread.h"

namespace ravo {

namespace fs = std::filesystem;

Logger& Logger::Instance() {
  static Logger instance;
  return instance;
}

Logger::Logger() : file_(std::make_unique<platform::OutputFile>()) {}

Logger::~Logger() = default;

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
  file_->Close();
  if (path_.empty()) return;
  // Never through a link, never waiting on a FIFO: only the user's own file.
  if (!file_->Open(path_, truncate ? platform::OutputFile::Mode::kTruncate : platform::OutputFile::Mode::kAppend,
                   0600)) {
    if (file_->odd()) TellUnwritable(platform::OddEntryAt(path_));
    return;
  }
  // The log can carry what users pass on the command line: it is private to
  // them, also when an older run left it readable by others.
  platform::MakePrivateFile(path_);
}

void Logger::TellUnwritable(const std::string& odd) {
  if (odd.empty()) return;
  const std::string line = "Cannot write the log \"" + path_.string() + "\": it is " + odd;
  if (!told_.insert(line).second) return;
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

void Logger::RotateIfNeeded() {
  try {
    // The open file's own descriptor tells whether the path must be looked
    // at: every entry would otherwise walk the path twice. While the file
    // keeps its name and its room it is written; an entry put at the path
    // has to remove or replace it first, which this notices.
    if (file_->is_open()) {
      platform::OutputFile::Now now;
      const bool looked = file_->Look(now);
      if (looked && now.named && now.size <= kMainLogRotateBytes) return;
      // Removed or replaced: what stands at the path now decides.
      if (looked && !now.named) file_->Close();
    }
    // Whatever stands at the path is judged itself, links not followed.
    if (const std::string odd = platform::OddEntryAt(path_); !odd.empty()) {
      // Not the log's file: neither written nor rotated away while it stays.
      file_->Close();
      TellUnwritable(odd);
      return;
    }
    std::error_code ec;
    const auto size = fs::file_size(path_, ec);
    if (!ec && size <= kMainLogRotateBytes) {
      // A file that could not be opened before (an odd entry that has gone
      // since) is opened now.
      if (!file_->is_open()) OpenLocked(false);
      return;
    }
    // Past the limit, or gone: a missing file is started again, with the old
    // rotation deleted first as for any rotation.
    fs::path rotated = path_;
    rotated += ".1";
    fs::remove(rotated, ec);
    file_->Close();
    // Both names are in one folder, so the rename never crosses volumes; when
    // it fails (the old name is a folder with content) the entries go on at
    // the end of the same file instead of emptying it.
    fs::rename(path_, rotated, ec);
    OpenLocked(!ec);
  } catch (...) {
    // A failed rotation loses nothing but the rotation itself.
  }
}

bool Logger::WriteLocked(int level, std::string_view sourcePath, int line, std::string_view message) {
  // Nothing is written (and no file touched) before the start-up sequence
  // has opened the log. After that a file that failed to open is retried by
  // the rotation, which treats an unreadable size as "rotate".
  if (path_.empty() || !opened_) return false;
  std::string scrubbed = ScrubLogText(message);
  RotateIfNeeded();
  if (!file_->is_open()) return false;
  // The file is written in binary with explicit CR LF, as a text-mode
  // stream on Windows would write each line break.
  std::string entry = LogLinePrefix(sourcePath, line, level);
  entry += scrubbed;
  const std::string out = EncodeTextMode(entry);
  // A failed write (a full disk) drops the entry; the next one tries again.
  if (!file_->Write(out)) {
    file_->Close();
    return false;
  }
  return true;
}

void Logger::Write(int level, std::string_view sourcePath, int line, std::string_view message) {
  Enter(level, sourcePath, line, message, false);
}

void Logger::WriteOnce(int level, std::string_view sourcePath, int line, std::string_view message) {
  Enter(level, sourcePath, line, message, true);
}

void Logger::Enter(int level, std::string_view sourcePath, int line, std::string_view message, bool once) {
  // An entry made under a lock of the platform layer, the notes or the logs
  // (this log's own included) could wait on that lock for ever.
  platform::CheckNoLockHeld("a main-log entry is written");
  try {
    // A note the platform layer makes on the way (its fault seam reading a
    // damaged machine-facts file, say) comes back here through the note
    // sink: it becomes the next entry, once this one is written and the lock
    // released.
    platform::DeferNotes notesAfterTheEntry;
    std::lock_guard lock(mutex_);
    WriteEntry(level, sourcePath, line, message, once);
  } catch (...) {
    // The log never throws into its caller (only a lack of memory gets here).
  }
}

void Logger::WriteEntry(int level, std::string_view sourcePath, int line, std::string_view message, bool once) {
  try {
    if (!once) {
      WriteLocked(level, sourcePath, line, message);
      return;
    }
    const std::string key = std::to_string(level) + ":" + std::string(message);
    if (told_.count(key) != 0) return;
    if (WriteLocked(level, sourcePath, line, message)) told_.insert(key);
  } catch (...) {
    // A failed scrub drops the entry.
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
