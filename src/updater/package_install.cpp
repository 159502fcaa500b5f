// Package installation. Its main-log lines carry the unit name of the shared
// update code ("updater_shared"), which the log's readers know.
#include "updater/package_install.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/crc32.h"
#include "foundation/event_reporting.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/signature_inspection.h"
#include "foundation/text.h"
#include "foundation/text_mode_file.h"
#include "foundation/timing.h"
#include "foundation/worker_pool.h"
#include "platform/file_io.h"
#include "updater/updater_shared.h"
#include "ziparchive/zip_archive.h"

namespace ravo {

namespace fs = std::filesystem;
using ziparchive::ZipArchive;
using ziparchive::ZipArchiveEntry;

namespace {

// One read or write. Blocks that stay in the processor's cache move data
// faster than larger ones, and four workers' buffers stay small.
constexpr std::size_t kBlockBytes = 1048576;
constexpr std::uint32_t kProgressBytes = 8388608;  // progress is reported per this many bytes written
constexpr int kAttempts = 2;
// Entries planned ahead of the oldest one not yet replayed, per worker.
constexpr std::size_t kWindowPerWorker = 64;
constexpr std::string_view kStringsBuilderTool = "strings_builder.exe";
constexpr std::string_view kStagingEntry = ".staging";
constexpr std::uint32_t kUnixFileType = 0170000u << 16;
constexpr std::uint32_t kUnixSymlink = 0120000u << 16;

// Milliseconds this process spent reading files back for their CRC-32, for the
// log only. Only the thread that replays entries adds to it.
double g_crcMillis = 0;

// What the replay of one entry works on: the running byte count and the
// progress callback of the installation, and the CRC map.
struct ReplayState {
  std::uint32_t& current;
  std::uint32_t total;
  const InstallProgress& progress;
  platform::OutputFile* map = nullptr;
  std::uint32_t entryStart = 0;  // current when the entry began

  void Report() const {
    if (progress) progress(current, total);
  }
};

// The steps of one entry (log lines, progress, map line, error events) in the
// order they happened. Planning and extraction record them; the installing
// thread replays them entry by entry, so the log reads in archive order
// whichever worker did the work.
class EntryRecord {
 public:
  using Step = std::function<void(ReplayState&)>;
  void Add(Step step) { steps_.push_back(std::move(step)); }
  void Replay(ReplayState& state) {
    for (Step& step : steps_) step(state);
    steps_.clear();
  }

 private:
  std::vector<Step> steps_;
};

// A main-log line recorded for replay; the line number is where it was recorded.
#define RECORD_LOG(record, level, ...) \
  (record).Add([message = ::fmt::format(__VA_ARGS__)](ReplayState&) { RAVO_LOG_AS(kUpdaterSharedUnit, (level), "{}", message); })

void RecordProgress(EntryRecord& record, std::uint32_t bytes) {
  record.Add([bytes](ReplayState& state) {
    state.current += bytes;
    state.Report();
  });
}

void RecordAttemptReset(EntryRecord& record) {
  record.Add([](ReplayState& state) { state.current = state.entryStart; });
}

void ReportWriteFailure(const fs::path& dest, std::uint64_t finalSize, std::uint64_t fileSize) {
  ReportEvent(kEventError, "File write failure", "updater",
              {{"dest_file", dest.string()}, {"file_size", std::to_string(fileSize)},
               {"final_size", std::to_string(finalSize)}});
}

bool IsStringsBuilderTool(const fs::path& fileName) { return fileName == kStringsBuilderTool; }

// The two programs that may be running while their folder is updated.
bool MayBeRunning(const fs::path& fileName) {
  const platform::WString name = fileName.u16string();
  return CompareIgnoreCase(name, Utf8ToUtf16(PatcherExeName)) == 0 ||
         CompareIgnoreCase(name, Utf8ToUtf16(InstallerExeName)) == 0;
}

bool IsProgram(const fs::path& file) { return ToLowerCopy(file.extension().u16string()) == u".exe"; }

void RemoveQuietly(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
}

// The name as it can be shown in one log line: control bytes as \xNN.
std::string PrintableName(std::string_view name) {
  std::string out;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    out += byte < 0x20 || byte == 0x7F ? fmt::format("\\x{:02x}", byte) : std::string(1, c);
  }
  return out;
}

// Why an entry may not be unpacked at all, or empty when it may.
std::string EntryRefusal(const ZipArchiveEntry& entry) {
  if (!IsContainedRelativePath(entry.StoredName())) return "its name leaves the folder";
  // A link could point anywhere; a package has no reason to carry one.
  if ((entry.CentralRecord().external_attributes & kUnixFileType) == kUnixSymlink) return "it is a symbolic link";
  return {};
}

// The write-and-verify loop of one entry, with its retry. Every log line,
// progress step and error event goes into `record`.
class EntryExtractor {
 public:
  EntryExtractor(char* buffer, const PackageInstallOptions& options) : buffer_(buffer), options_(options) {}

