// Package installation. Its main-log lines carry the unit name of the shared
// update code ("updater_shared"), which the log's readers know.
#include "updater/package_install.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "foundation/crc32.h"
#include "foundation/event_reporting.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/signature_inspection.h"
#include "foundation/text.h"
#include "foundation/text_mode_file.h"
#include "foundation/timing.h"
#include "platform/file_io.h"
#include "updater/folder_locks.h"
#include "updater/installed_files.h"
#include "updater/own_entries.h"
#include "updater/version_folders.h"
#include "ziparchive/entry_reader.h"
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
// Entries whose steps go to the writers at once, at most.
constexpr std::size_t kReportBatchEntries = 64;
// Entries the installing thread waits for at once when it waits for workers.
constexpr std::size_t kWakeBatchEntries = 16;
constexpr std::string_view kStringsBuilderTool = "strings_builder.exe";
constexpr std::string_view kStagingEntry = ".staging";
constexpr std::uint32_t kUnixFileType = 0170000u << 16;
constexpr std::uint32_t kUnixSymlink = 0120000u << 16;

// Milliseconds this process spent reading files back for their CRC-32, for the
// log only. Atomic: installations of different folders may run at once.
std::atomic<double> g_crcMillis{0};

// What replaying an entry's progress works on, on the installing thread: the
// running byte count and the progress callback of the installation.
struct ProgressState {
  std::uint32_t& current;
  std::uint32_t total;
  const InstallProgress& progress;
  std::uint32_t entryStart = 0;  // current when the entry began

  void Report() const {
    if (progress) progress(current, total);
  }
};

// What one entry did, recorded by planning and extraction and replayed
// entry by entry in archive order, so that the log, the progress and the
// CRC map read in archive order whichever worker did the work: its report
// (log lines and error events, in the order they happened; written by the
// reporter), its progress steps (on the installing thread) and its CRC map
// line (written by the map writer).
class EntryRecord {
 public:
  using ReportStep = std::function<void()>;
  using ProgressStep = std::function<void(ProgressState&)>;
  void Add(ReportStep step) { report_.push_back(std::move(step)); }
  void AddProgress(ProgressStep step) { progress_.push_back(std::move(step)); }
  void SetMapLine(std::string line) { mapLine_ = std::move(line); }
  void ReplayProgress(ProgressState& state) {
    for (ProgressStep& step : progress_) step(state);
    progress_.clear();
  }
  std::vector<ReportStep> TakeReport() { return std::exchange(report_, {}); }
  std::string TakeMapLine() { return std::exchange(mapLine_, {}); }

 private:
  std::vector<ReportStep> report_;
  std::vector<ProgressStep> progress_;
  std::string mapLine_;
};

// A main-log line recorded for replay; the line number is where it was recorded.
#define RECORD_LOG(record, level, ...) \
  (record).Add([message = ::fmt::format(__VA_ARGS__)] { RAVO_LOG_AS(kUpdaterSharedUnit, (level), "{}", message); })

void RecordProgress(EntryRecord& record, std::uint32_t bytes) {
  record.AddProgress([bytes](ProgressState& state) {
    state.current += bytes;
    state.Report();
  });
}

void RecordAttemptReset(EntryRecord& record) {
  record.AddProgress([](ProgressState& state) { state.current = state.entryStart; });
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
  // Its sizes are not in the 32-bit fields this installer reads: it would
  // write and check gigabytes of the wrong data.
  if (entry.NeedsZip64()) return "it is a ZIP64 entry, which is not supported";
  // A link could point anywhere; a package has no reason to carry one.
  if ((entry.CentralRecord().external_attributes & kUnixFileType) == kUnixSymlink) return "it is a symbolic link";
  return {};
}

// The write-and-verify loop of one entry, with its retry. Every log line,
// progress step and error event goes into `record`.
class EntryExtractor {
 public:
  EntryExtractor(ziparchive::EntryReader& reader, char* buffer, const PackageInstallOptions& options)
      : reader_(reader), buffer_(buffer), options_(options) {}

