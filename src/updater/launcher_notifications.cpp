// Notifications to the running launcher and the launcher watcher. Its
// main-log lines print the start-up sequence's unit name, as the log's
// readers know them.
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "foundation/logger.h"
#include "foundation/process_facts.h"
#include "foundation/text.h"
#include "platform/environment.h"
#include "updater/launcher_notifications.h"

namespace ravo {

using namespace platform;

// Builds the launcher window's class name from the shared prefix followed by the patcher
// platform's name, so only a launcher of the same storefront is found; null when none is open.
HWND FindLauncherWindow() {
  std::basic_ostringstream<char16_t> className;
  WriteLauncherWindowClassPrefix(className) << Utf8ToUtf16(PatcherPlatform());
  return FindWindowW(className.str().c_str(), nullptr);
}

// False when no launcher window exists, when the launcher is hung, or when the send fails; the
// receiver's own reply value is not looked at.
bool NotifyLauncher(UINT message, WPARAM wParam, LPARAM lParam) {
  HWND window = FindLauncherWindow();
  if (!window) {
    RAVO_LOG_AS(kTidewellUnit, kLogError, "Could not find launcher window for DRM {} while sending update notification",
                PatcherPlatform());
    return false;
  }
  // Waits as long as the launcher keeps pumping; gives up once it is hung.
  return SendMessageTimeoutW(window, message, wParam, lParam, SMTO_ABORTIFHUNG | SMTO_NOTIMEOUTIFNOTHUNG, 1000,
                             nullptr) != 0;
}

void OnUpdateCheckResult(const std::string& version) {
  if (version.empty()) {
    RAVO_LOG_AS(kTidewellUnit, kLogInfo, "Notifying update check error");
    NotifyLauncher(kLauncherMsgUpdateFailed, 0, 0);
    return;
  }
  std::uint64_t packed = 0;
  try {
    packed = ParseVersion(version);
  } catch (const std::exception&) {
    // A text that is no version cannot be announced; the launcher hears nothing.
    RAVO_LOG_AS(kTidewellUnit, kLogError, "Could not parse update version {}", version);
    return;
  }
  // A packed value of 0x0001000200030004 goes out as wParam 0x00030004 and lParam 0x00010002.
  const auto low = static_cast<WPARAM>(packed & 0xFFFFFFFFu);
  const auto high = static_cast<LPARAM>(packed >> 32);
  if (NotifyLauncher(kLauncherMsgUpdateReady, low, high)) {
    RAVO_LOG_AS(kTidewellUnit, kLogInfo, "Update notification sent to Launcher");
  } else {
    // A missing window also ends up here, after NotifyLauncher's own log line.
    RAVO_LOG_AS(kTidewellUnit, kLogError, "Could not send update notification message. Error code: {}", GetLastError());
  }
}

// The outcome is dropped: nothing tells the caller whether the launcher received it.
void SendLauncherMessage(int message) { NotifyLauncher(static_cast<UINT>(message), 0, 0); }

// Read once, on the first call: the static's initialisation runs a single time, so later changes
// to the environment have no effect and each variable can only lower its wait.
LauncherWaits& LauncherWaitSettings() {
  static LauncherWaits waits = [] {
    // A variable that is no whole number, or asks for more than the default, is ignored.
    const auto shortened = [](const char* name, DWORD& wait) {
      auto text = GetEnvironmentVariable(name);
      if (!text || text->empty()) return;
      char* end = nullptr;
      // "0" sets the wait to 0, "12abc" is ignored because end stops short of the terminator, and
      // "-1" wraps to a huge value that exceeds the default and is ignored.
      unsigned long v = std::strtoul(text->c_str(), &end, 10);
      if (end && *end == 0 && v <= wait) wait = static_cast<DWORD>(v);
    };
    LauncherWaits w;
    shortened("RAVO_RESTART_WAIT_MS", w.restartModeWaitMs);
    shortened("RAVO_LAUNCHER_EXIT_POLL_MS", w.launcherExitPollMs);
    return w;
  }();
  return waits;
}

void WatchLauncherProcess(const LauncherWatch& watch) {
  const auto closeSplash = [&watch] {
    HWND splash = watch.splashWindow ? watch.splashWindow() : nullptr;
    if (splash) PostMessageW(splash, WM_CLOSE, 0, 0);
  };
  HANDLE launcher = nullptr;
  for (;;) {
    // Until the launcher process exists, the quit event is checked once every quitPollMs.
    launcher = watch.launcherProcess ? watch.launcherProcess() : nullptr;
    if (launcher) break;
    if (WaitForSingleObject(watch.quitEvent, LauncherWaitSettings().quitPollMs) == WAIT_TIMEOUT) continue;
    RAVO_LOG_AS(kTidewellUnit, kLogInfo, "Quit event signaled, exit loop");
    closeSplash();
    RAVO_LOG_AS(kTidewellUnit, kLogInfo, "Exiting launcher process watcher");
    return;
  }
  RAVO_LOG_AS(kTidewellUnit, kLogInfo, "Got launcher process. Started off {}",
              watch.startedFolder ? watch.startedFolder().string() : std::string());
  HANDLE waitOn[] = {watch.quitEvent, launcher};
  // With several handles signalled, the lowest index is returned, so a quit together with the
  // launcher's exit counts as the ordinary stop; a failed wait takes the launcher-exit path.
  if (WaitForMultipleObjects(2, waitOn, 0, INFINITE) == WAIT_OBJECT_0) {
    // The ordinary stop: the message loop has ended already.
    RAVO_LOG_AS(kTidewellUnit, kLogInfo, "Exiting launcher process watcher");
    return;
  }
  if (watch.updatePending && watch.updatePending()) {
    RAVO_LOG_AS(kTidewellUnit, kLogInfo, "Restarting launcher to apply update");
    if (watch.restartLauncher && watch.restartLauncher()) {
      RAVO_LOG_AS(kTidewellUnit, kLogInfo, "Tidewell is restarting");
      const DWORD pause = LauncherWaitSettings().restartPauseMs;
      // The sleep seam lets tests replace the real pause.
      if (watch.sleep) {
        watch.sleep(pause);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
      }
    } else {
      RAVO_LOG_AS(kTidewellUnit, kLogError, "Could not restart the launcher");
    }
  }
  // Posted after every launcher exit, whether or not a restart was attempted or worked.
  closeSplash();
  RAVO_LOG_AS(kTidewellUnit, kLogInfo, "Exiting launcher process watcher");
}

}  // namespace ravo
