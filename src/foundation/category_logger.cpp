#include "foundation/category_logger.h"

#include <ctime>

#include "foundation/log_scrubber.h"
#include "foundation/logger.h"
#include "foundation/text_mode_file.h"
#include "platform/checked_mutex.h"
#include "platform/file_io.h"
#include "platform/notes.h"
#include "platform/thread.h"

namespace ravo {

namespace fs = std::filesystem;

namespace {

// Lines that developers mark for themselves, and DEBUG lines, keep their ids.
bool KeepsUserIds(const LogRecord& record) {
  return record.level == kCategoryDebug || record.message.find("[DEV]") != std::string::npos ||
         record.message.find("[VERBOSE_CLIENT_EVENT]") != std::string::npos;
}

std::string_view SourceFileName(std::string_view source) {
  auto slash = source.find_last_of("/\\");
  return slash == std::string_view::npos ? source : source.substr(slash + 1);
}

// Opens the category's file at `path` for appending or, after a rotation,
// empty. Null when it cannot be opened; an odd entry there is named in
// `odd`, for the main log once the category's lock is released.
std::unique_ptr<platform::OutputFile> OpenLogFile(const fs::path& path, bool empty, std::string& odd) {
  auto file = std::make_unique<platform::OutputFile>();
  // Never through a link, never waiting on a FIFO: only the user's own file.
  if (!file->Open(path, empty ? platform::OutputFile::Mode::kTruncate : platform::OutputFile::Mode::kAppend, 0600)) {
    if (file->odd()) odd = platform::OddEntryAt(path);
    return nullptr;
  }
  // Private to the user, as the main log, also when an older run left it
  // readable by others.
  platform::MakePrivateFile(path);
  return file;
}

// Tells the main log, once, of an odd entry where the category's file goes.
void TellOddEntry(const fs::path& path, const std::string& odd) {
  if (!odd.empty()) RAVO_LOG_ONCE(kLogError, "Cannot write the log \"{}\": it is {}", path.string(), odd);
}

}  // namespace

std::shared_ptr<CategoryLogger> CategoryLogger::Instance() {
  static const std::shared_ptr<CategoryLogger> instance = std::make_shared<CategoryLogger>();
  return instance;
}

CategoryLogger::CategoryLogger(UtcClock clock) : clock_(std::move(clock)) {}

void CategoryLogger::AddFileSink(const std::string& category, const fs::path& path) {
  std::string odd;
  try {
    platform::DeferNotes notesAfterTheLock;
    std::lock_guard lock(mutex_);
    if (sinks_.count(category) != 0) return;
    LogFileSink sink;
    sink.path = path;
    sink.file = OpenLogFile(path, false, odd);
    if (sink.file) sinks_.emplace(category, std::move(sink));
  } catch (...) {
    // No sink: the category's lines are dropped.
  }
  TellOddEntry(path, odd);
}

void CategoryLogger::RemoveFileSink(const std::string& category) {
  std::lock_guard lock(mutex_);
  sinks_.erase(category);
}

void CategoryLogger::SetLevel(int level) {
  std::lock_guard lock(mutex_);
  minimumLevel_.store(level, std::memory_order_relaxed);
}

void CategoryLogger::Write(LogRecord record) {
  platform::CheckNoLockHeld("a category-log line is written");
  if (!Enabled(record.level)) return;
  // The file's path and what stands there, when a reopen met an odd entry:
  // told in the main log after the lock is released.
  fs::path oddPath;
  std::string odd;
  try {
    // Notes the write makes (a damaged machine-facts file met by the fault
    // seam) go to the main log after the lock is released, too.
    platform::DeferNotes notesAfterTheLock;
    std::lock_guard lock(mutex_);
    auto it = sinks_.find(record.category);
    if (it == sinks_.end() || !it->second.file) return;
    LogFileSink& sink = it->second;
    oddPath = sink.path;
    // Lines that keep their user ids still never carry a secret.
    std::string message = KeepsUserIds(record) ? ScrubSecrets(record.message) : ScrubLogText(record.message);
    // The file is written in binary with explicit CR LF, as a text-mode
    // stream on Windows would write each line break.
    std::string line = fmt::format("{}\t[{}]\t[{}]\t{}:{}\t[{}]\t{}\n", FormatUtcTimestamp(clock_()),
                                   CategoryLevelField(record.level), platform::GetCurrentProcessId(),
                                   SourceFileName(record.sourceFile), record.line, platform::GetCurrentThreadId(),
                                   message);
    const std::string bytes = EncodeTextMode(line);
    if (!sink.file->Write(bytes)) {
      // A full disk loses the line; the next one is written to the file again.
      sink.file = OpenLogFile(sink.path, false, odd);
    } else if (sink.file->size() >= static_cast<std::uint64_t>(sink.rotationLimit)) {
      // The line that reaches the limit stays whole in the old file.
      odd = sink.Rotate();
    }
  } catch (...) {
    // The line is lost; the caller never sees a failure of its log.
  }
  TellOddEntry(oddPath, odd);
}

std::string LogFileSink::Rotate() {
  std::string odd;
  bool moved = false;
  try {
    if (file) file->Close();
    fs::path rotated = path;
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    rotated.replace_extension(".log." + RotatedLogIndex(folder, path.filename().string()));
    std::error_code ec;
    fs::remove(rotated, ec);
    // Both names are in one folder: the rename never crosses volumes.
    fs::rename(path, rotated, ec);
    moved = !ec;
  } catch (...) {
    // The folder could not be listed: nothing was moved.
  }
  try {
    // A failed move keeps appending to the same file rather than emptying it
    // or leaving the category without a file for the rest of the run.
    file = OpenLogFile(path, moved, odd);
  } catch (...) {
    file.reset();
  }
  return odd;
}

std::string FormatUtcTimestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto millis = floor<milliseconds>(time).time_since_epoch().count();
  const auto seconds = floor<std::chrono::seconds>(time);
  const std::time_t secs = system_clock::to_time_t(seconds);
  std::tm utc{};
  ::gmtime_r(&secs, &utc);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  const auto sub = millis - duration_cast<milliseconds>(seconds.time_since_epoch()).count();
  return fmt::format("{}.{:03d}", std::string_view(text, length), sub);
}

std::string_view CategoryLevelField(int level) {
  switch (level) {
    case kCategoryTraceL3: return "TRACEL3 ";
    case kCategoryTraceL2: return "TRACEL2 ";
    case kCategoryTraceL1: return "TRACEL1 ";
    case kCategoryDebug: return "DEBUG   ";
    case kCategoryWarning: return "WARNING ";
    case kCategoryError: return "ERROR   ";
    case kCategoryCritical: return "CRITICAL";
    default: return "INFO    ";
  }
}

std::string RotatedLogIndex(const fs::path& folder, const std::string& fileName) {
  int largest = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::error_code ec;
    if (!entry.is_regular_file(ec) || ec) continue;
    const std::string name = entry.path().filename().string();
    if (name.compare(0, fileName.size(), fileName) != 0) continue;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || name.size() - dot != 2) continue;
    const char digit = name[dot + 1];
    largest = std::max(largest, digit >= '0' && digit <= '9' ? digit - '0' : 0);
  }
  return std::to_string(largest % 5 + 1);
}

}  // namespace ravo