  bool Extract(ZipArchiveEntry& entry, const fs::path& dest, int attempts, EntryRecord& record) {
    if (attempts < 1) return false;
    const std::string destText = dest.string();
    const std::uint32_t size = entry.UncompressedSize();
    const std::uint32_t expected = entry.StoredCrc32();
    int failures = 0;
    // A failed attempt forgets its bytes; true when another attempt follows.
    auto retry = [&]() {
      RecordAttemptReset(record);
      return ++failures < attempts;
    };
    // A file written or read back short of `wanted`: true when it is tried again.
    auto retryShortFile = [&](std::uintmax_t got, std::uintmax_t wanted) {
      if (retry()) {
        RECORD_LOG(record, kLogError, "File write failure. Retrying operation ({} of {})", failures + 1, attempts);
        return true;
      }
      record.Add([=](ReplayState&) { ReportWriteFailure(dest, got, wanted); });
      RemoveQuietly(dest);
      return false;
    };
    for (int attempt = 1;; ++attempt) {
      RECORD_LOG(record, kLogInfo, "Creating file {}", destText);
      // Unbuffered: a full disk shows at the write that hit it, not at close.
      platform::OutputFile out;
      if (!out.Open(dest, platform::OutputFile::Mode::kTruncate)) {
        RECORD_LOG(record, kLogError, "Could not open file {} for writing - err: {}", destText, out.error());
        record.Add([=](ReplayState&) { ReportWriteFailure(dest, 0, size); });
        return false;
      }
      std::istream* data = entry.OpenDataStream();
      if (data == nullptr) {
        RECORD_LOG(record, kLogError, "Invalid ZIP entry");
        return false;
      }
      std::uint32_t written = 0;
      std::uint32_t unreported = 0;
      while (written < size && *data && out.error() == 0) {
        const std::size_t n = std::min<std::size_t>(kBlockBytes, size - written);
        data->read(buffer_, static_cast<std::streamsize>(n));
        const auto got = static_cast<std::size_t>(data->gcount());
        // A short read still writes the whole block (the CRC check catches
        // it), as zeros rather than an earlier file's bytes.
        if (got < n) std::memset(buffer_ + got, 0, n - got);
        if (!out.Write(std::string_view(buffer_, n))) break;
        written += static_cast<std::uint32_t>(n);
        unreported += static_cast<std::uint32_t>(n);
        if (unreported >= kProgressBytes || written == size) {
          RecordProgress(record, unreported);
          unreported = 0;
        }
      }
      if (unreported != 0) RecordProgress(record, unreported);
      const bool writeFailed = !out.Close();
      entry.DropStreams();
      if (written != size || writeFailed) {
        if (retryShortFile(written, size)) continue;
        return false;
      }

      std::error_code ec;
      const std::uintmax_t fileSize = fs::file_size(dest, ec);
      if (ec) {
        RECORD_LOG(record, kLogError, "Could not read the size of {} - err: {}", destText, ec.value());
        return false;
      }
      if (options_.beforeReadBack) options_.beforeReadBack(dest, attempt);
      std::ifstream in(dest, std::ios::binary);
      Stopwatch stopwatch;
      std::uint32_t crc = 0;
      std::uintmax_t done = 0;
      while (done < fileSize && in) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uintmax_t>(kBlockBytes, fileSize - done));
        in.read(buffer_, static_cast<std::streamsize>(n));
        const auto got = static_cast<std::size_t>(in.gcount());
        crc = Crc32(buffer_, got, crc);
        done += got;
      }
      if (done != fileSize) {
        if (retryShortFile(done, fileSize)) continue;
        return false;
      }
      const double elapsed = stopwatch.ElapsedMilliseconds();
      record.Add([=](ReplayState&) {
        g_crcMillis += elapsed;
        RAVO_LOG_AS(kUpdaterSharedUnit, kLogInfo, "Got CRC32 (item: {:g}ms total: {:g}ms) : 0x{:x} expected value: 0x{:x}", elapsed,
                    g_crcMillis, crc, expected);
      });
      if (crc != expected) {
        if (!retry()) {
          RECORD_LOG(record, kLogError, "Could not extract file {}", destText);
          record.Add([=](ReplayState&) {
            ReportEvent(kEventWarning, "File extraction failure", "updater",
                        {{"dest_file", destText}, {"crc32", fmt::format("0x{:x}", expected)},
                         {"file_crc32", fmt::format("0x{:x}", crc)}});
          });
          RemoveQuietly(dest);
          return false;
        }
        RECORD_LOG(record, kLogError, "CRC32 mismatch. Retrying operation ({} of {})", failures + 1, attempts);
        continue;
      }
      RECORD_LOG(record, kLogInfo, "File saved successfully ({} bytes)", fileSize);
      return true;
    }
  }

 private:
  char* buffer_;
  const PackageInstallOptions& options_;
};

