// The log lines a service writes about an answer it handles: its HTTP code,
// and its body under a ruled heading. A body reaches the log only with its
// secrets hidden, and one longer than a log line can hold only by its size
// (a cut text could no longer be masked).
//
// Threads: the service's (the ticking thread).
#pragma once

#include "vorda_sdk/core/sub_system.h"

namespace vorda {

// " ", "<handler> response code :", the code, " ": four lines at `level`.
void LogResponseCode(SubSystem& service, int level, const char* handler, int code);
// "<heading>" and 82 '-', then the body, then " ": three lines at `level`.
void LogResponseBody(SubSystem& service, int level, const char* heading, const char* body);

}  // namespace vorda
