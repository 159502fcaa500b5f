#include "platform/machine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/environment.h"

namespace ravo::platform {

namespace fs = std::filesystem;

namespace {

// Creates `dir` 0700 (missing parents too) and checks that it is ours.
bool EnsurePrivateFolder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != ::getuid()) return false;
  if ((st.st_mode & 0777) != 0700) ::chmod(dir.c_str(), 0700);
  return true;
}

}  // namespace

fs::path MachineRoot() {
  fs::path root;
  if (auto env = GetEnvironmentVariable("RAVO_PLATFORM_ROOT"); env && !env->empty()) {
    root = *env;
  } else if (auto runtime = GetEnvironmentVariable("XDG_RUNTIME_DIR"); runtime && !runtime->empty() && fs::path(*runtime).is_absolute()) {
    root = fs::path(*runtime) / "ravo-platform";
  } else {
    root = fs::path("/tmp") / ("ravo-platform-" + std::to_string(::getuid()));
  }
  return EnsurePrivateFolder(root) ? root : fs::path();
}

fs::path MachineFolder(std::string_view name) {
  auto root = MachineRoot();
  if (root.empty()) return {};
  auto dir = root / name;
  return EnsurePrivateFolder(dir) ? dir : fs::path();
}

nlohmann::json MachineFacts() {
  auto root = MachineRoot();
  if (root.empty()) return nlohmann::json::object();
  std::ifstream in(root / "platform.json", std::ios::binary);
  if (!in) return nlohmann::json::object();
  auto facts = nlohmann::json::parse(in, nullptr, false);
  return facts.is_object() ? facts : nlohmann::json::object();
}

}  // namespace ravo::platform
