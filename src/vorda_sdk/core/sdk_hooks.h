// The online-services library reaches its host program only through these
// hooks: logging, memory, JSON documents, web requests, the persisted
// telemetry file and the monotonic clock. The program installs them once at
// start (before the job system runs); tests replace them. A hook left unset
// falls back to a safe default: logs go nowhere, no JSON document or web
// request can be created, the persisted file neither loads nor saves, memory
// comes from the global allocation functions and time from the steady and
// system clocks.
//
// Thread-safety: every hook is read atomically, so installing is safe at any
// moment, but memory must always be freed by the allocator that gave it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorda {

class JsonDocument;
class JsonHandle;
class WebRequest;
struct PersistedTelemetryEvent;
template <typename T>
class SdkVector;

// Log levels of the library, one bit each; the program decides which it writes.
inline constexpr int kSdkLogDebug = 1;
inline constexpr int kSdkLogInfo = 2;
inline constexpr int kSdkLogWarning = 4;
inline constexpr int kSdkLogError = 8;  // also every failed assertion
inline constexpr int kSdkLogCritical = 16;

using PersistedTelemetryList = SdkVector<PersistedTelemetryEvent>;

struct SdkHooks {
  // printf-style: the library always calls it as (level, "%s", text).
  void (*logPrintf)(int level, const char* format, ...) = nullptr;
  // One finished line.
  void (*logAdapter)(int level, const char* text) = nullptr;
  // Whether a line of `level` would be written. Unset: every level is
  // while a log hook is installed.
  bool (*logLevelWritten)(int level) = nullptr;
  // Raw memory for every string, vector, job and listener of the library.
  // Failure throws std::bad_alloc; `free` takes null.
  void* (*alloc)(std::size_t size) = nullptr;
  void (*free)(void* memory) = nullptr;
  // A new empty document (null root), or null on failure.
  JsonDocument* (*createJsonDocument)() = nullptr;
  // Destroys a document (with its tree) or a view handed out by one; null is ignored.
  void (*destroyJsonDocument)(JsonHandle* handle) = nullptr;
  // A new idle web request, owned by the caller (destroy with SdkDelete), or null.
  WebRequest* (*createWebRequest)() = nullptr;
  // Replaces `list` with the persisted events; false when there is no readable file.
  bool (*loadGuaranteedTelemetry)(PersistedTelemetryList& list) = nullptr;
  // Writes the whole list; false when nothing was written.
  bool (*saveGuaranteedTelemetry)(const PersistedTelemetryList& list) = nullptr;
  // Whether the persisted file exists (a plain existence test).
  bool (*guaranteedTelemetryExists)() = nullptr;
  // Monotonic time in nanoseconds; tests drive it.
  std::int64_t (*monotonicNanoseconds)() = nullptr;
  // Wall-clock time in whole seconds since 1970; tests drive it.
  std::int64_t (*wallClockSeconds)() = nullptr;
};

// Installs every member of `hooks`; a null member restores that hook's default.
void InstallSdkHooks(const SdkHooks& hooks);
// The hooks in force (null members are the defaults).
SdkHooks InstalledSdkHooks();

// Calls for library code. Each uses the installed hook or its default.
[[gnu::format(printf, 2, 3)]] void SdkLogPrintf(int level, const char* format, ...);
void SdkLogAdapter(int level, const char* text);
// Whether a line of `level` would be written; a line that costs work to
// build (a whole answer parsed and masked) is built only then.
bool SdkLogWanted(int level);
// A failed assertion: `text` at the error level; execution goes on.
void SdkAssertFailed(const char* text);
// Logs `text` as a failed assertion unless `condition` holds; gives `condition`.
inline bool SdkCheck(bool condition, const char* text) {
  if (!condition) SdkAssertFailed(text);
  return condition;
}
JsonDocument* CreateJsonDocument();
void DestroyJsonDocument(JsonHandle* handle);
WebRequest* CreateWebRequest();
bool LoadGuaranteedTelemetry(PersistedTelemetryList& list);
bool SaveGuaranteedTelemetry(const PersistedTelemetryList& list);
bool GuaranteedTelemetryExists();
std::int64_t SdkMonotonicNanoseconds();
std::int64_t SdkWallClockSeconds();

namespace detail {
void* HookAlloc(std::size_t size);
void HookFree(void* memory);
}  // namespace detail

}  // namespace vorda
