// The splash and minimal windows on a real X11 display: a private Xvfb
// server, the window mapped at its size, its screenshot against the headless
// frame, and the close box and an entry clicked through the server's test
// extension, also while another thread shows the window and downloads, as
// the update check does.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "patcher/minimal_window.h"
#include "patcher/splash_window.h"
#include "platform/event.h"
#include "platform/gdi.h"
#include "platform/handle.h"
#include "support/frame_probe.h"
#include "support/https_fixture.h"
#include "support/spawned_process.h"
#include "support/test_machine.h"
#include "support/test_time.h"
#include "updater/downloader.h"
#include "updater/foreground_update.h"
#include "splash_run.h"
#include "support/test_time.h"

// Last: Xlib defines macros (Status, None, Bool) that the headers above use as names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace ravo {
namespace {

namespace fs = std::filesystem;
using namespace platform;
using namespace std::chrono_literals;

// Xvfb from the PATH, empty when it is not installed.
fs::path FindXvfb() {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin";
  for (std::size_t start = 0; start <= folders.size();) {
    const std::size_t end = std::min(folders.find(':', start), folders.size());
    const fs::path candidate = fs::path(folders.substr(start, end - start)) / "Xvfb";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// An Xvfb of its own: the server picks a free display number and reports it.
class Xvfb {
 public:
  explicit Xvfb(const fs::path& program)
      : process_(program, {"Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"}) {
    const std::string number = process_.ReadLine();
    if (!number.empty()) name_ = ":" + number;
  }
  const std::string& name() const { return name_; }

 private:
  test::SpawnedProcess process_;
  std::string name_;
};

using test::Pump;

// Pumps this thread's messages until `done` holds or 10 seconds (stretched) pass.
bool PumpUntil(const std::function<bool()>& done) {
  return test::WaitUntil([&] {
    if (done()) return true;
    Pump();
    return false;
  });
}

// A private Xvfb at 96 DPI, and a connection of the test's own that looks at
// the program's window and moves and clicks the pointer as a user would; a
// download server for the windows that show a download.
class DisplayTest : public test::HttpsTest {
 protected:
  void SetUp() override {
    const fs::path program = FindXvfb();
    if (program.empty()) GTEST_SKIP() << "Xvfb is not installed";
    xvfb_ = std::make_unique<Xvfb>(program);
    ASSERT_FALSE(xvfb_->name().empty()) << "Xvfb did not start";
    env_.Set("DISPLAY", xvfb_->name());
    WriteMachineFacts(R"({"display": {"dpi": 96}})");
    user_ = XOpenDisplay(xvfb_->name().c_str());
    ASSERT_NE(user_, nullptr);
    ForgetScreenDpi();
    RegisterPatcherWindowClass();
  }

  void TearDown() override {
    if (user_) XCloseDisplay(user_);
  }

  // The mapped X window of class "ravotidewell", or 0.
  ::Window FindMapped() {
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    ::Window found = 0;
    if (!XQueryTree(user_, DefaultRootWindow(user_), &root, &parent, &children, &count)) return 0;
    for (unsigned i = 0; i < count; ++i) {
      XClassHint hint{};
      XWindowAttributes attributes{};
      if (XGetClassHint(user_, children[i], &hint)) {
        const bool splash = hint.res_class && std::string(hint.res_class) == "ravotidewell";
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        if (splash && XGetWindowAttributes(user_, children[i], &attributes) &&
            attributes.map_state == IsViewable) {
          found = children[i];
        }
      }
    }
    if (children) XFree(children);
    return found;
  }

  // The window's pixels as the server shows them.
  Surface Screenshot(::Window xid, int width, int height) {
    Surface shot(width, height);
    XImage* image = XGetImage(user_, xid, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes,
                              ZPixmap);
    if (!image) return {};
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        shot.pixels[static_cast<std::size_t>(y) * width + x] = 0xFF000000u | (XGetPixel(image, x, y) & 0xFFFFFF);
      }
    }
    XDestroyImage(image);
    return shot;
  }

  // Waits until the server shows exactly the frame that painting made last.
  bool ShowsTheHeadlessFrame(::Window xid, HWND window) {
    return PumpUntil([&] {
      UpdateWindow(window);
      const Surface frame = WindowImage(window);
      return !frame.empty() && Screenshot(xid, frame.width, frame.height) == frame;
    });
  }

  void MovePointer(int x, int y) {
    XTestFakeMotionEvent(user_, -1, x, y, CurrentTime);
    XFlush(user_);
  }

  void ClickPointer() {
    XTestFakeButtonEvent(user_, 1, True, CurrentTime);
    XTestFakeButtonEvent(user_, 1, False, CurrentTime);
    XFlush(user_);
  }

  std::unique_ptr<Xvfb> xvfb_;
  Display* user_ = nullptr;
};

class SplashDisplayTest : public DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(CreateSplashWindow());
  }

  void TearDown() override {
    test::EndSplashRun();
    DisplayTest::TearDown();
  }
};