  // `out` may hold `dest` opened for the first attempt already.
  bool Extract(const ZipArchiveEntry& entry, const fs::path& dest, int attempts, EntryRecord& record,
               platform::OutputFile& out) {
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
      record.Add([=] { ReportWriteFailure(dest, got, wanted); });
      RemoveQuietly(dest);
      return false;
    };
    for (int attempt = 1;; ++attempt) {
      RECORD_LOG(record, kLogInfo, "Creating file {}", destText);
      // Unbuffered: a full disk shows at the write that hit it, not at close.
      if (!out.is_open() && !out.Open(dest, platform::OutputFile::Mode::kTruncate)) {
        RECORD_LOG(record, kLogError, "Could not open file {} for writing - err: {}", destText, out.error());
        record.Add([=] { ReportWriteFailure(dest, 0, size); });
        return false;
      }
      std::istream* data = reader_.Open(entry);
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
      reader_.Close();
      if (writeFailed) {
        // Say why: a file too large for the disk or its file system is the
        // usual reason, and retrying cannot change it.
        RECORD_LOG(record, kLogError, "Could not write file {} - err: {} ({})", destText, out.error(),
                   std::error_code(out.error(), std::generic_category()).message());
      }
      if (written != size || writeFailed) {
        if (retryShortFile(written, size)) continue;
        return false;
      }

      // Read back through a fresh open: whatever the file system kept is
      // what the CRC-32 check sees.
      platform::InputFile in;
      if (in.Open(dest) != platform::ReadFileStatus::kOk) {
        RECORD_LOG(record, kLogError, "Could not read the size of {} - err: {}", destText,
                   in.error() != 0 ? in.error() : EINVAL);
        return false;
      }
      const std::uint64_t fileSize = in.size();
      if (options_.beforeReadBack) options_.beforeReadBack(dest, attempt);
      Stopwatch stopwatch;
      std::uint32_t crc = 0;
      std::uint64_t done = 0;
      while (done < fileSize) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockBytes, fileSize - done));
        const long long got = in.ReadAt(done, buffer_, n);
        if (got <= 0) break;
        crc = Crc32(buffer_, static_cast<std::size_t>(got), crc);
        done += static_cast<std::uint64_t>(got);
      }
      in.Close();
      if (done != fileSize) {
        if (retryShortFile(done, fileSize)) continue;
        return false;
      }
      const double elapsed = stopwatch.ElapsedMilliseconds();
      record.Add([=] {
        const double total = g_crcMillis.fetch_add(elapsed) + elapsed;
        RAVO_LOG_AS(kUpdaterSharedUnit, kLogInfo, "Got CRC32 (item: {:g}ms total: {:g}ms) : 0x{:x} expected value: 0x{:x}", elapsed,
                    total, crc, expected);
      });
      if (crc != expected) {
        if (!retry()) {
          RECORD_LOG(record, kLogError, "Could not extract file {}", destText);
          record.Add([=] {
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
  ziparchive::EntryReader& reader_;
  char* buffer_;
  const PackageInstallOptions& options_;
};

// One entry of the package on its way through the installation.
struct PlannedEntry {
  std::size_t index = 0;
  fs::path dest;
  std::string key;  // dest as a normal generic path without a trailing '/'
  bool packageFolder = false;  // the package needs a folder where this file goes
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
  bool IsDone() {
    std::lock_guard lock(mutex);
    return done;
  }
  bool Wait() {
    std::unique_lock lock(mutex);
    finished.wait(lock, [this] { return done; });
    return ok;
  }
};

// A path as the installation compares paths: lexically normal, generic
// separators, no trailing separator.
std::string PathKey(const fs::path& path) {
  std::string key = path.lexically_normal().generic_string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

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
    if (keys_.empty()) return false;
    const std::string_view whole = key;
    for (std::size_t at = key.find('/'); at != std::string::npos; at = key.find('/', at + 1)) {
      if (keys_.count(whole.substr(0, at)) != 0) return true;
    }
    if (keys_.count(whole) != 0) return true;
    const std::string below = key + '/';
    auto inside = keys_.lower_bound(below);
    return inside != keys_.end() && inside->compare(0, below.size(), below) == 0;
  }

 private:
  std::multiset<std::string, std::less<>> keys_;
};

// The folders that the installation made or found, so that each is made
// once rather than asked for by every entry inside it. The installation only
// removes what stands in place of a folder or file of the package, never
// one of these, so what is known stays true.
class KnownFolders {
 public:
  using Removals = std::vector<std::pair<fs::path, OddEntryRemoval>>;

  explicit KnownFolders(const fs::path& root) : root_(PathKey(root)) {}

  // Makes the folder `key` (a PathKey below the root) with its missing
  // parents. Whatever stands in place of one of them and is no folder goes
  // (a link too: it could lead outside the root), and its removal is added
  // to `removals`; but a file that `isPackageFile` names stays and fails the
  // folder (ENOTDIR): the package itself wants both there.
  std::error_code Make(const std::string& key, const std::function<bool(const std::string&)>& isPackageFile,
                       Removals& removals) {
    if (known_.count(key) != 0) return {};
    std::vector<std::string> missing;  // from `key` up to the first known folder or the root
    for (std::string at = key; at.size() > root_.size() && known_.count(at) == 0;) {
      missing.push_back(at);
      const std::size_t slash = at.rfind('/');
      if (slash == std::string::npos) break;
      at.resize(slash);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      const fs::path folder(*it);
      if (isPackageFile(*it)) return std::make_error_code(std::errc::not_a_directory);
      // Made first: a new folder needs no look (a lookup of a name that is
      // not there yet waits on its parent's lock while workers create files
      // in it). Anything already there is looked at, a link to a folder too.
      std::error_code ec;
      if (!fs::create_directory(folder, ec)) {
        OddEntryRemoval removal = RemoveNonFolderAt(folder);
        if (removal.found()) {
          removals.emplace_back(folder, removal);
          if (!removal.cleared()) return removal.error;
          ec.clear();
          fs::create_directory(folder, ec);
        }
        if (ec) return ec;
      }
      known_.insert(*it);
    }
    return {};
  }

  bool Knows(const std::string& key) const { return known_.count(key) != 0; }

 private:
  std::string root_;
  std::unordered_set<std::string> known_;
};

// The threads that extract entries: each takes planned entries from the
// queue in order and works with its own reader and block buffer over the
// one parsed archive. Stopped and joined by the installation that owns them.
class ExtractionWorkers {
 public:
  using Work = std::function<void(PlannedEntry&, ziparchive::EntryReader&, char*)>;

  ExtractionWorkers(unsigned count, const ZipArchive& archive, Work work) : work_(std::move(work)) {
    try {
      for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this, &archive] { Run(archive); });
    } catch (...) {
      Stop();
      throw;
    }
  }
  ~ExtractionWorkers() { Stop(); }

  void Submit(std::shared_ptr<PlannedEntry> item) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(item));
    }
    wake_.notify_one();
  }

  // Drops the entries not yet started and waits for the ones under way.
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (auto& item : queue_) item->Finish(false);
      queue_.clear();
    }
    wake_.notify_all();
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  void Run(const ZipArchive& archive) {
    ziparchive::EntryReader reader(archive);
    std::unique_ptr<char[]> buffer(new char[kBlockBytes]);
    for (;;) {
      std::shared_ptr<PlannedEntry> item;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        item = std::move(queue_.front());
        queue_.pop_front();
      }
      work_(*item, reader, buffer.get());
    }
  }

  Work work_;
  std::mutex mutex_;  // guards queue_ and stopping_
  std::condition_variable wake_;
  std::deque<std::shared_ptr<PlannedEntry>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Runs what is posted to it, in order, on a thread of its own: the main
