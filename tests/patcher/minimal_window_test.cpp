// What the minimal window shows: its radio buttons, Play and the close box
// drawn where their rectangles are at the screen's DPI, the checked entry
// told apart, a click changing the picture, and the close box red while the
// pointer is on it. The window runs on the test's thread, so each frame is
// painted on demand.
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "patcher/minimal_window.h"
#include "patcher/splash_window.h"
#include "platform/gdi.h"
#include "platform/resources.h"
#include "support/frame_probe.h"
#include "support/test_machine.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using namespace platform;
using test::BrightIn;
using test::DarkIn;
using test::Hex;
using test::Pump;

const std::vector<std::string> kTitles = {"DirectX 11", "DirectX 12", "Vulkan"};

// The part of `frame` inside `r`.
Surface Crop(const Surface& frame, const RECT& r) {
  Surface part(r.right - r.left, r.bottom - r.top);
  for (int y = r.top; y < r.bottom; ++y) {
    for (int x = r.left; x < r.right; ++x) {
      part.pixels[static_cast<std::size_t>(y - r.top) * part.width + (x - r.left)] = frame.At(x, y);
    }
  }
  return part;
}

// Without its picture the window is black, so everything drawn is a control's.
class MinimalWindowDrawingTest : public test::MachineTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    WriteMachineFacts(nlohmann::json{{"display", {{"dpi", dpi()}, {"width", 1920}, {"height", 1080}}}}.dump());
    fs::create_directories(snapshots());
    env_.Set("RAVO_SNAPSHOT_DIR", snapshots().string());
    ForgetScreenDpi();
    RegisterPatcherWindowClass();
    ASSERT_TRUE(CreateMinimalUiWindow(ui_, kTitles));
    layout_ = LayOutMinimalUi(kTitles.size(), dpi(), dpi());
  }
  void TearDown() override {
    ReleaseMinimalUi(ui_);
    if (IsWindow(ui_.window)) DestroyWindow(ui_.window);
    Pump();  // takes the quit message that the window's end posts
    ForgetScreenDpi();
  }

  int dpi() const { return GetParam(); }
  int S(int length) const { return static_cast<int>(static_cast<float>(length) * dpi() / 96.0f); }
  fs::path snapshots() const { return temp() / "snapshots"; }

  Surface Repaint() {
    Pump();
    UpdateWindow(ui_.window);
    return WindowImage(ui_.window);
  }
  // Client rectangles in frame coordinates: the frame's pixel comes first.
  static RECT InFrame(const RECT& r) { return RECT{r.left + 1, r.top + 1, r.right + 1, r.bottom + 1}; }
  static std::uint32_t ClientPixel(const Surface& frame, int x, int y) { return frame.At(x + 1, y + 1) & 0xFFFFFF; }
  void MovePointer(int clientX, int clientY) {
    POINT p{clientX, clientY};
    ClientToScreen(ui_.window, &p);
    SetCursorPos(p.x, p.y);
  }
  void Click(int clientX, int clientY) {
    MovePointer(clientX, clientY);
    INPUT input[2];
    input[0].type = input[1].type = INPUT_MOUSE;
    input[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    input[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    SendInput(2, input, sizeof input[0]);
  }
  // The radio mark's square: 13 pixels at 96 DPI, left in its button's rectangle, centred.
  RECT Mark(const RECT& choice) const {
    const int size = 13 * dpi() / 96;
    const int top = choice.top + (choice.bottom - choice.top - size) / 2;
    return RECT{choice.left, top, choice.left + size, top + size};
  }

  ScopedResourceOverride noPicture_{RT_RCDATA, kMinimalPicture, std::nullopt};
  MinimalUi ui_;
  MinimalUiLayout layout_;
};

TEST_P(MinimalWindowDrawingTest, EachControlIsDrawnInsideItsRectangle) {
  const Surface frame = Repaint();
  ASSERT_EQ(frame.width, layout_.width);
  ASSERT_EQ(frame.height, layout_.height);
  std::vector<RECT> controls = layout_.choices;
  controls.push_back(layout_.play);
  controls.push_back(layout_.closeBox);
  int stray = 0;
  for (int y = 0; y < frame.height - 2; ++y) {
    for (int x = 0; x < frame.width - 2; ++x) {
      if (ClientPixel(frame, x, y) == 0) continue;
      bool inside = false;
      for (const RECT& r : controls) inside = inside || (x >= r.left && x < r.right && y >= r.top && y < r.bottom);
      if (!inside && ++stray == 1) ADD_FAILURE() << "drawn outside every control at " << x << "," << y;
    }
  }
  EXPECT_EQ(stray, 0);

  // Each radio button: its white mark on the left, its white label after it.
  for (const RECT& choice : layout_.choices) {
    const RECT mark = Mark(choice);
    EXPECT_GT(BrightIn(frame, InFrame(mark)).count, mark.right - mark.left) << "the mark";
    const test::Pixels label = BrightIn(frame, InFrame(RECT{mark.right + 1, choice.top, choice.right, choice.bottom}));
    EXPECT_GT(label.count, 20) << "the label";
    EXPECT_NEAR((label.box.top + label.box.bottom) / 2.0 - 1, (choice.top + choice.bottom) / 2.0, 3.0);
  }
  // The checked first entry's mark differs from the others, which match.
  const Surface first = Crop(frame, InFrame(Mark(layout_.choices[0])));
  const Surface second = Crop(frame, InFrame(Mark(layout_.choices[1])));
  EXPECT_FALSE(first == second);
  EXPECT_TRUE(second == Crop(frame, InFrame(Mark(layout_.choices[2]))));
  const RECT mark = Mark(layout_.choices[0]);
  const int middleX = (mark.left + mark.right) / 2;
  const int middleY = (mark.top + mark.bottom) / 2;
  EXPECT_EQ(ClientPixel(frame, middleX, middleY), 0x333333u) << "the dot";
  EXPECT_EQ(ClientPixel(frame, middleX, middleY + S(32)), 0xFFFFFFu) << "no dot";

  // Play: the default button's highlight edge, its face and its dark label in the middle.
  const RECT& play = layout_.play;
  EXPECT_EQ(ClientPixel(frame, play.left, play.top + S(15)), 0x0078D7u) << Hex(ClientPixel(frame, play.left, play.top));
  EXPECT_EQ(ClientPixel(frame, play.left + S(5), play.top + S(5)), 0xE1E1E1u);
  const test::Pixels label = DarkIn(frame, InFrame(play));
  EXPECT_GT(label.count, 20);
  EXPECT_NEAR((label.box.left + label.box.right) / 2.0 - 1, (play.left + play.right) / 2.0, 2.0);

  // The close box: its dark square with the white glyph.
  const RECT& box = layout_.closeBox;
  EXPECT_EQ(ClientPixel(frame, box.left + 1, 1), 0x1A1A1Au);
  EXPECT_GT(BrightIn(frame, InFrame(box)).count, 10) << "the close glyph";
}

TEST_P(MinimalWindowDrawingTest, AClickOnAnUncheckedEntryRedrawsBothEntriesAndPlaySubmitsIt) {
  const Surface before = Repaint();
  const RECT& target = layout_.choices[2];
  Click(target.left + S(100), (target.top + target.bottom) / 2);
  const Surface after = Repaint();
  EXPECT_EQ(SendMessageW(ui_.choiceButtons[2], BM_GETCHECK, 0, 0), 1);
  EXPECT_EQ(SendMessageW(ui_.choiceButtons[0], BM_GETCHECK, 0, 0), 0);
  for (int i : {0, 2}) {
    EXPECT_FALSE(Crop(before, InFrame(layout_.choices[i])) == Crop(after, InFrame(layout_.choices[i]))) << i;
  }
  EXPECT_TRUE(Crop(before, InFrame(layout_.choices[1])) == Crop(after, InFrame(layout_.choices[1])));
  // The newest snapshot is the changed frame.
  fs::path newest;
  for (const auto& entry : fs::directory_iterator(snapshots())) newest = std::max(newest, entry.path());
  ASSERT_FALSE(newest.empty());
  const std::optional<Surface> written = ReadPng(newest);
  ASSERT_TRUE(written);
  EXPECT_TRUE(*written == after);

  // A click on Play ends the loop with the entry now checked.
  Click((layout_.play.left + layout_.play.right) / 2, (layout_.play.top + layout_.play.bottom) / 2);
  MSG msg;
  bool quit = false;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    quit = quit || msg.message == WM_QUIT;
    DispatchMessageW(&msg);
  }
  EXPECT_TRUE(quit);
  EXPECT_EQ(ui_.selection, 2);
}

