// The background updater: while the launcher runs, this program stays
// resident and looks for launcher updates when the launcher asks and at an
// interval, follows the staged rollout and the rollback rule, downloads a
// package with resume, verifies and stages it, tells the launcher through two
// callbacks and prunes old version folders.
//
// One updater per process runs on a thread of its own (RunBackgroundUpdater);
// its fields are used only by that thread. The three events are shared with
// the main thread, which sets and resets them; ".lock" in the update folder
// keeps a second process from checking the same folder at the same time.
// Failures inside a check are logged and never end the loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "platform/handle.h"
#include "platform/types.h"
#include "updater/downloader.h"
#include "updater/update_manifest.h"

namespace ravo {

// The unit name that the updater's main-log lines print.
inline constexpr char kBackgroundUpdaterUnit[] = "background_updater.cpp";

// A version text ready to apply, or "" when a manual check's package could not
// be verified or staged. Runs on the updater thread.
using UpdateResultCallback = std::function<void(const std::string& version)>;
// A window message number for the launcher. Runs on the updater thread.
using LauncherMessageCallback = std::function<void(int message)>;

// What the start-up check hands to the updater thread. The handles are the
// shared events of the run; nobody here closes them.
struct BackgroundUpdaterConfig {
  platform::HANDLE UpdateCheckEvent = nullptr;
  platform::HANDLE QuitEvent = nullptr;
  platform::HANDLE ManualCheckEvent = nullptr;
  std::int32_t IntervalSeconds = 900;  // 60..7200
  bool OwnStore = false;               // the storefront is "Tarvi Launcher"
  UpdateResultCallback OnResult;
  LauncherMessageCallback OnMessage;
};

// Stores a copy of `config` as the process-wide configuration and returns the
// stored record. Written before the updater thread starts, only read afterwards.
const BackgroundUpdaterConfig& SetBackgroundUpdaterConfig(const BackgroundUpdaterConfig& config);

// The folder of the launcher started in this run, handed to the updater (a
// rollback marks it skipped); empty when none was started. Thread-safe.
std::filesystem::path LauncherFolderPath();
void SetLauncherFolderPath(const std::filesystem::path& folder);

// The check interval in seconds: KXUPDATEINTERVAL read as a signed decimal
// (leading blanks and a sign accepted, reading stops at the first non-digit),
// 900 when it is unset, has no digits or leaves the 32-bit range; always
// clamped to 60..7200.
std::int32_t ReadUpdateInterval();

// The waits and seams of an updater. The defaults are the program's; tests
// shorten the waits, fix the clock and watch the checks.
struct BackgroundUpdaterHooks {
  std::chrono::milliseconds startDelay{5000};    // before the first wait; a quit ends it early
  std::chrono::milliseconds intervalUnit{1000};  // the length of one interval second
  std::chrono::milliseconds renamePause{500};    // between attempts to move a staged folder
  std::function<std::int64_t()> now;             // seconds since 1970 (UTC); default the system clock
  DownloaderHooks downloader;                    // the updater's downloader; an unset sleep waits on QuitEvent
  std::function<void()> checkEnded;              // after every check, on the updater thread
  // Renames a staged folder into its version folder; default std::filesystem::rename.
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> renameFolder;
};

// The hooks that RunBackgroundUpdater gives the updater it creates.
// Process-wide; set them before the thread starts.
BackgroundUpdaterHooks& BackgroundUpdaterHookSettings();

namespace installer {

// One check of the update folder, its download and its staging run inside
// CheckForUpdate on the updater thread. Not copyable; not thread-safe.
class BackgroundUpdater {
 public:
  explicit BackgroundUpdater(bool ownStore, BackgroundUpdaterHooks hooks = {});
  ~BackgroundUpdater();  // closes ".lock" (which deletes it)
  BackgroundUpdater(const BackgroundUpdater&) = delete;
  BackgroundUpdater& operator=(const BackgroundUpdater&) = delete;

  // The wait loop until QuitEvent (or a failed wait): false at once when the
  // updater already runs or has no downloader, else true when it ends.
  bool Run(platform::HANDLE updateCheckEvent, platform::HANDLE quitEvent, platform::HANDLE manualCheckEvent,
           std::int32_t intervalSeconds, const std::filesystem::path& userDataFolder,
           const std::filesystem::path& launcherFolder, UpdateResultCallback onResult,
           LauncherMessageCallback onMessage);

