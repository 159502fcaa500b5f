#include "patcher/tidewell.h"

#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "foundation/app_config.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/process_facts.h"
#include "foundation/system_info.h"
#include "foundation/text.h"
#include "foundation/translator_wrapper.h"
#include "foundation/vault.h"
#include "patcher/game_mode.h"
#include "patcher/instance_mutex.h"
#include "patcher/launch_args.h"
#include "patcher/launcher_start.h"
#include "patcher/patcher_state.h"
#include "patcher/relaunch.h"
#include "patcher/restart_mode.h"
#include "patcher/splash_window.h"
#include "patcher/steam_identity.h"
#include "platform/command_line.h"
#include "platform/environment.h"
#include "platform/event.h"
#include "platform/message_box.h"
#include "platform/mutex.h"
#include "platform/notes.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "platform/window.h"
#include "updater/downloader.h"
#include "updater/elevated_installer.h"
#include "updater/launcher_notifications.h"
#include "updater/launcher_start_checks.h"
#include "updater/remote_app_config.h"
#include "updater/self_update.h"
#include "updater/update_check.h"
#include "updater/version_folders.h"
#include "yorl/yorl_start.h"

namespace ravo {

using namespace platform;
namespace fs = std::filesystem;

namespace {

constexpr const char* kOwnStore = "Tarvi Launcher";

// The build's environment name selects the blocks of the app configuration
// the run reads; this build reads "prod".
bool UseDevEnvironment() { return UsesDevEnvironment(BuildEnvironmentName()); }

// What RunPatcher holds for the whole run (main thread only).
std::vector<WString> g_argv;
std::string g_commandLineText;

int ArgumentCount() { return static_cast<int>(g_argv.size()); }

// The executable file name of the parent process, empty when unknown. One
// snapshot serves both look-ups: taking one walks every process of the
// machine, a cost paid on every start.
std::string ParentProcessName() {
  DWORD self = GetCurrentProcessId();
  if (self == 0) return {};
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == nullptr) return {};
  auto find = [snapshot](DWORD pid, PROCESSENTRY32W& found) {
    PROCESSENTRY32W entry;
    for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry)) {
      if (entry.th32ProcessID == pid) {
        found = entry;
        return true;
      }
    }
    return false;
  };
  std::string name;
  PROCESSENTRY32W entry;
  PROCESSENTRY32W parent;
  if (find(self, entry) && entry.th32ParentProcessID != 0 && find(entry.th32ParentProcessID, parent)) {
    name = Utf16ToUtf8(parent.szExeFile);
  }
  CloseHandle(snapshot);
  return name;
}

// Component-by-component equality, '\' and '/' alike, case-sensitive.
bool SameFolder(const fs::path& a, const fs::path& b) {
  auto normal = [](const fs::path& p) {
    std::string text = p.string();
    for (char& c : text) {
      if (c == '\\') c = '/';
    }
    return fs::path(text);
  };
  return normal(a) == normal(b);
}

bool WorkingFolderIsExecutableFolder() {
  try {
    return SameFolder(WorkingFolder(), ExecutableFolder());
  } catch (const std::exception&) {
    return false;
  }
}

void ErrorBox(const WString& text) {
  MessageBoxW(nullptr, text, Translator::Instance().Translate("error"), MB_OK);
}

// The "yorl" block of the chosen environment; null where a level is missing.
nlohmann::json YorlBlock(const nlohmann::json& section, bool devEnvironment) {
  const char* environment = devEnvironment ? "dev" : "prod";
  if (!section.is_object()) return nullptr;
  auto env = section.find(environment);
  if (env == section.end() || !env->is_object()) return nullptr;
  auto block = env->find("yorl");
  return block == env->end() ? nlohmann::json() : *block;
}

}  // namespace