TEST_F(SplashDisplayTest, RealWindowMatchesTheHeadlessFrameAndClosesFromItsCloseBox) {
  ShowWindow(SplashUi::Window, SW_SHOW);
  UpdateWindow(SplashUi::Window);
  ::Window xid = 0;
  ASSERT_TRUE(PumpUntil([&] { return (xid = FindMapped()) != 0; })) << "the window is mapped";
  XWindowAttributes attributes{};
  ASSERT_TRUE(XGetWindowAttributes(user_, xid, &attributes));
  EXPECT_EQ(attributes.width, 640);
  EXPECT_EQ(attributes.height, 360);
  EXPECT_EQ(attributes.x, (1920 - 640) / 2) << "centred on the X screen";
  EXPECT_EQ(attributes.y, (1080 - 360) / 2);
  EXPECT_TRUE(ShowsTheHeadlessFrame(xid, SplashUi::Window));

  // Hovering the close box through the server turns it red, on screen too.
  const int closeX = attributes.x + 1 + 626;
  const int closeY = attributes.y + 1 + 14;
  MovePointer(closeX, closeY);
  ASSERT_TRUE(PumpUntil([] { return SplashDrawing::HoverPart == HTCLOSE; }));
  EXPECT_TRUE(ShowsTheHeadlessFrame(xid, SplashUi::Window));
  EXPECT_EQ(Screenshot(xid, 640, 360).At(1 + 614, 1 + 1) & 0xFFFFFF, 0xFF0000u);

  // A click on it ends the message loop the way the close box does.
  ClickPointer();
  // A stuck loop would end after 10 s with code 99 instead.
  SetTimer(nullptr, 0, 10000, [](HWND, UINT, UINT_PTR, DWORD) { PostQuitMessage(99); });
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  EXPECT_EQ(msg.wParam, 0u);
  EXPECT_TRUE(SplashUi::CloseRequested);
  EXPECT_FALSE(IsWindow(SplashUi::Window));
  XSync(user_, False);
  EXPECT_EQ(FindMapped(), 0u) << "the X window went with it";
}

TEST_F(SplashDisplayTest, CaptionDragMovesTheRealWindow) {
  ShowWindow(SplashUi::Window, SW_SHOW);
  ::Window xid = 0;
  ASSERT_TRUE(PumpUntil([&] { return (xid = FindMapped()) != 0; }));
  MovePointer(640 + 200, 360 + 12);
  XTestFakeButtonEvent(user_, 1, True, CurrentTime);
  XFlush(user_);
  ASSERT_TRUE(PumpUntil([] {
    POINT p;
    return GetCursorPos(&p) && p.x == 840;
  }));
  Pump();
  MovePointer(640 + 200 + 50, 360 + 12 + 40);
  XTestFakeButtonEvent(user_, 1, False, CurrentTime);
  XFlush(user_);
  RECT moved{};
  ASSERT_TRUE(PumpUntil([&] { return GetWindowRect(SplashUi::Window, &moved) && moved.left == 690; }));
  EXPECT_EQ(moved.top, 400);
  XWindowAttributes attributes{};
  EXPECT_TRUE(PumpUntil([&] {
    XSync(user_, False);
    return XGetWindowAttributes(user_, xid, &attributes) && attributes.x == 690 && attributes.y == 400;
  }));
}

