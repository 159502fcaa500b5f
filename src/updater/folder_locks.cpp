#include "updater/folder_locks.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/sha256.h"
#include "platform/environment.h"
#include "platform/handle.h"
#include "platform/process.h"
#include "platform/unicode.h"

namespace ravo {

namespace fs = std::filesystem;
using namespace platform;

namespace {

constexpr DWORD kFolderLockWaitMs = 90000;

// One lock file per folder, named after the folder's absolute path with
// links resolved, so every spelling of the folder meets on the same lock.
fs::path FolderLockFile(const fs::path& folder) {
  std::error_code ec;
  fs::path absolute = fs::weakly_canonical(folder, ec);
  if (ec) absolute = folder.lexically_normal();
  return MachineLockFile("folder-" + HashTextSha256(absolute.string()));
}

// Takes the lock at once when it is free; otherwise says what it waits for
// and waits up to `waitMs`.
template <typename Lock>
void TakeFolderLock(std::optional<Lock>& lock, const fs::path& folder, DWORD waitMs) {
  const fs::path file = FolderLockFile(folder);
  if (file.empty()) {
    RAVO_LOG(kLogError, "No lock for folder {}", folder.string());
    return;
  }
  lock.emplace(file, 0);
  if (lock->held()) return;
  // Only another holder is worth a wait; a lock file that cannot be made
  // would fail the same way to the end of it.
  if (lock->error() != ETIMEDOUT) {
    RAVO_LOG(kLogError, "No lock for folder {}: lock file {}: {}", folder.string(), file.string(),
             std::error_code(lock->error(), std::generic_category()).message());
    return;
  }
  if (waitMs == 0) return;
  RAVO_LOG(kLogInfo, "Waiting for the installation into {} to end", folder.string());
  lock.reset();
  lock.emplace(file, waitMs);
  if (!lock->held()) RAVO_LOG(kLogError, "The folder {} is still held by an installation", folder.string());
}

}  // namespace

DWORD FolderLockWaitMilliseconds() {
  DWORD wait = kFolderLockWaitMs;
  if (auto text = GetEnvironmentVariable("RAVO_INSTALL_LOCK_WAIT_MS"); text && !text->empty()) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text->c_str(), &end, 10);
    if (*end == '\0' && value < wait) wait = static_cast<DWORD>(value);
  }
  return wait;
}

FolderInstallLock::FolderInstallLock(const fs::path& folder, DWORD waitMs) : folder_(folder) {
  TakeFolderLock(lock_, folder, waitMs);
}

FolderStartLock::FolderStartLock(const fs::path& folder, DWORD waitMs) { TakeFolderLock(lock_, folder, waitMs); }

bool LauncherRunsFrom(const fs::path& folder) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == nullptr) return false;
  UniqueHandle closer(snapshot);
  const WString launcher = ToUtf16(std::string(LauncherExeName));
  PROCESSENTRY32W entry;
  for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry)) {
    // Only a program of that name can run from the folder's launcher.exe.
    if (CompareIgnoreCase(entry.szExeFile, launcher) != 0) continue;
    UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, 0, entry.th32ProcessID));
    fs::path image;
    if (!process || !QueryFullProcessImageNameW(process.get(), 0, image)) continue;
    std::error_code ec;
    if (fs::equivalent(image.parent_path(), folder, ec) && !ec) return true;
  }
  return false;
}

}  // namespace ravo
