#include "platform/process.h"

namespace ravo::platform {

namespace fs = std::filesystem;

DWORD GetModuleFileNameW(fs::path& out) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  out = exe;
  return static_cast<DWORD>(exe.native().size());
}

}  // namespace ravo::platform
