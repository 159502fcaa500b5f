#include "foundation/debug_hook.h"

namespace ravo {

// No debug hook module can be registered: the callable is destroyed unrun
// when this returns.
void RunIfDebugHookActive(std::function<void()> /*callable*/) {}

}  // namespace ravo
