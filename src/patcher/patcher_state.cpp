#include "patcher/patcher_state.h"

#include <openssl/ssl.h>

namespace ravo {

void* ModuleInstance = nullptr;
HANDLE PatcherRunningMutexHandle = nullptr;
HANDLE LauncherInstanceMutexHandle = nullptr;
std::atomic<bool> LauncherInstanceExists{false};
HANDLE PatcherInstanceMutexHandle = nullptr;
HANDLE QuitEvent = nullptr;
HANDLE UpdateCheckEvent = nullptr;
HANDLE ManualCheckEvent = nullptr;
ReadyStateRecord ReadyState;
std::atomic<bool> UpdatePendingFlag{false};
std::mutex LauncherProcessMutex;
HANDLE LauncherProcessHandle = nullptr;
std::atomic<HANDLE> UpdateThreadHandle{nullptr};

void SignalReadyState() {
  std::lock_guard lock(ReadyState.mutex);
  ReadyState.flag = true;
  ReadyState.changed.notify_all();
}

void WaitForReadyState(std::unique_lock<std::mutex>& held) {
  ReadyState.changed.wait(held, [] { return ReadyState.flag; });
}

namespace {

// The crypto library is initialised once before the entry point, with its
// error strings, so every later TLS user finds it ready. (The Windows build
// also starts Winsock here; sockets need no start-up on this platform.)
[[maybe_unused]] const bool g_cryptoReady = OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1;

}  // namespace

}  // namespace ravo
