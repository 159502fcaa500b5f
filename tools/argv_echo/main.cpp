// Test child: appends one JSON line describing its start (argv, its command
// line as the layer gives it, working folder, elevation, show command) to
// $ARGV_ECHO_OUT, waits for $ARGV_ECHO_WAIT_FILE to exist when set (at most
// 60 s), and ends through the layer with the 32-bit code $ARGV_ECHO_EXIT.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/command_line.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/unicode.h"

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
  if (auto out = platform::GetEnvironmentVariable("ARGV_ECHO_OUT")) {
    std::ofstream file(*out, std::ios::app);
    file << record.dump() << '\n';
  }
  if (auto wait = platform::GetEnvironmentVariable("ARGV_ECHO_WAIT_FILE")) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(*wait) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  platform::UINT code = 0;
  if (auto text = platform::GetEnvironmentVariable("ARGV_ECHO_EXIT")) code = static_cast<platform::UINT>(std::stoull(*text));
  platform::ExitProcess(code);
}
