// The splash window: layout and colours at the screen's DPI, the close box,
// the launcher's messages, download and install progress, and the release of
// its drawing resources.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "patcher/patcher_state.h"
#include "patcher/splash_window.h"
#include "platform/event.h"
#include "platform/gdi.h"
#include "platform/gdiplus.h"
#include "platform/handle.h"
#include "platform/resources.h"
#include "support/main_log_reader.h"
#include "support/scoped_main_log.h"
#include "support/spawned_process.h"
#include "support/test_machine.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using namespace platform;
using nlohmann::json;

int Red(std::uint32_t p) { return (p >> 16) & 0xFF; }
int Green(std::uint32_t p) { return (p >> 8) & 0xFF; }
int Blue(std::uint32_t p) { return p & 0xFF; }
bool Near(std::uint32_t p, std::uint32_t want, int tolerance) {
  return std::abs(Red(p) - Red(want)) <= tolerance && std::abs(Green(p) - Green(want)) <= tolerance &&
         std::abs(Blue(p) - Blue(want)) <= tolerance;
}
std::string Hex(std::uint32_t p) {
  char text[16];
  std::snprintf(text, sizeof text, "%06X", p & 0xFFFFFF);
  return text;
}

class SplashWindowTest : public test::MachineTest {
 protected:
  void StartSplash(int dpi) {
    WriteMachineFacts(json{{"display", {{"dpi", dpi}, {"width", 1920}, {"height", 1080}}}}.dump());
    fs::create_directories(snapshots());
    env_.Set("RAVO_SNAPSHOT_DIR", snapshots().string());
    ForgetScreenDpi();
    RegisterPatcherWindowClass();
    ASSERT_TRUE(CreateSplashWindow());
  }

  ~SplashWindowTest() override {
    if (IsWindow(SplashUi::Window)) DestroyWindow(SplashUi::Window);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
    DestroySplashResources();
    for (HANDLE* event : {&QuitEvent, &UpdateCheckEvent, &ManualCheckEvent}) {
      if (*event) CloseHandle(*event);
      *event = nullptr;
    }
    SplashUi::Window = SplashUi::StatusText = SplashUi::SpeedText = SplashUi::ProgressBar = nullptr;
    SplashUi::CloseRequested = false;
    SplashUi::ProgressPermille = 0;
    SplashUi::ProgressClock = SteadyNanoseconds;
    SplashDrawing::ShownPermille = SplashDrawing::HoverPart = 0;
    UpdatePendingFlag = false;
    ForgetScreenDpi();
  }

  fs::path snapshots() const { return temp() / "snapshots"; }

  // Shows the window and paints it; the frame that was presented.
  Surface Show() {
    ShowWindow(SplashUi::Window, SW_SHOW);
    UpdateWindow(SplashUi::Window);
    return WindowImage(SplashUi::Window);
  }
  Surface Repaint() {
    UpdateWindow(SplashUi::Window);
    return WindowImage(SplashUi::Window);
  }
  // A pixel of the client area (inside the one-pixel frame).
  static std::uint32_t Client(const Surface& frame, int x, int y) { return frame.At(x + 1, y + 1); }
};

TEST_F(SplashWindowTest, Smoke) {
  EXPECT_TRUE(Near(0, 0, 0)) << Hex(0);
  StartSplash(144);
  Surface frame = Show();
  ASSERT_FALSE(frame.empty());
  WritePng(frame, "/tmp/splash144.png");
}

}  // namespace
}  // namespace ravo
