// The splash window: layout and colours at the screen's DPI, the close box,
// the launcher's messages, download and install progress, and the release of
// its drawing resources.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "patcher/patcher_state.h"
#include "patcher/splash_window.h"
#include "patcher/unit_log.h"
#include "platform/event.h"
#include "platform/gdi.h"
#include "platform/gdiplus.h"
#include "platform/handle.h"
#include "platform/resources.h"
#include "support/fake_launcher.h"
#include "support/frame_probe.h"
#include "support/main_log_reader.h"
#include "support/other_user.h"
#include "support/scoped_main_log.h"
#include "support/spawned_process.h"
#include "support/test_machine.h"
#include "splash_run.h"
#include "support/test_time.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using namespace platform;
using namespace std::chrono_literals;
using nlohmann::json;

// Colours are compared as 24-bit RGB values: ClientPixel masks off the top byte before any
// comparison, so the constants carry no alpha.
constexpr std::uint32_t kBlack = 0x000000;
constexpr std::uint32_t kWhitePixel = 0xFFFFFF;
constexpr std::uint32_t kPanel = 0x1A1A1A;
constexpr std::uint32_t kTrack = 0x404040;
constexpr std::uint32_t kRedPixel = 0xFF0000;

using test::BrightIn;
using test::Hex;
using test::Near;
using test::Pump;

// Each test calls StartSplash before any helper that reads SplashUi::Window. The destructor's
// EndSplashRun only destroys a window and closes events that still exist, and it nulls them. So it
// can follow a test's own call to EndSplashRun.
class SplashWindowTest : public test::MachineTest {
 protected:
  void StartSplash(int dpi) {
    // The 1920 x 1080 screen is why the layout test expects the window centred on 960, 540.
    WriteMachineFacts(json{{"display", {{"dpi", dpi}, {"width", 1920}, {"height", 1080}}}}.dump());
    fs::create_directories(snapshots());
    env_.Set("RAVO_SNAPSHOT_DIR", snapshots().string());
    // The display facts are written first, and ForgetScreenDpi runs between that write and window
    // creation. This drops any DPI kept from an earlier run, so CreateSplashWindow reads the value
    // just written.
    ForgetScreenDpi();
    RegisterPatcherWindowClass();
    ASSERT_TRUE(CreateSplashWindow());
  }

  ~SplashWindowTest() override { test::EndSplashRun(); }

  fs::path snapshots() const { return temp() / "snapshots"; }

  // Shows the window and paints it: the frame that was presented.
  Surface Show() {
    ShowWindow(SplashUi::Window, SW_SHOW);
    return Repaint();
  }
  // Pump handles pending hover, text and show changes first. UpdateWindow then paints
  // synchronously, so the image read afterwards is the frame that was just presented.
  Surface Repaint() {
    Pump();
    UpdateWindow(SplashUi::Window);
    return WindowImage(SplashUi::Window);
  }
  // A rectangle of the client area in frame coordinates (inside the frame).
  static RECT InFrame(int left, int top, int right, int bottom) {
    // The window image carries a one-pixel frame around the client area, so client coordinates
    // shift by one. For example, client (612, 0, 640, 28) becomes (613, 1, 641, 29).
    return RECT{left + 1, top + 1, right + 1, bottom + 1};
  }
  // The same one-pixel shift applies here, and the mask keeps only the RGB bits.
  static std::uint32_t ClientPixel(const Surface& frame, int x, int y) { return frame.At(x + 1, y + 1) & 0xFFFFFF; }
  // Screen position of a client point.
  static POINT Screen(int x, int y) {
    POINT p{x, y};
    // Tests subtract Screen(0, 0) from a child's window rectangle to get the child's position in
    // client coordinates.
    ClientToScreen(SplashUi::Window, &p);
    return p;
  }
  // The left button pressed or released where the pointer is.
  static void Button(bool down) {
    // Synthesises a left press or release wherever the cursor is. Click moves the cursor first so
    // the event lands at a chosen screen point.
    INPUT input;
    input.type = INPUT_MOUSE;
    input.mi.dwFlags = down ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP;
    SendInput(1, &input, sizeof input);
  }
  static void Click(POINT at, bool down) {
    SetCursorPos(at.x, at.y);
    Button(down);
  }
  // Runs what is waiting; whether WM_QUIT came.
  static bool PumpSawQuit() {
    MSG msg;
    bool quit = false;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      // Once a WM_QUIT is seen the flag stays true, and the loop still drains and dispatches every
      // remaining message.
      quit = quit || msg.message == WM_QUIT;
      DispatchMessageW(&msg);
    }
    return quit;
  }
  // Replaces the splash picture with four flat quadrants (red, green / blue, white).
  std::unique_ptr<ScopedResourceOverride> QuadrantPicture() {
    const fs::path file = temp() / "quadrants.jpg";
    // The helper program writes a 1280 x 720 JPEG. The returned override must stay alive, and
    // exist before StartSplash, for the splash to load this picture instead of its own.
    auto made = test::RunProgram(test::BinPath("splash_images"),
                                 {"splash_images", "quadrants", file.string(), "1280", "720", "1"});
    EXPECT_EQ(made.exitCode, 0);
    return std::make_unique<ScopedResourceOverride>(RT_RCDATA, kSplashPicture, test::ReadFile(file));
  }
};

