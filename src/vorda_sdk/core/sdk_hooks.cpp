/*
 * Holds the installed host hooks in one table of atomic function pointers and routes every library
 * call for logging, memory, JSON documents, web requests, the persisted telemetry file and time
 * through it. InstallSdkHooks overwrites each slot, null ones included, and InstalledSdkHooks
 * reads them back. Each call site loads its slot once, then calls the hook or takes its default.
 * Logging formats into a fixed stack buffer and hands the finished text to exactly one of the two
 * log hooks.
 */
#include "vorda_sdk/core/sdk_hooks.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <new>

namespace vorda {

namespace {

// One atomic slot per hook, so a test may swap hooks while library threads read them.
struct HookTable {
  std::atomic<decltype(SdkHooks::logPrintf)> logPrintf{nullptr};
  std::atomic<decltype(SdkHooks::logAdapter)> logAdapter{nullptr};
  std::atomic<decltype(SdkHooks::logLevelWritten)> logLevelWritten{nullptr};
  std::atomic<decltype(SdkHooks::alloc)> alloc{nullptr};
  std::atomic<decltype(SdkHooks::free)> free{nullptr};
  std::atomic<decltype(SdkHooks::createJsonDocument)> createJsonDocument{nullptr};
  std::atomic<decltype(SdkHooks::destroyJsonDocument)> destroyJsonDocument{nullptr};
  std::atomic<decltype(SdkHooks::createWebRequest)> createWebRequest{nullptr};
  std::atomic<decltype(SdkHooks::loadGuaranteedTelemetry)> loadGuaranteedTelemetry{nullptr};
  std::atomic<decltype(SdkHooks::saveGuaranteedTelemetry)> saveGuaranteedTelemetry{nullptr};
  std::atomic<decltype(SdkHooks::guaranteedTelemetryExists)> guaranteedTelemetryExists{nullptr};
  std::atomic<decltype(SdkHooks::monotonicNanoseconds)> monotonicNanoseconds{nullptr};
  std::atomic<decltype(SdkHooks::wallClockSeconds)> wallClockSeconds{nullptr};
};

// Constant-initialised: usable from any static initialiser.
constinit HookTable g_hooks;

// The library's line limit: 4095 with the NUL, as the program's formatter.
constexpr std::size_t kLogBufferSize = 4096;

}  // namespace

// Each slot is stored on its own, not as one atomic swap of the whole set.
void InstallSdkHooks(const SdkHooks& hooks) {
  g_hooks.logPrintf = hooks.logPrintf;
  g_hooks.logAdapter = hooks.logAdapter;
  g_hooks.logLevelWritten = hooks.logLevelWritten;
  g_hooks.alloc = hooks.alloc;
  g_hooks.free = hooks.free;
  g_hooks.createJsonDocument = hooks.createJsonDocument;
  g_hooks.destroyJsonDocument = hooks.destroyJsonDocument;
  g_hooks.createWebRequest = hooks.createWebRequest;
  g_hooks.loadGuaranteedTelemetry = hooks.loadGuaranteedTelemetry;
  g_hooks.saveGuaranteedTelemetry = hooks.saveGuaranteedTelemetry;
  g_hooks.guaranteedTelemetryExists = hooks.guaranteedTelemetryExists;
  g_hooks.monotonicNanoseconds = hooks.monotonicNanoseconds;
  g_hooks.wallClockSeconds = hooks.wallClockSeconds;
}

SdkHooks InstalledSdkHooks() {
  SdkHooks hooks;
  hooks.logPrintf = g_hooks.logPrintf;
  hooks.logAdapter = g_hooks.logAdapter;
  hooks.logLevelWritten = g_hooks.logLevelWritten;
  hooks.alloc = g_hooks.alloc;
  hooks.free = g_hooks.free;
  hooks.createJsonDocument = g_hooks.createJsonDocument;
  hooks.destroyJsonDocument = g_hooks.destroyJsonDocument;
  hooks.createWebRequest = g_hooks.createWebRequest;
  hooks.loadGuaranteedTelemetry = g_hooks.loadGuaranteedTelemetry;
  hooks.saveGuaranteedTelemetry = g_hooks.saveGuaranteedTelemetry;
  hooks.guaranteedTelemetryExists = g_hooks.guaranteedTelemetryExists;
  hooks.monotonicNanoseconds = g_hooks.monotonicNanoseconds;
  hooks.wallClockSeconds = g_hooks.wallClockSeconds;
  return hooks;
}

// False when neither log hook is set, which skips formatting entirely; with a hook but no level
// filter every level passes, kSdkLogDebug included.
bool SdkLogWanted(int level) {
  if (!g_hooks.logPrintf.load() && !g_hooks.logAdapter.load()) return false;
  auto written = g_hooks.logLevelWritten.load();
  return !written || written(level);
}

void SdkLogPrintf(int level, const char* format, ...) {
  // Loaded once; the branch below uses these copies.
  auto printfHook = g_hooks.logPrintf.load();
  auto adapterHook = g_hooks.logAdapter.load();
  if (!SdkLogWanted(level)) return;  // nobody writes it: skip the formatting
  char text[kLogBufferSize];
  va_list args;
  va_start(args, format);
  // vsnprintf cuts and terminates an overlong line: a 5000-character line comes out as its first
  // 4094 characters.
  std::vsnprintf(text, kLogBufferSize - 1, format, args);
  va_end(args);
  // The text goes on as an argument, never as a format: it may hold '%'.
  if (printfHook) {
    // The printf hook wins when both are set; the adapter is reached only when it alone is set.
    printfHook(level, "%s", text);
  } else {
    adapterHook(level, text);
  }
}

// A null text is passed as an empty string; without an adapter hook the line is dropped, even with
// a printf hook set.
void SdkLogAdapter(int level, const char* text) {
  if (auto hook = g_hooks.logAdapter.load()) hook(level, text ? text : "");
}

// Goes through the adapter only, skipping the level filter, so it is written only when an adapter
// hook is set.
void SdkAssertFailed(const char* text) { SdkLogAdapter(kSdkLogError, text); }

JsonDocument* CreateJsonDocument() {
  auto hook = g_hooks.createJsonDocument.load();
  return hook ? hook() : nullptr;
}

// Null handles never reach the hook; without a hook nothing is destroyed.
void DestroyJsonDocument(JsonHandle* handle) {
  if (!handle) return;
  if (auto hook = g_hooks.destroyJsonDocument.load()) hook(handle);
}

WebRequest* CreateWebRequest() {
  auto hook = g_hooks.createWebRequest.load();
  return hook ? hook() : nullptr;
}

// Without hooks the persisted file reads as absent and saves fail, so
// PersistedTelemetryStore::Insert gives false.
bool LoadGuaranteedTelemetry(PersistedTelemetryList& list) {
  auto hook = g_hooks.loadGuaranteedTelemetry.load();
  return hook ? hook(list) : false;
}

bool SaveGuaranteedTelemetry(const PersistedTelemetryList& list) {
  auto hook = g_hooks.saveGuaranteedTelemetry.load();
  return hook ? hook(list) : false;
}

bool GuaranteedTelemetryExists() {
  auto hook = g_hooks.guaranteedTelemetryExists.load();
  return hook ? hook() : false;
}

// The default counts steady_clock from its unspecified epoch, so only differences between readings
// mean anything.
std::int64_t SdkMonotonicNanoseconds() {
  if (auto hook = g_hooks.monotonicNanoseconds.load()) return hook();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The default is whole seconds since the system clock's epoch, which C++20 fixes as 1970 UTC.
std::int64_t SdkWallClockSeconds() {
  if (auto hook = g_hooks.wallClockSeconds.load()) return hook();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

namespace detail {

// Without a hook, global operator new, which throws std::bad_alloc on failure.
void* HookAlloc(std::size_t size) {
  if (auto hook = g_hooks.alloc.load()) return hook(size);
  return ::operator new(size);
}

// Null stops here, before any hook; memory goes to the free hook in force now, which must match
// the alloc that gave it.
void HookFree(void* memory) {
  if (!memory) return;
  if (auto hook = g_hooks.free.load()) {
    hook(memory);
  } else {
    ::operator delete(memory);
  }
}

}  // namespace detail

}  // namespace vorda
