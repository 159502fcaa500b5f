// Test child: appends one JSON line describing its start (argv, its command
// line as the layer gives it, working folder, elevation, show command, parent
// and session, the whole environment, where its standard streams lead, and
// whether each named mutex of $ARGV_ECHO_MUTEXES (';'-separated) exists) with
// its time "t" to $ARGV_ECHO_OUT, waits for $ARGV_ECHO_WAIT_FILE to exist when
// set (at most 60 s, stretched by RAVO_TEST_TIME_SCALE as every test limit
// is), and ends through the layer with the 32-bit code $ARGV_ECHO_EXIT.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/command_line.h"
#include "platform/environment.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/unicode.h"
#include "support/test_time.h"
#include "tool_support/json_record.h"

extern char** environ;

namespace platform = ravo::platform;

int main(int argc, char** argv) {
  platform::RecordCommandLine(argc, argv);
  nlohmann::json record;
  record["argv"] = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) record["argv"].push_back(argv[i]);
  record["commandLine"] = platform::ToUtf8(platform::GetCommandLineW());
  record["cwd"] = std::filesystem::current_path().string();
  record["elevated"] = platform::IsElevated() != 0;
  record["show"] = platform::GetEnvironmentVariable("RAVO_SHOW_COMMAND").value_or("");
  record["pid"] = ::getpid();
  record["ppid"] = ::getppid();
  record["sid"] = ::getsid(0);
  for (const auto& [fd, name] : {std::pair{0, "stdin"}, std::pair{1, "stdout"}, std::pair{2, "stderr"}}) {
    std::error_code ec;
    record[name] = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
  }
  record["env"] = nlohmann::json::object();
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto equals = entry.find('=');
    if (equals != std::string::npos) record["env"][entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  if (auto names = platform::GetEnvironmentVariable("ARGV_ECHO_MUTEXES")) {
    record["mutexes"] = nlohmann::json::object();
    std::string rest = *names;
    while (!rest.empty()) {
      const std::string name = rest.substr(0, rest.find(';'));
      rest = name.size() < rest.size() ? rest.substr(name.size() + 1) : std::string();
      platform::HANDLE mutex = platform::OpenMutexW(platform::MUTEX_ALL_ACCESS, 0, platform::ToUtf16(name));
      record["mutexes"][name] = mutex != nullptr;
      if (mutex != nullptr) platform::CloseHandle(mutex);
    }
  }
  // One write per line: several copies of this program often share one record.
  if (auto out = platform::GetEnvironmentVariable("ARGV_ECHO_OUT")) ravo::tools::AppendJsonLine(*out, record);
  if (auto wait = platform::GetEnvironmentVariable("ARGV_ECHO_WAIT_FILE")) {
    ravo::test::WaitUntil([&] { return std::filesystem::exists(*wait); }, std::chrono::seconds(60));
  }
  platform::UINT code = 0;
  if (auto text = platform::GetEnvironmentVariable("ARGV_ECHO_EXIT")) code = static_cast<platform::UINT>(std::stoull(*text));
  platform::ExitProcess(code);
}