// ---- layout and colours ------------------------------------------------------

class SplashLayoutTest : public SplashWindowTest, public ::testing::WithParamInterface<int> {};

TEST_P(SplashLayoutTest, WindowAndControlsSitAtTheirScaledRectangles) {
  const int dpi = GetParam();
  StartSplash(dpi);
  // Scales a 96-DPI length and truncates it. At 144 DPI, s(640) = 960 and s(360) = 540, so the
  // window sits at 960 - 480 = 480, 540 - 270 = 270. s(33) = 49.5 truncates to 49.
  auto s = [dpi](int length) { return static_cast<int>(static_cast<float>(length) * dpi / 96.0f); };
  RECT outer;
  ASSERT_TRUE(GetWindowRect(SplashUi::Window, &outer));
  EXPECT_EQ(outer.right - outer.left, s(640));
  EXPECT_EQ(outer.bottom - outer.top, s(360));
  EXPECT_EQ(outer.left, 960 - s(640) / 2);
  EXPECT_EQ(outer.top, 540 - s(360) / 2);
  EXPECT_FALSE(IsWindowVisible(SplashUi::Window)) << "created hidden";
  EXPECT_EQ(GetWindowTextW(SplashUi::Window), u"tarvi-launcher");
  // The extended style is compared exactly, so adding or removing any extended style fails here.
  EXPECT_EQ(GetWindowLongPtrW(SplashUi::Window, GWL_EXSTYLE), static_cast<LONG_PTR>(0x2000008));

  // Visibility is read from the WS_VISIBLE style bit, not IsWindowVisible. While the parent is
  // still hidden, IsWindowVisible reports false for every child.
  struct Expected {
    HWND hwnd;
    RECT rect;  // client coordinates of the window
    bool visible;
  };
  // The bar is centred horizontally and sits 33 units below the vertical centre. At 96 DPI that
  // gives left 240 and top 213, the numbers the progress tests below use directly.
  const int barLeft = s(640) / 2 - s(160) / 2;
  const int barTop = s(360) / 2 + s(33);
  for (const Expected& e : {Expected{SplashUi::StatusText, {0, s(314), s(640), s(338)}, true},
                            Expected{SplashUi::SpeedText, {s(540), s(314), s(640), s(338)}, false},
                            Expected{SplashUi::CloseButton, {s(612), 0, s(640), s(28)}, true},
                            Expected{SplashUi::ProgressBar,
                                     {barLeft, barTop, barLeft + s(160), barTop + s(8)}, false}}) {
    RECT r;
    ASSERT_TRUE(GetWindowRect(e.hwnd, &r));
    POINT origin = Screen(0, 0);
    EXPECT_EQ(r.left - origin.x, e.rect.left);
    EXPECT_EQ(r.top - origin.y, e.rect.top);
    EXPECT_EQ(r.right - r.left, e.rect.right - e.rect.left);
    EXPECT_EQ(r.bottom - r.top, e.rect.bottom - e.rect.top);
    EXPECT_EQ((GetWindowLongPtrW(e.hwnd, GWL_STYLE) & WS_VISIBLE) != 0, e.visible);
  }
  // With wParam 0, PBM_GETRANGE returns the upper limit, so the bar starts with a 0..1000 range,
  // in permille.
  EXPECT_EQ(SendMessageW(SplashUi::ProgressBar, PBM_GETRANGE, 0, 0), 1000);

  Surface frame = Show();
  ASSERT_EQ(frame.width, s(640));
  // The close box: dark, with the white glyph inside.
  EXPECT_EQ(ClientPixel(frame, s(612) + 1, 1), kPanel) << Hex(ClientPixel(frame, s(612) + 1, 1));
  EXPECT_GT(BrightIn(frame, InFrame(s(612), 0, s(640), s(28))).count, 10) << "the close glyph";
  // The status line: white text centred in its band.
  test::Pixels status = BrightIn(frame, InFrame(0, s(314), s(640), s(338)));
  ASSERT_GT(status.count, 50);
  // The centre of the bright pixels, minus one for the frame, must lie within 2 pixels of the
  // client's horizontal centre.
  EXPECT_NEAR((status.box.left + status.box.right) / 2.0 - 1, s(320), 2.0);
  EXPECT_GE(status.box.top - 1, s(314));
  EXPECT_EQ(BrightIn(frame, InFrame(0, s(340), s(640), s(358))).count, 0) << "nothing below the status band";

  // Download in progress: speed text and the bar at half of 1000.
  ShowWindow(SplashUi::SpeedText, SW_SHOW);
  ShowWindow(SplashUi::ProgressBar, SW_SHOW);
  SetWindowTextW(SplashUi::SpeedText, u"9.9MB/s");
  SetWindowTextW(SplashUi::StatusText, u"");
  SendMessageW(SplashUi::ProgressBar, PBM_SETPOS, 500, 0);
  frame = Repaint();
  EXPECT_GT(BrightIn(frame, InFrame(s(540), s(314), s(640), s(338))).count, 20) << "the speed text";
  // The band stops at s(530) so the speed text, which starts at s(540), is not counted.
  EXPECT_EQ(BrightIn(frame, InFrame(0, s(314), s(530), s(338))).count, 0) << "the emptied status line";
  // At 96 DPI, half is 80. Pixels up to barLeft + 79 must be white and from barLeft + 81 track
  // grey. The pixel exactly at the split is not probed, so rounding of the fill edge cannot fail
  // the check.
  const int half = s(160) / 2;
  for (int x : {barLeft, barLeft + half - 1}) {
    for (int y : {barTop, barTop + s(8) - 1}) EXPECT_EQ(ClientPixel(frame, x, y), kWhitePixel) << x << "," << y;
  }
  for (int x : {barLeft + half + 1, barLeft + s(160) - 1}) {
    for (int y : {barTop, barTop + s(8) - 1}) EXPECT_EQ(ClientPixel(frame, x, y), kTrack) << x << "," << y;
  }
}

