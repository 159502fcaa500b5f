#include "platform/machine.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "platform/environment.h"
#include "platform/file_io.h"

namespace ravo::platform {

namespace fs = std::filesystem;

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

void AppendMachineRecord(std::string_view name, std::string_view line) {
  auto root = MachineRoot();
  if (root.empty()) return;
  int fd = ::open((root / name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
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
