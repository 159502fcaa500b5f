// Notifications to the running launcher and the launcher watcher.
//
// The background updater reports to the launcher's window (class
// "ravowndclass" + storefront) with SendMessageTimeoutW, abort-if-hung and
// no-time-out-if-not-hung, 1000 ms: a responsive launcher is waited for
// without limit, a hung one fails. The watcher waits for the launcher process
// to end, restarts it through restart mode when an update is pending, and
// closes the splash window so that the program ends with the launcher.
#pragma once

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "platform/handle.h"
#include "platform/window.h"

namespace ravo {

// Messages sent to the launcher; all but the first carry 0 in both parameters.
inline constexpr platform::UINT kLauncherMsgUpdateReady = platform::WM_APP + 11;  // packed version: low, high half
inline constexpr platform::UINT kLauncherMsgCheckFailed = platform::WM_APP + 104;
inline constexpr platform::UINT kLauncherMsgNoUpdate = platform::WM_APP + 105;
inline constexpr platform::UINT kLauncherMsgDownloadStarting = platform::WM_APP + 106;
inline constexpr platform::UINT kLauncherMsgUpdateFailed = platform::WM_APP + 108;

// The launcher's window class is this prefix followed by the storefront.
inline constexpr char16_t kLauncherWindowClassPrefix[] = u"ravowndclass";

// Writes the class prefix with the stream's formatted-output rules: padded
// with its fill (a blank unless set) to its field width, on the left unless
// left-adjusted, after which the width is 0. A failed write sets badbit.
// Returns `out`.
std::basic_ostream<char16_t>& WriteLauncherWindowClassPrefix(std::basic_ostream<char16_t>& out);

// The launcher's top-level window of this storefront, or null.
platform::HWND FindLauncherWindow();

// True when the window was found and the launcher handled the message; the
// failure is logged. Blocks the calling thread while the launcher handles it.
bool NotifyLauncher(platform::UINT message, platform::WPARAM wParam, platform::LPARAM lParam);

// Result callback of the background updater: a version text that is ready to
// apply (sent packed), or an empty text for a failed manual update.
void OnUpdateCheckResult(const std::string& version);

// Message callback of the background updater: the message with 0, 0.
void SendLauncherMessage(int message);

// The waits of the watcher, of restart mode and of install mode's wait for
// the launcher's end. Process-wide; tests shorten them. Restart and install
// mode run in processes of their own, so their waits also come from
// RAVO_RESTART_WAIT_MS and RAVO_LAUNCHER_EXIT_POLL_MS when those are set
// (never longer than the defaults).
struct LauncherWaits {
  platform::DWORD quitPollMs = 500;       // watcher: QuitEvent wait while no launcher is known
  platform::DWORD restartPauseMs = 2000;  // watcher: pause after starting restart mode
  platform::DWORD restartModeWaitMs = 15000;  // restart mode: wait for the old process
  platform::DWORD launcherExitPollMs = 500;   // install mode: pause between its 10 looks
};
LauncherWaits& LauncherWaitSettings();

// What the watcher reads and does, so that it can run against any state.
struct LauncherWatch {
  platform::HANDLE quitEvent = nullptr;
  std::function<platform::HANDLE()> launcherProcess;          // under the launcher-process lock
  std::function<bool()> updatePending;                       // read once, after the launcher ended
  std::function<std::filesystem::path()> startedFolder;      // for the log line
  std::function<bool()> restartLauncher;                     // restart mode started
  std::function<platform::HWND()> splashWindow;              // gets WM_CLOSE
  std::function<void(platform::DWORD)> sleep;                // the pause after a restart
};

// The watcher task over `watch`, with the waits of LauncherWaitSettings().
// The start-up sequence binds `watch` to the run's shared state and its own
// restart mode.
void WatchLauncherProcess(const LauncherWatch& watch);

}  // namespace ravo