TEST_P(SplashLayoutTest, PictureFillsTheWindowAtItsScaledSize) {
  const int dpi = GetParam();
  auto picture = QuadrantPicture();
  StartSplash(dpi);
  auto s = [dpi](int length) { return static_cast<int>(static_cast<float>(length) * dpi / 96.0f); };
  const Surface frame = Show();
  // Quadrant centres, and pixels three away from the split on each side: the
  // picture is drawn at 640 x 360 times DPI / 96, not at its own size.
  struct Probe {
    int x, y;
    std::uint32_t colour;
  };
  // The split lies at s(320), s(180), half of the scaled 640 x 360. Drawn at its own 1280 x 720,
  // the split would fall at 640, 360 instead. Then at 96 DPI the probes at (100, 177) and (100,
  // 183) would both be red.
  for (const Probe& p : {Probe{s(160), s(90), 0xFF0000}, Probe{s(480), s(90) + 20, 0x00FF00},
                         Probe{s(160), s(200), 0x0000FF}, Probe{s(480), s(200), 0xFFFFFF},
                         Probe{s(320) - 3, s(100), 0xFF0000}, Probe{s(320) + 3, s(100), 0x00FF00},
                         Probe{s(100), s(180) - 3, 0xFF0000}, Probe{s(100), s(180) + 3, 0x0000FF}}) {
    // The tolerance of 24 allows the compressed picture to drift from its flat colours. The frame
    // corners below use 0 for an exact match.
    EXPECT_TRUE(Near(ClientPixel(frame, p.x, p.y), p.colour, 24))
        << p.x << "," << p.y << ": " << Hex(ClientPixel(frame, p.x, p.y));
  }
  // The one-pixel frame around the client area.
  EXPECT_TRUE(Near(frame.At(0, 0), 0x646464, 0)) << Hex(frame.At(0, 0));
  EXPECT_TRUE(Near(frame.At(frame.width - 1, frame.height - 1), 0x646464, 0));
}

// Runs both layout tests at 96 DPI and at one and a half times that.
INSTANTIATE_TEST_SUITE_P(Dpi, SplashLayoutTest, ::testing::Values(96, 144));

// A damaged or missing picture leaves black behind the controls; the run goes on.
TEST_F(SplashWindowTest, DamagedOrMissingPictureDrawsNothingOverBlack) {
  std::vector<std::uint8_t> real;
  // The picture must exceed 1000 bytes so that half of it is still a substantial, truncated file.
  ASSERT_GT(LoadResourceBytes(real, kSplashPicture, RT_RCDATA), 1000);
  const std::string truncated(real.begin(), real.begin() + static_cast<long>(real.size() / 2));
  // Three cases: half a picture, bytes that are no picture, and an empty optional, which removes
  // the resource entirely.
  for (const std::optional<std::string>& bytes :
       {std::optional<std::string>(truncated), std::optional<std::string>("not a picture"),
        std::optional<std::string>()}) {
    SCOPED_TRACE(bytes ? std::to_string(bytes->size()) + " bytes" : "missing");
    ScopedResourceOverride picture(RT_RCDATA, kSplashPicture, bytes);
    StartSplash(96);
    const Surface frame = Show();
    for (POINT p : {POINT{10, 40}, POINT{320, 180}, POINT{600, 300}, POINT{5, 350}}) {
      EXPECT_EQ(ClientPixel(frame, p.x, p.y), kBlack) << p.x << "," << p.y;
    }
    EXPECT_GT(BrightIn(frame, InFrame(0, 314, 640, 338)).count, 50) << "the status line is still drawn";
    // Each pass starts a new window, so each one ends its run here. The fixture's destructor runs
    // only once, after the loop.
    test::EndSplashRun();
  }
}

