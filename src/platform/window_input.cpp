// Pointer and key input, as the system turns it into window messages: the
// window under the pointer is asked WM_NCHITTEST (a static control passes the
// question to its parent), then gets the client or non-client mouse message
// for the answer; a window holding the capture gets every pointer message
// instead; a press on the caption drags the window; keys go to the window
// activated last. SendInput, SetCursorPos and the display feed it.
#include <algorithm>
#include <mutex>
#include <utility>

#include "platform/window.h"
#include "platform/checked_mutex.h"
#include "platform/window_internal.h"

namespace ravo::platform {

using namespace window_detail;

namespace {

struct InputState {
  CheckedMutex mu{"window input"};
  POINT cursor;
  bool buttonDown = false;
  POINT pressedAt;
  HWND dragging = nullptr;  // the top-level window a caption drag moves
  POINT dragOffset;         // pointer minus window origin at the press
  HWND hovered = nullptr;   // the top-level window last under the pointer
  HWND answered = nullptr;  // the window that answered the last hit test
  HWND active = nullptr;
  HWND capture = nullptr;  // SetCapture: gets the pointer wherever it is
};

InputState& Input() {
  static InputState* state = new InputState;  // detached threads may still post at exit
  return *state;
}

bool Contains(const RECT& r, POINT p) { return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom; }

// The visible top-level window under the point: the active one first, else
// the newest.
HWND TopLevelAt(POINT screen, HWND active) {
  std::lock_guard lock(S().mu);
  HWND found = nullptr;
  for (auto& [id, w] : S().windows) {
    if ((w->style & WS_CHILD) || !w->visible || w->minimized || w->destroying || !Contains(w->rect, screen)) continue;
    if (w->hwnd == active) return w->hwnd;
    found = w->hwnd;
  }
  return found;
}

// The deepest visible child of `top` under the point (the last created wins
// where children overlap, as it is drawn last), or `top`.
HWND DeepestAt(HWND top, POINT screen) {
  HWND current = top;
  for (int depth = 0; depth < 32; ++depth) {
    POINT local = screen;
    if (!ScreenToClient(current, &local)) return current;
    HWND next = nullptr;
    std::lock_guard lock(S().mu);
    for (auto& [id, w] : S().windows) {
      if (w->parent == current && (w->style & WS_CHILD) && w->visible && !w->destroying && Contains(w->rect, local)) {
        next = w->hwnd;
      }
    }
    if (!next) return current;
    current = next;
  }
  return current;
}

struct Hit {
  HWND hwnd = nullptr;
  LRESULT code = HTNOWHERE;
};

Hit HitTest(POINT screen, HWND active) {
  HWND top = TopLevelAt(screen, active);
  if (!top) return {};
  const LPARAM at = MAKELPARAM(screen.x, screen.y);
  for (HWND h = DeepestAt(top, screen); h; h = GetParent(h)) {
    const LRESULT code = SendMessageW(h, WM_NCHITTEST, 0, at);
    if (code != HTTRANSPARENT || h == top) return Hit{h, code};
  }
  return {};
}

// The mouse message for a hit: client coordinates for HTCLIENT, else the
// non-client form with the hit code and screen coordinates.
void PostMouse(const Hit& hit, POINT screen, UINT clientMsg, UINT nonClientMsg) {
  if (!hit.hwnd || hit.code == HTNOWHERE || hit.code == HTERROR) return;
  if (hit.code == HTCLIENT) {
    POINT local = screen;
    ScreenToClient(hit.hwnd, &local);
    PostMessageW(hit.hwnd, clientMsg, 0, MAKELPARAM(local.x, local.y));
  } else {
    PostMessageW(hit.hwnd, nonClientMsg, static_cast<WPARAM>(hit.code), MAKELPARAM(screen.x, screen.y));
  }
}

// The live window holding the capture, or null.
HWND CaptureWindow() {
  HWND capture = nullptr;
  {
    std::lock_guard lock(Input().mu);
    capture = Input().capture;
  }
  return capture && IsWindow(capture) ? capture : nullptr;
}

}  // namespace

namespace window_detail {

void PointerMoved(POINT screen) {
  HWND dragging = nullptr;
  POINT offset;
  HWND active = nullptr;
  {
    std::lock_guard lock(Input().mu);
    Input().cursor = screen;
    if (Input().buttonDown) dragging = Input().dragging;
    offset = Input().dragOffset;
    active = Input().active;
  }
  if (dragging) {
    SetWindowPos(dragging, nullptr, screen.x - offset.x, screen.y - offset.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    return;
  }
  if (HWND capture = CaptureWindow()) {
    PostMouse(Hit{capture, HTCLIENT}, screen, WM_MOUSEMOVE, WM_NCMOUSEMOVE);
    return;
  }
  HWND top = TopLevelAt(screen, active);
  HWND left = nullptr;
  {
    std::lock_guard lock(Input().mu);
    if (Input().hovered != top) left = std::exchange(Input().hovered, top);
  }
  if (left) PostMessageW(left, WM_NCMOUSELEAVE, 0, 0);
  const Hit hit = HitTest(screen, active);
  // A window whose part was under the pointer hears that the pointer went
  // on to another window (a child control that answers for itself, say).
  HWND before = nullptr;
  {
    std::lock_guard lock(Input().mu);
    before = std::exchange(Input().answered, hit.hwnd);
  }
  if (before && before != hit.hwnd && before != left) PostMessageW(before, WM_NCMOUSELEAVE, 0, 0);
  PostMouse(hit, screen, WM_MOUSEMOVE, WM_NCMOUSEMOVE);
}

void PointerButton(POINT screen, bool down) {
  HWND active = nullptr;
  {
    std::lock_guard lock(Input().mu);
    Input().cursor = screen;
    Input().buttonDown = down;
    active = Input().active;
    if (down) Input().pressedAt = screen;
    if (!down && Input().dragging) {
      Input().dragging = nullptr;
      return;
    }
  }
  HWND capture = CaptureWindow();
  PostMouse(capture ? Hit{capture, HTCLIENT} : HitTest(screen, active), screen, down ? WM_LBUTTONDOWN : WM_LBUTTONUP,
            down ? WM_NCLBUTTONDOWN : WM_NCLBUTTONUP);
}

void PointerLeft(HWND top) {
  {
    std::lock_guard lock(Input().mu);
    if (Input().hovered != top) return;
    Input().hovered = nullptr;
  }
  PostMessageW(top, WM_NCMOUSELEAVE, 0, 0);
}

void KeyEvent(WPARAM vk, bool down) {
  HWND target = nullptr;
  {
    std::lock_guard lock(Input().mu);
    target = Input().active;
  }
  if (!target || !IsWindow(target)) return;
  // lParam: repeat count 1; a release also has the previous-state and transition bits.
  const LPARAM flags = down ? 1 : static_cast<LPARAM>(static_cast<std::int32_t>(0xC0000001u));
  PostMessageW(target, down ? WM_KEYDOWN : WM_KEYUP, vk, flags);
}

void SetActiveWindow(HWND top) {
  std::lock_guard lock(Input().mu);
  Input().active = top;
}

void ForgetWindowInput(HWND hwnd) {
  std::lock_guard lock(Input().mu);
  for (HWND* h : {&Input().dragging, &Input().hovered, &Input().answered, &Input().active, &Input().capture}) {
    if (*h == hwnd) *h = nullptr;
  }
}

LRESULT DefaultHitTest(HWND hwnd, LPARAM lParam) {
  const POINT screen{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
  RECT outer;
  if (!GetWindowRect(hwnd, &outer) || !Contains(outer, screen)) return HTNOWHERE;
  POINT local = screen;
  RECT client;
  if (ScreenToClient(hwnd, &local) && GetClientRect(hwnd, &client) && Contains(client, local)) return HTCLIENT;
  return HTBORDER;
}

void BeginCaptionDrag(HWND hwnd) {
  HWND top = hwnd;
  while (GetWindowLongPtrW(top, GWL_STYLE) & WS_CHILD) top = GetParent(top);
  RECT outer;
  if (!top || !GetWindowRect(top, &outer)) return;
  std::lock_guard lock(Input().mu);
  if (!Input().buttonDown) return;
  Input().dragging = top;
  Input().dragOffset = POINT{Input().pressedAt.x - outer.left, Input().pressedAt.y - outer.top};
}

}  // namespace window_detail

BOOL SetCursorPos(int x, int y) {
  PointerMoved(POINT{x, y});
  return 1;
}

HWND SetCapture(HWND hwnd) {
  if (!IsWindow(hwnd) || !IsLocalHwnd(hwnd)) return nullptr;
  std::lock_guard lock(Input().mu);
  return std::exchange(Input().capture, hwnd);
}

BOOL ReleaseCapture() {
  std::lock_guard lock(Input().mu);
  Input().capture = nullptr;
  return 1;
}

HWND GetCapture() { return CaptureWindow(); }

BOOL GetCursorPos(POINT* point) {
  if (!point) return 0;
  std::lock_guard lock(Input().mu);
  *point = Input().cursor;
  return 1;
}

UINT SendInput(UINT count, const INPUT* inputs, int size) {
  if (!inputs || size != static_cast<int>(sizeof(INPUT))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  for (UINT i = 0; i < count; ++i) {
    const INPUT& in = inputs[i];
    if (in.type == INPUT_KEYBOARD) {
      KeyEvent(in.ki.wVk, !(in.ki.dwFlags & KEYEVENTF_KEYUP));
      continue;
    }
    if (in.type != INPUT_MOUSE) continue;
    POINT at;
    GetCursorPos(&at);
    if (in.mi.dwFlags & MOUSEEVENTF_MOVE) {
      if (in.mi.dwFlags & MOUSEEVENTF_ABSOLUTE) {
        RECT screen;
        GetClientRect(GetDesktopWindow(), &screen);
        at = POINT{static_cast<int>(static_cast<long long>(in.mi.dx) * screen.right / 65536),
                   static_cast<int>(static_cast<long long>(in.mi.dy) * screen.bottom / 65536)};
      } else {
        at = POINT{at.x + in.mi.dx, at.y + in.mi.dy};
      }
      PointerMoved(at);
    }
    if (in.mi.dwFlags & MOUSEEVENTF_LEFTDOWN) PointerButton(at, true);
    if (in.mi.dwFlags & MOUSEEVENTF_LEFTUP) PointerButton(at, false);
  }
  return count;
}

}  // namespace ravo::platform