// The launcher watcher of this run: the shared process state, and restart
// mode for an update that waits for the launcher's end.
void WatchLauncherOfThisRun() {
  LauncherWatch watch;
  watch.quitEvent = QuitEvent;
  watch.launcherProcess = [] {
    std::lock_guard lock(LauncherProcessMutex);
    return LauncherProcessHandle;
  };
  watch.updatePending = [] { return UpdatePendingFlag.load(); };
  watch.startedFolder = [] { return StartedLauncherFolder(); };
  watch.restartLauncher = [] { return RestartLauncherViaHelper(); };
  watch.splashWindow = [] { return SplashUi::Window; };
  WatchLauncherProcess(watch);
}

void SetStartupArguments(std::vector<WString> argv, std::string commandLineText) {
  g_argv = std::move(argv);
  g_commandLineText = std::move(commandLineText);
}

void SetupPlatform(const std::string& name) {
  SetPatcherPlatform(name);
  fs::path folder = UserDataFolder(std::string(ProductFolderName));
  // Without a user data folder there is no log: a bare file name would put it
  // into whatever folder the program was started in.
  if (folder.empty()) return;
  Logger::Instance().SetPath(folder / "tidewell.log");
  Logger::Instance().Open(false);
  // What the platform layer ignored (a damaged registry or machine-facts
  // file, a refused machine folder), also before the log was open.
  SetNoteSink([](const std::string& note) { RAVO_LOG(kLogError, "{}", note); });
}

bool FirstArgumentIs(const std::string& storefront) {
  return ArgumentCount() >= 3 && g_argv[1] == Utf8ToUtf16(storefront);
}

std::int32_t ReadSteamAppIdArgument() {
  if (ArgumentCount() < 2 || Utf16ToUtf8(g_argv[1]) != PatcherPlatform()) return 0;
  if (PatcherPlatform() != "Steam") return 1;
  if (ArgumentCount() < 3) return 0;
  try {
    long long value = std::stoll(Utf16ToUtf8(g_argv[2]));
    if (value < INT32_MIN || value > INT32_MAX) return 0;  // a 32-bit long's range
    return static_cast<std::int32_t>(value);
  } catch (const std::exception&) {
    return 0;
  }
}

void StartLauncherWithoutPlatform() {
  fs::path folder = SelectInstalledVersion(true);
  if (folder.empty()) return;
  WriteLaunchArgs(u"\" \" None");
  int status = OpenLauncherExe(folder);
  if (status != 0) {
    RAVO_LOG(kLogError, "Could not start Launcher with no DRM");
  } else {
    RAVO_LOG(kLogInfo, "Launcher started with no DRM");
    RAVO_LOG(kLogInfo, "Path {}", folder.string());
  }
}

StorefrontDecision DetectStorefront() {
  StorefrontDecision decision;
  const int count = ArgumentCount();
  if (count > 2 && CompareIgnoreCase(g_argv[1], u"Steam") == 0) {
    SetupPlatform("Steam");
    return decision;
  }
  if (GetEnvironmentVariable("SteamAppId") && GetEnvironmentVariable("SteamGameId") &&
      GetEnvironmentVariable("SteamOverlayGameId")) {
    SetupPlatform("Steam");
    return decision;
  }
  for (int i = 1; i < count; ++i) {
    if (g_argv[i].rfind(u"-EpicPortal", 0) == 0) {
      SetupPlatform("Epic");
      return decision;
    }
  }
  bool own = IsRegisteredInstallPath(WorkingFolder());
  SetupPlatform(kOwnStore);
  if (own) return decision;
  if (IsLauncherInstanceRunning()) {
    RAVO_LOG(kLogInfo, "NoDRM: another instance is still running. Quitting.");
    return StorefrontDecision{false, kExitNoStorefrontLauncherRuns, false};
  }
  if (auto link = g_commandLineText.find("ravo://"); link != std::string::npos) {
    RAVO_LOG(kLogInfo, "Started via custom protocol handler \"{}", g_commandLineText.substr(link));
    decision.protocolStart = true;
    return decision;
  }
  if (count > 2 && g_argv[1] == u"Tarvi Launcher") {
    RAVO_LOG(kLogInfo, "Forcing Tarvi DRM");
    return decision;
  }
  StartLauncherWithoutPlatform();
  return StorefrontDecision{false, kExitNoStorefront, false};
}