TEST_F(SplashWindowTest, TheMinimalWindowsPictureIsTakenOnlyInMinimalMode) {
  StartSplash(96);
  ASSERT_NE(SplashDrawing::Background, nullptr);
  EXPECT_EQ(SplashDrawing::Background->GetWidth(), 1280u);
  MinimalUiMode = true;
  CreateSplashControls();
  // CreateSplashControls reloads the background according to MinimalUiMode, swapping the 1280-wide
  // picture for a 950 x 500 one.
  EXPECT_EQ(SplashDrawing::Background->GetWidth(), 950u);
  EXPECT_EQ(SplashDrawing::Background->GetHeight(), 500u);
}

TEST_F(SplashWindowTest, TheWindowClassCarriesTheProgramsIcons) {
  RegisterPatcherWindowClass();
  WNDCLASSEXW wc;
  ASSERT_TRUE(GetClassInfoExW(nullptr, u"RAVOTIDEWELL", &wc));
  EXPECT_NE(wc.hIcon, nullptr);
  EXPECT_NE(wc.hIconSm, nullptr);
  // Both icons must be exactly the handles LoadIconW returns for the program's icon resources.
  EXPECT_EQ(wc.hIcon, LoadIconW(nullptr, kLargeClassIcon));
  EXPECT_EQ(wc.hIconSm, LoadIconW(nullptr, kSmallClassIcon));
  // An unknown class name must fail with ERROR_CLASS_DOES_NOT_EXIST, so the successful lookup
  // above is not a false positive.
  EXPECT_FALSE(GetClassInfoExW(nullptr, u"no such class", &wc));
  EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);
}

TEST_F(SplashWindowTest, WithoutTheIconFontTheCloseBoxIsAnEmptySquare) {
  // With the font resource removed, the close box still paints its panel colour, but no glyph
  // pixels appear.
  ScopedResourceOverride font(RT_FONT, kIconFontResource, std::nullopt);
  StartSplash(96);
  const Surface frame = Show();
  EXPECT_EQ(ClientPixel(frame, 613, 1), kPanel);
  EXPECT_EQ(BrightIn(frame, InFrame(612, 0, 640, 28)).count, 0);
}

// ---- pointer and keys ---------------------------------------------------------

TEST_F(SplashWindowTest, HitTestFindsCloseBoxMinimiseAreaAndCaptionBand) {
  StartSplash(96);
  RECT client;
  GetClientRect(SplashUi::Window, &client);
  const int r = client.right;
  struct Case {
    int x, y;
    LRESULT code;
  };
  // These cases fix the boundaries at width r. The close box starts at r - 27 and covers rows 0 to
  // 27. The minimise area spans r - 55 to r - 29. Elsewhere, rows 4 to 27 form the caption band.
  // Rows 0 to 3 and everything from row 28 down are client area.
  for (const Case& c : {Case{r - 1, 0, HTCLOSE}, Case{r - 27, 27, HTCLOSE}, Case{r - 28, 10, HTCAPTION},
                        Case{r - 29, 10, HTMINBUTTON}, Case{r - 55, 0, HTMINBUTTON}, Case{r - 56, 10, HTCAPTION},
                        Case{100, 3, HTCLIENT}, Case{100, 4, HTCAPTION}, Case{100, 27, HTCAPTION},
                        Case{100, 28, HTCLIENT}, Case{r - 1, 28, HTCLIENT}}) {
    const POINT at = Screen(c.x, c.y);
    EXPECT_EQ(SendMessageW(SplashUi::Window, WM_NCHITTEST, 0, MAKELPARAM(at.x, at.y)), c.code) << c.x << "," << c.y;
    // HoverPart records the last hit code and holds 0 over the client area.
    EXPECT_EQ(SplashDrawing::HoverPart, c.code == HTCLIENT ? 0 : static_cast<int>(c.code));
  }
}

