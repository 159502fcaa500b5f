// A stand-in for the launcher program in tests. It owns the window of class
// "ravowndclass" + storefront, can hold the launcher's instance mutex, writes
// its argv, working folder and every message its window receives as JSON
// lines, sends scripted messages to the updater's window ("ravotidewell"),
// can stop pumping, and exits on cue.
//
// Script: JSON from $RAVO_FAKE_LAUNCHER_SCRIPT, else "fake_launcher.json"
// beside the program (so a copy installed as "launcher.exe" brings its own):
//   "record"       JSON-lines file (else $RAVO_FAKE_LAUNCHER_RECORD, else
//                  "fake_launcher.jsonl" beside the program)
//   "storefront"   class suffix; default "Steam" when argv[1] is "Steam",
//                  "Epic" with an -EpicPortal argument, else "Tarvi Launcher"
//   "title"        window title (default "RAVO Launcher")
//   "hold_mutex"   take "Local\ravolauncherinstance" + storefront (default true)
//   "exit_if_running"  when that mutex existed already, act as a second
//                  copy of a single-instance program: post kCtlActivated to
//                  the running copy's window, record the start and exit 0
//   "record_env"   [variable names] recorded with the start ("env": name ->
//                  value, null when unset)
//   "delay_ms"     {"<message number>": ms} handling time of a message
//   "exit_on"      [message numbers] exit (code "exit_code") once handled
//   "steps"        [{"after_ms", "action": "post"|"send"|"stop_pumping"|"exit",
//                    "msg", "wparam", "lparam", "title", "ms", "code"}]
// Cues at run time (sent by a test to the launcher window):
//   kCtlStopPumping (WM_APP+0x3F0): stop pumping for wParam ms (0: for good)
//   kCtlExit        (WM_APP+0x3F1): exit with code wParam
//   WM_COPYDATA with dwData kCtlStepTag and a JSON step: run that step now
// kCtlActivated (WM_APP+0x3F2), what a second copy sends, is only recorded.
// The platform layer's notes (what a program writes to its log) are recorded
// as {"event": "note", "text"} lines.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/environment.h"
#include "platform/mutex.h"
#include "platform/notes.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "platform/unicode.h"
#include "platform/window.h"
#include "tool_support/json_record.h"

namespace fs = std::filesystem;
using namespace ravo::platform;
using nlohmann::json;

namespace {

constexpr UINT kCtlStopPumping = WM_APP + 0x3F0;
constexpr UINT kCtlExit = WM_APP + 0x3F1;
constexpr UINT kCtlActivated = WM_APP + 0x3F2;
constexpr std::uintptr_t kCtlStepTag = 0x52564654;  // "RVFT"
constexpr UINT_PTR kStepTimer = 1;

json g_script = json::object();
fs::path g_record;
std::vector<json> g_steps;
std::size_t g_nextStep = 0;
int g_exitCode = 0;
HWND g_window = nullptr;

void Record(const json& line) { ravo::tools::AppendJsonLine(g_record.string(), line); }

void Exit(int code) {
  g_exitCode = code;
  Record({{"event", "exit"}, {"code", code}});
  DestroyWindow(g_window);
}

void StopPumping(std::uint64_t ms) {
  Record({{"event", "stop_pumping"}, {"ms", ms}});
  if (ms == 0) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  Record({{"event", "pumping"}});
}

void RunStep(const json& step) {
  const std::string action = step.value("action", "post");
  if (action == "stop_pumping") return StopPumping(step.value("ms", std::uint64_t{0}));
  if (action == "exit") return Exit(step.value("code", 0));
  const UINT msg = step.value("msg", 0u);
  const WPARAM wParam = step.value("wparam", WPARAM{0});
  const LPARAM lParam = step.value("lparam", LPARAM{0});
  WString title = ToUtf16(step.value("title", std::string()));
  HWND target = FindWindowW(u"ravotidewell", step.contains("title") ? title.c_str() : nullptr);
  json line = {{"event", "sent"}, {"action", action}, {"msg", msg}, {"found", target != nullptr}};
  if (target) {
    if (action == "send") {
      DWORD_PTR result = 0;
      bool ok = SendMessageTimeoutW(target, msg, wParam, lParam, SMTO_ABORTIFHUNG | SMTO_NOTIMEOUTIFNOTHUNG,
                                    step.value("timeout_ms", 1000u), &result) != 0;
      line["ok"] = ok;
      line["result"] = result;
    } else {
      line["ok"] = PostMessageW(target, msg, wParam, lParam) != 0;
    }
  }
  Record(line);
}

void ScheduleNextStep(HWND hwnd) {
  if (g_nextStep >= g_steps.size()) return;
  SetTimer(hwnd, kStepTimer, g_steps[g_nextStep].value("after_ms", 0u), nullptr);
}

bool Contains(const char* key, UINT msg) {
  if (!g_script.contains(key) || !g_script[key].is_array()) return false;
  for (const auto& v : g_script[key]) {
    if (v.is_number_unsigned() && v.get<UINT>() == msg) return true;
  }
  return false;
}

LRESULT LauncherWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_TIMER && wParam == kStepTimer) {
    KillTimer(hwnd, kStepTimer);
    if (g_nextStep < g_steps.size()) RunStep(g_steps[g_nextStep++]);
    if (IsWindow(hwnd)) ScheduleNextStep(hwnd);
    return 0;
  }
  json line = {{"event", "message"}, {"msg", msg}, {"wparam", wParam}, {"lparam", lParam}};
  if (msg == WM_COPYDATA && lParam != 0) {
    const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    line["copydata"] = {{"tag", cds->dwData}, {"size", cds->cbData}, {"hex", ravo::tools::HexBytes(cds->lpData, cds->cbData)}};
    line.erase("lparam");
    Record(line);
    if (cds->dwData == kCtlStepTag) {
      auto step = json::parse(std::string(static_cast<const char*>(cds->lpData), cds->cbData), nullptr, false);
      if (step.is_object()) RunStep(step);
    }
    return 1;
  }
  Record(line);
  if (auto delays = g_script.value("delay_ms", json::object()); delays.contains(std::to_string(msg))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delays[std::to_string(msg)].get<std::uint64_t>()));
  }
  switch (msg) {
    case kCtlStopPumping:
      StopPumping(wParam);
      return 0;
    case kCtlExit:
      Exit(static_cast<int>(wParam));
      return 0;
    case WM_DESTROY:
      PostQuitMessage(g_exitCode);
      return 0;
    default:
      break;
  }
  if (Contains("exit_on", msg)) {
    Exit(g_script.value("exit_code", 0));
    return 0;
  }
  return msg >= WM_APP ? 0 : DefWindowProcW(hwnd, msg, wParam, lParam);
}

