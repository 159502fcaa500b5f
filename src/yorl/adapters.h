// The program's side of the online-services library's hooks: its log output
// and the file that keeps unsent telemetry events. The library calls these
// plain functions from any of its threads; none of them throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "vorda_sdk/core/persisted_telemetry_event.h"

namespace ravo {

// ---- log hooks -------------------------------------------------------------

// SDK log levels are bits: 1 debug, 2 information, 4 warning, 8 error (and
// every assertion), 16 critical. Only 4, 8 and 16 are written.
inline constexpr int kSdkLogWarning = 4;
inline constexpr int kSdkLogError = 8;
inline constexpr int kSdkLogCritical = 16;

// Formats printf-style into a 4096-byte stack buffer (a longer text is cut to
// 4094 characters) and hands it to SdkLogAdapter.
void SdkLogPrintf(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Writes `text` to the category "vorda" as "YORL : " + text at WARNING, ERROR
// or CRITICAL for levels 4, 8 and 16; every other level, a null text and
// anything after MuteSdkLogging are dropped.
void SdkLogAdapter(int level, const char* text);

// Whether SdkLogAdapter would write a line of `level` (before the category's
// own minimum level): 4, 8 and 16 until MuteSdkLogging.
bool SdkLogLevelWritten(int level);

// Drops every later SDK log line for the rest of the process; never undone.
void MuteSdkLogging();

// ---- persisted telemetry file ------------------------------------------------

// The data folder of the online-services layer joined with
// "GuaranteedTelemetry.json". Throws std::runtime_error "DRM not defined"
// before the layer has its drm start option; empty when there is no data folder.
std::filesystem::path GetGuaranteedTelemetryPath();

// Whether the file exists (a plain test that creates no folder); false
// without a data folder. Never throws.
bool GuaranteedTelemetryExists();

// The library's persisted-file hooks, over the library's own event record.
// Replaces `events` with the file's events, in file order. False for a
// missing or unreadable file (empty list) and for a damaged one (the events
// before the damage stay; "Unable to read from guranteed telemetry file" is
// logged and the file is copied to "GuaranteedTelemetry.json.bad" before the
// next save replaces it). A root that is not an array holds no events: true.
// Anything but a regular file of the user at the path (a FIFO, a folder, a
// link) is not read: false, with "Ignoring guaranteed telemetry file
// "<path>": it is a FIFO" logged once, and the next save replaces it.
bool LoadGuaranteedTelemetry(vorda::PersistedTelemetryList& events);

// Writes `events` as the whole file (compact JSON, keys in byte order) through
// a temporary file renamed over it, so a failed save leaves the previous file
// whole (a folder at the path fails it). False, with "Unable to write guranteed telemetry file" logged, on any
// failure; false without a data folder.
bool SaveGuaranteedTelemetry(const vorda::PersistedTelemetryList& events);

// The process-wide lock of the file. Load and save take it themselves; a
// caller that loads, changes and saves the list holds it across the three, so
// events added by two threads at once are never lost. Recursive.
std::unique_lock<std::recursive_mutex> LockGuaranteedTelemetry();

}  // namespace ravo