  // Holds ".lock" of `updateFolder` (creating the folder): true when it is
  // held after the call. Taken once and kept; a refusal is logged.
  bool AcquireLock(const std::filesystem::path& updateFolder);
  // Closes ".lock", which deletes it; the next check takes it again.
  void ReleaseLock();

  // One check: manifest, rollout, version decision, then a download and its
  // staging when a package is due. Copies `manual` and clears it. May throw
  // (the loop catches and logs it).
  void CheckForUpdate(bool& manual);

  // The launcher message through the message callback, when one is set.
  void NotifyMessage(int message);

  // The folder that holds the update folder: WritableTempFolder for the own
  // store, else InstallRootFolder(true).
  std::filesystem::path UpdateBaseFolder() const;
  // UpdateBaseFolder joined with "KXUPD" (own store) or "upd".
  std::filesystem::path UpdateFolder() const;

  // The rollout bucket of this installation from ".update" in the user data
  // folder (1..100), drawn and saved anew when the file holds none (or
  // anything but a regular file of the user stands there, logged once: the
  // save replaces it); 0 when it could neither be read nor saved.
  int ReadRolloutBucket();

  // The package's file name, from installer_uri; nullopt when the URL names
  // no file that may be written into the update folder.
  std::optional<std::string> PackageFileName() const;

 private:
  // The check.
  void OnHeader(const std::string& line);
  int OnProgress();
  void OnManifestDownloaded(const std::filesystem::path& path, bool success);
  void RemoveStagedPackages(const std::filesystem::path& updateFolder);
  bool FindStagedVersion();
  bool IsTargetVersionReady(std::uint64_t current, const std::filesystem::path& updateFolder);
  std::int64_t Now() const;

  // The download and its staging.
  void DownloadPackage(const std::filesystem::path& updateFolder);
  void CleanUpdateFolder(const std::filesystem::path& updateFolder, const std::string& name);
  void StagePackage(const std::filesystem::path& path, bool success);
  bool VerifyHash(const std::filesystem::path& path) const;
  void NotifyUpdateResult(const std::string& version);
  std::string PromoteStagedVersion(const std::filesystem::path& source);
  bool CheckLauncherSignature(const std::filesystem::path& folder) const;
  bool MoveStagedFolder(const std::filesystem::path& source, const std::filesystem::path& target);
  bool WriteVersionMarkers(const std::filesystem::path& folder);
  void MarkInstalledVersionSkipped();
  void PauseBeforeRetry(std::chrono::milliseconds pause) const;

  BackgroundUpdaterHooks hooks_;
  std::unique_ptr<Downloader> downloader_;  // silent: failures are only logged
  std::atomic<bool> running_{false};  // also read by a Run called from another thread
  bool manualCheck_ = false;  // the check in progress was asked for by the user
  platform::HANDLE updateCheckEvent_ = nullptr;
  platform::HANDLE quitEvent_ = nullptr;
  platform::HANDLE manualCheckEvent_ = nullptr;
  platform::HANDLE lockFile_ = nullptr;  // ".lock" while held
  UpdateManifest manifest_;              // kept from check to check
  bool manifestParsed_ = false;          // the manifest of the check in progress parsed
  std::filesystem::path userDataFolder_;  // holds ".update"
  bool ownStore_ = false;
  std::filesystem::path baseFolder_;      // holds the update folder; set by every check
  std::filesystem::path launcherFolder_;  // the running launcher's folder
  bool manifestUrlLogged_ = false;
  bool rollback_ = false;  // the package being fetched is older than the installed one
  UpdateResultCallback onResult_;
  LauncherMessageCallback onMessage_;
};

}  // namespace installer

// The process's one updater, kept until exit once RunBackgroundUpdater made
// it; null before. Thread-safe.
std::shared_ptr<installer::BackgroundUpdater> CurrentBackgroundUpdater();

// The updater thread's routine: makes the process's updater with the stored
// configuration and runs its loop with the user data folder, the launcher
// folder and the callbacks. Ignores its argument; returns 0.
platform::DWORD RunBackgroundUpdater(void* unused);

// Stores the configuration of this run (the shared events, the interval, the
// storefront and the launcher callbacks), hands over the started launcher's
// folder and starts the updater thread. Its handle, or null with the system's
// `error` when no thread could be started; the caller publishes and later
// closes it. Logs nothing: the start-up sequence runs it under the lock that
// orders it against the stop order (PublishUpdateThread), and tells a failure
// with LogUpdaterThreadFailure once that lock is released.
platform::HANDLE StartBackgroundUpdaterThread(platform::DWORD& error);
void LogUpdaterThreadFailure(platform::DWORD error);

}  // namespace ravo
