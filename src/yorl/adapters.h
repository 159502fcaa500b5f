// The program's side of the online-services library's hooks: its log output.
// The library calls these plain functions from any of its threads; none of
// them throws.
#pragma once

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

// Drops every later SDK log line for the rest of the process; never undone.
void MuteSdkLogging();

}  // namespace ravo
