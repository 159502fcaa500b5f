#include "patcher/patcher_state.h"

#include <openssl/ssl.h>

namespace ravo {

void* ModuleInstance = nullptr;
HANDLE PatcherRunningMutexHandle = nullptr;
HANDLE LauncherInstanceMutexHandle = nullptr;
std::atomic<bool> LauncherInstanceExists{false};
HANDLE PatcherInstanceMutexHandle = nullptr;

namespace {

// The crypto library is initialised once before the entry point, with its
// error strings, so every later TLS user finds it ready. (The Windows build
// also starts Winsock here; sockets need no start-up on this platform.)
[[maybe_unused]] const bool g_cryptoReady = OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1;

}  // namespace

}  // namespace ravo
