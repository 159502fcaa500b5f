// Frame rendering of the splash window, headless, at 144 DPI: a repaint of
// the whole window as a status or progress change causes it (the picture
// already scaled), and the first scaling of the picture to the window's size.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "patcher/splash_window.h"
#include "platform/environment.h"
#include "platform/gdi.h"
#include "platform/gdiplus.h"
#include "platform/resources.h"
#include "platform/surface.h"
#include "platform/window.h"

namespace {

namespace fs = std::filesystem;
using namespace ravo::platform;

// A stand-in machine of its own at 144 DPI, no display, no snapshots.
void PrepareMachine() {
  static const fs::path root = [] {
    fs::path folder = fs::temp_directory_path() / ("ravo-bench-splash-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(folder / "platform.json") << R"({"display": {"dpi": 144, "width": 1920, "height": 1080}})";
    return folder;
  }();
  SetEnvironmentVariable("RAVO_PLATFORM_ROOT", root.string());
  SetEnvironmentVariable("DISPLAY", std::nullopt);
  SetEnvironmentVariable("RAVO_SNAPSHOT_DIR", std::nullopt);
}

void BM_SplashFrame144Dpi(benchmark::State& state) {
  PrepareMachine();
  ravo::RegisterPatcherWindowClass();
  if (!ravo::CreateSplashWindow()) {
    state.SkipWithError("no splash window");
    return;
  }
  HWND window = ravo::SplashUi::Window;
  ShowWindow(window, SW_SHOW);
  ShowWindow(ravo::SplashUi::SpeedText, SW_SHOW);
  ShowWindow(ravo::SplashUi::ProgressBar, SW_SHOW);
  SetWindowTextW(ravo::SplashUi::StatusText, u"Downloading update...");
  SetWindowTextW(ravo::SplashUi::SpeedText, u"12.5MB/s");
  SendMessageW(ravo::SplashUi::ProgressBar, PBM_SETPOS, 400, 0);
  UpdateWindow(window);
  int position = 400;
  for (auto _ : state) {
    // A new position each time, so every frame differs from the last.
    SendMessageW(ravo::SplashUi::ProgressBar, PBM_SETPOS, static_cast<WPARAM>(position = (position + 1) % 1000), 0);
    UpdateWindow(window);
  }
  benchmark::DoNotOptimize(WindowImage(window).pixels.data());
  DestroyWindow(window);
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
  KillTimer(window, ravo::SplashUi::TimerId);
  ravo::DestroySplashResources();
}
BENCHMARK(BM_SplashFrame144Dpi)->Unit(benchmark::kMillisecond);

void BM_SplashPictureFirstScale144Dpi(benchmark::State& state) {
  auto bytes = ResourceBytes(RT_RCDATA, 138);
  gdiplus::GdiplusStartupInput input;
  std::uintptr_t token = 0;
  gdiplus::GdiplusStartup(&token, &input, nullptr);
  {
    IStream* stream = SHCreateMemStream(reinterpret_cast<const std::uint8_t*>(bytes->data()),
                                        static_cast<UINT>(bytes->size()));
    gdiplus::Bitmap bitmap(stream);
    stream->Release();
    Surface source = bitmap.ScaledTo(1280, 720);
    for (auto _ : state) benchmark::DoNotOptimize(ScaleBicubic(source, 960, 540).pixels.data());
  }
  gdiplus::GdiplusShutdown(token);
}
BENCHMARK(BM_SplashPictureFirstScale144Dpi)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