// log's lines cost more than writing a small file, and so does each CRC map
// line, whose write the fault seam counts; writing them on the installing
// thread would hold up everything else. Owned by the installation, which
// finishes it before it stamps the map.
class InOrderWriter {
 public:
  using Steps = std::vector<EntryRecord::ReportStep>;

  InOrderWriter() {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::exception& e) {
      // Without a thread the steps run as they are posted.
      RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "Could not start an install writer: {}", e.what());
    }
  }
  ~InOrderWriter() { Finish(); }
  InOrderWriter(const InOrderWriter&) = delete;
  InOrderWriter& operator=(const InOrderWriter&) = delete;

  // Queues the steps of some entries, in order; waits while many are
  // queued, so that a slow writer cannot make the queue hold a large
  // package's steps at once.
  void Post(Steps steps) {
    if (steps.empty()) return;
    if (!thread_.joinable()) {
      Write(steps);
      return;
    }
    {
      std::unique_lock lock(mutex_);
      drained_.wait(lock, [this] { return queue_.size() < kMaxQueuedBatches; });
      queue_.push_back(std::move(steps));
    }
    posted_.notify_one();
  }

  // Writes everything posted and ends the thread.
  void Finish() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      finishing_ = true;
    }
    posted_.notify_one();
    thread_.join();
  }

 private:
  static constexpr std::size_t kMaxQueuedBatches = 16;

  void Run() {
    for (;;) {
      Steps steps;
      {
        std::unique_lock lock(mutex_);
        posted_.wait(lock, [this] { return finishing_ || !queue_.empty(); });
        if (queue_.empty()) return;
        steps = std::move(queue_.front());
        queue_.pop_front();
      }
      drained_.notify_one();
      Write(steps);
    }
  }

  static void Write(Steps& steps) {
    for (auto& step : steps) step();
  }

  std::mutex mutex_;  // guards queue_ and finishing_
  std::condition_variable posted_;
  std::condition_variable drained_;
  std::deque<Steps> queue_;
  bool finishing_ = false;
  std::thread thread_;
};