TEST_F(SplashWindowTest, CloseBoxTurnsRedWhileHovered) {
  StartSplash(144);
  Show();
  // Counts the snapshots written so far, so the check further down can tell that the hover frame
  // produced a new file.
  const std::size_t before = std::distance(fs::directory_iterator(snapshots()), fs::directory_iterator());
  // At 144 DPI the close box spans client x 918 to 960, so (945, 20) lies inside it. The red probe
  // at (920, 1) sits two pixels in from its left edge.
  SetCursorPos(Screen(945, 20).x, Screen(945, 20).y);
  Surface frame = Repaint();
  EXPECT_EQ(ClientPixel(frame, 920, 1), kRedPixel) << Hex(ClientPixel(frame, 920, 1));
  EXPECT_GT(BrightIn(frame, InFrame(918, 0, 958, 42)).count, 10) << "the glyph stays white";
  EXPECT_GT(std::distance(fs::directory_iterator(snapshots()), fs::directory_iterator()),
            static_cast<long>(before))
      << "a changed frame is written";
  SetCursorPos(Screen(400, 200).x, Screen(400, 200).y);
  frame = Repaint();
  EXPECT_EQ(ClientPixel(frame, 920, 1), kPanel);
  // Leaving the window from the close box also ends the hover.
  SetCursorPos(Screen(945, 20).x, Screen(945, 20).y);
  Repaint();
  // Screen (0, 0) lies outside the window, which was centred at 480, 270 on the 1920 x 1080
  // screen. Leaving straight from the close box must still clear HoverPart and the red fill.
  SetCursorPos(0, 0);
  frame = Repaint();
  EXPECT_EQ(SplashDrawing::HoverPart, 0);
  EXPECT_EQ(ClientPixel(frame, 920, 1), kPanel);
}

TEST_F(SplashWindowTest, ReleasingOnTheCloseBoxClosesTheWindowReleasingElsewhereDoesNot) {
  StartSplash(96);
  Show();
  const POINT closeBox = Screen(626, 14);
  Click(closeBox, true);
  // A press on the close box followed by a release elsewhere must neither close the window nor set
  // CloseRequested.
  Click(Screen(300, 200), false);
  Pump();
  EXPECT_TRUE(IsWindow(SplashUi::Window));
  EXPECT_FALSE(SplashUi::CloseRequested);

  Click(closeBox, true);
  Click(closeBox, false);
  MSG msg;
  int code = -1;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  code = static_cast<int>(msg.wParam);
  EXPECT_EQ(code, 0) << "WM_DESTROY posts the quit message";
  EXPECT_TRUE(SplashUi::CloseRequested);
  EXPECT_FALSE(IsWindow(SplashUi::Window));
}

TEST_F(SplashWindowTest, CaptionBandDragsTheWindowAndTheMinimiseAreaMinimises) {
  StartSplash(96);
  Show();
  RECT before;
  GetWindowRect(SplashUi::Window, &before);
  Click(Screen(200, 10), true);
  // The press must be handled, starting the drag, before the cursor moves. Otherwise the move and
  // release would arrive first, and the window would stay where it was.
  Pump();  // the press starts the drag
  SetCursorPos(Screen(200, 10).x + 30, Screen(200, 10).y + 20);
  Button(false);
  RECT after;
  GetWindowRect(SplashUi::Window, &after);
  EXPECT_EQ(after.left, before.left + 30);
  EXPECT_EQ(after.top, before.top + 20);

  // At width 640, client x 600 is r - 40, inside the minimise area found by the hit-test cases.
  Click(Screen(600, 10), true);
  Click(Screen(600, 10), false);
  Pump();
  EXPECT_TRUE(GetWindowLongPtrW(SplashUi::Window, GWL_STYLE) & WS_MINIMIZE);
}

TEST_F(SplashWindowTest, EnterAndPlayActOnlyInTheMinimalWindow) {
  StartSplash(96);
  Show();
  INPUT enter[2];
  enter[0].type = enter[1].type = INPUT_KEYBOARD;
  enter[0].ki.wVk = enter[1].ki.wVk = static_cast<std::uint16_t>(VK_RETURN);
  enter[1].ki.dwFlags = KEYEVENTF_KEYUP;
  SendInput(2, enter, sizeof(INPUT));
  SendMessageW(SplashUi::Window, WM_COMMAND, kPlayButtonId, 0);
  // Outside minimal mode, neither Enter nor the play command may post WM_QUIT or set a selection.
  EXPECT_FALSE(PumpSawQuit()) << "the splash window ignores Enter and command 250";
  EXPECT_EQ(MinimalUiSelection, -1);

  MinimalUiMode = true;
  // Three radio buttons stand in for the minimal window's choices. The selection reported is the
  // index of the checked one, and -1 when none is checked.
  for (int i = 0; i < 3; ++i) {
    SplashDrawing::ChoiceButtons.push_back(CreateWindowExW(0, u"Button", u"", WS_CHILD | BS_AUTORADIOBUTTON, 0, 0, 10,
                                                           10, SplashUi::Window, nullptr, nullptr, nullptr));
  }
  SendMessageW(SplashDrawing::ChoiceButtons[1], BM_SETCHECK, BST_CHECKED, 0);
  SendInput(2, enter, sizeof(INPUT));
  EXPECT_TRUE(PumpSawQuit());
  EXPECT_EQ(MinimalUiSelection, 1);
  SendMessageW(SplashDrawing::ChoiceButtons[1], BM_SETCHECK, BST_UNCHECKED, 0);
  SendMessageW(SplashUi::Window, WM_COMMAND, kPlayButtonId, 0);
  EXPECT_TRUE(PumpSawQuit());
  EXPECT_EQ(MinimalUiSelection, -1) << "nothing chosen";
  EXPECT_TRUE(IsWindow(SplashUi::Window)) << "the minimal window's loop ends without destroying it";
}