// One entry of the package on its way through the installation.
struct PlannedEntry {
  std::size_t index = 0;
  fs::path dest;
  std::string key;  // dest as a normal generic path without a trailing '/'
  bool extracting = false;  // handed to a worker; its key is in flight until replayed
  EntryRecord record;

  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;  // guarded by mutex
  bool ok = false;

  void Finish(bool result) {
    {
      std::lock_guard lock(mutex);
      ok = result;
      done = true;
    }
    finished.notify_all();
  }
  bool Wait() {
    std::unique_lock lock(mutex);
    finished.wait(lock, [this] { return done; });
    return ok;
  }
};

// The destinations of the entries that workers may still be writing. An
// entry whose destination is one of them, lies inside one or holds one must
// wait for them: entries of one path are then handled strictly in order, as
// if one thread did all the work.
class PathsInFlight {
 public:
  void Add(const std::string& key) { keys_.insert(key); }
  void Remove(const std::string& key) {
    auto it = keys_.find(key);
    if (it != keys_.end()) keys_.erase(it);
  }
  bool Overlaps(const std::string& key) const {
    for (std::size_t at = key.find('/'); at != std::string::npos; at = key.find('/', at + 1)) {
      if (keys_.count(key.substr(0, at)) != 0) return true;
    }
    if (keys_.count(key) != 0) return true;
    auto inside = keys_.lower_bound(key + '/');
    return inside != keys_.end() && inside->compare(0, key.size() + 1, key + '/') == 0;
  }

 private:
  std::multiset<std::string> keys_;
};

// What a worker extracts with: its own view of the archive (the library
// reads through one stream per archive) and its own block buffer.
struct WorkerContext {
  std::shared_ptr<ZipArchive> archive;
  std::unique_ptr<char[]> buffer{new char[kBlockBytes]};
};

class PackageInstallation {
 public:
  PackageInstallation(const fs::path& package, const fs::path& folder, const InstallProgress& progress,
                      const PackageInstallOptions& options)
      : package_(package), folder_(folder), progress_(progress), options_(options) {}

  ~PackageInstallation() {
    // Jobs not started yet are dropped; running ones end before the
    // contexts they use go away.
    if (pool_) pool_->Stop();
  }

