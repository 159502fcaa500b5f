// The program's main sequence: RunPatcher brings the program up in a fixed
// order (restart mode, the running marker, the storefront and the main log,
// translations, launcher arguments, the launcher's instance mutex, the store,
// self-update, configuration, relaunch, this program's instance mutex,
// install mode, the splash window, telemetry, the update check), runs the
// message loop while the launcher runs, and shuts down in a fixed order.
// Everything here runs on the main thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/types.h"

namespace ravo {

// The process exit code. 3 and 7 are never used.
enum PatcherExitCode : int {
  kExitNormal = 0,                 // loop ended, restart mode, hand-over to a running launcher, relaunch
  kExitNoStorefrontLauncherRuns = 1,
  kExitInstallFailed = 2,
  kExitLauncherStillRunning = 4,
  kExitAnotherInstance = 5,
  kExitNoSplashWindow = 6,
  kExitNoInstanceMutex = 8,
  kExitNoStorefront = 9,           // the launcher was started (or not) without a storefront
  kExitGameMode = 255,
};

// The main sequence. `commandLine` is the program's arguments without its
// path, as one text (what a Windows program receives in its entry point).
PatcherExitCode RunPatcher(void* instance, platform::WStringView commandLine);

// The launcher watcher task of the run: the shared process state, and
// restart mode for an update that waits for the launcher's end.
void WatchLauncherOfThisRun();

// The arguments RunPatcher holds for the whole run: the split process command
// line (element 0 the program path) and the narrow command-line text.
void SetStartupArguments(std::vector<platform::WString> argv, std::string commandLineText);

// The storefront decision: either go on (PatcherPlatform set, the main log
// open, `protocolStart` when a "ravo://" link started the program) or end the
// run with `exitCode` (1 or 9).
struct StorefrontDecision {
  bool goOn = true;
  PatcherExitCode exitCode = kExitNormal;
  bool protocolStart = false;
};
StorefrontDecision DetectStorefront();

// Sets PatcherPlatform and opens the main log ("tidewell.log" in the user
// data folder of that storefront) for appending; the platform layer's notes
// go to it from then on.
void SetupPlatform(const std::string& name);

// At least 3 arguments and argument 1 equals `storefront` exactly: this run is
// a relaunched copy.
bool FirstArgumentIs(const std::string& storefront);

// 0 unless argument 1 equals PatcherPlatform(); then 1 for a storefront other
// than "Steam", and for "Steam" argument 2 read as a signed decimal (leading
// blanks and trailing text allowed; 0 when absent, not a number or out of the
// 32-bit range).
std::int32_t ReadSteamAppIdArgument();

// No storefront: saves "None" as the launcher arguments and starts the
// installed launcher, if there is one.
void StartLauncherWithoutPlatform();

// Stops telemetry when the run leaves RunPatcher: whenever a telemetry
// manager thread exists, even one whose start was reported as failed.
class TelemetryShutdownGuard {
 public:
  TelemetryShutdownGuard() = default;
  explicit TelemetryShutdownGuard(bool started) : Started(started) {}
  TelemetryShutdownGuard(TelemetryShutdownGuard&& other) noexcept;
  TelemetryShutdownGuard& operator=(TelemetryShutdownGuard&& other) noexcept;
  TelemetryShutdownGuard(const TelemetryShutdownGuard&) = delete;
  TelemetryShutdownGuard& operator=(const TelemetryShutdownGuard&) = delete;
  ~TelemetryShutdownGuard();

  bool Started = false;
  bool Stopped = false;
};

// Starts the online-services layer from the "yorl" block of the app
// configuration's "shared" section ("dev" or "prod" by `devEnvironment`).
// A failure is logged ("Could not initialize telemetry") and the run goes on.
TelemetryShutdownGuard InitTelemetry(const std::string& storefront, bool devEnvironment);

}  // namespace ravo
