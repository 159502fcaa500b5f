// The fake launcher (tools/fake_launcher) as a child process of a test: started
// with a script, its JSON-lines record read back, its window found by class.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/window.h"
#include "support/spawned_process.h"

namespace ravo::test {

class FakeLauncher {
 public:
  // Writes `script` (its "record" set to a file in `folder`) and starts the
  // launcher with `args` (argv[0] excluded) in `cwd`, with `env` added to the
  // environment. Waits until its window exists.
  FakeLauncher(const std::filesystem::path& folder, nlohmann::json script, const std::vector<std::string>& args = {},
               const std::filesystem::path& cwd = {},
               const std::vector<std::pair<std::string, std::string>>& env = {});

  // Every line recorded so far.
  std::vector<nlohmann::json> Lines() const;
  // The first recorded line for which `match` holds, waiting up to `limit`
  // stretched by RAVO_TEST_TIME_SCALE (support/test_time.h); null when none came.
  nlohmann::json WaitFor(const std::function<bool(const nlohmann::json&)>& match,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Recorded messages with this number.
  std::vector<nlohmann::json> Messages(platform::UINT msg) const;

  platform::HWND Window() const { return window_; }
  const std::filesystem::path& RecordPath() const { return record_; }
  int pid() const { return process_->pid(); }
  void Kill() { process_->Kill(); }
  int Wait() { return process_->Wait(); }

 private:
  std::filesystem::path record_;
  std::unique_ptr<SpawnedProcess> process_;
  platform::HWND window_ = nullptr;
};

// Asks a fake launcher that the program under test started, known by its
// `window`, to exit, and waits until its process has ended (so it writes
// nothing after the test); false when it had not within `limit`, stretched
// by RAVO_TEST_TIME_SCALE.
bool EndLauncherOfWindow(platform::HWND window, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Private cues that the fake launcher understands.
inline constexpr platform::UINT kFakeLauncherStopPumping = platform::WM_APP + 0x3F0;
inline constexpr platform::UINT kFakeLauncherExit = platform::WM_APP + 0x3F1;
// What a second copy started with "exit_if_running" posts to the running one.
inline constexpr platform::UINT kFakeLauncherActivated = platform::WM_APP + 0x3F2;
inline constexpr std::uintptr_t kFakeLauncherStepTag = 0x52564654;

}  // namespace ravo::test
