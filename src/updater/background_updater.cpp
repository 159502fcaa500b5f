// The updater object, its wait loop, the update folder's lock, the process's
// holder and the thread that runs it.
#include "updater/background_updater.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/process_facts.h"
#include "foundation/process_state.h"
#include "foundation/text.h"
#include "platform/environment.h"
#include "platform/event.h"
#include "platform/file_handle.h"
#include "platform/thread.h"
#include "updater/launcher_notifications.h"
#include "updater/own_entries.h"
#include "updater/version_folders.h"

namespace ravo {

namespace fs = std::filesystem;
using namespace platform;

namespace {

constexpr std::int32_t kDefaultIntervalSeconds = 900;
constexpr std::int32_t kMinIntervalSeconds = 60;
constexpr std::int32_t kMaxIntervalSeconds = 7200;

std::mutex g_stateMutex;  // guards the three records below
BackgroundUpdaterConfig g_config;
fs::path g_launcherFolder;
std::shared_ptr<installer::BackgroundUpdater> g_current;

BackgroundUpdaterConfig StoredConfig() {
  std::lock_guard lock(g_stateMutex);
  return g_config;
}

// A wait limit in milliseconds that never reaches INFINITE.
DWORD WaitLimit(std::chrono::milliseconds duration) {
  const auto count = std::max<std::chrono::milliseconds::rep>(duration.count(), 0);
  return static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(count, INFINITE - 1));
}

}  // namespace

const BackgroundUpdaterConfig& SetBackgroundUpdaterConfig(const BackgroundUpdaterConfig& config) {
  std::lock_guard lock(g_stateMutex);
  g_config = config;
  return g_config;
}

fs::path LauncherFolderPath() {
  std::lock_guard lock(g_stateMutex);
  return g_launcherFolder;
}

void SetLauncherFolderPath(const fs::path& folder) {
  std::lock_guard lock(g_stateMutex);
  g_launcherFolder = folder;
}

std::shared_ptr<installer::BackgroundUpdater> CurrentBackgroundUpdater() {
  std::lock_guard lock(g_stateMutex);
  return g_current;
}

std::int32_t ReadUpdateInterval() {
  std::int64_t value = kDefaultIntervalSeconds;
  if (auto text = GetEnvironmentVariable("KXUPDATEINTERVAL")) {
    auto number = ParseLeadingInteger(*text);
    if (number && *number >= INT32_MIN && *number <= INT32_MAX) value = *number;
  }
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, kMinIntervalSeconds, kMaxIntervalSeconds));
}

BackgroundUpdaterHooks& BackgroundUpdaterHookSettings() {
  static BackgroundUpdaterHooks hooks;
  return hooks;
}

namespace installer {

BackgroundUpdater::BackgroundUpdater(bool ownStore, BackgroundUpdaterHooks hooks)
    : hooks_(std::move(hooks)), ownStore_(ownStore) {
  DownloaderHooks downloaderHooks = hooks_.downloader;
  if (!downloaderHooks.sleep) {
    // The pause between download attempts ends early on quit, so that a
    // download cancelled by the quit does not hold up the program's end.
    downloaderHooks.sleep = [this](std::chrono::seconds pause) { PauseBeforeRetry(pause); };
  }
  downloader_ = std::make_unique<Downloader>();
  downloader_->SetSilent(true);
  downloader_->SetHooks(std::move(downloaderHooks));
}

BackgroundUpdater::~BackgroundUpdater() {
  ReleaseLock();
  downloader_.reset();
}

void BackgroundUpdater::PauseBeforeRetry(std::chrono::milliseconds pause) const {
  if (quitEvent_ != nullptr && WaitForSingleObject(quitEvent_, WaitLimit(pause)) != WAIT_FAILED) return;
  std::this_thread::sleep_for(pause);
}

bool BackgroundUpdater::Run(HANDLE updateCheckEvent, HANDLE quitEvent, HANDLE manualCheckEvent,
                            std::int32_t intervalSeconds, const fs::path& userDataFolder,
                            const fs::path& launcherFolder, UpdateResultCallback onResult,
                            LauncherMessageCallback onMessage) {
  if (!downloader_ || running_.exchange(true)) return false;
  userDataFolder_ = userDataFolder;
  launcherFolder_ = launcherFolder;
  onResult_ = std::move(onResult);
  onMessage_ = std::move(onMessage);
  updateCheckEvent_ = updateCheckEvent;
  quitEvent_ = quitEvent;
  manualCheckEvent_ = manualCheckEvent;

  // Leaves the launcher time to settle before the first check.
  PauseBeforeRetry(hooks_.startDelay);

  RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogInfo, "Waiting for start event");
  bool manual = false;
  const DWORD periodic = WaitLimit(hooks_.intervalUnit * intervalSeconds);
  const HANDLE startEvents[] = {quitEvent_, updateCheckEvent_, manualCheckEvent_};
  const HANDLE pauseEvents[] = {quitEvent_, manualCheckEvent_};
  for (;;) {
    const DWORD started = WaitForMultipleObjects(3, startEvents, 0, INFINITE);
    if (started != WAIT_OBJECT_0 + 1 && started != WAIT_OBJECT_0 + 2) {
      RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogInfo, "Quitting update check thread");
      break;
    }
    if (!manual) manual = WaitForSingleObject(manualCheckEvent_, 0) == WAIT_OBJECT_0;
    if (manual) {
      RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogInfo, "Manual update check");
      ResetEvent(manualCheckEvent_);
    } else {
      RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogInfo, "Start event received, starting check for updates");
    }

    const bool manualCheck = manual;
    std::optional<std::string> failure;
    try {
      CheckForUpdate(manual);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown error";
    }
    if (failure) {
      RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogError, "Update check failed: {}", *failure);
      // What the check held is in an unknown state: the next check starts afresh.
      manual = false;
      ReleaseLock();
      if (manualCheck) NotifyMessage(kLauncherMsgCheckFailed);
    }
    if (hooks_.checkEnded) hooks_.checkEnded();

    // While periodic checks are on, pause for the interval; a manual request
    // ends the pause at once.
    if (WaitForSingleObject(updateCheckEvent_, 0) != WAIT_OBJECT_0) continue;
    const DWORD paused = WaitForMultipleObjects(2, pauseEvents, 0, periodic);
    if (paused == WAIT_OBJECT_0 + 1) {
      RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogInfo, "Manually checking for updates per user request");
      manual = true;
      continue;
    }
    if (paused == WAIT_TIMEOUT) continue;
    break;
  }
  RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogInfo, "Exiting update check");
  // The program ends without destroying its updater: the lock file goes now.
  ReleaseLock();
  running_ = false;
  return true;
}