class PackageInstallation {
 public:
  PackageInstallation(const fs::path& package, const fs::path& folder, const InstallProgress& progress,
                      const PackageInstallOptions& options)
      : package_(package), folder_(folder), progress_(progress), options_(options), folders_(folder) {}

  ~PackageInstallation() {
    // Entries not started yet are dropped; running ones end before what
    // they use goes away, and what they reported is written.
    if (workers_) workers_->Stop();
    PostReplayed();
    if (reporter_) reporter_->Finish();
    if (mapWriter_) mapWriter_->Finish();
  }

  bool Run();

 private:
  bool OpenPackage();
  bool RefuseUnsafeEntries();
  void StartWorkers();
  // Creates the entry's folders and records what it did; true when the
  // entry goes on to a worker. Sets `failed` when the entry ends the
  // installation.
  bool Plan(PlannedEntry& item, const ZipArchiveEntry& entry, bool& failed);
  // Whether an entry planned before entry `before` put a file of the
  // package at `key`.
  bool IsPackageFile(const std::string& key, std::size_t before) const;
  // The rest of an entry's steps, on a worker: the map line, an odd entry in
  // its place, moving a running program aside, the file and its signature.
  void ExtractOnWorker(PlannedEntry& item, ziparchive::EntryReader& reader, char* buffer);
  // Sets `failed` when the entry ends the installation; may leave the
  // entry's file open in `out` for the first attempt.
  bool Prepare(PlannedEntry& item, const ZipArchiveEntry& entry, bool& failed, platform::OutputFile& out);
  void NoteFailure(std::size_t index);
  bool ReplayOldest();
  bool ReplayAll();
  // Hands the steps replayed so far to the writers.
  void PostReplayed();
  void StampMap();

  const fs::path package_;
  const fs::path folder_;
  const InstallProgress& progress_;
  const PackageInstallOptions& options_;

  std::shared_ptr<ZipArchive> archive_;
  KnownFolders folders_;
  // The files of the package planned so far, by the hashes of their
  // PathKeys: the package cannot also have a folder there. A hash keeps a
  // package of 100,000 files some megabytes smaller than its paths would;
  // IsPackageFile confirms a match by the entries' names.
  std::unordered_set<std::size_t> packageFiles_;
  platform::OutputFile map_;
  std::unique_ptr<InOrderWriter> reporter_;  // log lines and error events
  std::unique_ptr<InOrderWriter> mapWriter_;  // CRC map lines
  // Steps replayed but not yet posted: the writers take them in batches,
  // which spares them (and this thread) a wake-up per entry.
  InOrderWriter::Steps reports_;
  InOrderWriter::Steps mapLines_;
  std::size_t reportedEntries_ = 0;
  std::uint32_t current_ = 0;
  std::uint32_t total_ = 0;
  std::deque<std::shared_ptr<PlannedEntry>> window_;  // planned, not yet replayed, in archive order
  PathsInFlight inFlight_;
  std::size_t windowLimit_ = 1;

