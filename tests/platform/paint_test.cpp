// Painting windows: the frame, the class brush, the standard controls in
// their parent's frame, hidden windows, and pointer input through static
// controls to their parent.
#include <vector>

#include <gtest/gtest.h>

#include "platform/gdi.h"
#include "platform/window.h"
#include "support/test_machine.h"

namespace ravo::platform {
namespace {

std::vector<MSG> g_received;
LRESULT RecordingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_NCHITTEST || msg == WM_MOUSEMOVE || msg == WM_LBUTTONDOWN) {
    MSG m{};
    m.hwnd = hwnd;
    m.message = msg;
    m.wParam = wParam;
    m.lParam = lParam;
    g_received.push_back(m);
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

class PaintTest : public test::MachineTest {
 protected:
  PaintTest() {
    brush_ = CreateSolidBrush(RGB(0, 0, 128));
    WNDCLASSEXW wc;
    wc.lpfnWndProc = RecordingProc;
    wc.hbrBackground = brush_;
    wc.lpszClassName = u"PaintTestWindow";
    RegisterClassExW(&wc);
    window_ = CreateWindowExW(0, u"PaintTestWindow", u"", WS_POPUP | WS_BORDER, 10, 10, 202, 102, nullptr, nullptr,
                              nullptr, nullptr);
  }
  ~PaintTest() override {
    DestroyWindow(window_);
    UnregisterClassW(u"PaintTestWindow", nullptr);
    DeleteObject(brush_);
    g_received.clear();
  }
  HBRUSH brush_ = nullptr;
  HWND window_ = nullptr;
};

TEST_F(PaintTest, ControlsDrawInTheirParentsFrameOverTheClassBrush) {
  CreateWindowExW(0, u"Static", u"Hello", WS_CHILD | WS_VISIBLE, 10, 10, 100, 20, window_, nullptr, nullptr, nullptr);
  HWND bar = CreateWindowExW(0, u"msctls_progress32", nullptr, WS_CHILD | WS_VISIBLE, 0, 50, 100, 10, window_, nullptr,
                             nullptr, nullptr);
  SendMessageW(bar, PBM_SETPOS, 25, 0);
  CreateWindowExW(0, u"Static", u"", WS_CHILD, 150, 50, 40, 40, window_, nullptr, nullptr, nullptr);  // hidden
  UpdateWindow(window_);
  EXPECT_TRUE(WindowImage(window_).empty()) << "a hidden window is not painted";

  ShowWindow(window_, SW_SHOW);
  UpdateWindow(window_);
  const Surface frame = WindowImage(window_);
  ASSERT_EQ(frame.width, 202);
  auto at = [&](int x, int y) { return frame.At(x + 1, y + 1) & 0xFFFFFF; };  // client coordinates
  EXPECT_EQ(frame.At(0, 0) & 0xFFFFFF, 0x646464u) << "the WS_BORDER frame";
  EXPECT_EQ(at(5, 5), 0x000080u) << "the class brush";
  EXPECT_EQ(at(160, 60), 0x000080u) << "the hidden static is not drawn";
  // The static: face colour with dark text (black on the face by default).
  EXPECT_EQ(at(109, 29), 0xF0F0F0u);
  int dark = 0;
  for (int y = 10; y < 30; ++y) {
    for (int x = 10; x < 110; ++x) dark += (at(x, y) & 0xFF) < 0x60;
  }
  EXPECT_GT(dark, 20) << "the text";
  // The bar: a quarter in the highlight colour, then its background.
  EXPECT_EQ(at(10, 55), 0x0078D7u);
  EXPECT_EQ(at(40, 55), 0xF0F0F0u);
  // An empty range draws no bar instead of dividing by zero.
  SendMessageW(bar, PBM_SETRANGE, 0, MAKELPARAM(0, 0));
  UpdateWindow(window_);
  EXPECT_EQ(WindowImage(window_).At(11, 56) & 0xFFFFFF, 0xF0F0F0u);
}

TEST_F(PaintTest, PointerOverAStaticReachesItsParent) {
  CreateWindowExW(0, u"Static", u"x", WS_CHILD | WS_VISIBLE, 10, 10, 50, 20, window_, nullptr, nullptr, nullptr);
  ShowWindow(window_, SW_SHOW);
  // Client (20, 15) of the window, which lies at (10, 10) with a one-pixel frame.
  SetCursorPos(31, 26);
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  ASSERT_EQ(g_received.size(), 2u);
  EXPECT_EQ(g_received[0].message, WM_NCHITTEST);
  EXPECT_EQ(g_received[0].hwnd, window_);
  EXPECT_EQ(g_received[1].message, WM_MOUSEMOVE);
  EXPECT_EQ(GET_X_LPARAM(g_received[1].lParam), 20);
  EXPECT_EQ(GET_Y_LPARAM(g_received[1].lParam), 15);
  g_received.clear();
  SetCursorPos(10, 10);  // on the frame
  EXPECT_EQ(SendMessageW(window_, WM_NCHITTEST, 0, MAKELPARAM(10, 10)), HTBORDER);
  EXPECT_EQ(SendMessageW(window_, WM_NCHITTEST, 0, MAKELPARAM(5, 5)), HTNOWHERE);
}

}  // namespace
}  // namespace ravo::platform
