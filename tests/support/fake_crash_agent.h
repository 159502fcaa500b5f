// The fake crash agent (tools/fake_crash_agent) as a child process of a test:
// a window of a given class and title whose WM_COPYDATA messages are read
// back from its JSON-lines record.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/window.h"
#include "support/spawned_process.h"

namespace ravo::test {

class FakeCrashAgent {
 public:
  // Starts the agent with its record in `folder`; its window appears after
  // `appearAfter` and reads each WM_COPYDATA only `handling` after it arrived.
  // Throws std::runtime_error when it cannot be started.
  FakeCrashAgent(const std::filesystem::path& folder, const std::string& className, const std::string& title,
                 std::chrono::milliseconds appearAfter = std::chrono::milliseconds(0),
                 std::chrono::milliseconds handling = std::chrono::milliseconds(0));

  // The agent's window, waiting up to `limit` for it; null when it never came.
  // Every limit here is stretched by RAVO_TEST_TIME_SCALE (support/test_time.h).
  platform::HWND WaitForWindow(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The "copydata" lines so far, in order of arrival.
  std::vector<nlohmann::json> Reports() const;
  // Waits up to `limit` until `count` reports have arrived; what arrived.
  std::vector<nlohmann::json> WaitForReports(std::size_t count,
                                             std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Makes the window thread stop pumping for good and waits until it has.
  void StopPumping();
  // Closes the window and waits for the agent to end; its exit code.
  int Quit();
  // Ends the agent as a crash would.
  void Kill() { process_->Kill(); }

 private:
  std::string className_;
  std::string title_;
  std::filesystem::path record_;
  std::unique_ptr<SpawnedProcess> process_;
  platform::HWND window_ = nullptr;
};

}  // namespace ravo::test