TelemetryShutdownGuard::TelemetryShutdownGuard(TelemetryShutdownGuard&& other) noexcept
    : Started(other.Started), Stopped(other.Stopped) {
  other.Started = false;
}

TelemetryShutdownGuard& TelemetryShutdownGuard::operator=(TelemetryShutdownGuard&& other) noexcept {
  if (this != &other) {
    if (!Stopped) TelemetryManager::Instance().Stop();
    Started = other.Started;
    Stopped = other.Stopped;
    other.Started = false;
  }
  return *this;
}

TelemetryShutdownGuard::~TelemetryShutdownGuard() {
  // Also after a failed or late start: a manager thread that exists is ended.
  if (!Stopped) TelemetryManager::Instance().Stop();
}

TelemetryShutdownGuard InitTelemetry(const std::string& storefront, bool devEnvironment) {
  nlohmann::json block = YorlBlock(AppConfigSection("shared"), devEnvironment);
  nlohmann::json options = BuildYorlStartOptions(block, storefront);
  bool started = InitYorl(options);
  if (!started) RAVO_LOG(kLogError, "Could not initialize telemetry");
  return TelemetryShutdownGuard(started);
}

namespace {

// What the start-up lines settle for the rest of the run.
struct RunFacts {
  std::string storefront;
  bool elevated = false;
  bool steamDeck = false;
  bool protocolStart = false;
};

// A phase that ends the run gives its exit code; nullopt goes on.
using RunEnd = std::optional<PatcherExitCode>;

// The running marker; whether it existed already is only noted.
void TakeRunningMarker() {
  PatcherRunningMutexHandle = CreateOwnedMutex(u"Local\\patcher_running");
  if (GetLastError() == ERROR_ALREADY_EXISTS) SetPatcherAlreadyRunning(true);
}

// The command line as text, the argument vector; the parent's name is
// returned for the first log line, which cannot be written before the
// storefront (and with it the log) is known.
std::string ReadCommandLine(WStringView commandLine) {
  std::string commandLineText = Utf16ToUtf8(commandLine);
  std::string parentName = ParentProcessName();
  SetStartupArguments(CommandLineToArgvW(GetCommandLineW()), std::move(commandLineText));
  return parentName;
}

// Start-up lines, the translations, then the update URL and the launcher's
// arguments for this run.
RunFacts LogStartAndLoadTranslations(const std::string& parentName, const StorefrontDecision& decision) {
  RAVO_LOG(kLogInfo, "Platform: [{}] Started from {} -> {}", PatcherPlatform(), parentName, g_commandLineText);
  RunFacts run;
  run.elevated = IsElevated() != 0;
  run.protocolStart = decision.protocolStart;
  if (run.elevated) RAVO_LOG(kLogInfo, "Parent process is running with elevated permissions");
  if (!HasDefaultRoute()) RAVO_LOG(kLogInfo, "Internet connectivity is not available");
  std::string locale = GetLocale();
  LoadStrings(locale);
  RAVO_LOG(kLogInfo, "Instance started - PID: {} Translations loaded for locale: {}", GetCurrentProcessId(), locale);

  ExportUpdateUrl();
  WriteLaunchArgs(u"");
  run.storefront = PatcherPlatform();
  run.steamDeck = run.storefront == "Steam" && IsSteamDeck();
  return run;
}

// A running launcher gets the run handed over; true when it took it.
bool HandOverToRunningLauncher(const RunFacts& run) {
  if (run.steamDeck || !AcquireLauncherInstanceMutex(true)) return false;
  LauncherInstanceExists = true;
  if (HandOverToLauncher()) return true;
  RAVO_LOG(kLogInfo, "Warning: cannot activate existing instance");
  return false;
}

// Local store, self-update, app configuration.
void PrepareStoreAndConfiguration(const RunFacts& run) {
  CreateProcessVault();
  if (FirstArgumentIs(run.storefront)) {
    RAVO_LOG(kLogInfo, "Skipping check");
  } else if (!CheckPatcherUpdate()) {
    RAVO_LOG(kLogError, "Error while checking for patcher update");
  }
  LoadAppConfigOnce(UseDevEnvironment(), RemotePatcherConfigFetch());
}

// Game mode, and the relaunch from the versioned copy.
RunEnd RelaunchOrRunGameMode(const RunFacts& run) {
  const std::string& storefront = run.storefront;
  if (storefront != kOwnStore) {
    if (run.steamDeck) {
      if (FirstArgumentIs(storefront)) {
        RunGameMode(true);
        return kExitGameMode;
      }
      int r = RestartFromVersionedFolder(storefront, BuildLauncherArguments(storefront), run.elevated, false);
      if (r == 0) {
        RAVO_LOG(kLogInfo, "Restarting Patcher");
        return kExitNormal;
      }
      RAVO_LOG(kLogInfo, "Patcher could not be restarted. Code: {}", r);
      RunGameMode(true);
      return kExitGameMode;
    }
    if (IsBelowMinimumWindows()) {
      RunGameMode(false);
      return kExitGameMode;
    }
    SteamLaunchIdentity identity = CollectSteamIdentity(storefront);
    if (ReadSteamAppIdArgument() == 0 && identity.Streaming.empty()) {
      int r = RestartFromVersionedFolder(storefront, BuildLauncherArguments(storefront), run.elevated, true);
      if (r == 0) return kExitNormal;
      RAVO_LOG(kLogInfo, "Patcher could not be restarted. Code: {}", r);
    }
  } else if (!FirstArgumentIs(storefront) && (run.protocolStart || WorkingFolderIsExecutableFolder())) {
    if (run.protocolStart) RAVO_LOG(kLogInfo, "Restarting via custom protocol handler");
    int r = RestartFromVersionedFolder(kOwnStore, u"\"Tarvi Launcher\" --", run.elevated, true);
    if (r == 0) return kExitNormal;
    RAVO_LOG(kLogInfo, "Patcher could not be restarted. Code: {}", r);
  }
  return std::nullopt;
}

// This program's instance mutex for the storefront.
RunEnd TakePatcherInstanceMutex() {
  PatcherInstanceMutexHandle = CreateMutexW(nullptr, 1, PatcherInstanceMutexName());
  if (PatcherInstanceMutexHandle == nullptr) {
    MessageBoxW(nullptr, Translator::Instance().Translate("cannot-create-mutex"), Translator::Instance().Translate("error"), MB_OK);
    return kExitNoInstanceMutex;
  }
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    ErrorBox(Translator::Instance().Translate("another-instance-is-already-running"));
    return kExitAnotherInstance;
  }
  return std::nullopt;
}