bool BackgroundUpdater::AcquireLock(const fs::path& updateFolder) {
  if (lockFile_ != nullptr) return true;
  std::error_code ec;
  fs::create_directories(updateFolder, ec);  // a failure shows as a lock not taken
  const fs::path path = updateFolder / kLockMarker;
  // A lock file that a holder holds is a regular file of this user: anything
  // else in its place holds nothing, and would refuse every check (or be
  // written to, another user's file).
  ClearOddEntry(kBackgroundUpdaterUnit, path, kLockFileRole);
  lockFile_ = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE);
  if (lockFile_ == nullptr) {
    const DWORD error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION) {
      RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogError, "Cannot start check for updates - file already opened by another instance");
    } else {
      RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogCritical, "Could not create file {}. Err: {}", path.string(), error);
    }
  }
  return lockFile_ != nullptr;
}

void BackgroundUpdater::ReleaseLock() {
  if (lockFile_ == nullptr) return;
  CloseHandle(lockFile_);
  lockFile_ = nullptr;
}

void BackgroundUpdater::NotifyMessage(int message) {
  if (onMessage_) onMessage_(message);
}

}  // namespace installer

DWORD RunBackgroundUpdater(void* /*unused*/) {
  try {
    const BackgroundUpdaterConfig config = StoredConfig();
    auto updater = std::make_shared<installer::BackgroundUpdater>(config.OwnStore, BackgroundUpdaterHookSettings());
    {
      // An updater still running elsewhere keeps its own reference and is
      // destroyed when it ends, never under its thread.
      std::lock_guard lock(g_stateMutex);
      g_current = updater;
    }
    updater->Run(config.UpdateCheckEvent, config.QuitEvent, config.ManualCheckEvent, config.IntervalSeconds,
                 UserDataFolder(std::string(ProductFolderName)), LauncherFolderPath(), config.OnResult,
                 config.OnMessage);
  } catch (const std::exception& e) {
    RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogError, "Background updater failed: {}", e.what());
  }
  return 0;
}

HANDLE StartBackgroundUpdaterThread(DWORD& error) {
  error = 0;
  BackgroundUpdaterConfig config;
  config.UpdateCheckEvent = UpdateCheckEvent;
  config.QuitEvent = QuitEvent;
  config.ManualCheckEvent = ManualCheckEvent;
  config.IntervalSeconds = ReadUpdateInterval();
  config.OwnStore = IsOwnStorePlatform();
  config.OnResult = OnUpdateCheckResult;
  config.OnMessage = SendLauncherMessage;
  SetBackgroundUpdaterConfig(config);
  SetLauncherFolderPath(StartedLauncherFolder());
  HANDLE thread = CreateThread(nullptr, 0, RunBackgroundUpdater, nullptr, 0, nullptr);
  if (thread == nullptr) error = GetLastError();
  return thread;
}

void LogUpdaterThreadFailure(DWORD error) {
  RAVO_LOG_AS(kBackgroundUpdaterUnit, kLogError, "Could not create the background updater thread. Error: {}", error);
}

}  // namespace ravo