  bool Run();

 private:
  bool OpenPackage();
  bool RefuseUnsafeEntries();
  void StartWorkers();
  // Creates the entry's folders, moves a program that may be running aside
  // and records what it did; true when the entry is to be extracted. Sets
  // `failed` when the entry ends the installation.
  bool Plan(PlannedEntry& item, const ZipArchiveEntry& entry, bool& failed);
  void Submit(const std::shared_ptr<PlannedEntry>& item);
  void ExtractOnWorker(PlannedEntry& item);
  void NoteFailure(std::size_t index);
  bool ReplayOldest();
  bool ReplayAll();
  void StampMap();

  std::unique_ptr<WorkerContext> TakeContext();
  void ReturnContext(std::unique_ptr<WorkerContext> context);

  const fs::path package_;
  const fs::path folder_;
  const InstallProgress& progress_;
  const PackageInstallOptions& options_;

  fs::path openedPath_;  // the package path that opened (the short one after a retry)
  std::shared_ptr<ZipArchive> archive_;
  platform::OutputFile map_;
  std::uint32_t current_ = 0;
  std::uint32_t total_ = 0;
  std::deque<std::shared_ptr<PlannedEntry>> window_;  // planned, not yet replayed, in archive order
  PathsInFlight inFlight_;
  std::size_t windowLimit_ = 1;

  std::mutex contextsMutex_;  // guards contexts_
  std::vector<std::unique_ptr<WorkerContext>> contexts_;
  // The first entry known to have failed: entries after it are not started.
  std::atomic<std::size_t> firstFailure_{SIZE_MAX};
  std::unique_ptr<WorkerPool> pool_;  // last: stopped first
};

bool PackageInstallation::OpenPackage() {
  try {
    archive_ = ziparchive::open_zip_file(package_.u16string());
    openedPath_ = package_;
    return true;
  } catch (const std::exception&) {
    RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "Could not open zip file {}. Trying alt name {}", package_.string(),
                ShortPathUtf8(package_));
  }
  try {
    openedPath_ = GetShortPath(package_);
    archive_ = ziparchive::open_zip_file(openedPath_.u16string());
    return true;
  } catch (const std::exception&) {
    RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "Could not open zip file using alt name {}", ShortPathUtf8(package_));
    return false;
  }
}

bool PackageInstallation::RefuseUnsafeEntries() {
  for (std::size_t i = 0; i < archive_->CountEntries(); ++i) {
    const auto entry = archive_->EntryAt(i);
    const std::string why = EntryRefusal(*entry);
    if (why.empty()) continue;
    RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "Refusing package entry \"{}\": {}; nothing was installed",
                PrintableName(entry->StoredName()), why);
    return false;
  }
  return true;
}

void PackageInstallation::StartWorkers() {
  unsigned workers = options_.workerCount;
  if (workers == 0) workers = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  windowLimit_ = workers * kWindowPerWorker;
  try {
    pool_ = std::make_unique<WorkerPool>(workers);
  } catch (const std::exception& e) {
    // Without threads the entries are extracted on this thread, one by one.
    RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "Could not start install workers: {}", e.what());
    windowLimit_ = 1;
  }
}

