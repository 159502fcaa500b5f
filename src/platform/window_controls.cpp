// The standard controls the program creates: static texts, buttons and the
// progress bar. They keep the state that their messages set and read, as the
// Windows controls answer it, and draw themselves when painted.
#include <algorithm>
#include <utility>

#include "platform/gdi.h"
#include "platform/paint_internal.h"
#include "platform/window.h"
#include "platform/window_internal.h"

namespace ravo::platform::window_detail {

namespace {

// Runs `change` on the window's record under the lock; 0 for a gone window.
template <typename F>
LRESULT WithControl(HWND hwnd, F change) {
  std::lock_guard lock(S().mu);
  if (!IsLocalHwnd(hwnd)) return 0;
  auto it = S().windows.find(HwndId(hwnd));
  return it == S().windows.end() ? 0 : change(*it->second);
}

using paint_detail::Canvas;

constexpr DWORD kDefaultColour = 0xFF000000;  // CLR_DEFAULT
constexpr DWORD kHighlight = 0xD77800;        // the system highlight, 0x00BBGGRR
constexpr DWORD kStaticTypeMask = 0x1F;
constexpr DWORD kStaticRight = 0x2;

LRESULT MakeRange(int low, int high) {
  return static_cast<LRESULT>((static_cast<std::uint32_t>(high & 0xFFFF) << 16) | (low & 0xFFFF));
}

LRESULT ProgressBarProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case PBM_SETRANGE:
    case PBM_SETRANGE32:
      return WithControl(hwnd, [&](Window& w) {
        LRESULT previous = MakeRange(w.rangeMin, w.rangeMax);
        if (msg == PBM_SETRANGE) {
          w.rangeMin = static_cast<int>(lParam & 0xFFFF);
          w.rangeMax = static_cast<int>((lParam >> 16) & 0xFFFF);
        } else {
          w.rangeMin = static_cast<int>(wParam);
          w.rangeMax = static_cast<int>(lParam);
        }
        w.position = std::clamp(w.position, w.rangeMin, std::max(w.rangeMin, w.rangeMax));
        MarkDirtyLocked(w);
        return previous;
      });
    case PBM_SETPOS:
      return WithControl(hwnd, [&](Window& w) {
        LRESULT previous = w.position;
        w.position = std::clamp(static_cast<int>(wParam), w.rangeMin, std::max(w.rangeMin, w.rangeMax));
        if (w.position != previous) MarkDirtyLocked(w);
        return previous;
      });
    case PBM_GETPOS:
      return WithControl(hwnd, [](Window& w) { return static_cast<LRESULT>(w.position); });
    case PBM_GETRANGE:
      return WithControl(hwnd, [&](Window& w) { return static_cast<LRESULT>(wParam ? w.rangeMin : w.rangeMax); });
    case PBM_SETBARCOLOR:
    case PBM_SETBKCOLOR:
      return WithControl(hwnd, [&](Window& w) {
        DWORD& colour = msg == PBM_SETBARCOLOR ? w.barColor : w.backColor;
        LRESULT previous = colour;
        colour = static_cast<DWORD>(lParam);
        if (static_cast<DWORD>(previous) != colour) MarkDirtyLocked(w);
        return previous;
      });
    case WM_ERASEBKGND: {
      const DWORD back = static_cast<DWORD>(WithControl(hwnd, [](Window& w) { return LRESULT(w.backColor); }));
      RECT client;
      GetClientRect(hwnd, &client);
      Canvas canvas;
      if (paint_detail::CanvasOf(reinterpret_cast<HDC>(wParam), &canvas)) {
        const DWORD colour = back == kDefaultColour ? GetSysColor(COLOR_3DFACE) : back;
        paint_detail::FillRect(canvas, client, paint_detail::ArgbOf(colour));
      }
      return 1;
    }
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(hwnd, &paint);
      struct {
        int low, high, position;
        DWORD bar;
      } state{};
      WithControl(hwnd, [&](Window& w) {
        state = {w.rangeMin, w.rangeMax, w.position, w.barColor};
        return LRESULT{0};
      });
      RECT client;
      GetClientRect(hwnd, &client);
      Canvas canvas;
      // An empty range (0..0) shows no bar rather than dividing by zero.
      if (state.high > state.low && paint_detail::CanvasOf(dc, &canvas)) {
        const long long filled =
            static_cast<long long>(state.position - state.low) * client.right / (state.high - state.low);
        paint_detail::FillRect(canvas, RECT{0, 0, static_cast<int>(filled), client.bottom},
                               paint_detail::ArgbOf(state.bar == kDefaultColour ? kHighlight : state.bar));
      }
      EndPaint(hwnd, &paint);
      return 0;
    }
    default:
      return DefWindowProcW(hwnd, msg, wParam, lParam);
  }
}

