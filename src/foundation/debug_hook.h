// Diagnostics that run only under a registered debug hook module.
#pragma once

#include <functional>

namespace ravo {

// Runs `callable` only while a debug hook module is registered and loaded;
// otherwise destroys it unrun. This program registers no such module, so the
// callable never runs: it exists for reports that only a developer's hook reads.
void RunIfDebugHookActive(std::function<void()> callable);

}  // namespace ravo