bool PackageInstallation::Run() {
  if (!OpenPackage()) return false;
  const std::size_t count = archive_->CountEntries();
  if (count == 0) {
    RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "No files");
    return false;
  }
  RAVO_LOG_AS(kUpdaterSharedUnit, kLogInfo, "Source file: {}", package_.string());
  RAVO_LOG_AS(kUpdaterSharedUnit, kLogInfo, "Install dir: {}", folder_.string());
  if (!RefuseUnsafeEntries()) return false;

  if (!map_.Open(folder_ / kCrcMapFile, platform::OutputFile::Mode::kTruncate)) {
    RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "Could not create CRC map file");
    return false;
  }
  for (std::size_t i = 0; i < count; ++i) total_ += archive_->EntryAt(i)->UncompressedSize();
  RAVO_LOG_AS(kUpdaterSharedUnit, kLogInfo, "Total size: {}", total_);
  StartWorkers();

  for (std::size_t i = 0; i < count; ++i) {
    const auto entry = archive_->EntryAt(i);
    auto item = std::make_shared<PlannedEntry>();
    item->index = i;
    item->dest = folder_ / fs::path(entry->EntryPath());
    item->key = item->dest.lexically_normal().generic_string();
    while (!item->key.empty() && item->key.back() == '/') item->key.pop_back();
    if (inFlight_.Overlaps(item->key) && !ReplayAll()) return false;

    bool failed = false;
    const bool extract = Plan(*item, *entry, failed);
    window_.push_back(item);
    if (failed) {
      item->Finish(false);
      ReplayAll();  // the entries before it, then its own failure
      return false;
    }
    if (extract) {
      item->extracting = true;
      inFlight_.Add(item->key);
      Submit(item);
    } else {
      item->Finish(true);
    }
    while (window_.size() > windowLimit_) {
      if (!ReplayOldest()) return false;
    }
  }
  if (!ReplayAll()) return false;
  StampMap();
  return true;
}

bool PackageInstallation::Plan(PlannedEntry& item, const ZipArchiveEntry& entry, bool& failed) {
  EntryRecord& record = item.record;
  record.Add([](ReplayState& state) {
    state.entryStart = state.current;
    state.Report();
  });
  const fs::path& dest = item.dest;
  const fs::path parent = dest.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) {
    RECORD_LOG(record, kLogError, "Could not create directory {} - err: {}", parent.string(), ec.value());
    failed = true;
    return false;
  }
  if (fs::is_directory(dest, ec)) {
    RECORD_LOG(record, kLogInfo, "Skipping directory {}", dest.string());
    return false;
  }
  if (IsStringsBuilderTool(dest.filename())) {
    RECORD_LOG(record, kLogInfo, "Skipping strings_builder");
    return false;
  }
  if (entry.EntryPath() != kStagingEntry) {
    std::string line = fmt::format("{}\t{:x}\n", entry.EntryPath(), entry.StoredCrc32());
    record.Add([line = EncodeTextMode(line)](ReplayState& state) { state.map->Write(line); });
  }
  if (MayBeRunning(dest.filename()) && IsRegularFile(dest)) {
    fs::path old = dest;
    old += kMovedAsideSuffix;
    RECORD_LOG(record, kLogInfo, "Renaming {} to {}", dest.string(), old.string());
    fs::rename(dest, old, ec);
    if (ec) {
      failed = true;
      return false;
    }
  }
  return true;
}

void PackageInstallation::Submit(const std::shared_ptr<PlannedEntry>& item) {
  if (!pool_) {
    ExtractOnWorker(*item);
    return;
  }
  pool_->Enqueue([this, item] { ExtractOnWorker(*item); });
}

std::unique_ptr<WorkerContext> PackageInstallation::TakeContext() {
  {
    std::lock_guard lock(contextsMutex_);
    if (!contexts_.empty()) {
      auto context = std::move(contexts_.back());
      contexts_.pop_back();
      return context;
    }
  }
  auto context = std::make_unique<WorkerContext>();
  context->archive = ziparchive::open_zip_file(openedPath_.u16string());
  return context;
}

void PackageInstallation::ReturnContext(std::unique_ptr<WorkerContext> context) {
  std::lock_guard lock(contextsMutex_);
  contexts_.push_back(std::move(context));
}

void PackageInstallation::NoteFailure(std::size_t index) {
  std::size_t known = firstFailure_.load();
  while (index < known && !firstFailure_.compare_exchange_weak(known, index)) {
  }
}

