/*
 * Runs the fake crash agent program as a child process and reads its JSON-lines record back. The
 * constructor passes the record path, window class, title and the two delays in milliseconds as
 * arguments. WaitForWindow finds the window once the record says it exists, and StopPumping and
 * Quit post private messages to it. Reports rereads the whole record on each call, so it sees
 * lines appended since the last call.
 */
#include "support/fake_crash_agent.h"

#include <stdexcept>

#include "platform/unicode.h"
#include "support/json_lines.h"
#include "support/test_machine.h"
#include "support/test_time.h"

namespace ravo::test {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// These are the same WM_APP offsets as the fake launcher's stop-pumping and exit cues.
constexpr platform::UINT kAgentStopPumping = platform::WM_APP + 0x3F0;
constexpr platform::UINT kAgentExit = platform::WM_APP + 0x3F1;

// A line without "event" reads as an empty string and never matches a named event.
bool IsEvent(const json& line, const char* event) { return line.value("event", "") == event; }

}  // namespace

FakeCrashAgent::FakeCrashAgent(const fs::path& folder, const std::string& className, const std::string& title,
                               std::chrono::milliseconds appearAfter, std::chrono::milliseconds handling)
    : className_(className), title_(title), record_(folder / "fake_crash_agent.jsonl") {
  fs::create_directories(folder);
  const std::string program = BinPath("fake_crash_agent").string();
  process_ = std::make_unique<SpawnedProcess>(
      program, std::vector<std::string>{program, record_.string(), className, title, std::to_string(appearAfter.count()),
                                          std::to_string(handling.count())});
}

platform::HWND FakeCrashAgent::WaitForWindow(std::chrono::milliseconds limit) {
  // Two waits, each up to `limit`: first for the "start" line reporting a window, then for
  // FindWindowW to find it, polled every 10 ms; the handle is kept in window_.
  const auto start = WaitForJsonLine(record_, [](const json& l) { return IsEvent(l, "start"); }, limit);
  if (start.is_null() || !start.value("window", false)) return nullptr;
  const auto className = platform::ToUtf16(className_);
  const auto title = platform::ToUtf16(title_);
  WaitUntil([&] { return (window_ = platform::FindWindowW(className.c_str(), title.c_str())) != nullptr; }, limit,
            std::chrono::milliseconds(10));
  return window_;
}

std::vector<json> FakeCrashAgent::Reports() const {
  std::vector<json> reports;
  for (const auto& line : ReadJsonLines(record_)) {
    if (IsEvent(line, "copydata")) reports.push_back(line);
  }
  return reports;
}

std::vector<json> FakeCrashAgent::WaitForReports(std::size_t count, std::chrono::milliseconds limit) const {
  std::vector<json> reports;
  // Returns the last read, which may hold fewer than `count` reports when the limit ran out.
  WaitUntil([&] { return (reports = Reports()).size() >= count; }, limit, std::chrono::milliseconds(10));
  return reports;
}

void FakeCrashAgent::StopPumping() {
  if (!WaitForWindow()) throw std::runtime_error("fake crash agent has no window");
  platform::PostMessageW(window_, kAgentStopPumping, 0, 0);
  if (WaitForJsonLine(record_, [](const json& l) { return IsEvent(l, "stop_pumping"); }, std::chrono::seconds(10))
          .is_null()) {
    throw std::runtime_error("fake crash agent did not stop pumping");
  }
}

int FakeCrashAgent::Quit() {
  // The exit message is posted only when a window turned up; the process is awaited either way.
  if (WaitForWindow()) platform::PostMessageW(window_, kAgentExit, 0, 0);
  return process_->Wait();
}

}  // namespace ravo::test
