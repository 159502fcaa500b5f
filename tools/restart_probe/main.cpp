// Restart mode seen from outside: this program begins as the updater's main
// sequence does (restart mode first), then records its arguments and working
// folder as a JSON line in $RAVO_RESTART_PROBE_RECORD. When the file
// "<record>.helper" exists it is removed and the program starts its own
// restart-mode copy (RestartLauncherViaHelper), so one run restarts once.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "patcher/restart_mode.h"
#include "platform/command_line.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace fs = std::filesystem;
using namespace ravo::platform;

namespace {

void Record(const std::string& file, const nlohmann::json& line) {
  std::string text = line.dump() + "\n";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  RecordCommandLine(argc, argv);
  const std::string record = GetEnvironmentVariable("RAVO_RESTART_PROBE_RECORD").value_or("");
  if (ravo::HandleRestartCommand()) {
    if (!record.empty()) Record(record, {{"event", "restart_mode"}, {"pid", GetCurrentProcessId()}});
    ExitProcess(0);
  }
  if (record.empty()) ExitProcess(2);
  std::error_code ec;
  Record(record, {{"event", "start"},
                  {"pid", GetCurrentProcessId()},
                  {"argv", std::vector<std::string>(argv + 1, argv + argc)},
                  {"cwd", fs::current_path(ec).string()}});
  const fs::path cue = record + ".helper";
  if (fs::remove(cue, ec)) {
    bool ok = ravo::RestartLauncherViaHelper();
    Record(record, {{"event", "helper"}, {"ok", ok}});
    // Stay a moment, so the copy really has to wait for this process.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ExitProcess(0);
}
