// The GDI+ stand-in: its object accounting, JPEG decoding, and drawing
// through a window's paint cycle.
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/gdi.h"
#include "platform/gdiplus.h"
#include "platform/resources.h"
#include "platform/window.h"
#include "support/spawned_process.h"
#include "support/test_machine.h"

namespace ravo::platform {
namespace {

namespace fs = std::filesystem;
using namespace gdiplus;

class GdiplusTest : public test::MachineTest {
 protected:
  std::string Quadrants(int width, int height, bool progressive) {
    const fs::path file = temp() / "q.jpg";
    auto made = test::RunProgram(test::BinPath("splash_images"),
                                 {"splash_images", "quadrants", file.string(), std::to_string(width),
                                  std::to_string(height), progressive ? "1" : "0"});
    EXPECT_EQ(made.exitCode, 0);
    return test::ReadFile(file);
  }
  static std::unique_ptr<Bitmap> Decode(const std::string& bytes) {
    IStream* stream = SHCreateMemStream(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                        static_cast<UINT>(bytes.size()));
    std::unique_ptr<Bitmap> bitmap(Bitmap::FromStream(stream));
    stream->Release();
    return bitmap;
  }
};

TEST_F(GdiplusTest, CountsLiveObjectsAndReportsLeaksAndLateReleases) {
  const int faults = LifetimeFaults();
  {
    SolidBrush early{Color(0xFF000000)};
    EXPECT_EQ(early.GetLastStatus(), GdiplusNotInitialized);
  }
  EXPECT_EQ(LiveObjectCount(), 0);
  EXPECT_EQ(LifetimeFaults(), faults) << "objects made before start-up are not counted";

  GdiplusStartupInput input;
  std::uintptr_t first = 0, second = 0;
  ASSERT_EQ(GdiplusStartup(&first, &input, nullptr), Ok);
  ASSERT_EQ(GdiplusStartup(&second, &input, nullptr), Ok);
  GdiplusStartupInput wrongVersion;
  wrongVersion.GdiplusVersion = 2;
  std::uintptr_t unused = 0;
  EXPECT_EQ(GdiplusStartup(&unused, &wrongVersion, nullptr), UnsupportedGdiplusVersion);
  {
    SolidBrush brush{Color(0xFF102030)};
    EXPECT_EQ(brush.GetLastStatus(), Ok);
    EXPECT_EQ(LiveObjectCount(), 1);
  }
  EXPECT_EQ(LiveObjectCount(), 0);

  auto leaked = std::make_unique<SolidBrush>(Color(0xFF000000));
  GdiplusShutdown(first);
  EXPECT_EQ(LifetimeFaults(), faults) << "still running for the second token";
  GdiplusShutdown(second);
  EXPECT_EQ(LifetimeFaults(), faults + 1) << "a live object at the final shut-down";
  leaked.reset();
  EXPECT_EQ(LifetimeFaults(), faults + 2) << "destroyed after the shut-down";
  EXPECT_EQ(LiveObjectCount(), 0);
}

TEST_F(GdiplusTest, DecodesBaselineAndProgressivePicturesAndRefusesDamagedOnes) {
  GdiplusStartupInput input;
  std::uintptr_t token = 0;
  ASSERT_EQ(GdiplusStartup(&token, &input, nullptr), Ok);
  for (bool progressive : {false, true}) {
    SCOPED_TRACE(progressive ? "progressive" : "baseline");
    const std::string bytes = Quadrants(64, 32, progressive);
    auto bitmap = Decode(bytes);
    ASSERT_EQ(bitmap->GetLastStatus(), Ok);
    ASSERT_EQ(bitmap->GetWidth(), 64u);
    ASSERT_EQ(bitmap->GetHeight(), 32u);
    const Surface& pixels = bitmap->ScaledTo(64, 32);  // its own size: the pixels as decoded
    EXPECT_EQ(pixels.At(8, 8) & 0xF0F0F0, 0xF00000u);
    EXPECT_EQ(pixels.At(56, 8) & 0xF0F0F0, 0x00F000u);
    EXPECT_EQ(pixels.At(8, 24) & 0xF0F0F0, 0x0000F0u);
    EXPECT_EQ(pixels.At(56, 24) & 0xF0F0F0, 0xF0F0F0u);
    EXPECT_EQ(Decode(bytes.substr(0, bytes.size() / 2))->GetLastStatus(), UnknownImageFormat) << "truncated";
  }
  EXPECT_EQ(Decode("GIF89a")->GetLastStatus(), UnknownImageFormat);
  EXPECT_EQ(Decode("")->GetLastStatus(), UnknownImageFormat);
  // The pictures this build carries.
  for (auto [id, width, height] : {std::tuple{138u, 1280u, 720u}, std::tuple{139u, 950u, 500u}}) {
    auto bytes = ResourceBytes(RT_RCDATA, id);
    ASSERT_TRUE(bytes);
    auto bitmap = Decode(std::string(*bytes));
    EXPECT_EQ(bitmap->GetLastStatus(), Ok);
    EXPECT_EQ(bitmap->GetWidth(), width);
    EXPECT_EQ(bitmap->GetHeight(), height);
  }
  GdiplusShutdown(token);
}

// A window whose WM_PAINT runs a test's drawing.
std::function<void(HDC)> g_paint;
LRESULT DrawingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_PAINT) {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(hwnd, &paint);
    if (g_paint) g_paint(dc);
    EndPaint(hwnd, &paint);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

TEST_F(GdiplusTest, GraphicsDrawsOntoTheWindowBeingPainted) {
  GdiplusStartupInput input;
  std::uintptr_t token = 0;
  ASSERT_EQ(GdiplusStartup(&token, &input, nullptr), Ok);
  auto picture = Decode(Quadrants(64, 32, false));
  auto damaged = Decode("not a picture");
  Status damagedResult = Ok;
  g_paint = [&](HDC dc) {
    Graphics graphics(dc);
    SolidBrush half{Color(0x80FFFFFF)};
    graphics.DrawImage(picture.get(), Rect{0, 0, 32, 16});  // scaled to half
    damagedResult = graphics.DrawImage(damaged.get(), Rect{40, 0, 20, 20});
    graphics.FillRectangle(&half, Rect{0, 20, 10, 10});
  };
  WNDCLASSEXW wc;
  wc.lpfnWndProc = DrawingProc;
  wc.lpszClassName = u"GdiplusDrawing";
  RegisterClassExW(&wc);
  HWND hwnd = CreateWindowExW(0, u"GdiplusDrawing", u"", WS_POPUP, 0, 0, 64, 32, nullptr, nullptr, nullptr, nullptr);
  ShowWindow(hwnd, SW_SHOW);
  UpdateWindow(hwnd);
  const Surface frame = WindowImage(hwnd);
  EXPECT_EQ(frame.At(4, 4) & 0xF0F0F0, 0xF00000u);
  EXPECT_EQ(frame.At(28, 4) & 0xF0F0F0, 0x00F000u);
  EXPECT_EQ(frame.At(28, 12) & 0xF0F0F0, 0xF0F0F0u);
  EXPECT_EQ(frame.At(40, 4), 0xFF000000u) << "right of the scaled picture: the black start";
  EXPECT_EQ(damagedResult, UnknownImageFormat);
  EXPECT_EQ(frame.At(50, 10), 0xFF000000u) << "a damaged picture draws nothing";
  EXPECT_EQ(frame.At(5, 25), 0xFF808080u) << "half-transparent white over black";
  DestroyWindow(hwnd);
  g_paint = nullptr;
  picture.reset();
  damaged.reset();
  GdiplusShutdown(token);
}

}  // namespace
}  // namespace ravo::platform
