#include "updater/updater_shared.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <thread>

#include "foundation/crc32.h"
#include "foundation/deployment_settings.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/process_facts.h"
#include "foundation/signature_inspection.h"
#include "foundation/text.h"
#include "foundation/text_mode_file.h"
#include "foundation/timing.h"
#include "foundation/worker_pool.h"
#include "platform/file_io.h"
#include "updater/folder_locks.h"
#include "updater/update_manifest.h"

namespace ravo {

namespace fs = std::filesystem;
using platform::WString;

namespace {

constexpr std::size_t kKeptVersionFolders = 3;
// One read of the full check. Blocks that stay in the processor's cache move
// data faster than larger ones.
constexpr std::size_t kCrcReadBlockBytes = 1048576;

std::string NameUtf8(const WString& name) { return Utf16ToUtf8(name); }

fs::path Join(const fs::path& base, const WString& name) { return base / fs::path(NameUtf8(name)); }

}  // namespace

// A folder name is the only thing that decides which folder is run or
// deleted, so anything looser than four decimal parts is refused.
bool IsStrictVersionText(std::string_view text) {
  int parts = 0;
  std::size_t at = 0;
  while (true) {
    std::size_t end = text.find('.', at);
    std::string_view part = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (part.empty() || part.size() > 5) return false;
    unsigned value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return false;
    ++parts;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return parts == 4;
}

namespace {

bool IsRegularFileQuietly(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool ExistsQuietly(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The build's default manifest URL for the storefronts other than the own
// store; its host decides whether this build belongs to the staging deployment.
std::string DefaultSharedManifestUrl() {
  return "https://" + DeploymentSettings::Current().downloadHost + "/launcher/release/ravo_installer_shared.json";
}

bool SameFolder(const fs::path& a, const fs::path& b) {
  if (a.empty() || b.empty()) return false;
  std::error_code ec;
  bool same = fs::equivalent(a, b, ec);
  return !ec && same;
}

}  // namespace

// ---- Version folders ----------------------------------------------------

std::string StripVersionPrefix(std::string_view prefix, const WString& name) {
  std::string text = NameUtf8(name);
  std::size_t at = text.find(prefix);
  return at == std::string::npos ? text : text.substr(at + prefix.size());
}

std::optional<std::uint64_t> FolderVersion(std::string_view prefix, const WString& name) {
  std::string text = StripVersionPrefix(prefix, name);
  if (!IsStrictVersionText(text)) return std::nullopt;
  try {
    return ParseVersion(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void SortVersionFolders(std::vector<WString>& names, std::string_view prefix, bool descending) {
  // Versions are compared unsigned: a major part of 32768 or more must not
  // make a build look older than 1.0.0.0.
  auto key = [&](const WString& name) {
    auto version = FolderVersion(prefix, name);
    return std::pair<bool, std::uint64_t>(version.has_value(), version.value_or(0));
  };
  std::sort(names.begin(), names.end(), [&](const WString& a, const WString& b) {
    return descending ? key(b) < key(a) : key(a) < key(b);
  });
}

std::vector<WString> FindVersionFolders(const fs::path& base, std::string_view prefix, bool requireInstalled) {
  std::vector<WString> names;
  try {
    std::error_code ec;
    fs::directory_iterator it(base, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.compare(0, prefix.size(), prefix) != 0) continue;
      if (!it->is_directory(ec)) {
        if (ec) break;  // an entry that cannot be examined ends the listing
        continue;
      }
      const WString wide = Utf8ToUtf16(name);
      if (!FolderVersion(prefix, wide)) {
        RAVO_LOG(kLogInfo, "Skipping directory {} - not a version", (base / name).string());
        continue;
      }
      if (requireInstalled) {
        if (!IsRegularFileQuietly(it->path() / kInstallMarker)) continue;
        if (IsRegularFileQuietly(it->path() / kSkipMarker)) continue;
      }
      names.push_back(wide);
    }
    if (ec) RAVO_LOG(kLogError, "Could not enumerate directories");
  } catch (const std::exception&) {
    RAVO_LOG(kLogError, "Could not enumerate directories");
  }
  SortVersionFolders(names, prefix, true);
  return names;
}

fs::path SelectInstalledVersionIn(const fs::path& base, const InstalledVersionFacts& facts) {
  const bool staging = facts.defaultManifestUrl.find("-staging.") != std::string::npos;
  for (const WString& name : FindVersionFolders(base, kLauncherFolderPrefix, true)) {
    const fs::path folder = Join(base, name);
    try {
      if (!ExistsQuietly(folder / kInstallMarker)) continue;
      if (!facts.patcherAlreadyRunning && ExistsQuietly(folder / kStartMarker)) {
        if (!facts.launcherRunsFrom || !facts.launcherRunsFrom(folder)) {
          RAVO_LOG(kLogInfo, "Skipping directory {} due to a previous crash", folder.string());
          continue;
        }
        RAVO_LOG(kLogInfo, "Keeping directory {}: its launcher runs", folder.string());
      }
      if (!InspectSignature(folder / LauncherExeName)) {
        RAVO_LOG(kLogInfo, "Skipping directory {} - build mismatch", folder.string());
        continue;
      }
      const bool marked = IsRegularFileQuietly(folder / kStagingMarker);
      if (staging == marked) return folder;
      RAVO_LOG(kLogInfo, "Skipping directory {} - deployment mismatch (staging: {} file: {} source: {}",
               folder.string(), staging ? 1 : 0, marked ? 1 : 0, facts.defaultManifestUrl);
    } catch (const std::exception&) {
      // A folder that cannot be examined is not the installed one.
    }
  }
  return base;
}

fs::path SelectInstalledVersion(bool forceLocal) {
  fs::path base = InstallRootFolder(forceLocal);
  if (!forceLocal && IsOwnStorePlatform()) return base;
  InstalledVersionFacts facts;
  facts.patcherAlreadyRunning = PatcherAlreadyRunning();
  facts.defaultManifestUrl = DefaultSharedManifestUrl();
  facts.launcherRunsFrom = LauncherRunsFrom;
  return SelectInstalledVersionIn(base, facts);
}

fs::path LauncherFolder() {
  if (IsOwnStorePlatform()) return RegisteredInstallPath();
  return SelectInstalledVersion(false);
}

WString LauncherVersionText() { return FileVersionOf(SelectInstalledVersion(false) / LauncherExeName); }

std::uint64_t LauncherVersion() {
  WString text = GetFileVersionString(SelectInstalledVersion(false) / LauncherExeName);
  return text.empty() ? 0 : ParseVersion(Utf16ToUtf8(text));
}

PatcherCopy NewestPatcherCopyIn(const fs::path& base) {
  for (const WString& name : FindVersionFolders(base, kPatcherFolderPrefix, false)) {
    const fs::path exe = Join(base, name) / PatcherExeName;
    if (InspectSignature(exe)) return PatcherCopy{GetFileVersionString(exe), Utf8ToUtf16(Join(base, name).string())};
  }
  return {};
}

PatcherCopy NewestPatcherCopy() { return NewestPatcherCopyIn(InstallRootFolder(true)); }

bool RemoveVersionFolder(const fs::path& folder, std::error_code& error) {
  // The markers go first: a deletion cut short (a crash, a file in use) must
  // not leave a folder that still counts as installed or staged with some of
  // its files gone, which the next start would choose.
  for (std::string_view marker : {kInstallMarker, kCompleteMarker}) {
    if (!platform::RemoveTree(folder / marker, error)) return false;
  }
  return platform::RemoveTree(folder, error);
}

void PruneVersionFoldersIn(const fs::path& base, std::string_view prefix, const std::vector<fs::path>& keep) {
  std::error_code ec;
  if (!fs::is_directory(base, ec)) return;
  std::vector<WString> names;
  fs::directory_iterator it(base, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code typeError;
    if (name.compare(0, prefix.size(), prefix) != 0 || !it->is_directory(typeError)) continue;
    const WString wide = Utf8ToUtf16(name);
    // A folder whose name is no version is not ours to judge: never deleted.
    if (!FolderVersion(prefix, wide)) {
      RAVO_LOG(kLogInfo, "Skipping directory {} - not a version", (base / name).string());
      continue;
    }
    names.push_back(wide);
  }
  if (names.empty()) {
    RAVO_LOG(kLogInfo, "No older versions found");
    return;
  }
  SortVersionFolders(names, prefix, false);
  RAVO_LOG(kLogInfo, "Found {} versions", names.size());
  std::size_t remaining = names.size();
  const std::size_t oldest = names.size() > kKeptVersionFolders ? names.size() - kKeptVersionFolders : 0;
  for (std::size_t i = 0; i < oldest; ++i) {
    const fs::path folder = Join(base, names[i]);
    // The running program's folder and the started launcher's folder stay,
    // whatever their age, in addition to the newest three: deleting them would
    // pull files from under a running process. So does the folder of a
    // launcher that another copy of this program started.
    if (std::any_of(keep.begin(), keep.end(), [&](const fs::path& k) { return SameFolder(folder, k); }) ||
        LauncherRunsFrom(folder)) {
      RAVO_LOG(kLogInfo, "Keeping {} - in use", folder.string());
      continue;
    }
    RAVO_LOG(kLogInfo, "Deleting {}", folder.string());
    std::error_code removeError;
    if (!RemoveVersionFolder(folder, removeError)) {
      RAVO_LOG(kLogError, "Could not delete directory. Error code: {}", removeError.value());
    }
    --remaining;
  }
  RAVO_LOG(kLogInfo, "Remaining versions: {}", remaining);
}

void PruneVersionFolders(std::string_view prefix, const std::vector<fs::path>& alsoKeep) {
  std::vector<fs::path> keep = alsoKeep;
  fs::path exe = ExecutablePath();
  if (!exe.empty()) keep.push_back(exe.parent_path());
  fs::path started = StartedLauncherFolder();
  if (!started.empty()) keep.push_back(started);
  PruneVersionFoldersIn(InstallRootFolder(true), prefix, keep);
}

namespace {

// Copies `source` to a new file beside `target` and gives it the target's
// name in one step: replacing the target, or only when there is none.
bool CopyFileAtomically(const fs::path& source, const fs::path& target, bool replace) {
  platform::InputFile input;
  if (input.Open(source) != platform::ReadFileStatus::kOk) return false;
  std::error_code ec;
  const auto permissions = static_cast<mode_t>(fs::status(source, ec).permissions() & fs::perms::all);
  platform::AtomicFileWriter writer(target, ec ? 0600 : permissions);
  std::string block(kCrcReadBlockBytes, '\0');
  for (std::uint64_t done = 0; writer.ok() && done < input.size();) {
    const long long got = input.ReadAt(done, block.data(), block.size());
    if (got <= 0) return false;  // the writer removes its file
    writer.Write(std::string_view(block.data(), static_cast<std::size_t>(got)));
    done += static_cast<std::uint64_t>(got);
  }
  return replace ? writer.Commit() : writer.CommitIfAbsent();
}

}  // namespace

void CopyFileIfMissing(const fs::path& name, const fs::path& sourceFolder, const fs::path& targetFolder,
                       bool required) {
  const fs::path source = sourceFolder / name;
  if (!ExistsQuietly(source)) {
    if (required) RAVO_LOG(kLogError, "File {} does not exist", source.string());
    return;
  }
  const fs::path target = targetFolder / name;
  if (ExistsQuietly(target)) {
    RAVO_LOG(kLogInfo, "Skipping file {}", target.string());
    return;
  }
  RAVO_LOG(kLogInfo, "Copying {} to {}", source.string(), targetFolder.string());
  // Whole or not there: a copy cut short by a crash, or read (or started)
  // by another process while it is written, would be a broken program.
  CopyFileAtomically(source, target, false);
}

bool ReplaceFileWithCopy(const fs::path& source, const fs::path& target) {
  return CopyFileAtomically(source, target, true);
}

// ---- Installed files ----------------------------------------------------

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
      RAVO_LOG(kLogError, "Could not determine file size. Error: {}",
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
      RAVO_LOG(kLogError, "Could not read input file");
      flag->store(true);
    } else if (crc != expected) {
      RAVO_LOG(kLogError, "CRC32 mismatch");
      flag->store(true);
    }
  } catch (const std::exception& e) {
    // A file that could not be checked is not known to be intact.
    RAVO_LOG(kLogError, "Could not check file: {}", e.what());
    flag->store(true);
  } catch (...) {
    RAVO_LOG(kLogError, "Could not check file");
    flag->store(true);
  }
}

bool VerifyInstalledFiles(const fs::path& folder, bool presenceOnly, const InstalledFilesCheckOptions& options) {
  if (!presenceOnly) RAVO_LOG(kLogInfo, "Performing file integrity checks");
  Stopwatch stopwatch;
  const fs::path map = folder / kCrcMapFile;
  if (!IsRegularFile(map)) {
    RAVO_LOG(kLogInfo, "Warning: the crcmap file was not found; skipping file checks...");
    return true;
  }
  if (!VerifyCrcStamp(map)) {
    RAVO_LOG(kLogError, "The crcmap signature doesn't match the expected value");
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
      RAVO_LOG(kLogError, "Invalid entry in crcmap file");
      localFailed = true;
      break;
    }
    const fs::path file = folder / fs::path(entry.path);
    if (!IsRegularFile(file)) {
      RAVO_LOG(kLogError, "File {} does not exist", entry.path);
      localFailed = true;
      break;
    }
    if (presenceOnly) continue;
    if (sharedFailed->load()) {
      RAVO_LOG(kLogError, "CRC check failure");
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
    RAVO_LOG(kLogInfo, "Waiting for thread pool to finish (work_queue={})", pool->QueuedJobCount());
    platform::DWORD waited = options.waitForIdle ? options.waitForIdle(pool->idleEvent, options.idleWaitMilliseconds)
                                                 : platform::WaitForSingleObject(pool->idleEvent, options.idleWaitMilliseconds);
    RAVO_LOG(kLogInfo, "File integrity check took {}ms - timeout: {} / failed: {} (work_queue={})",
             static_cast<long long>(stopwatch.ElapsedMilliseconds()), waited == platform::WAIT_TIMEOUT ? "Y" : "N",
             sharedFailed->load() ? "Y" : "N", pool->QueuedJobCount());
    pool->Stop();
    pool.reset();
  } else {
    RAVO_LOG(kLogInfo, "File check took {}ms", static_cast<long long>(stopwatch.ElapsedMilliseconds()));
  }
  return !localFailed && !sharedFailed->load();
}

}  // namespace ravo
