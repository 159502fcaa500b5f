#include "updater/version_folders.h"

#include <algorithm>
#include <cerrno>

#include "foundation/deployment_settings.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/process_facts.h"
#include "foundation/signature_inspection.h"
#include "foundation/text.h"
#include "platform/file_io.h"
#include "updater/folder_locks.h"
#include "updater/own_entries.h"
#include "updater/update_manifest.h"

// Lines of this unit print the shared updater's unit name (kUpdaterSharedUnit),
// as the main log's readers know them.
namespace ravo {

namespace fs = std::filesystem;
using platform::WString;

namespace {

constexpr std::size_t kKeptVersionFolders = 3;
// One read of a file copy, the size the check of installed files reads in.
constexpr std::size_t kCopyBlockBytes = 1048576;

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
        RAVO_LOG_AS(kUpdaterSharedUnit, kLogInfo, "Skipping directory {} - not a version", (base / name).string());
        continue;
      }
      if (requireInstalled) {
        if (!IsRegularFileQuietly(it->path() / kInstallMarker)) continue;
        if (IsRegularFileQuietly(it->path() / kSkipMarker)) continue;
      }
      names.push_back(wide);
    }
    if (ec) RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "Could not enumerate directories");
  } catch (const std::exception&) {
    RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "Could not enumerate directories");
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
          RAVO_LOG_AS(kUpdaterSharedUnit, kLogInfo, "Skipping directory {} due to a previous crash", folder.string());
          continue;
        }
        RAVO_LOG_AS(kUpdaterSharedUnit, kLogInfo, "Keeping directory {}: its launcher runs", folder.string());
      }
      if (!InspectSignature(folder / LauncherExeName)) {
        RAVO_LOG_AS(kUpdaterSharedUnit, kLogInfo, "Skipping directory {} - build mismatch", folder.string());
        continue;
      }
      const bool marked = IsRegularFileQuietly(folder / kStagingMarker);
      if (staging == marked) return folder;
      RAVO_LOG_AS(kUpdaterSharedUnit, kLogInfo,
                  "Skipping directory {} - deployment mismatch (staging: {} file: {} source: {}",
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
  // A link in a version folder's place goes as itself: the markers below it
  // are those of whatever it points to.
  if (const std::string kind = platform::OddEntryAt(folder); !kind.empty() && kind != "a folder") {
    return platform::RemoveOddEntry(folder, error);
  }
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
      RAVO_LOG_AS(kUpdaterSharedUnit, kLogInfo, "Skipping directory {} - not a version", (base / name).string());
      continue;
    }
    names.push_back(wide);
  }
  if (names.empty()) {
    RAVO_LOG_AS(kUpdaterSharedUnit, kLogInfo, "No older versions found");
    return;
  }
  SortVersionFolders(names, prefix, false);
  RAVO_LOG_AS(kUpdaterSharedUnit, kLogInfo, "Found {} versions", names.size());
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
      RAVO_LOG_AS(kUpdaterSharedUnit, kLogInfo, "Keeping {} - in use", folder.string());
      continue;
    }
    RAVO_LOG_AS(kUpdaterSharedUnit, kLogInfo, "Deleting {}", folder.string());
    std::error_code removeError;
    if (!RemoveVersionFolder(folder, removeError)) {
      RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "Could not delete directory. Error code: {}", removeError.value());
    }
    --remaining;
  }
  RAVO_LOG_AS(kUpdaterSharedUnit, kLogInfo, "Remaining versions: {}", remaining);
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
// name in one step: replacing the target, or only when there is none. 0, or
// the errno of the failure (EEXIST: without `replace`, a target was there).
int CopyFileAtomically(const fs::path& source, const fs::path& target, bool replace) {
  platform::InputFile input;
  if (input.Open(source) != platform::ReadFileStatus::kOk) return input.error() != 0 ? input.error() : ENOENT;
  std::error_code ec;
  const auto permissions = static_cast<mode_t>(fs::status(source, ec).permissions() & fs::perms::all);
  platform::AtomicFileWriter writer(target, ec ? 0600 : permissions);
  std::string block(kCopyBlockBytes, '\0');
  for (std::uint64_t done = 0; writer.ok() && done < input.size();) {
    const long long got = input.ReadAt(done, block.data(), block.size());
    if (got <= 0) return got < 0 ? errno : EIO;  // the writer removes its file
    writer.Write(std::string_view(block.data(), static_cast<std::size_t>(got)));
    done += static_cast<std::uint64_t>(got);
  }
  const bool done = replace ? writer.Commit() : writer.CommitIfAbsent();
  return done ? 0 : (writer.error() != 0 ? writer.error() : EIO);
}

}  // namespace

bool CopyFileIfMissing(const fs::path& name, const fs::path& sourceFolder, const fs::path& targetFolder,
                       bool required) {
  const fs::path target = targetFolder / name;
  // A copy that a kill cut short leaves its temporary file beside the
  // target, and once a whole copy is there no later copy is made that would
  // remove it: each call looks.
  platform::RemoveAbandonedTemporaries(target);
  const fs::path source = sourceFolder / name;
  if (!ExistsQuietly(source)) {
    if (required) RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "File {} does not exist", source.string());
    return false;
  }
  // The copy goes into a folder of the program's own: whatever else stands
  // in its place is not kept.
  ClearOddEntry(kUpdaterSharedUnit, target, kCopiedFileRole);
  if (IsRegularFileQuietly(target)) {
    RAVO_LOG_AS(kUpdaterSharedUnit, kLogInfo, "Skipping file {}", target.string());
    return true;
  }
  RAVO_LOG_AS(kUpdaterSharedUnit, kLogInfo, "Copying {} to {}", source.string(), targetFolder.string());
  // Whole or not there: a copy cut short by a crash, or read (or started)
  // by another process while it is written, would be a broken program.
  const int error = CopyFileAtomically(source, target, false);
  // Another process may have put its copy there meanwhile: that one stays.
  if (error == 0 || (error == EEXIST && IsRegularFileQuietly(target))) return true;
  RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "Could not copy {} to {} - err: {} ({})", source.string(),
              targetFolder.string(), error, std::generic_category().message(error));
  return false;
}

bool ReplaceFileWithCopy(const fs::path& source, const fs::path& target) {
  const int error = CopyFileAtomically(source, target, true);
  if (error == 0) return true;
  RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "Could not copy {} to {} - err: {} ({})", source.string(),
              target.string(), error, std::generic_category().message(error));
  return false;
}

}  // namespace ravo