// ---- the launcher's messages ------------------------------------------------------

TEST_F(SplashWindowTest, LauncherMessagesFromAnotherProcessHaveTheirEffectAndLogLine) {
  test::ScopedMainLog log(temp() / "tidewell.log");
  StartSplash(96);
  // Each step tells the fake launcher to post or send one message, a given number of milliseconds
  // after the previous step.
  auto step = [](int after, int msg, int wParam = 0, int lParam = 0, const char* action = "post") {
    return json{{"after_ms", after}, {"action", action}, {"msg", msg}, {"wparam", wParam}, {"lparam", lParam}};
  };
  json script = {{"steps", json::array({step(0, kMsgSetUpdateChecks, 1), step(10, kMsgManualUpdateCheck),
                                        step(10, kMsgApplyUpdate), step(10, kMsgDownloadProgress, 50, 200, "send"),
                                        step(10, kMsgSetUpdateChecks, 2)})}};
  test::FakeLauncher launcher(temp() / "launcher", script, {"Steam", "480"});
  // Pumping is needed both for posted messages and for the launcher's sent message. The run ends
  // once the last step's log line appears.
  test::WaitUntil([&] {
    Pump();
    return !test::MainLogMessagesContaining(log.path(), "Stopping launcher update check").empty();
  });
  auto entries = test::ReadMainLog(log.path());
  std::vector<std::string> lines;
  for (const auto& e : entries) {
    EXPECT_EQ(e.level, "INFO");
    EXPECT_EQ(e.source, kTidewellUnit);
    lines.push_back(e.message);
  }
  // Five steps give four lines, because the download progress message writes no log line.
  EXPECT_EQ(lines, (std::vector<std::string>{"Starting launcher update check", "Starting manual launcher update check",
                                             "Launcher asked to apply update", "Stopping launcher update check"}));
  // A zero timeout polls the event's state without waiting.
  EXPECT_EQ(WaitForSingleObject(ManualCheckEvent, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(UpdateCheckEvent, 0), WAIT_TIMEOUT) << "wParam 2 disables the checks";
  EXPECT_TRUE(UpdatePendingFlag);
  // 50 of 200 becomes a 0..100 range at position 25, replacing the 0..1000 permille range the
  // window was created with.
  EXPECT_EQ(SendMessageW(SplashUi::ProgressBar, PBM_GETRANGE, 0, 0), 100);
  EXPECT_EQ(SendMessageW(SplashUi::ProgressBar, PBM_GETPOS, 0, 0), 25);
}

TEST_F(SplashWindowTest, RefusesTheLauncherMessagesOfAnotherUser) {
  // Acting as another user requires root, so the test is skipped for other users.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  StartSplash(96);
  EXPECT_TRUE(test::PostAsAnotherUserIsRefused(machine(), temp(), SplashUi::Window, kMsgApplyUpdate));
  Pump();
  EXPECT_FALSE(UpdatePendingFlag);
}

// ---- progress -----------------------------------------------------------------------

TEST_F(SplashWindowTest, PercentProgressOfTheLauncherAndOfInstallsNeverDividesByZero) {
  StartSplash(96);
  struct Case {
    std::int32_t done, total;
    int high, position;
  };
  // Cases: 50/200 gives 25. A total of 0 or below gives range 0 and position 0. INT32_MAX times
  // 100 exceeds 32 bits, so the expected 100 shows the product does not wrap. A done of -5 gives
  // 0, and 199/200 truncates to 99 rather than rounding.
  for (const Case& c : {Case{50, 200, 100, 25}, Case{1, 0, 0, 0}, Case{5, -3, 0, 0}, Case{INT32_MAX, 1, 100, 100},
                        Case{-5, 10, 100, 0}, Case{199, 200, 100, 99}}) {
    for (int viaMessage : {0, 1}) {
      // Each pass first resets the range to 1000 and the position to 7, so values left over from
      // an earlier case cannot pass the checks.
      SendMessageW(SplashUi::ProgressBar, PBM_SETRANGE, 0, MAKELPARAM(0, 1000));
      SendMessageW(SplashUi::ProgressBar, PBM_SETPOS, 7, 0);
      if (viaMessage) {
        // Through uint32, -5 reaches WPARAM as a large unsigned value. The message path must still
        // yield 0, just as the direct call does.
        SendMessageW(SplashUi::Window, kMsgDownloadProgress, static_cast<WPARAM>(static_cast<std::uint32_t>(c.done)),
                     c.total);
      } else {
        SetProgressPercent(c.done, c.total);
      }
      EXPECT_EQ(SendMessageW(SplashUi::ProgressBar, PBM_GETRANGE, 0, 0), c.high) << c.done << "/" << c.total;
      EXPECT_EQ(SendMessageW(SplashUi::ProgressBar, PBM_GETPOS, 0, 0), c.position) << c.done << "/" << c.total;
    }
  }
}

TEST_F(SplashWindowTest, DownloadProgressSamplesAtMostTwiceASecond) {
  test::ScopedMainLog log(temp() / "tidewell.log");
  StartSplash(96);
  std::int64_t now = 0;
  // The clock returns nanoseconds, set from the steps' milliseconds times 1,000,000.
  SplashUi::ProgressClock = [&now] { return now; };
  ResetSplashProgress();
  constexpr double kMiB = 1024.0 * 1024.0;
  struct Step {
    std::int64_t atMs;
    double total, received;
    const char16_t* speed;
    int permille;
  };
  // The speed is the bytes received since the last sample over the time since it, in units of 1024
  // x 1024. At 500 ms, 1 MiB over 0.5 s gives 2.0. At 1500 ms, 3 MiB more over 1.0 s gives 3.0.
  // Steps with a total of 0 or NaN do not take the sample: the next 500 ms step still takes it.
  for (const Step& s : {Step{200, 4 * kMiB, 1 * kMiB, u"", 0},              // too soon after the start
                        Step{500, 0, 1 * kMiB, u"", 0},                     // size not known
                        Step{500, std::nan(""), 1 * kMiB, u"", 0},          // nor this
                        Step{500, 4 * kMiB, 1 * kMiB, u"2.0MB/s", 250},     // first sample
                        Step{900, 4 * kMiB, 3 * kMiB, u"2.0MB/s", 250},     // 0.4 s later: nothing
                        Step{1500, 4 * kMiB, 4 * kMiB, u"3.0MB/s", 1000}}) {
    now = s.atMs * 1000000;
    EXPECT_EQ(OnDownloadProgress(nullptr, s.total, s.received), 0);
    EXPECT_EQ(GetWindowTextW(SplashUi::SpeedText), s.speed) << s.atMs;
    EXPECT_EQ(SplashUi::ProgressPermille, s.permille) << s.atMs;
  }
  // The close box cancels, and that test comes before the size test.
  SplashUi::CloseRequested = true;
  // With CloseRequested set, a call returns 1 even with a total of 0 and logs the cancellation
  // exactly once.
  EXPECT_EQ(OnDownloadProgress(nullptr, 0, 0), 1);
  EXPECT_EQ(test::MainLogMessagesContaining(log.path(), "Cancelling the download").size(), 1u);
}

// The download runs on its own thread; the speed text is sent to the main
// thread, which paints it, and the timer moves the bar.
TEST_F(SplashWindowTest, ADownloadThreadMovesTheBarThroughTheTimer) {
  StartSplash(96);
  ShowWindow(SplashUi::SpeedText, SW_SHOW);
  ShowWindow(SplashUi::ProgressBar, SW_SHOW);
  Show();
  std::atomic<std::int64_t> now{0};
  SplashUi::ProgressClock = [&now] { return now.load(); };
  ResetSplashProgress();
  std::atomic<bool> done{false};
  // The steps are 0.6 s apart, so each one samples: 200 to 800 bytes of 1000. 200 bytes per 0.6 s
  // rounds to 0.0.
  std::thread download([&] {
    for (int step = 1; step <= 4; ++step) {
      now = step * 600'000'000LL;
      OnDownloadProgress(nullptr, 1000.0, step * 200.0);
    }
    done = true;
  });
  // The main thread keeps pumping while the thread runs, so that the speed text it sends to the
  // main thread is handled.
  while (!done) {
    Pump();
    std::this_thread::sleep_for(1ms);
  }
  download.join();
  // The timer procedure is called directly rather than waiting for the timer. It copies the
  // sampled 800 permille into the bar.
  ProgressTimerProc(SplashUi::Window, WM_TIMER, kProgressTimerId, 0);
  const Surface frame = Repaint();
  EXPECT_EQ(SendMessageW(SplashUi::ProgressBar, PBM_GETPOS, 0, 0), 800);
  EXPECT_EQ(GetWindowTextW(SplashUi::SpeedText), u"0.0MB/s");
  EXPECT_GT(BrightIn(frame, InFrame(540, 314, 640, 338)).count, 20);
  // 800 permille of 160 pixels is 128, so pixels 240 to 367 are white and 370 is track grey.
  EXPECT_EQ(ClientPixel(frame, 240 + 127, 213), kWhitePixel) << "four fifths of the bar";
  EXPECT_EQ(ClientPixel(frame, 240 + 130, 213), kTrack);
}

TEST_F(SplashWindowTest, TimerGivesTheBarOnlyAChangedProgressAndOnlyThenRedraws) {
  StartSplash(96);
  ShowWindow(SplashUi::ProgressBar, SW_SHOW);
  Show();
  // Count the positions the timer sends, in front of the bar's own procedures.
  static int positions = 0;
  static WNDPROC next = nullptr;
  positions = 0;
  next = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(
      SplashUi::ProgressBar, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(+[](HWND h, UINT m, WPARAM w, LPARAM l) {
        if (m == PBM_SETPOS) ++positions;
        return CallWindowProcW(next, h, m, w, l);
      })));
  auto snapshotCount = [this] { return std::distance(fs::directory_iterator(snapshots()), fs::directory_iterator()); };
  const auto shown = snapshotCount();
  // 400 permille of 160 pixels is 64, so pixel 300 is filled and pixel 310 is not.
  SplashUi::ProgressPermille = 400;
  ProgressTimerProc(SplashUi::Window, WM_TIMER, kProgressTimerId, 0);
  Surface frame = Repaint();
  EXPECT_EQ(positions, 1);
  EXPECT_EQ(SendMessageW(SplashUi::ProgressBar, PBM_GETPOS, 0, 0), 400);
  EXPECT_EQ(snapshotCount(), shown + 1);
  const int barLeft = 320 - 80;
  EXPECT_EQ(ClientPixel(frame, barLeft + 60, 213), kWhitePixel);
  EXPECT_EQ(ClientPixel(frame, barLeft + 70, 213), kTrack);
  // A second tick with the same ProgressPermille must send no PBM_SETPOS and write no snapshot.
  ProgressTimerProc(SplashUi::Window, WM_TIMER, kProgressTimerId, 0);
  Repaint();
  EXPECT_EQ(positions, 1) << "an unchanged value is not sent again";
  EXPECT_EQ(snapshotCount(), shown + 1) << "nor drawn again";
}

