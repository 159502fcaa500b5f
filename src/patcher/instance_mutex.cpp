/*
 * Manages named mutexes that mark a running launcher or a running copy of this program for one
 * storefront, and hands control over to the launcher. Both names end with the storefront, so
 * copies for different storefronts do not block each other. The acquire step stores its handle in
 * the shared LauncherInstanceMutexHandle. ReleaseInstanceMutexes closes that handle and the
 * patcher instance handle, and it must run before the launcher starts so the launcher can create
 * its own.
 */
#include "patcher/instance_mutex.h"

#include <chrono>
#include <thread>

#include "foundation/process_facts.h"
#include "foundation/text.h"
#include "patcher/launcher_start.h"
#include "patcher/patcher_state.h"
#include "patcher/splash_window.h"
#include "patcher/unit_log.h"
#include "platform/mutex.h"
#include "updater/launcher_notifications.h"

namespace ravo {

using namespace platform;

HANDLE CreateOwnedMutex(WStringView name) {
  // Everyone may open the marker (NULL DACL); on this platform named objects
  // are per user anyway, which is the safe form of that.
  SECURITY_DESCRIPTOR descriptor;
  if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION)) return nullptr;
  if (!SetSecurityDescriptorDacl(&descriptor, 1, nullptr, 0)) return nullptr;
  SECURITY_ATTRIBUTES attributes;
  attributes.lpSecurityDescriptor = &descriptor;
  attributes.bInheritHandle = 1;
  // Initial ownership goes to the caller, and the handle is inherited by child processes.
  return CreateMutexW(&attributes, 1, name);
}

WString LauncherInstanceMutexName() { return u"Local\\ravolauncherinstance" + Utf8ToUtf16(PatcherPlatform()); }

WString PatcherInstanceMutexName() { return u"PatcherInstanceMutex" + Utf8ToUtf16(PatcherPlatform()); }

bool IsLauncherInstanceRunning() {
  HANDLE handle = OpenMutexW(MUTEX_ALL_ACCESS, 0, LauncherInstanceMutexName());
  if (handle == nullptr) return false;
  CloseHandle(handle);
  return true;
}

bool AcquireLauncherInstanceMutex(bool create) {
  if (!create) return IsLauncherInstanceRunning();
  HANDLE handle = CreateOwnedMutex(LauncherInstanceMutexName());
  // A fresh creation, or a failure giving null, is stored in the shared handle. A true result
  // means another instance already holds the mutex.
  if (handle == nullptr || GetLastError() != ERROR_ALREADY_EXISTS) {
    LauncherInstanceMutexHandle = handle;
    return false;
  }
  RAVO_LOG_AS(kTidewellUnit, kLogInfo, "Mutex already exists, activate existing instance");
  CloseHandle(handle);
  return true;
}

bool WaitForLauncherInstanceExit(const std::function<void(DWORD)>& pause) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    HANDLE handle = CreateOwnedMutex(LauncherInstanceMutexName());
    if (handle != nullptr) {
      // Read before CloseHandle, which could overwrite the last error.
      DWORD error = GetLastError();
      CloseHandle(handle);
      // A fresh creation means no process holds the mutex any more. The handle is closed at once,
      // so this program does not keep it.
      if (error == ERROR_SUCCESS) return true;
      if (error != ERROR_ALREADY_EXISTS) {
        RAVO_LOG_AS(kTidewellUnit, kLogCritical, "Error checking for launcher instance");
        return false;
      }
    }
    // A null handle also falls through to the pause and is retried.
    const DWORD pauseMs = LauncherWaitSettings().launcherExitPollMs;
    if (pause) {
      pause(pauseMs);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
  }
  return false;
}

void ReleaseInstanceMutexes() {
  if (LauncherInstanceMutexHandle != nullptr) {
    CloseHandle(LauncherInstanceMutexHandle);
    // Clearing the handle makes a second call harmless.
    LauncherInstanceMutexHandle = nullptr;
  }
  if (PatcherInstanceMutexHandle != nullptr) {
    CloseHandle(PatcherInstanceMutexHandle);
    PatcherInstanceMutexHandle = nullptr;
  }
}

bool HandOverToLauncher() {
  // Released first so the launcher can take its own instance mutex. The splash window is hidden
  // even when the start fails.
  ReleaseInstanceMutexes();
  bool result = StartLauncherProcess();
  if (SplashUi::Window != nullptr) ShowWindow(SplashUi::Window, SW_HIDE);
  return result;
}

}  // namespace ravo