std::string DefaultStorefront(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "Steam") return "Steam";
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]).rfind("-EpicPortal", 0) == 0) return "Epic";
  }
  return "Tarvi Launcher";
}

}  // namespace

int main(int argc, char** argv) {
  fs::path self;
  GetModuleFileNameW(self);
  const fs::path folder = self.parent_path();
  fs::path scriptPath = folder / "fake_launcher.json";
  if (auto env = GetEnvironmentVariable("RAVO_FAKE_LAUNCHER_SCRIPT"); env && !env->empty()) scriptPath = *env;
  if (std::ifstream in(scriptPath); in) {
    auto parsed = json::parse(in, nullptr, false);
    if (parsed.is_object()) g_script = parsed;
  }
  g_record = folder / "fake_launcher.jsonl";
  if (auto env = GetEnvironmentVariable("RAVO_FAKE_LAUNCHER_RECORD"); env && !env->empty()) g_record = *env;
  if (g_script.contains("record")) g_record = g_script["record"].get<std::string>();
  if (g_script.contains("steps") && g_script["steps"].is_array()) g_steps = g_script["steps"].get<std::vector<json>>();
  SetNoteSink([](const std::string& note) { Record({{"event", "note"}, {"text", note}}); });

  const std::string storefront = g_script.value("storefront", DefaultStorefront(argc, argv));
  std::string mutexState = "not held";
  UniqueHandle mutex;
  if (g_script.value("hold_mutex", true)) {
    mutex.reset(CreateMutexW(nullptr, 0, ToUtf16("Local\\ravolauncherinstance" + storefront)));
    mutexState = !mutex ? "failed" : GetLastError() == ERROR_ALREADY_EXISTS ? "existed" : "created";
  }

  std::vector<std::string> args(argv, argv + argc);
  std::error_code ec;
  json start = {{"event", "start"},
                {"pid", GetCurrentProcessId()},
                {"argv", args},
                {"cwd", fs::current_path(ec).string()},
                {"storefront", storefront},
                {"mutex", mutexState}};
  if (g_script.contains("record_env") && g_script["record_env"].is_array()) {
    json env = json::object();
    for (const auto& name : g_script["record_env"]) {
      if (!name.is_string()) continue;
      auto value = GetEnvironmentVariable(name.get<std::string>());
      env[name.get<std::string>()] = value ? json(*value) : json(nullptr);
    }
    start["env"] = env;
  }

  const WString className = ToUtf16("ravowndclass" + storefront);
  if (mutexState == "existed" && g_script.value("exit_if_running", false)) {
    HWND running = FindWindowW(className.c_str(), nullptr);
    start["activated"] = running != nullptr && PostMessageW(running, kCtlActivated, 0, 0) != 0;
    Record(start);
    return 0;
  }

  WNDCLASSEXW wc;
  wc.lpfnWndProc = LauncherWindowProc;
  wc.lpszClassName = className.c_str();
  RegisterClassExW(&wc);
  const WString title = ToUtf16(g_script.value("title", std::string("RAVO Launcher")));
  g_window = CreateWindowExW(0, className.c_str(), title.c_str(), WS_POPUP, 0, 0, 800, 600, nullptr, nullptr, nullptr,
                             nullptr);
  start["window"] = g_window != nullptr;
  Record(start);
  if (!g_window) return 3;
  ScheduleNextStep(g_window);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return g_exitCode;
}