// ---- snapshots and resources -----------------------------------------------------------

TEST_F(SplashWindowTest, SnapshotsAreWrittenOnShowAndOnChange) {
  StartSplash(96);
  auto files = [this] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(snapshots())) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_TRUE(files().empty()) << "a hidden window is not drawn";
  const Surface shown = Show();
  ASSERT_EQ(files().size(), 1u);
  // rfind with position 0 tests the prefix: the name must begin with the program name and this
  // process's id.
  EXPECT_EQ(files()[0].filename().string().rfind("ravotidewell-" + std::to_string(::getpid()) + "-", 0), 0u);
  EXPECT_EQ(ReadPng(files()[0]), shown);
  // Invalidating forces a repaint of an identical frame, which must not add a file.
  InvalidateRect(SplashUi::Window, nullptr, 1);
  Repaint();
  EXPECT_EQ(files().size(), 1u) << "an unchanged frame is not written again";
  SetWindowTextW(SplashUi::StatusText, u"Downloading");
  Repaint();
  EXPECT_EQ(files().size(), 2u);
  // Hiding and then showing again writes a file even though nothing else changed.
  ShowWindow(SplashUi::Window, SW_HIDE);
  Show();
  EXPECT_EQ(files().size(), 3u) << "shown again: written again";
}