// As the program runs: the main thread made the splash and pumps its
// messages, while the update-check thread shows the window and downloads
// (the server stalls mid-body). Through the display, the close box turns
// red under the pointer, and a click cancels the download and closes the
// window.
TEST_F(SplashDisplayTest, CloseBoxWorksWhileTheUpdateCheckThreadShowsTheWindowAndDownloads) {
  server_->Script("/launcher/release/pkg.zip",
                  test::ScriptedResponse{.body = test::RandomBytes(1 << 20, 3), .stallAfter = 64 * 1024});
  std::atomic<int> completions{0};
  std::atomic<bool> succeeded{false};
  std::atomic<bool> finished{false};
  std::thread updateCheck([&] {
    ShowDownloadingState(true);
    Downloader downloader;
    DownloaderHooks hooks;
    hooks.hasDefaultRoute = [] { return true; };
    hooks.limits.lowSpeedSeconds = 600;  // only the cancel ends the stalled transfer
    downloader.SetHooks(hooks);
    DownloadRequest request;
    request.Folder = temp() / "dl";
    request.Quiet = true;
    request.OnProgress = OnDownloadProgress;
    request.OnComplete = [&](const fs::path&, bool ok) {
      succeeded = ok;
      ++completions;
    };
    DownloadToFolder(downloader, DownloadUrl("/launcher/release/pkg.zip"), std::move(request));
    finished = true;
  });
  // Whatever fails below, the download is cancelled and the thread's sends
  // to the window are served before it is joined.
  struct CancelAndJoin {
    std::thread& thread;
    std::atomic<bool>& finished;
    ~CancelAndJoin() {
      SplashUi::CloseRequested = true;
      test::WaitUntil([&] {
        Pump();
        return finished.load();
      }, 60s);
      thread.join();
    }
  } joiner{updateCheck, finished};

  ::Window xid = 0;
  ASSERT_TRUE(test::WaitUntil([&] {
    Pump();
    return (xid = FindMapped()) != 0;
  })) << "the window is mapped";
  // Pumping meanwhile: the thread's sends (status text, bar) wait for this one.
  ASSERT_TRUE(test::WaitUntil([&] {
    Pump();
    return !server_->Requests().empty();
  })) << "the download runs";
  XWindowAttributes attributes{};
  ASSERT_TRUE(XGetWindowAttributes(user_, xid, &attributes));

  MovePointer(attributes.x + 1 + 626, attributes.y + 1 + 14);
  ASSERT_TRUE(test::WaitUntil([] {
    Pump();
    return SplashDrawing::HoverPart == HTCLOSE;
  })) << "the close box is hovered";
  EXPECT_TRUE(ShowsTheHeadlessFrame(xid, SplashUi::Window));
  EXPECT_EQ(Screenshot(xid, 640, 360).At(1 + 614, 1 + 1) & 0xFFFFFF, 0xFF0000u) << "and red on screen";

  ClickPointer();
  // A stuck loop ends at the limit with code 99 instead.
  SetTimer(nullptr, 0, static_cast<UINT>(test::Limit(10s).count()),
           [](HWND, UINT, UINT_PTR, DWORD) { PostQuitMessage(99); });
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  EXPECT_EQ(msg.wParam, 0u);
  EXPECT_TRUE(SplashUi::CloseRequested);
  EXPECT_FALSE(IsWindow(SplashUi::Window));
  ASSERT_TRUE(test::WaitUntil([&] { return completions == 1; }, 30s)) << "the download ended";
  EXPECT_FALSE(succeeded) << "cancelled, not finished";
}

// The minimal window on the display: the same frame as headless, with its
// picture, entries and Play; a real click on an entry checks it on screen.
class MinimalDisplayTest : public DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(CreateMinimalUiWindow(ui_, {"DirectX 11", "DirectX 12", "Vulkan"}));
  }

  void TearDown() override {
    ReleaseMinimalUi(ui_);
    if (IsWindow(ui_.window)) DestroyWindow(ui_.window);
    Pump();  // takes the quit message that the window's end posts
    DisplayTest::TearDown();
  }

  MinimalUi ui_;
};

TEST_F(MinimalDisplayTest, RealWindowMatchesTheHeadlessFrameAndAClickChecksAnEntry) {
  ::Window xid = 0;
  ASSERT_TRUE(PumpUntil([&] { return (xid = FindMapped()) != 0; })) << "the window is mapped";
  XWindowAttributes attributes{};
  ASSERT_TRUE(XGetWindowAttributes(user_, xid, &attributes));
  EXPECT_EQ(attributes.width, 400);
  EXPECT_EQ(attributes.height, 184);
  EXPECT_TRUE(ShowsTheHeadlessFrame(xid, ui_.window));

  const MinimalUiLayout layout = LayOutMinimalUi(3, 96, 96);
  const RECT& vulkan = layout.choices[2];
  MovePointer(attributes.x + 1 + vulkan.left + 60, attributes.y + 1 + (vulkan.top + vulkan.bottom) / 2);
  ClickPointer();
  ASSERT_TRUE(PumpUntil([&] { return SendMessageW(ui_.choiceButtons[2], BM_GETCHECK, 0, 0) == 1; }));
  EXPECT_EQ(SendMessageW(ui_.choiceButtons[0], BM_GETCHECK, 0, 0), 0);
  EXPECT_TRUE(ShowsTheHeadlessFrame(xid, ui_.window)) << "the screen shows the new check";

  // The close box turns red on screen while the pointer is on it.
  MovePointer(attributes.x + 1 + layout.closeBox.left + 14, attributes.y + 1 + 14);
  ASSERT_TRUE(PumpUntil([&] { return ui_.hoverPart == HTCLOSE; }));
  EXPECT_TRUE(ShowsTheHeadlessFrame(xid, ui_.window));
  EXPECT_EQ(Screenshot(xid, 400, 184).At(1 + layout.closeBox.left + 1, 1 + 1) & 0xFFFFFF, 0xFF0000u);
}

}  // namespace
}  // namespace ravo