  // The first entry known to have failed: entries after it are not started.
  std::atomic<std::size_t> firstFailure_{SIZE_MAX};
  std::unique_ptr<ExtractionWorkers> workers_;  // last: stopped first
};

bool PackageInstallation::OpenPackage() {
  try {
    archive_ = ziparchive::open_zip_file(package_.u16string());
    return true;
  } catch (const std::exception&) {
    RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "Could not open zip file {}. Trying alt name {}", package_.string(),
                ShortPathUtf8(package_));
  }
  try {
    archive_ = ziparchive::open_zip_file(GetShortPath(package_).u16string());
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
    workers_ = std::make_unique<ExtractionWorkers>(
        workers, *archive_,
        [this](PlannedEntry& item, ziparchive::EntryReader& reader, char* buffer) { ExtractOnWorker(item, reader, buffer); });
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

  const fs::path map = folder_ / kCrcMapFile;
  if (!map_.Open(map, platform::OutputFile::Mode::kTruncate) && map_.odd() &&
      ClearOddEntry(kUpdaterSharedUnit, map, kCrcMapRole)) {
    map_.Open(map, platform::OutputFile::Mode::kTruncate);
  }
  if (!map_.is_open()) {
    RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "Could not create CRC map file");
    return false;
  }
  for (std::size_t i = 0; i < count; ++i) total_ += archive_->EntryAt(i)->UncompressedSize();
  RAVO_LOG_AS(kUpdaterSharedUnit, kLogInfo, "Total size: {}", total_);
  reporter_ = std::make_unique<InOrderWriter>();
  mapWriter_ = std::make_unique<InOrderWriter>();
  StartWorkers();
  std::unique_ptr<ziparchive::EntryReader> ownReader;  // without workers
  std::unique_ptr<char[]> ownBuffer;

  for (std::size_t i = 0; i < count; ++i) {
    const auto& entry = *archive_->EntryAt(i);
    auto item = std::make_shared<PlannedEntry>();
    item->index = i;
    item->dest = folder_ / fs::path(entry.EntryPath());
    item->key = PathKey(item->dest);
    if (inFlight_.Overlaps(item->key) && !ReplayAll()) return false;

    bool failed = false;
    const bool extract = Plan(*item, entry, failed);
    window_.push_back(item);
    if (failed) {
      item->Finish(false);
      ReplayAll();  // the entries before it, then its own failure
      return false;
    }
    if (!extract) {
      item->Finish(true);
    } else if (workers_) {
      item->extracting = true;
      inFlight_.Add(item->key);
      workers_->Submit(item);
    } else {
      if (!ownReader) {
        ownReader = std::make_unique<ziparchive::EntryReader>(*archive_);
        ownBuffer.reset(new char[kBlockBytes]);
      }
      ExtractOnWorker(*item, *ownReader, ownBuffer.get());
    }
    while (window_.size() > windowLimit_) {
      if (!ReplayOldest()) return false;
    }
  }
  if (!ReplayAll()) return false;
  // The directory is no longer needed; stamping reads the whole map.
  workers_.reset();
  archive_.reset();
  PostReplayed();
  reporter_->Finish();
  mapWriter_->Finish();
  StampMap();
  return true;
}