// Asks the parent of a static text or radio button for its colours
// (WM_CTLCOLORSTATIC sets the DC's text colour and mode) and fills the client
// area with the brush it answers; the face colour without one.
void FillWithParentColours(HWND hwnd, HDC dc, const RECT& client) {
  HWND parent = GetParent(hwnd);
  auto brush = parent ? reinterpret_cast<HBRUSH>(SendMessageW(parent, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc),
                                                              reinterpret_cast<LPARAM>(hwnd)))
                      : nullptr;
  FillRect(dc, &client, brush ? brush : GetSysColorBrush(COLOR_3DFACE));
}

// The control's text in its WM_SETFONT font.
void DrawControlText(HWND hwnd, HDC dc, RECT box, UINT format) {
  if (auto font = reinterpret_cast<HFONT>(SendMessageW(hwnd, WM_GETFONT, 0, 0))) SelectObject(dc, font);
  const WString text = GetWindowTextW(hwnd);
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &box, format);
}

// A static text draws its text (in its WM_SETFONT font, aligned by its style)
// on the brush and colours its parent gives with WM_CTLCOLORSTATIC; an
// owner-drawn one asks its parent with WM_DRAWITEM. It is transparent to the
// pointer, as a static without SS_NOTIFY is.
LRESULT StaticProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_NCHITTEST:
      return HTTRANSPARENT;
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(hwnd, &paint);
      RECT client;
      GetClientRect(hwnd, &client);
      const auto style = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE));
      const DWORD type = style & kStaticTypeMask;
      HWND parent = GetParent(hwnd);
      if (type == SS_OWNERDRAW) {
        DRAWITEMSTRUCT item;
        item.CtlType = ODT_STATIC;
        item.CtlID = static_cast<UINT>(GetWindowLongPtrW(hwnd, GWLP_ID));
        item.itemAction = ODA_DRAWENTIRE;
        item.hwndItem = hwnd;
        item.hDC = dc;
        item.rcItem = client;
        if (parent) SendMessageW(parent, WM_DRAWITEM, item.CtlID, reinterpret_cast<LPARAM>(&item));
      } else {
        FillWithParentColours(hwnd, dc, client);
        const UINT align = type == SS_CENTER ? DT_CENTER : type == kStaticRight ? DT_RIGHT : DT_LEFT;
        DrawControlText(hwnd, dc, client, align);
      }
      EndPaint(hwnd, &paint);
      return 0;
    }
    default:
      return DefWindowProcW(hwnd, msg, wParam, lParam);
  }
}

// ---- buttons ------------------------------------------------------------------

constexpr DWORD kButtonTypeMask = 0x0F;

// The light theme's button colours (0xAARRGGBB).
constexpr std::uint32_t kMarkRing = 0xFF333333;
constexpr std::uint32_t kMarkFill = 0xFFFFFFFF;
constexpr std::uint32_t kPressedEdge = 0xFF005499;
constexpr std::uint32_t kPressedFill = 0xFFCCE4F7;
constexpr std::uint32_t kFace = 0xFFE1E1E1;
constexpr std::uint32_t kFaceEdge = 0xFFADADAD;
constexpr std::uint32_t kDefaultEdge = paint_detail::ArgbOf(kHighlight);
constexpr COLORREF kButtonText = 0x000000;
// Radio mark and the gap after it, at 96 DPI.
constexpr int kMarkSize = 13;
constexpr int kLabelGap = 5;

bool IsRadio(DWORD style) { return (style & kButtonTypeMask) == BS_AUTORADIOBUTTON; }

RECT Inset(const RECT& r, int by) { return RECT{r.left + by, r.top + by, r.right - by, r.bottom - by}; }

struct ButtonLook {
  DWORD style = 0;
  bool checked = false;
  bool pushed = false;
};