void PackageInstallation::ExtractOnWorker(PlannedEntry& item) {
  // A failure earlier in the archive ends the installation: what comes after
  // it is not written. Entries before it still run, so the first failure in
  // archive order is the one reported.
  if (item.index > firstFailure_.load()) {
    item.Finish(false);
    return;
  }
  bool ok = false;
  EntryRecord& record = item.record;
  try {
    std::unique_ptr<WorkerContext> context = TakeContext();
    const auto planned = archive_->EntryAt(item.index);
    // The worker's view must show the entry the plan was made for; a package
    // replaced meanwhile is not installed.
    const auto entry = item.index < context->archive->CountEntries() ? context->archive->EntryAt(item.index) : nullptr;
    const auto& a = planned->CentralRecord();
    if (!entry || entry->StoredName() != planned->StoredName() || entry->CentralRecord().crc32 != a.crc32 ||
        entry->UncompressedSize() != a.uncompressed_size || entry->CentralRecord().local_offset != a.local_offset) {
      RECORD_LOG(record, kLogError, "Invalid ZIP entry");
    } else {
      ok = EntryExtractor(context->buffer.get(), options_).Extract(*entry, item.dest, kAttempts, record);
      if (ok && IsProgram(item.dest)) {
        RECORD_LOG(record, kLogInfo, "Checking signature for file {}", item.dest.string());
        if (InspectSignature(item.dest)) {
          RECORD_LOG(record, kLogInfo, "Signature matches");
          std::error_code ec;
          fs::permissions(item.dest, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                          fs::perm_options::add, ec);
        } else {
          RECORD_LOG(record, kLogCritical, "Signature doesn't match");
          RemoveQuietly(item.dest);
          ok = false;
        }
      }
    }
    ReturnContext(std::move(context));
  } catch (const std::exception& e) {
    RECORD_LOG(record, kLogError, "Could not extract file {}: {}", item.dest.string(), e.what());
    ok = false;
  }
  if (!ok) NoteFailure(item.index);
  item.Finish(ok);
}

bool PackageInstallation::ReplayOldest() {
  std::shared_ptr<PlannedEntry> item = window_.front();
  window_.pop_front();
  const bool ok = item->Wait();
  if (item->extracting) inFlight_.Remove(item->key);
  ReplayState state{current_, total_, progress_, &map_};
  item->record.Replay(state);
  if (!ok) {
    // Nothing after a failed entry is started; what runs now ends with the pool.
    NoteFailure(item->index);
    if (pool_) pool_->Stop();
  }
  return ok;
}

bool PackageInstallation::ReplayAll() {
  while (!window_.empty()) {
    if (!ReplayOldest()) return false;
  }
  return true;
}

void PackageInstallation::StampMap() {
  // A map whose lines did not all reach the disk must not be stamped as whole.
  const bool whole = map_.Close();
  const fs::path map = folder_ / kCrcMapFile;
  if (whole && AppendCrcStamp(map) && VerifyCrcStamp(map)) return;
  std::error_code ec;
  fs::remove(map, ec);
  if (ec) RAVO_LOG_AS(kUpdaterSharedUnit, kLogInfo, "Warning: Could not remove {} file. Error: {}", kCrcMapFile, ec.value());
}

}  // namespace

bool InstallZipPackage(const fs::path& package, const fs::path& folder, const InstallProgress& progress,
                       const PackageInstallOptions& options) {
  try {
    return PackageInstallation(package, folder, progress, options).Run();
  } catch (const std::exception& e) {
    RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "Could not install {}: {}", package.string(), e.what());
    return false;
  }
}

bool InstallPackageDirectly(const fs::path& package, const fs::path& folder, const InstallProgress& progress) {
  std::error_code ec;
  fs::remove(folder / kInstallMarker, ec);
  // A start marker left by the launcher being replaced would keep the new
  // files from ever being chosen: they have not been started yet.
  fs::remove(folder / kStartMarker, ec);
  if (!InstallZipPackage(package, folder, progress)) return false;
  const std::string version = Utf16ToUtf8(GetFileVersionString(folder / LauncherExeName));
  // Whole or absent: a crash while it is written must not leave a marker
  // that names no version.
  if (!platform::WriteFileAtomically(folder / kInstallMarker, version, 0644)) {
    RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "Could not write {}", (folder / kInstallMarker).string());
    return false;
  }
  return true;
}

}  // namespace ravo
