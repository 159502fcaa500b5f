#include "platform/thread.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace ravo::platform {

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

DWORD GetCurrentThreadId() { return static_cast<DWORD>(::syscall(SYS_gettid)); }

}  // namespace ravo::platform