// The round mark (a dot inside while checked) left of the label, both
// vertically centred; the label in the colours the parent gives, on its brush.
void PaintRadio(HWND hwnd, HDC dc, const RECT& client, const ButtonLook& look) {
  FillWithParentColours(hwnd, dc, client);
  const int dpi = paint_detail::ScreenDpiY();
  const int size = kMarkSize * dpi / 96;
  const int line = std::max(1, dpi / 96);
  const int top = (client.bottom - size) / 2;
  const RECT mark{0, top, size, top + size};
  const std::uint32_t ring = look.pushed ? kPressedEdge : kMarkRing;
  Canvas canvas;
  if (paint_detail::CanvasOf(dc, &canvas)) {
    paint_detail::FillEllipse(canvas, mark, ring);
    paint_detail::FillEllipse(canvas, Inset(mark, line), look.pushed ? kPressedFill : kMarkFill);
    if (look.checked) paint_detail::FillEllipse(canvas, Inset(mark, size * 3 / 10), ring);
  }
  const RECT label{size + kLabelGap * paint_detail::ScreenDpiX() / 96, 0, client.right, client.bottom};
  DrawControlText(hwnd, dc, label, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
}

// A flat face with its edge (thicker and in the highlight colour for the
// default button) and the label centred in black.
void PaintPushButton(HWND hwnd, HDC dc, const RECT& client, const ButtonLook& look) {
  const bool isDefault = (look.style & kButtonTypeMask) == BS_DEFPUSHBUTTON;
  const int line = std::max(1, paint_detail::ScreenDpiY() / 96);
  Canvas canvas;
  if (paint_detail::CanvasOf(dc, &canvas)) {
    paint_detail::FillRect(canvas, client, look.pushed ? kPressedFill : kFace);
    paint_detail::FrameRect(canvas, client, isDefault ? 2 * line : line,
                            look.pushed ? kPressedEdge : isDefault ? kDefaultEdge : kFaceEdge);
  }
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, kButtonText);
  DrawControlText(hwnd, dc, client, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
}

// What a click does: an automatic radio button checks itself and unchecks
// its automatic siblings; then the parent hears of it.
void ClickButton(HWND hwnd) {
  HWND parent = nullptr;
  LONG_PTR id = 0;
  WithControl(hwnd, [&](Window& w) {
    parent = w.parent;
    id = w.controlId;
    if (!IsRadio(w.style)) return LRESULT{0};
    for (auto& [key, other] : S().windows) {
      if (other->parent == parent && IsRadio(other->style) && FoldCase(other->className) == FoldCase(u"Button")) {
        const LRESULT state = other.get() == &w ? BST_CHECKED : BST_UNCHECKED;
        if (std::exchange(other->checkState, state) != state) MarkDirtyLocked(*other);
      }
    }
    return LRESULT{0};
  });
  if (parent != nullptr) {
    SendMessageW(parent, WM_COMMAND, (BN_CLICKED << 16) | (static_cast<WPARAM>(id) & 0xFFFF),
                 reinterpret_cast<LPARAM>(hwnd));
  }
}

// Sets the pressed look; the previous one.
bool SetPushed(HWND hwnd, bool pushed) {
  return WithControl(hwnd, [&](Window& w) {
           if (w.pushed != pushed) MarkDirtyLocked(w);
           return LRESULT{std::exchange(w.pushed, pushed)};
         }) != 0;
}

bool InsideClient(HWND hwnd, LPARAM at) {
  RECT client;
  const int x = GET_X_LPARAM(at);
  const int y = GET_Y_LPARAM(at);
  return GetClientRect(hwnd, &client) && x >= 0 && y >= 0 && x < client.right && y < client.bottom;
}

// A button draws itself by its type and state. A press shows it pushed and
// captures the pointer; the release clicks it only over the button, as a
// user who slides off to change their mind expects.
LRESULT ButtonProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case BM_GETCHECK:
      return WithControl(hwnd, [](Window& w) { return w.checkState; });
    case BM_SETCHECK:
      WithControl(hwnd, [&](Window& w) {
        if (std::exchange(w.checkState, static_cast<LRESULT>(wParam)) != static_cast<LRESULT>(wParam)) {
          MarkDirtyLocked(w);
        }
        return LRESULT{0};
      });
      return 0;
    case BM_CLICK:
      ClickButton(hwnd);
      return 0;
    case WM_LBUTTONDOWN:
      SetPushed(hwnd, true);
      SetCapture(hwnd);
      return 0;
    case WM_MOUSEMOVE:
      if (GetCapture() == hwnd) SetPushed(hwnd, InsideClient(hwnd, lParam));
      return 0;
    case WM_LBUTTONUP:
      if (GetCapture() != hwnd) return 0;
      ReleaseCapture();
      if (SetPushed(hwnd, false) && InsideClient(hwnd, lParam)) ClickButton(hwnd);
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(hwnd, &paint);
      ButtonLook look;
      WithControl(hwnd, [&](Window& w) {
        look = ButtonLook{w.style, w.checkState == static_cast<LRESULT>(BST_CHECKED), w.pushed};
        return LRESULT{0};
      });
      RECT client;
      GetClientRect(hwnd, &client);
      if (IsRadio(look.style)) {
        PaintRadio(hwnd, dc, client, look);
      } else {
        PaintPushButton(hwnd, dc, client, look);
      }
      EndPaint(hwnd, &paint);
      return 0;
    }
    default:
      return DefWindowProcW(hwnd, msg, wParam, lParam);
  }
}

}  // namespace

void RegisterStandardControlsLocked() {
  static bool done = false;
  if (done) return;
  done = true;
  const struct {
    const char16_t* name;
    WNDPROC proc;
  } controls[] = {{u"Static", StaticProc}, {u"Button", ButtonProc}, {u"msctls_progress32", ProgressBarProc}};
  for (const auto& c : controls) {
    WindowClass cls;
    cls.name = c.name;
    cls.wc.lpfnWndProc = c.proc;
    S().classes.emplace(FoldCase(c.name), cls);
  }
}

}  // namespace ravo::platform::window_detail
