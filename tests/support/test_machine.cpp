#include "support/test_machine.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/environment.h"
#include "platform/fault_injection.h"

namespace ravo::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "ravo-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

ScopedEnv::~ScopedEnv() {
  for (auto& [name, value] : saved_) platform::SetEnvironmentVariable(name, value);
}

void ScopedEnv::Set(const std::string& name, const std::optional<std::string>& value) {
  if (!saved_.count(name)) saved_[name] = platform::GetEnvironmentVariable(name);
  platform::SetEnvironmentVariable(name, value);
}

MachineTest::MachineTest() {
  fs::create_directories(home() / ".config");
  fs::create_directories(home() / ".local/share");
  fs::create_directories(machine());
  fs::permissions(machine(), fs::perms::owner_all, fs::perm_options::replace);
  env_.Set("HOME", home().string());
  env_.Set("XDG_CONFIG_HOME", (home() / ".config").string());
  env_.Set("XDG_DATA_HOME", (home() / ".local/share").string());
  env_.Set("RAVO_PLATFORM_ROOT", machine().string());
  // Windows stay headless unless a test names its own display.
  env_.Set("DISPLAY", std::nullopt);
  // A program that starts the online-services layer ends without waiting
  // seconds for a login that no test starts.
  env_.Set("RAVO_YORL_LOGIN_WAIT_MS", "0");
  env_.Set("RAVO_YORL_SHUTDOWN_PAUSE_MS", "0");
}

void MachineTest::WriteMachineFacts(const std::string& facts) {
  WriteFile(machine() / "platform.json", facts);
  // This process's fault rules follow the file at once, not at its next look.
  platform::RereadFaultRules();
}

fs::path BinPath(const std::string& name) { return fs::path(RAVO_BIN_DIR) / name; }

void WriteFile(const fs::path& path, const std::string& bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // A fixture that was not written would fail the test later for a reason
  // nobody can see (a full disk, say): say it here.
  if (!out) throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> SanitizerReportLines(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(file));
  for (std::string line; std::getline(in, line);) {
    for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                             "runtime error:"}) {
      if (line.find(mark) != std::string::npos) {
        lines.push_back(line);
        break;
      }
    }
  }
  return lines;
}

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string bytes(n, '\0');
  for (auto& c : bytes) c = static_cast<char>(gen() & 0xFF);
  return bytes;
}

}  // namespace ravo::test
