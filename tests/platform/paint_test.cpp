// Painting windows: the frame, the class brush, the standard controls in
// their parent's frame, hidden windows, pointer input through static
// controls to their parent, and buttons pressed and clicked by the pointer.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/gdi.h"
#include "platform/paint_internal.h"
#include "platform/window.h"
#include "support/frame_probe.h"
#include "support/test_machine.h"

namespace ravo::platform {
namespace {

using test::DarkIn;
using test::Hex;
using test::Pump;

std::vector<MSG> g_received;
LRESULT RecordingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_NCHITTEST || msg == WM_MOUSEMOVE || msg == WM_LBUTTONDOWN || msg == WM_COMMAND) {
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

// The fonts folder is a machine fact: what is found in place of a font is
// refused at once, never waited on or read whole when it is far too large.
TEST(FontFileTest, OnlyAFontSizedRegularFileIsReadAsAFont) {
  namespace fs = std::filesystem;
  test::TempDir dir;
  const fs::path font = dir.path() / "DejaVuSans.ttf";
  ASSERT_NE(paint_detail::FontFace::FromFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"), nullptr);
  struct Case {
    const char* name;
    void (*make)(const fs::path& file);
  } const cases[] = {
      {"fifo", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
      {"folder", [](const fs::path& f) { fs::create_directory(f); }},
      {"dangling link", [](const fs::path& f) { fs::create_symlink(f.parent_path() / "nowhere", f); }},
      {"oversized file",
       [](const fs::path& f) {
         fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", f);
         fs::resize_file(f, 64u * 1024 * 1024 + 1);  // sparse past the font's end
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(font);
    EXPECT_EQ(paint_detail::FontFace::FromFile(font), nullptr);
    fs::remove_all(font);
  }
}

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

// Buttons of every type the program makes, at two screen DPIs: each is drawn
// inside its own rectangle only, the radio mark at the DPI's size with a dot
// only while checked, the push buttons' faces with their edges and labels.
TEST_F(PaintTest, ButtonsDrawTheirMarkFaceAndLabelInsideTheirRectangles) {
  for (int dpi : {96, 144}) {
    SCOPED_TRACE(dpi);
    WriteMachineFacts(R"({"display": {"dpi": )" + std::to_string(dpi) + "}}");
    struct Control {
      const char16_t* text;
      DWORD type;
      RECT rect;  // client coordinates
    };
    const Control controls[] = {{u"First", BS_AUTORADIOBUTTON, {10, 10, 100, 35}},
                                {u"Second", BS_AUTORADIOBUTTON, {10, 50, 100, 75}},
                                {u"OK", BS_PUSHBUTTON, {110, 10, 190, 40}},
                                {u"Play", BS_DEFPUSHBUTTON, {110, 55, 190, 85}}};
    std::vector<HWND> buttons;
    for (const Control& c : controls) {
      buttons.push_back(CreateWindowExW(0, u"Button", c.text, WS_CHILD | WS_VISIBLE | c.type, c.rect.left, c.rect.top,
                                        c.rect.right - c.rect.left, c.rect.bottom - c.rect.top, window_, nullptr,
                                        nullptr, nullptr));
    }
    SendMessageW(buttons[0], BM_SETCHECK, BST_CHECKED, 0);
    ShowWindow(window_, SW_SHOW);
    UpdateWindow(window_);
    const Surface frame = WindowImage(window_);
    auto at = [&](int x, int y) { return frame.At(x + 1, y + 1) & 0xFFFFFF; };
    auto inFrame = [](RECT r) { return RECT{r.left + 1, r.top + 1, r.right + 1, r.bottom + 1}; };

    for (const Control& c : controls) {
      SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)).c_str());
      const RECT& r = c.rect;
      for (POINT outside : {POINT{r.left - 1, r.top}, POINT{r.right, r.bottom - 1}, POINT{r.left, r.top - 1},
                            POINT{r.right - 1, r.bottom}}) {
        EXPECT_EQ(at(outside.x, outside.y), 0x000080u) << "nothing outside: " << outside.x << "," << outside.y;
      }
      EXPECT_GT(DarkIn(frame, inFrame(r)).count, 10) << "a label or mark";
    }

    // The radio mark: 13 pixels at 96 DPI, on the left, vertically centred;
    // its middle is dark (the dot) when checked and white when not.
    const int mark = 13 * dpi / 96;
    for (int i : {0, 1}) {
      const RECT& r = controls[i].rect;
      const int middleY = r.top + (r.bottom - r.top) / 2;
      const test::Pixels ring = DarkIn(frame, inFrame(RECT{r.left, r.top, r.left + mark + 1, r.bottom}));
      EXPECT_EQ(ring.box.left - 1, r.left);
      EXPECT_NEAR(ring.box.right - ring.box.left, mark, 1);
      EXPECT_NEAR(ring.box.bottom - ring.box.top, mark, 1);
      EXPECT_NEAR((ring.box.top + ring.box.bottom) / 2.0 - 1, middleY, 1.0);
      EXPECT_EQ(at(r.left + mark / 2, middleY), i == 0 ? 0x333333u : 0xFFFFFFu) << Hex(at(r.left + mark / 2, middleY));
      const test::Pixels label = DarkIn(frame, inFrame(RECT{r.left + mark + 1, r.top, r.right, r.bottom}));
      EXPECT_GT(label.count, 10) << "the label right of the mark";
    }

    // Push buttons: the face, a one-unit grey edge or a two-unit highlight
    // edge for the default button, and the label in the middle.
    const int unit = dpi / 96;
    const RECT& ok = controls[2].rect;
    const RECT& play = controls[3].rect;
    EXPECT_EQ(at(ok.left + 3 * unit, ok.top + 3 * unit), 0xE1E1E1u);
    EXPECT_EQ(at(ok.left, ok.top + 5), 0xADADADu);
    EXPECT_EQ(at(ok.left + unit, ok.top + 5), 0xE1E1E1u);
    EXPECT_EQ(at(play.left, play.top + 5), 0x0078D7u);
    EXPECT_EQ(at(play.left + 2 * unit - 1, play.bottom - 1 - 2 * unit + 1), 0x0078D7u);
    EXPECT_EQ(at(play.left + 2 * unit, play.top + 5), 0xE1E1E1u);
    for (const RECT* r : {&ok, &play}) {
      const test::Pixels label = DarkIn(frame, inFrame(*r));
      EXPECT_NEAR((label.box.left + label.box.right) / 2.0 - 1, (r->left + r->right) / 2.0, 2.0);
      EXPECT_NEAR((label.box.top + label.box.bottom) / 2.0 - 1, (r->top + r->bottom) / 2.0, 3.0);
    }
    for (HWND b : buttons) DestroyWindow(b);
  }
}

// A press shows the button pushed and holds the pointer; the release clicks
// it only over the button. A clicked radio button takes the check from its
// sibling and both are drawn again.
TEST_F(PaintTest, AReleaseOverAPressedButtonClicksItAndOneElsewhereDoesNot) {
  HWND first = CreateWindowExW(0, u"Button", u"A", WS_CHILD | WS_VISIBLE | BS_AUTORADIOBUTTON, 10, 10, 80, 20,
                               window_, reinterpret_cast<HMENU>(200), nullptr, nullptr);
  HWND second = CreateWindowExW(0, u"Button", u"B", WS_CHILD | WS_VISIBLE | BS_AUTORADIOBUTTON, 10, 40, 80, 20,
                                window_, reinterpret_cast<HMENU>(200), nullptr, nullptr);
  HWND push = CreateWindowExW(0, u"Button", u"Go", WS_CHILD | WS_VISIBLE | BS_DEFPUSHBUTTON, 110, 40, 80, 30,
                              window_, reinterpret_cast<HMENU>(250), nullptr, nullptr);
  SendMessageW(first, BM_SETCHECK, BST_CHECKED, 0);
  ShowWindow(window_, SW_SHOW);
  // The window lies at (10, 10) with a one-pixel frame: client (x, y) is at (x + 11, y + 11).
  auto pointer = [](int x, int y, DWORD flags) {
    SetCursorPos(x + 11, y + 11);
    INPUT input;
    input.type = INPUT_MOUSE;
    input.mi.dwFlags = flags;
    if (flags) SendInput(1, &input, sizeof input);
    Pump();
  };
  auto frame = [&] {
    Pump();
    UpdateWindow(window_);
    return WindowImage(window_);
  };
  // Frame coordinates are client coordinates plus the frame's pixel.
  auto middleOfMark = [&](const Surface& f, int top) { return f.At(1 + 10 + 6, 1 + top + 10) & 0xFFFFFF; };
  const Surface before = frame();
  EXPECT_EQ(middleOfMark(before, 40), 0xFFFFFFu);

  pointer(50, 50, MOUSEEVENTF_LEFTDOWN);
  Surface pressed = frame();
  EXPECT_EQ(middleOfMark(pressed, 40), 0xCCE4F7u) << "pushed: " << Hex(middleOfMark(pressed, 40));
  EXPECT_EQ(GetCapture(), second);
  pointer(150, 20, 0);  // slides off over another control: still captured, no longer pushed
  EXPECT_EQ(middleOfMark(frame(), 40), 0xFFFFFFu);
  pointer(150, 20, MOUSEEVENTF_LEFTUP);
  EXPECT_EQ(GetCapture(), nullptr);
  EXPECT_EQ(SendMessageW(second, BM_GETCHECK, 0, 0), 0) << "released elsewhere: no click";
  EXPECT_TRUE(frame() == before);

  pointer(50, 50, MOUSEEVENTF_LEFTDOWN);
  pointer(52, 48, MOUSEEVENTF_LEFTUP);
  EXPECT_EQ(SendMessageW(second, BM_GETCHECK, 0, 0), 1);
  EXPECT_EQ(SendMessageW(first, BM_GETCHECK, 0, 0), 0);
  const Surface after = frame();
  EXPECT_EQ(middleOfMark(after, 40), 0x333333u) << "the clicked radio shows its dot";
  EXPECT_EQ(middleOfMark(after, 10), 0xFFFFFFu) << "the other lost it";

  pointer(150, 55, MOUSEEVENTF_LEFTDOWN);
  EXPECT_EQ(frame().At(1 + 150, 1 + 42) & 0xFFFFFF, 0xCCE4F7u) << "the pushed face";
  pointer(150, 55, MOUSEEVENTF_LEFTUP);
  std::vector<std::pair<WPARAM, LPARAM>> commands;
  for (const MSG& m : g_received) {
    if (m.message == WM_COMMAND) commands.emplace_back(m.wParam, m.lParam);
  }
  EXPECT_EQ(commands, (std::vector<std::pair<WPARAM, LPARAM>>{{200, reinterpret_cast<LPARAM>(second)},
                                                              {250, reinterpret_cast<LPARAM>(push)}}));
}

}  // namespace
}  // namespace ravo::platform
