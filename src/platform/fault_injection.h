// Injected failures: tests make the Nth write, flush, rename, spawn or message
// send of a process fail the way the real failure would, so that failure
// roads run for real (a disk that fills midway, a rename that is refused, a
// program that cannot start, a peer that never gets its message), or end the
// process right there as a crash or a power cut would.
//
// The calls counted: the writes of AtomicFileWriter and OutputFile, the
// atomic writer's flush to the disk and its rename (every atomic save goes
// through it), each entry that RemoveTree deletes, ShellExecuteExW's start of
// a program, and PostMessageW/SendMessageTimeoutW to another process. Rules
// come from the stand-in machine's platform.json, so a test can aim at a
// program it starts, or from SetFaultRules within the test's own process:
//   {"faults": [{"op": "rename", "nth": 1, "path": "locale.json", "error": 28}]}
//   op       "write", "flush", "rename", "remove", "spawn" or "send"
//   nth      the first failing call, counting from 1 the calls the rule matches
//   count    how many calls fail from there (default 1; 0: every later one too)
//   path     only calls whose file or program path contains this text count
//   message  for "send": only this message number counts
//   process  only calls of a program whose file name contains this text count
//   error    errno for the file operations and spawns (defaults ENOSPC, EIO,
//            EACCES, EACCES, ENOENT), a Windows error for a send (default
//            ERROR_TIMEOUT)
//   kill     true: the process ends with SIGKILL at that call instead: a write
//            after the first half of its bytes reached the file, a flush
//            before the data is synced, a rename once the new name is in
//            place, a removal, a spawn or a send before it happens
// Counting starts again whenever the rules change. A process reads
// platform.json's rules at its first call, then looks whether the file
// changed at most four times a second; a call costs no lock and no system
// call while no rule is in force. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace ravo::platform {

enum class FaultOp { kWrite, kFlush, kRename, kRemove, kSpawn, kSend };

struct FaultRule {
  FaultOp op = FaultOp::kWrite;
  std::uint64_t nth = 1;
  std::uint64_t count = 1;
  std::string path;
  std::optional<UINT> message;
  int error = 0;  // 0: the operation's default
  // Kept behind the fields above, so that rules written out in order stay valid.
  std::string process;  // part of the program's file name; empty: every program
  bool kill = false;
};

// What one call must do: fail with `error` (0: go ahead), or end the process
// at the call's kill point.
struct FaultDecision {
  int error = 0;
  bool kill = false;
};

// Rules of this process that replace platform.json's until ClearFaultRules.
void SetFaultRules(std::vector<FaultRule> rules);
void ClearFaultRules();

// How long a running process may go on with the rules it read before
// platform.json changed: its first call once this much has passed since it
// last looked (by a coarse clock, a few milliseconds behind) looks again.
inline constexpr std::chrono::milliseconds kFactsRecheckInterval{250};

// Reads platform.json's rules again at the next call, changed or not: for a
// test that has just changed the file and acts on it in the same process.
void RereadFaultRules();

// What this call must do. `path` is the file or program; `message` the
// message number of a send. A caller that has a kill point inside or after
// its operation (a write, a rename) asks this and ends the process itself.
FaultDecision DecideFault(FaultOp op, std::string_view path, UINT message = 0);

// The error that this call must fail with, or 0 when it goes ahead; a kill
// rule ends the process here, before the operation.
int InjectedFault(FaultOp op, std::string_view path, UINT message = 0);

// Ends this process at once with SIGKILL, as a crash would: no handler, no
// destructor, no buffer flushed.
[[noreturn]] void EndProcessAsCrash();

}  // namespace ravo::platform
