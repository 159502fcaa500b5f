/*
 * Short and long path names both give the path unchanged. SameForm checks with lstat that
 * something exists there, without following a final link, then copies the path and returns its
 * length plus one.
 */
#include "platform/path_names.h"

#include <sys/stat.h>

namespace ravo::platform {

namespace {

DWORD SameForm(const std::filesystem::path& path, std::filesystem::path& out) {
  struct stat st {};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  out = path;
  return static_cast<DWORD>(path.native().size() + 1);
}

}  // namespace

DWORD GetShortPathNameW(const std::filesystem::path& path, std::filesystem::path& out) { return SameForm(path, out); }
DWORD GetLongPathNameW(const std::filesystem::path& path, std::filesystem::path& out) { return SameForm(path, out); }

}  // namespace ravo::platform