bool PackageInstallation::Plan(PlannedEntry& item, const ZipArchiveEntry& entry, bool& failed) {
  EntryRecord& record = item.record;
  record.AddProgress([](ProgressState& state) {
    state.entryStart = state.current;
    state.Report();
  });
  const fs::path& dest = item.dest;
  // The folder part of the destination: for an entry that names a folder
  // that is the destination itself.
  const bool namesFolder = !entry.EntryPath().empty() && entry.EntryPath().back() == '/';
  const std::size_t slash = item.key.rfind('/');
  const std::string folder = namesFolder || slash == std::string::npos ? item.key : item.key.substr(0, slash);
  KnownFolders::Removals removals;
  const std::error_code ec = folders_.Make(
      folder, [this, &item](const std::string& key) { return IsPackageFile(key, item.index); }, removals);
  for (const auto& [path, removal] : removals) {
    RECORD_LOG(record, kLogError, "{}", removal.LogLine(path, kPackageFolderRole));
  }
  if (ec) {
    RECORD_LOG(record, kLogError, "Could not create directory {} - err: {}", dest.parent_path().string(), ec.value());
    failed = true;
    return false;
  }
  // An entry that names a folder is that folder, which was just made.
  if (namesFolder) {
    RECORD_LOG(record, kLogInfo, "Skipping directory {}", dest.string());
    return false;
  }
  // A file where the package also has a folder is skipped; the folder stays.
  item.packageFolder = folders_.Knows(item.key);
  if (!item.packageFolder) packageFiles_.insert(std::hash<std::string>{}(item.key));
  return true;
}

bool PackageInstallation::IsPackageFile(const std::string& key, std::size_t before) const {
  if (packageFiles_.count(std::hash<std::string>{}(key)) == 0) return false;
  // Two paths may share a hash: the names of the files planned before say.
  // Every earlier file entry at `key` was planned as a file, since the
  // folder about to be made there was not known then either.
  for (std::size_t i = 0; i < before; ++i) {
    const std::string& name = archive_->EntryAt(i)->EntryPath();
    if (!name.empty() && name.back() != '/' && PathKey(folder_ / fs::path(name)) == key) return true;
  }
  return false;
}

bool PackageInstallation::Prepare(PlannedEntry& item, const ZipArchiveEntry& entry, bool& failed,
                                  platform::OutputFile& out) {
  EntryRecord& record = item.record;
  const fs::path& dest = item.dest;
  const fs::path name = dest.filename();
  if (item.packageFolder) {
    RECORD_LOG(record, kLogInfo, "Skipping directory {}", dest.string());
    return false;
  }
  if (IsStringsBuilderTool(name)) {
    RECORD_LOG(record, kLogInfo, "Skipping strings_builder");
    return false;
  }
  if (entry.EntryPath() != kStagingEntry) {
    record.SetMapLine(EncodeTextMode(fmt::format("{}\t{:x}\n", entry.EntryPath(), entry.StoredCrc32())));
  }
  // Anything but a regular file of this user in the entry's place is not
  // the program's data: it goes and the package's file takes its place.
  auto removeOddEntry = [&](const fs::path& path, std::string_view role) {
    const OddEntryRemoval removal = RemoveOddEntryAt(path);
    if (removal.found()) RECORD_LOG(record, kLogError, "{}", removal.LogLine(path, role));
    return removal;
  };
  if (MayBeRunning(name)) {
    // A program that may be running is moved aside, never written over; it
    // is looked at before any open, which would empty it.
    const OddEntryRemoval removal = removeOddEntry(dest, kPackageFileRole);
    if (removal.found()) {
      failed = !removal.cleared();
      return !failed;
    }
    std::error_code ec;
    if (fs::symlink_status(dest, ec).type() != fs::file_type::regular) return true;
    fs::path old = dest;
    old += kMovedAsideSuffix;
    removeOddEntry(old, kMovedAsideRole);
    RECORD_LOG(record, kLogInfo, "Renaming {} to {}", dest.string(), old.string());
    fs::rename(dest, old, ec);
    if (ec) {
      failed = true;
      return false;
    }
    return true;
  }
  // For most entries the open for writing tells whether something else is
  // there: asking first would look up a name that does not exist yet, which
  // waits on the folder's lock while other workers create files in it. When
  // the entry still cannot be opened, the extraction says why.
  if (!out.Open(dest, platform::OutputFile::Mode::kTruncate) && out.odd()) removeOddEntry(dest, kPackageFileRole);
  return true;
}