// Install mode. While this run holds the launcher's instance mutex itself
// (taken before the hand-over), no launcher can be running, and the mutex
// must not be mistaken for one.
RunEnd RunInstallMode() {
  if (ArgumentCount() != 4 || g_argv[1] != u"--install-update") return std::nullopt;
  if (LauncherInstanceMutexHandle == nullptr && !WaitForLauncherInstanceExit()) {
    ErrorBox(Translator::Instance().Translate("launcher-process-is-still-running") + u"." +
             Translator::Instance().Translate("cannot-continue"));
    return kExitLauncherStillRunning;
  }
  if (!InstallPackageWithHelper(fs::path(g_argv[2]), fs::path(g_argv[3]))) return kExitInstallFailed;
  return std::nullopt;
}

// The window and its events; false when the splash could not be created.
bool OpenSplashWindow() {
  RegisterPatcherWindowClass();
  if (!CreateSplashWindow()) return false;
  SplashUi::DialogOwner = SplashUi::Window;
  return true;
}

// The update check runs detached; nobody joins it.
void StartUpdateCheckThread() {
  try {
    std::thread(StartCheckUpdate).detach();
  } catch (const std::system_error& e) {
    // Without the check nothing would ever signal ReadyState: end the run in
    // order instead of waiting forever.
    RAVO_LOG(kLogError, "Could not start the update check: {}", e.what());
    SignalReadyState();
    DestroyWindow(SplashUi::Window);
  }
}

