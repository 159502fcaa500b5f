// Restart mode seen from outside: this program begins as the updater's main
// sequence does (restart mode first), then records its arguments and working
// folder as a JSON line in $RAVO_RESTART_PROBE_RECORD. When the file
// "<record>.helper" exists it is removed and the program starts its own
// restart-mode copy (RestartLauncherViaHelper), so one run restarts once.
// When "<record>.watch" exists (holding a process id) it is removed and the
// program runs as the main sequence does while the launcher runs: the splash
// window, the launcher watcher on that process with an update pending, and
// the message loop until the watcher closes the window.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/process_facts.h"
#include "patcher/patcher_state.h"
#include "patcher/restart_mode.h"
#include "patcher/splash_window.h"
#include "patcher/tidewell.h"
#include "platform/event.h"
#include "platform/window.h"
#include "updater/launcher_notifications.h"
#include "platform/command_line.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "support/test_time.h"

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

// Whether a child of this process (the restart-mode copy) holds a process
// handle (pidfd) on this process.
bool ACopyHoldsThisProcess() {
  const std::string self = std::to_string(::getpid());
  const std::string want = "Pid:\t" + self;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::ifstream stat(it->path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 1));
    std::string state, parent;
    fields >> state >> parent;
    if (parent != self) continue;
    std::error_code ec2;
    for (auto fd = fs::directory_iterator(it->path() / "fdinfo", ec2); !ec2 && fd != fs::directory_iterator();
         fd.increment(ec2)) {
      std::ifstream info(fd->path());
      while (std::getline(info, line)) {
        if (line == want) return true;
      }
    }
  }
  return false;
}

// This process stays until the restart-mode copy it started has opened it,
// as the program's pause after starting the copy allows for: a copy that
// came too late would find it ended, without an image to start again.
void StayUntilTheCopyHoldsThisProcess() {
  ravo::test::WaitUntil(ACopyHoldsThisProcess, std::chrono::seconds(30));
}

// The part of the main sequence around the watcher: splash window and
// events, the launcher's process handle, the watcher task, the message loop,
// then QuitEvent and the wait for the task.
void WatchLikeTheMainSequence(const std::string& record, DWORD launcherPid) {
  ravo::LauncherWaitSettings().restartPauseMs = 50;
  ravo::RegisterPatcherWindowClass();
  if (!ravo::CreateSplashWindow()) return;
  const HANDLE launcher = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, 0, launcherPid);
  {
    std::lock_guard lock(ravo::LauncherProcessMutex);
    ravo::LauncherProcessHandle = launcher;
  }
  ravo::SetStartedLauncherFolder("/launchers/app-1.2.3.4");
  ravo::UpdatePendingFlag = true;
  auto watcher = std::async(std::launch::async, ravo::WatchLauncherOfThisRun);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  SetEvent(ravo::QuitEvent);
  watcher.wait();
  StayUntilTheCopyHoldsThisProcess();
  Record(record, {{"event", "watch_done"}});
}

}  // namespace

int main(int argc, char** argv) {
  RecordCommandLine(argc, argv);
  const std::string record = GetEnvironmentVariable("RAVO_RESTART_PROBE_RECORD").value_or("");
  if (ravo::HandleRestartCommand()) {
    if (!record.empty()) {
      Record(record, {{"event", "restart_mode"},
                      {"pid", GetCurrentProcessId()},
                      {"argv", std::vector<std::string>(argv + 1, argv + argc)}});
    }
    ExitProcess(0);
  }
  if (record.empty()) ExitProcess(2);
  std::error_code ec;
  Record(record, {{"event", "start"},
                  {"pid", GetCurrentProcessId()},
                  {"argv", std::vector<std::string>(argv + 1, argv + argc)},
                  {"cwd", fs::current_path(ec).string()}});
  const fs::path watchCue = record + ".watch";
  if (std::ifstream in(watchCue); in) {
    DWORD launcherPid = 0;
    in >> launcherPid;
    in.close();
    fs::remove(watchCue, ec);
    WatchLikeTheMainSequence(record, launcherPid);
    ExitProcess(0);
  }
  const fs::path cue = record + ".helper";
  if (fs::remove(cue, ec)) {
    bool ok = ravo::RestartLauncherViaHelper();
    Record(record, {{"event", "helper"}, {"ok", ok}});
    // The copy has to wait for this process to end.
    if (ok) StayUntilTheCopyHoldsThisProcess();
  }
  ExitProcess(0);
}