TEST_P(MinimalWindowDrawingTest, TheTopBandAnswersAsTheSplashsAndTheCloseBoxIsRedWhileHovered) {
  RECT client;
  GetClientRect(ui_.window, &client);
  for (const auto& [x, y, code] :
       {std::tuple{client.right - 1, 0, HTCLOSE}, std::tuple{client.right - S(40), 5, HTMINBUTTON},
        std::tuple{S(100), S(10), HTCAPTION}, std::tuple{S(100), S(29), HTCLIENT}}) {
    POINT at{x, y};
    ClientToScreen(ui_.window, &at);
    EXPECT_EQ(SendMessageW(ui_.window, WM_NCHITTEST, 0, MAKELPARAM(at.x, at.y)), code) << x << "," << y;
  }
  const RECT& box = layout_.closeBox;
  const int insideX = box.left + S(14);
  MovePointer(insideX, S(14));
  Surface frame = Repaint();
  EXPECT_EQ(ui_.hoverPart, HTCLOSE);
  EXPECT_EQ(ClientPixel(frame, box.left + 1, 1), 0xFF0000u) << Hex(ClientPixel(frame, box.left + 1, 1));
  EXPECT_GT(BrightIn(frame, InFrame(box)).count, 10) << "the glyph stays white";
  MovePointer(S(200), S(60));  // over an entry
  EXPECT_EQ(ClientPixel(Repaint(), box.left + 1, 1), 0x1A1A1Au);
  // Leaving the window straight from the close box ends the red too.
  MovePointer(insideX, S(14));
  Repaint();
  SetCursorPos(0, 0);
  EXPECT_EQ(ClientPixel(Repaint(), box.left + 1, 1), 0x1A1A1Au);
}

INSTANTIATE_TEST_SUITE_P(Dpi, MinimalWindowDrawingTest, ::testing::Values(96, 144));

}  // namespace
}  // namespace ravo
