// Relaunch from the versioned copy: a storefront starts this program wherever
// it installed it; early in its start-up the program copies itself into a
// "zov-" folder of its own version under the per-user install root (or uses a
// newer signed copy that the self-update installed there), writes the
// storefront marker naming where it came from, and starts that copy with the
// storefront prefix before the saved launcher arguments, through a start task
// or directly. Main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/event_reporting.h"
#include "platform/types.h"

namespace ravo {

// What the relaunch returns (the caller logs "Patcher could not be restarted.
// Code: " + the value for the last two).
enum RelaunchResult : int {
  kRelaunchStarted = 0,        // the copy was started (or its task registered and run)
  kRelaunchInvalidProgram = 7, // the program to start fails the signature check (box shown)
  kRelaunchFailed = 10,        // the copy could not be started; the run goes on
};

// Test seams of the relaunch; the defaults are the program's.
struct RelaunchSeams {
  std::chrono::milliseconds taskWait{3000};  // until the task registration begins
  std::function<void()> beforeRegistration;  // on the registration thread
  std::function<void()> afterRegistration;   // on it too, once the registration has finished
};

// The relaunch. `prefix` goes before the saved launcher arguments (with one
// blank between when it is not empty). The launcher's instance mutex, when
// this process holds it, is released just before the copy starts (the copy
// takes it itself) and taken back when the start fails.
int RestartFromVersionedFolder(const std::string& storefront, const platform::WString& prefix, bool elevated,
                               bool throughTask, const RelaunchSeams& seams = {});

// The packed version of a copy's version text (ParseVersion of its UTF-8
// form; throws as ParseVersion does).
std::uint64_t VersionedFolderVersion(const platform::WString& text);

// Reports an event of category "updater": Error when `isError`, else Warning.
void ReportUpdaterError(const std::string& message, bool isError, const EventTags& tags);

}  // namespace ravo