void PackageInstallation::NoteFailure(std::size_t index) {
  std::size_t known = firstFailure_.load();
  while (index < known && !firstFailure_.compare_exchange_weak(known, index)) {
  }
}

void PackageInstallation::ExtractOnWorker(PlannedEntry& item, ziparchive::EntryReader& reader, char* buffer) {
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
    const ZipArchiveEntry& entry = *archive_->EntryAt(item.index);
    bool failed = false;
    platform::OutputFile out;
    if (!Prepare(item, entry, failed, out)) {
      ok = !failed;
    } else {
      ok = EntryExtractor(reader, buffer, options_).Extract(entry, item.dest, kAttempts, record, out);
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
  } catch (const std::exception& e) {
    RECORD_LOG(record, kLogError, "Could not extract file {}: {}", item.dest.string(), e.what());
    ok = false;
  }
  if (!ok) NoteFailure(item.index);
  item.Finish(ok);
}

bool PackageInstallation::ReplayOldest() {
  std::shared_ptr<PlannedEntry> item = window_.front();
  if (!item->IsDone()) {
    // Before waiting for a worker, the reporter gets what is ready. Entries
    // finish about in order, so waiting for one a little further on wakes
    // this thread once for several of them.
    PostReplayed();
    window_[std::min(window_.size(), kWakeBatchEntries) - 1]->Wait();
  }
  window_.pop_front();
  const bool ok = item->Wait();
  if (item->extracting) inFlight_.Remove(item->key);
  ProgressState state{current_, total_, progress_};
  item->record.ReplayProgress(state);
  // Each line reaches the map with its entry, as a reader of a
  // half-installed folder would find it; a failed write leaves the map
  // unstamped (StampMap).
  if (std::string line = item->record.TakeMapLine(); !line.empty()) {
    mapLines_.push_back([this, line = std::move(line)] { map_.Write(line); });
  }
  for (auto& step : item->record.TakeReport()) reports_.push_back(std::move(step));
  if (++reportedEntries_ % kReportBatchEntries == 0 || !ok) PostReplayed();
  if (!ok) {
    // Nothing after a failed entry is started; what runs now ends with the workers.
    NoteFailure(item->index);
    if (workers_) workers_->Stop();
  }
  return ok;
}

bool PackageInstallation::ReplayAll() {
  while (!window_.empty()) {
    if (!ReplayOldest()) return false;
  }
  return true;
}

void PackageInstallation::PostReplayed() {
  if (reporter_) reporter_->Post(std::exchange(reports_, {}));
  if (mapWriter_) mapWriter_->Post(std::exchange(mapLines_, {}));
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

bool InstallPackageIntoHeldFolder(const FolderInstallLock& held, const fs::path& package,
                                  const InstallProgress& progress) {
  const fs::path& folder = held.folder();
  // Its files are in use and it is installed already: a reinstall would fail
  // on the running program only after its markers and map were gone.
  if (LauncherRunsFrom(folder)) {
    RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "Not installing into {}: a launcher runs from it", folder.string());
    return false;
  }
  RemoveMarkerFile(kUpdaterSharedUnit, folder / kInstallMarker);
  // A start marker left by the launcher being replaced would keep the new
  // files from ever being chosen: they have not been started yet.
  RemoveMarkerFile(kUpdaterSharedUnit, folder / kStartMarker);
  if (!InstallZipPackage(package, folder, progress)) return false;
  const std::string version = Utf16ToUtf8(GetFileVersionString(folder / LauncherExeName));
  // Whole or absent: a crash while it is written must not leave a marker
  // that names no version.
  if (!WriteOwnFile(kUpdaterSharedUnit, folder / kInstallMarker, version, kMarkerFileRole)) {
    RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "Could not write {}", (folder / kInstallMarker).string());
    return false;
  }
  return true;
}

bool InstallPackageDirectly(const fs::path& package, const fs::path& folder, const InstallProgress& progress) {
  const FolderInstallLock lock(folder, FolderLockWaitMilliseconds());
  if (!lock.held()) return false;
  return InstallPackageIntoHeldFolder(lock, package, progress);
}

}  // namespace ravo