TEST_F(SplashWindowTest, ReleasesEveryGdiplusAndGdiObject) {
  const DWORD gdiBefore = GetGuiResources(nullptr, GR_GDIOBJECTS);
  const int faultsBefore = gdiplus::LifetimeFaults();
  StartSplash(144);
  // At 144 DPI, (940, 20) lies on the close box, so the count of GDI objects includes the hover
  // drawing.
  SetCursorPos(Screen(940, 20).x, Screen(940, 20).y);
  Show();
  EXPECT_GT(gdiplus::LiveObjectCount(), 0);
  EXPECT_EQ(GetGuiResources(nullptr, GR_GDIOBJECTS), gdiBefore + 3) << "two brushes and the status font";
  DestroyWindow(SplashUi::Window);
  Pump();
  // DestroySplashResources runs after the window has been destroyed and its messages handled.
  // Every GDI+ object must then be gone, with no new lifetime faults, and the GDI count must be
  // back to where it started.
  DestroySplashResources();
  EXPECT_EQ(gdiplus::LiveObjectCount(), 0);
  EXPECT_EQ(gdiplus::LifetimeFaults(), faultsBefore);
  EXPECT_EQ(GetGuiResources(nullptr, GR_GDIOBJECTS), gdiBefore);
}

}  // namespace
}  // namespace ravo
