/*
 * Starts the fake launcher program with a script file and extra environment, then waits for its
 * record's "start" line and for its window. Later calls reread that record. EndLauncherOfWindow
 * ends a launcher known only by its window.
 */
#include "support/fake_launcher.h"

#include <stdexcept>

#include "platform/handle.h"
#include "platform/process.h"
#include "platform/unicode.h"
#include "support/json_lines.h"
#include "support/test_machine.h"
#include "support/test_time.h"

namespace ravo::test {

namespace fs = std::filesystem;
using nlohmann::json;

FakeLauncher::FakeLauncher(const fs::path& folder, json script, const std::vector<std::string>& args,
                           const fs::path& cwd, const std::vector<std::pair<std::string, std::string>>& env) {
  fs::create_directories(folder);
  record_ = folder / "fake_launcher.jsonl";
  // A "record" already in the script wins, and record_ follows whichever path the script holds.
  if (!script.contains("record")) script["record"] = record_.string();
  record_ = script["record"].get<std::string>();
  const auto scriptPath = folder / "fake_launcher_script.json";
  WriteFile(scriptPath, script.dump());
  std::vector<std::string> argv{BinPath("fake_launcher").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  {
    // The variables are set inside this scope around the spawn, so the child inherits them.
    ScopedEnv scoped;
    scoped.Set("RAVO_FAKE_LAUNCHER_SCRIPT", scriptPath.string());
    for (const auto& [name, value] : env) scoped.Set(name, value);
    process_ = std::make_unique<SpawnedProcess>(BinPath("fake_launcher"), argv, cwd);
  }
  auto start = WaitFor([](const json& l) { return l.value("event", "") == "start"; });
  if (start.is_null() || !start.value("window", false)) throw std::runtime_error("fake launcher did not start");
  // The class is "ravowndclass" followed by the storefront from the start line, e.g. "abc" gives
  // "ravowndclassabc"; the window title is not checked.
  const auto className = platform::ToUtf16("ravowndclass" + start.value("storefront", std::string()));
  WaitUntil([&] { return (window_ = platform::FindWindowW(className.c_str(), nullptr)) != nullptr; },
            std::chrono::seconds(5), std::chrono::milliseconds(10));
  if (!window_) throw std::runtime_error("fake launcher window not found");
}

std::vector<json> FakeLauncher::Lines() const { return ReadJsonLines(record_); }

json FakeLauncher::WaitFor(const std::function<bool(const json&)>& match, std::chrono::milliseconds limit) const {
  return WaitForJsonLine(record_, match, limit);
}

std::vector<json> FakeLauncher::Messages(platform::UINT msg) const {
  std::vector<json> found;
  for (const auto& line : Lines()) {
    // A line without "msg" counts as message 0.
    if (line.value("event", "") == "message" && line.value("msg", 0u) == msg) found.push_back(line);
  }
  return found;
}

bool EndLauncherOfWindow(platform::HWND window, std::chrono::milliseconds limit) {
  platform::DWORD pid = 0;
  platform::GetWindowThreadProcessId(window, &pid);
  platform::UniqueHandle process(platform::OpenProcess(platform::SYNCHRONIZE, 0, pid));
  // The process is opened before posting so the wait has a handle to it. The exit cue is still
  // posted when opening failed, and the result is then false.
  if (!platform::PostMessageW(window, kFakeLauncherExit, 0, 0) || !process) return false;
  return platform::WaitForSingleObject(process.get(), LimitMilliseconds(limit)) == platform::WAIT_OBJECT_0;
}

}  // namespace ravo::test
