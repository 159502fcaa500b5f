#include "updater/installed_files.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <sstream>
#include <thread>

#include "foundation/crc32.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/text_mode_file.h"
#include "foundation/timing.h"
#include "foundation/worker_pool.h"
#include "platform/file_io.h"

// Lines of this unit print the shared updater's unit name (kUpdaterSharedUnit),
// as the main log's readers know them.
namespace ravo {

namespace fs = std::filesystem;

namespace {

// One read of the full check. Blocks that stay in the processor's cache move
// data faster than larger ones.
constexpr std::size_t kCrcReadBlockBytes = 1048576;

}  // namespace

bool IsContainedRelativePath(std::string_view path) {
  if (path.empty() || path == "." || path.find('\0') != std::string_view::npos) return false;
  if (path[0] == '/' || path[0] == '\\' || path.find(':') != std::string_view::npos) return false;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find_first_of("/\\", at);
    std::string_view part = path.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (part == "..") return false;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return true;
}

namespace {

// The C library's base-16 unsigned-long reading (32-bit unsigned long):
// leading white space, an optional sign and "0x", then hex digits up to the
// first other character. nullopt without digits or above 32 bits.
std::optional<std::uint32_t> ParseHex32(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  if (text.size() - at >= 3 && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X') &&
      std::isxdigit(static_cast<unsigned char>(text[at + 2]))) {
    at += 2;
  }
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (; at < text.size() && std::isxdigit(static_cast<unsigned char>(text[at])); ++at, ++digits) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[at])));
    value = value * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  if (digits == 0) return std::nullopt;
  // Negation wraps within the 32-bit unsigned long of the platform the maps come from.
  return negative ? static_cast<std::uint32_t>(0u - static_cast<std::uint32_t>(value)) : static_cast<std::uint32_t>(value);
}

}  // namespace

CrcMapEntry ParseCrcMapLine(const std::string& line) {
  std::size_t tab = line.find('\t');
  if (tab == std::string::npos) return {};
  CrcMapEntry entry;
  entry.path = line.substr(0, tab);
  auto crc = ParseHex32(std::string_view(line).substr(tab + 1));
  entry.crc = crc.value_or(0);
  entry.valid = crc.has_value() && IsContainedRelativePath(entry.path);
  return entry;
}

void FileCrcMatches(const fs::path& file, std::uint32_t expected, const std::weak_ptr<std::atomic<bool>>& failed) {
  std::shared_ptr<std::atomic<bool>> flag = failed.lock();
  if (!flag || flag->load()) return;
  try {
    // One buffer per worker, kept for every file it checks: a zero-filled
    // buffer per file cost more than reading the file.
    thread_local const std::unique_ptr<char[]> buffer(new char[kCrcReadBlockBytes]);
    // Opened without waiting: a FIFO or device put in an installed file's
    // place is refused at once instead of hanging the worker.
    platform::InputFile in;
    if (const platform::ReadFileStatus opened = in.Open(file); opened != platform::ReadFileStatus::kOk) {
      RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "Could not determine file size. Error: {}",
                  opened == platform::ReadFileStatus::kNotRegular ? EINVAL : in.error());
      return;
    }
    const std::uint64_t size = in.size();
    std::uint32_t crc = 0;
    std::uint64_t done = 0;
    while (done < size) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kCrcReadBlockBytes, size - done));
      const long long got = in.ReadAt(done, buffer.get(), n);
      if (got <= 0) break;
      crc = Crc32(buffer.get(), static_cast<std::size_t>(got), crc);
      done += static_cast<std::uint64_t>(got);
    }
    if (done != size) {
      RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "Could not read input file");
      flag->store(true);
    } else if (crc != expected) {
      RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "CRC32 mismatch");
      flag->store(true);
    }
  } catch (const std::exception& e) {
    // A file that could not be checked is not known to be intact.
    RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "Could not check file: {}", e.what());
    flag->store(true);
  } catch (...) {
    RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "Could not check file");
    flag->store(true);
  }
}

bool VerifyInstalledFiles(const fs::path& folder, bool presenceOnly, const InstalledFilesCheckOptions& options) {
  if (!presenceOnly) RAVO_LOG_AS(kUpdaterSharedUnit, kLogInfo, "Performing file integrity checks");
  Stopwatch stopwatch;
  const fs::path map = folder / kCrcMapFile;
  if (!IsRegularFile(map)) {
    RAVO_LOG_AS(kUpdaterSharedUnit, kLogInfo, "Warning: the crcmap file was not found; skipping file checks...");
    return true;
  }
  if (!VerifyCrcStamp(map)) {
    RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "The crcmap signature doesn't match the expected value");
    return false;
  }
  std::optional<std::string> text = ReadTextModeFile(map);
  if (!text) return false;

  auto sharedFailed = std::make_shared<std::atomic<bool>>(false);
  bool localFailed = false;
  std::unique_ptr<WorkerPool> pool;
  if (!presenceOnly) {
    unsigned workers = options.workerCount;
    if (workers == 0) workers = std::min(std::thread::hardware_concurrency(), 4u);
    pool = std::make_unique<WorkerPool>(workers);
  }

  std::istringstream lines(*text);
  std::size_t index = 0;
  for (std::string line; std::getline(lines, line); ++index) {
    if (line.find(kCrcStampMarker) != std::string::npos) break;
    if (options.beforeEntry) options.beforeEntry(index);
    CrcMapEntry entry = ParseCrcMapLine(line);
    if (!entry.valid) {
      RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "Invalid entry in crcmap file");
      localFailed = true;
      break;
    }
    const fs::path file = folder / fs::path(entry.path);
    if (!IsRegularFile(file)) {
      RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "File {} does not exist", entry.path);
      localFailed = true;
      break;
    }
    if (presenceOnly) continue;
    if (sharedFailed->load()) {
      RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "CRC check failure");
      break;
    }
    std::weak_ptr<std::atomic<bool>> weakFailed = sharedFailed;
    pool->Enqueue([file, crc = entry.crc, weakFailed, hook = options.beforeFileJob] {
      try {
        if (hook) hook(file);
      } catch (...) {
      }
      FileCrcMatches(file, crc, weakFailed);
    });
  }

  if (pool) {
    RAVO_LOG_AS(kUpdaterSharedUnit, kLogInfo, "Waiting for thread pool to finish (work_queue={})",
                pool->QueuedJobCount());
    platform::DWORD waited = options.waitForIdle ? options.waitForIdle(pool->idleEvent, options.idleWaitMilliseconds)
                                                 : platform::WaitForSingleObject(pool->idleEvent, options.idleWaitMilliseconds);
    RAVO_LOG_AS(kUpdaterSharedUnit, kLogInfo,
                "File integrity check took {}ms - timeout: {} / failed: {} (work_queue={})",
                static_cast<long long>(stopwatch.ElapsedMilliseconds()), waited == platform::WAIT_TIMEOUT ? "Y" : "N",
                sharedFailed->load() ? "Y" : "N", pool->QueuedJobCount());
    pool->Stop();
    pool.reset();
  } else {
    RAVO_LOG_AS(kUpdaterSharedUnit, kLogInfo, "File check took {}ms",
                static_cast<long long>(stopwatch.ElapsedMilliseconds()));
  }
  return !localFailed && !sharedFailed->load();
}

}  // namespace ravo