// Waits, without limit, until the update check lets the loop start.
void WaitUntilReady() {
  RAVO_LOG(kLogInfo, "Waiting for ready state");
  {
    std::unique_lock lock(ReadyState.mutex);
    WaitForReadyState(lock);
  }
  RAVO_LOG(kLogInfo, "Ready");
}

// The launcher watcher; an invalid future when it could not start.
std::future<void> StartLauncherWatcher() {
  try {
    return std::async(std::launch::async, WatchLauncherOfThisRun);
  } catch (const std::system_error& e) {
    RAVO_LOG(kLogError, "Could not start the launcher watcher: {}", e.what());
    if (IsWindow(SplashUi::Window)) DestroyWindow(SplashUi::Window);
    return {};
  }
}

// The resident phase: the launcher's messages until the window closes.
void RunMessageLoop() {
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  RAVO_LOG(kLogInfo, "Message loop exited, cleaning up");
}

// The stop order: every waiting thread ends before what it uses closes.
void StopInOrder(std::future<void>& watcher) {
  SetEvent(QuitEvent);
  if (HANDLE updateThread = TakeUpdateThreadForStop(); updateThread != nullptr) {
    RAVO_LOG(kLogInfo, "Waiting for update thread");
    WaitForSingleObject(updateThread, INFINITE);
    CloseHandle(updateThread);
  }
  if (watcher.valid()) watcher.get();
  CloseHandle(QuitEvent);
  QuitEvent = nullptr;
  KillTimer(SplashUi::Window, SplashUi::TimerId);
  DestroySplashResources();
  Downloader::Shutdown();
  RAVO_LOG(kLogInfo, "Shutdown Downloader");
  // A start that the update-check thread finishes only after this leaves its
  // handle to the end of the process, which follows.
  HANDLE launcher = nullptr;
  {
    std::lock_guard lock(LauncherProcessMutex);
    launcher = std::exchange(LauncherProcessHandle, nullptr);
  }
  if (launcher != nullptr) {
    RAVO_LOG(kLogInfo, "Launcher process closed");
    CloseHandle(launcher);
  }
  if (UpdateCheckEvent != nullptr) CloseHandle(UpdateCheckEvent);
  if (ManualCheckEvent != nullptr) CloseHandle(ManualCheckEvent);
  UpdateCheckEvent = ManualCheckEvent = nullptr;
}

}  // namespace

PatcherExitCode RunPatcher(void* instance, WStringView commandLine) {
  // Restart mode ends the run before anything else, without a log.
  ModuleInstance = instance;
  if (HandleRestartCommand()) return kExitNormal;
  BindStartupHooks();
  TakeRunningMarker();
  const std::string parentName = ReadCommandLine(commandLine);

  // The storefront; the main log is open from here on.
  const StorefrontDecision decision = DetectStorefront();
  if (!decision.goOn) return decision.exitCode;
  const RunFacts run = LogStartAndLoadTranslations(parentName, decision);

  if (HandOverToRunningLauncher(run)) return kExitNormal;
  PrepareStoreAndConfiguration(run);
  if (RunEnd end = RelaunchOrRunGameMode(run)) return *end;
  if (RunEnd end = TakePatcherInstanceMutex()) return *end;
  if (RunEnd end = RunInstallMode()) return *end;

  if (!OpenSplashWindow()) return kExitNoSplashWindow;
  TelemetryShutdownGuard telemetry = InitTelemetry(run.storefront, UseDevEnvironment());
  StartUpdateCheckThread();
  WaitUntilReady();
  std::future<void> watcher = StartLauncherWatcher();
  RunMessageLoop();
  StopInOrder(watcher);
  RAVO_LOG(kLogInfo, "Quitting instance");
  return kExitNormal;  // the telemetry guard stops telemetry as the scope ends
}

}  // namespace ravo
