// A stand-in for the crash agent in tests: a top-level window of the class
// and title given as arguments that records each WM_COPYDATA it receives as a
// JSON line {"event": "copydata", "tag", "size", "hex", "t"}.
//
//   fake_crash_agent <record file> <class> <title> [appear after ms] [handling ms]
//
// The window appears after the given delay (default at once); a "start" line
// is recorded when it exists. With a handling time, each WM_COPYDATA is read
// only after that long, as a busy agent would (a sender with a shorter time-out
// has given up by then). Cues posted to the window:
//   kCtlStopPumping (WM_APP+0x3F0): stop pumping for wParam ms (0: for good)
//   kCtlExit        (WM_APP+0x3F1): destroy the window and exit
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "platform/thread.h"
#include "platform/unicode.h"
#include "platform/window.h"
#include "tool_support/json_record.h"

using namespace ravo::platform;
using nlohmann::json;

namespace {

constexpr UINT kCtlStopPumping = WM_APP + 0x3F0;
constexpr UINT kCtlExit = WM_APP + 0x3F1;

std::string g_record;
unsigned long g_handlingMs = 0;

void Record(const json& line) { ravo::tools::AppendJsonLine(g_record, line); }

LRESULT AgentWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_COPYDATA: {
      const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
      if (data == nullptr) return 0;
      if (g_handlingMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(g_handlingMs));
      Record({{"event", "copydata"},
              {"wparam", wParam},
              {"tag", data->dwData},
              {"size", data->cbData},
              {"hex", ravo::tools::HexBytes(data->lpData, data->cbData)}});
      return 1;
    }
    case kCtlStopPumping:
      Record({{"event", "stop_pumping"}, {"ms", wParam}});
      if (wParam == 0) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(wParam));
      Record({{"event", "pumping"}});
      return 0;
    case kCtlExit:
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wParam, lParam);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  g_record = argv[1];
  const WString className = ToUtf16(argv[2]);
  const WString title = ToUtf16(argv[3]);
  if (argc > 4) std::this_thread::sleep_for(std::chrono::milliseconds(std::strtoul(argv[4], nullptr, 10)));
  if (argc > 5) g_handlingMs = std::strtoul(argv[5], nullptr, 10);

  WNDCLASSEXW wc;
  wc.lpfnWndProc = AgentWindowProc;
  wc.lpszClassName = className.c_str();
  RegisterClassExW(&wc);
  HWND window = CreateWindowExW(0, className.c_str(), title.c_str(), WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr,
                                nullptr);
  Record({{"event", "start"}, {"pid", GetCurrentProcessId()}, {"window", window != nullptr}});
  if (!window) return 3;
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  return 0;
}
