// Windows of this process: classes, creation and destruction, showing,
// geometry, texts and the default procedure. One process-wide mutex guards
// the window table and every queue; window procedures always run with it
// released, on the thread that owns the window. The message queues are in
// window_queue.cpp, timers in window_timers.cpp, window lookup in
// window_find.cpp.
#include "platform/window.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "platform/environment.h"
#include "platform/gdi.h"
#include "platform/machine.h"
#include "platform/thread.h"
#include "platform/window_internal.h"

namespace ravo::platform {

using namespace window_detail;

namespace window_detail {

// The state is allocated once and never deleted, so the table and mutex stay usable even by code
// that runs during static destruction. C++ runs the initialisation once even when first calls
// race.
State& S() {
  static State* state = new State;
  return *state;
}

// Folds ASCII a-z only. Classes are stored under this folded key, so lookups ignore ASCII case
// alone.
WString FoldCase(WString text) {
  for (auto& c : text) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return text;
}

// The process id fills the high 32 bits and the table id the low 32: pid 1234 with id 5 gives
// 0x000004D200000005.
HWND MakeHwnd(DWORD pid, std::uint32_t id) {
  static_assert(sizeof(std::uintptr_t) >= 8, "window handles carry the owner pid in their high half");
  return reinterpret_cast<HWND>((static_cast<std::uintptr_t>(pid) << 32) | id);
}

DWORD HwndPid(HWND hwnd) { return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(hwnd) >> 32); }

std::uint32_t HwndId(HWND hwnd) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(hwnd)); }

// A handle is local only when its high half is this process's id. Functions such as IsWindow
// answer other processes' handles from published records instead of the table.
bool IsLocalHwnd(HWND hwnd) { return hwnd != nullptr && HwndPid(hwnd) == static_cast<DWORD>(::getpid()); }

void Wake(ThreadQueue& queue) { queue.cv.notify_all(); }

void QueueDisplayInput(const DisplayInput& input) {
  std::lock_guard lock(S().mu);
  auto w = FindLocked(input.hwnd);
  // Input is dropped for a window that is gone, or whose owning queue is no longer alive.
  if (!w || !w->owner->alive) return;
  auto& pending = w->owner->displayInput;
  // Only the newest position of a run of moves matters.
  if (input.kind == DisplayInput::Kind::kMove && !pending.empty() &&
      pending.back().kind == DisplayInput::Kind::kMove) {
    pending.back() = input;
  } else {
    pending.push_back(input);
  }
  Wake(*w->owner);
}

std::shared_ptr<Window> FindLocked(HWND hwnd) {
  if (!IsLocalHwnd(hwnd)) return nullptr;
  auto it = S().windows.find(HwndId(hwnd));
  return it == S().windows.end() ? nullptr : it->second;
}

// The procedure pointer is copied under the lock and called after releasing it, so a procedure can
// call back into these functions without blocking on the non-recursive mutex.
LRESULT CallProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  WNDPROC proc = nullptr;
  {
    std::lock_guard lock(S().mu);
    auto w = FindLocked(hwnd);
    if (w) proc = w->proc;
  }
  if (!proc) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return proc(hwnd, msg, wParam, lParam);
}

}  // namespace window_detail

namespace {

// Copies what PublishWindow needs under the lock and publishes after releasing it. Child windows
// and windows being destroyed are not published.
void RepublishIfTopLevel(HWND hwnd) {
  DWORD tid = 0;
  WString cls;
  WString title;
  {
    std::lock_guard lock(S().mu);
    auto w = FindLocked(hwnd);
    if (!w || (w->style & WS_CHILD) || w->destroying) return;
    tid = w->owner->threadId;
    cls = w->className;
    title = w->title;
  }
  PublishWindow(hwnd, tid, cls, title);
}

WString FromPointer(const char16_t* text) { return text ? WString(text) : WString(); }

}  // namespace

// ---- classes and windows ---------------------------------------------------

ATOM RegisterClassExW(const WNDCLASSEXW* wc) {
  // A class needs a non-empty name and a procedure.
  if (!wc || !wc->lpszClassName || !*wc->lpszClassName || !wc->lpfnWndProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard lock(S().mu);
  // Registering the standard controls first means a caller cannot take one of their names before
  // they exist.
  RegisterStandardControlsLocked();
  WString name(wc->lpszClassName);
  auto key = FoldCase(name);
  if (S().classes.count(key)) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  WindowClass cls{name, *wc};
  cls.wc.lpszClassName = nullptr;  // the caller's text may not outlive the class
  cls.wc.lpszMenuName = nullptr;
  S().classes.emplace(key, cls);
  // The atom is derived from the number of classes after this insertion.
  return static_cast<ATOM>(0xC000 + S().classes.size());
}

BOOL UnregisterClassW(const char16_t* className, void*) {
  if (!className) return 0;
  std::lock_guard lock(S().mu);
  auto key = FoldCase(className);
  // A class used by any window in the table, compared by folded name, cannot be removed.
  for (auto& [id, w] : S().windows) {
    if (FoldCase(w->className) == key) {
      SetLastError(ERROR_CLASS_HAS_WINDOWS);
      return 0;
    }
  }
  if (S().classes.erase(key) == 0) {
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return 0;
  }
  return 1;
}

HWND CreateWindowExW(DWORD exStyle, const char16_t* className, const char16_t* windowName, DWORD style, int x, int y,
                     int width, int height, HWND parent, HMENU menu, void* instance, void* param) {
  if (!className) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HWND hwnd = nullptr;
  const bool child = (style & WS_CHILD) != 0;
  {
    std::lock_guard lock(S().mu);
    RegisterStandardControlsLocked();
    auto cls = S().classes.find(FoldCase(className));
    if (cls == S().classes.end()) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    // A child needs a parent in this process. A top-level window may name any parent, or none.
    if (child && !FindLocked(parent)) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
    // The window enters the table before WM_NCCREATE so that CallProc, and the procedure's own
    // calls, can find it. WS_VISIBLE is kept out of the style and applied by ShowWindow only after
    // creation succeeds.
    auto w = std::make_shared<Window>();
    w->id = S().nextWindowId++;
    w->hwnd = MakeHwnd(static_cast<DWORD>(::getpid()), w->id);
    w->className = cls->second.name;
    w->title = FromPointer(windowName);
    w->proc = cls->second.wc.lpfnWndProc;
    w->style = style & ~WS_VISIBLE;
    w->exStyle = exStyle;
    w->parent = parent;
    // For a child, the menu argument carries its control id.
    w->controlId = child ? static_cast<LONG_PTR>(reinterpret_cast<std::uintptr_t>(menu)) : 0;
    w->rect = RECT{x, y, x + width, y + height};
    w->owner = SelfQueueLocked();
    hwnd = w->hwnd;
    S().windows.emplace(w->id, w);
    // A new child is marked dirty at once; a top-level window is first drawn when it is shown.
    if (child) MarkDirtyLocked(*w);
  }
  CREATESTRUCTW cs;
  cs.lpCreateParams = param;
  cs.hInstance = instance;
  cs.hMenu = menu;
  cs.hwndParent = parent;
  cs.cx = width;
  cs.cy = height;
  cs.x = x;
  cs.y = y;
  cs.style = static_cast<LONG_PTR>(style);
  cs.lpszName = windowName;
  cs.lpszClass = className;
  cs.dwExStyle = exStyle;
  // Either handler can veto creation: 0 from WM_NCCREATE or -1 from WM_CREATE destroys the window
  // and returns null. Because of short-circuiting, WM_CREATE is not sent after a WM_NCCREATE veto.
  if (CallProc(hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs)) == 0 ||
      CallProc(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    DestroyWindow(hwnd);
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  if (!IsWindow(hwnd)) return nullptr;  // destroyed by its own creation handlers
  if (style & WS_VISIBLE) ShowWindow(hwnd, SW_SHOW);
  // Published after the creation handlers and ShowWindow, so the record carries the title as those
  // calls left it.
  if (!child) RepublishIfTopLevel(hwnd);
  return hwnd;
}

BOOL DestroyWindow(HWND hwnd) {
  std::vector<HWND> dependents;
  bool topLevel = false;
  {
    std::lock_guard lock(S().mu);
    auto w = FindLocked(hwnd);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    // Only the thread that owns the window may destroy it.
    if (w->owner != ExistingSelfQueue()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return 0;
    }
    // A repeated call during destruction, such as one from a WM_DESTROY handler, reports success
    // without doing the work again.
    if (w->destroying) return 1;
    w->destroying = true;
    topLevel = !(w->style & WS_CHILD);
    // Only direct children are collected here; each recursive call collects its own.
    for (auto& [id, other] : S().windows) {
      if (other->parent == hwnd) dependents.push_back(other->hwnd);
    }
  }
  // Withdrawn first, so that no other process finds a window that is going.
  if (topLevel) {
    WithdrawWindow(hwnd);
    DisplayDestroy(hwnd);
  }
  ForgetWindowInput(hwnd);
  CallProc(hwnd, WM_DESTROY, 0, 0);
  // Children are destroyed after the parent's WM_DESTROY and before its WM_NCDESTROY, so the
  // WM_DESTROY handler still finds them and WM_NCDESTROY runs after they are gone.
  for (HWND d : dependents) DestroyWindow(d);
  CallProc(hwnd, WM_NCDESTROY, 0, 0);
  std::lock_guard lock(S().mu);
  // The window is looked up again because the lock was released while procedures ran. Its timers
  // and pending sent messages are cleared before its entry is erased.
  auto w = FindLocked(hwnd);
  if (w) {
    auto& q = *w->owner;
    q.timers.erase(std::remove_if(q.timers.begin(), q.timers.end(), [&](const Timer& t) { return t.hwnd == hwnd; }),
                   q.timers.end());
    FailSentLocked(q.sent, hwnd);
    if (!topLevel) MarkDirtyLocked(*w);
    S().windows.erase(HwndId(hwnd));
  }
  return 1;
}

BOOL IsWindow(HWND hwnd) {
  if (!hwnd) return 0;
  if (IsLocalHwnd(hwnd)) {
    std::lock_guard lock(S().mu);
    return FindLocked(hwnd) ? 1 : 0;
  }
  // Another process's window counts as existing while its published record can be read and its
  // owning process is alive.
  return ReadWindowRecord(hwnd) && OwnerAlive(HwndPid(hwnd)) ? 1 : 0;
}

DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* pid) {
  if (pid) *pid = 0;
  if (IsLocalHwnd(hwnd)) {
    std::lock_guard lock(S().mu);
    auto w = FindLocked(hwnd);
    if (!w) return 0;
    if (pid) *pid = HwndPid(hwnd);
    return w->owner->threadId;
  }
  auto rec = hwnd ? ReadWindowRecord(hwnd) : std::nullopt;
  if (!rec) return 0;
  if (pid) *pid = rec->pid;
  return rec->threadId;
}

BOOL ShowWindow(HWND hwnd, int command) {
  BOOL was = 0;
  bool topLevel = false;
  bool shown = false;
  bool minimise = false;
  RECT outer;
  WString className;
  WString title;
  bool topmost = false;
  {
    std::lock_guard lock(S().mu);
    auto w = FindLocked(hwnd);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    // The return value is the visibility before the call, not whether the call changed it.
    was = w->visible ? 1 : 0;
    switch (command) {
      // Hiding leaves minimized as it was.
      case SW_HIDE:
        w->visible = false;
        break;
      case SW_MINIMIZE:
      case SW_SHOWMINIMIZED:
        w->visible = true;
        w->minimized = true;
        break;
      default:
        w->visible = true;
        w->minimized = false;
        break;
    }
    topLevel = !(w->style & WS_CHILD);
    // shown is true only on a hidden-to-visible change, and only then is a snapshot requested and
    // the window activated.
    shown = w->visible && !was;
    minimise = w->minimized;
    if (shown) w->snapshotDue = true;
    if (w->visible != static_cast<bool>(was)) MarkDirtyLocked(*w);
    outer = w->rect;
    className = w->className;
    title = w->title;
    topmost = (w->exStyle & WS_EX_TOPMOST) != 0;
  }
  // Child windows change only their own state here; the display is told about top-level windows
  // alone.
  if (!topLevel) return was;
  if (command == SW_HIDE) {
    DisplayHide(hwnd);
  } else if (minimise) {
    // A minimise always shows and then minimises the display window, whether or not it was visible
    // before.
    DisplayShow(hwnd, outer, className, title, topmost);
    DisplayMinimize(hwnd);
  } else if (shown) {
    DisplayShow(hwnd, outer, className, title, topmost);
    SetActiveWindow(hwnd);
    // Sent after the lock is released, since SendMessageW runs the window's procedure.
    SendMessageW(hwnd, WM_ACTIVATE, WA_ACTIVE, 0);
  }
  return was;
}

BOOL IsWindowVisible(HWND hwnd) {
  std::lock_guard lock(S().mu);
  // Walks up through parents: a window is visible only when it and every ancestor up to the
  // top-level window are visible. A broken parent chain gives 0.
  for (auto w = FindLocked(hwnd); w; w = (w->style & WS_CHILD) ? FindLocked(w->parent) : nullptr) {
    if (!w->visible) return 0;
    if (!(w->style & WS_CHILD)) return 1;
  }
  return 0;
}

BOOL UpdateWindow(HWND hwnd) {
  HWND top = nullptr;
  {
    std::lock_guard lock(S().mu);
    auto w = FindLocked(hwnd);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    // A call from a thread that does not own the window returns success without painting, since
    // procedures run only on the owner's thread.
    if (w->owner != ExistingSelfQueue()) return 1;
    // DirtyWindowLocked picks the tree to paint; a null result paints nothing.
    top = DirtyWindowLocked(*w->owner, hwnd);
  }
  if (top) PaintTree(top);
  return 1;
}

HWND GetParent(HWND hwnd) {
  std::lock_guard lock(S().mu);
  auto w = FindLocked(hwnd);
  return w ? w->parent : nullptr;
}

BOOL SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags) {
  bool topLevel = false;
  bool topmostChanged = false;
  bool topmost = false;
  RECT outer;
  {
    std::lock_guard lock(S().mu);
    auto w = FindLocked(hwnd);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    const DWORD exBefore = w->exStyle;
    // Only HWND_TOPMOST and HWND_NOTOPMOST change the topmost flag; other insert-after values are
    // ignored.
    if (!(flags & SWP_NOZORDER)) {
      if (insertAfter == HWND_TOPMOST) w->exStyle |= WS_EX_TOPMOST;
      if (insertAfter == HWND_NOTOPMOST) w->exStyle &= ~WS_EX_TOPMOST;
    }
    const RECT before = w->rect;
    // A move keeps the current size, and a resize then extends from the possibly new left and top:
    // {10,10,110,60} moved to (20,30) and sized 200 x 100 becomes {20,30,220,130}.
    if (!(flags & SWP_NOMOVE)) {
      int width = w->rect.right - w->rect.left;
      int height = w->rect.bottom - w->rect.top;
      w->rect = RECT{x, y, x + width, y + height};
    }
    if (!(flags & SWP_NOSIZE)) {
      w->rect.right = w->rect.left + cx;
      w->rect.bottom = w->rect.top + cy;
    }
    const bool resized = w->rect.right - w->rect.left != before.right - before.left ||
                         w->rect.bottom - w->rect.top != before.bottom - before.top;
    topLevel = !(w->style & WS_CHILD);
    // A child that moves changes its parent's picture; a top-level window
    // only when its size changes.
    if (resized || (!topLevel && (w->rect.left != before.left || w->rect.top != before.top))) MarkDirtyLocked(*w);
    // XOR isolates whether the topmost bit flipped, so the display is told only when it changes.
    topmostChanged = (exBefore ^ w->exStyle) & WS_EX_TOPMOST;
    topmost = (w->exStyle & WS_EX_TOPMOST) != 0;
    outer = w->rect;
  }
  if (topLevel) {
    DisplayMove(hwnd, outer);
    if (topmostChanged) DisplaySetTopmost(hwnd, topmost);
  }
  return 1;
}

namespace {

// Stands for the desktop; its owner pid is 0, so no window of a process is it.
HWND DesktopHwnd() { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x10010)); }

// The machine facts' desktop size, else the display's screen, else 1920 x 1080.
RECT DesktopRect() {
  // Positive machine facts for both dimensions take precedence. A zero or negative value for
  // either falls back to the display's screen.
  const int width = MachineFact<int>("/display/width", 0);
  const int height = MachineFact<int>("/display/height", 0);
  if (width > 0 && height > 0) return RECT{0, 0, width, height};
  if (auto screen = DisplayScreenRect()) return *screen;
  return RECT{0, 0, 1920, 1080};
}

// REQUIRES: S().mu held. The screen position of the window's client origin.
bool ClientOriginLocked(HWND hwnd, POINT* origin) {
  POINT at;
  // Adds each window's left and top plus its border, from the window up to its top-level ancestor.
  // The 64-level limit ends a parent chain that loops, returning false.
  for (int depth = 0; depth < 64; ++depth) {
    auto w = FindLocked(hwnd);
    if (!w) return false;
    const int border = BorderOf(w->style);
    at.x += w->rect.left + border;
    at.y += w->rect.top + border;
    if (!(w->style & WS_CHILD)) {
      *origin = at;
      return true;
    }
    hwnd = w->parent;
  }
  return false;
}

}  // namespace

HWND GetDesktopWindow() { return DesktopHwnd(); }

BOOL GetClientRect(HWND hwnd, RECT* rect) {
  // The desktop handle is not in the table, so it is answered from DesktopRect before any lookup.
  if (hwnd == DesktopHwnd() && rect) {
    const RECT d = DesktopRect();
    *rect = RECT{0, 0, d.right - d.left, d.bottom - d.top};
    return 1;
  }
  std::lock_guard lock(S().mu);
  auto w = FindLocked(hwnd);
  if (!w || !rect) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // The client area is the window rect less one border on each side, never negative: a 200 x 100
  // window with border 2 gives {0, 0, 196, 96}.
  const int border = BorderOf(w->style);
  *rect = RECT{0, 0, std::max(0, w->rect.right - w->rect.left - 2 * border),
               std::max(0, w->rect.bottom - w->rect.top - 2 * border)};
  return 1;
}

BOOL GetWindowRect(HWND hwnd, RECT* rect) {
  if (hwnd == DesktopHwnd() && rect) {
    *rect = DesktopRect();
    return 1;
  }
  std::lock_guard lock(S().mu);
  auto w = FindLocked(hwnd);
  if (!w || !rect) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  POINT origin;
  // A child's rect is stored relative to its parent's client area. It is shifted by that origin to
  // give screen coordinates.
  if (w->style & WS_CHILD) {
    if (!ClientOriginLocked(w->parent, &origin)) return 0;
  }
  *rect = RECT{w->rect.left + origin.x, w->rect.top + origin.y, w->rect.right + origin.x, w->rect.bottom + origin.y};
  return 1;
}

BOOL ScreenToClient(HWND hwnd, POINT* point) {
  std::lock_guard lock(S().mu);
  POINT origin;
  if (!point || !ClientOriginLocked(hwnd, &origin)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  point->x -= origin.x;
  point->y -= origin.y;
  return 1;
}

BOOL ClientToScreen(HWND hwnd, POINT* point) {
  std::lock_guard lock(S().mu);
  POINT origin;
  if (!point || !ClientOriginLocked(hwnd, &origin)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  point->x += origin.x;
  point->y += origin.y;
  return 1;
}

BOOL SetWindowTextW(HWND hwnd, const char16_t* text) {
  const char16_t empty[] = u"";
  // Goes through WM_SETTEXT so the window's procedure sees the change. A null text sets an empty
  // title.
  return SendMessageW(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text ? text : empty)) ? 1 : 0;
}

WString GetWindowTextW(HWND hwnd) {
  if (IsLocalHwnd(hwnd)) {
    std::lock_guard lock(S().mu);
    auto w = FindLocked(hwnd);
    return w ? w->title : WString();
  }
  // The title of another process's window comes from its published record.
  auto rec = hwnd ? ReadWindowRecord(hwnd) : std::nullopt;
  return rec ? rec->title : WString();
}

LONG_PTR GetWindowLongPtrW(HWND hwnd, int index) {
  std::lock_guard lock(S().mu);
  auto w = FindLocked(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  switch (index) {
    case GWL_STYLE:
      // Visibility and minimisation are kept apart from the stored style and merged back in here.
      return static_cast<LONG_PTR>(w->style | (w->visible ? WS_VISIBLE : 0) | (w->minimized ? WS_MINIMIZE : 0));
    case GWL_EXSTYLE:
      return static_cast<LONG_PTR>(w->exStyle);
    case GWLP_WNDPROC:
      return reinterpret_cast<LONG_PTR>(w->proc);
    case GWLP_ID:
      return w->controlId;
    case GWLP_USERDATA:
      return w->userData;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
  }
}

LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value) {
  std::lock_guard lock(S().mu);
  auto w = FindLocked(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  LONG_PTR previous = 0;
  switch (index) {
    case GWL_STYLE:
      previous = static_cast<LONG_PTR>(w->style);
      // WS_VISIBLE cannot be set through the style, and WS_CHILD keeps its current value, so a
      // window never switches between child and top-level here.
      w->style = (static_cast<DWORD>(value) & ~WS_VISIBLE) | (w->style & WS_CHILD);
      break;
    case GWL_EXSTYLE:
      previous = static_cast<LONG_PTR>(w->exStyle);
      w->exStyle = static_cast<DWORD>(value);
      break;
    case GWLP_WNDPROC:
      // A null procedure is refused, since CallProc treats a missing procedure as a vanished
      // window.
      if (value == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
      }
      previous = reinterpret_cast<LONG_PTR>(w->proc);
      w->proc = reinterpret_cast<WNDPROC>(value);
      break;
    case GWLP_ID:
      previous = w->controlId;
      w->controlId = value;
      break;
    case GWLP_USERDATA:
      previous = w->userData;
      w->userData = value;
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
  }
  return previous;
}

LRESULT CallWindowProcW(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return proc ? proc(hwnd, msg, wParam, lParam) : 0;
}

LRESULT DefWindowProcW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_NCCREATE:
      // Returning nonzero lets CreateWindowExW go on to WM_CREATE.
      return 1;
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_SYSCOMMAND:
      // The low four bits of the command are masked off before comparing.
      if ((wParam & 0xFFF0) == SC_CLOSE) SendMessageW(hwnd, WM_CLOSE, 0, 0);
      if ((wParam & 0xFFF0) == SC_MINIMIZE) ShowWindow(hwnd, SW_MINIMIZE);
      return 0;
    case WM_SETTEXT: {
      {
        std::lock_guard lock(S().mu);
        auto w = FindLocked(hwnd);
        if (!w) return 0;
        w->title = FromPointer(reinterpret_cast<const char16_t*>(lParam));
        // A child is marked dirty under the lock; a top-level window's record is republished after
        // the lock is released.
        if (w->style & WS_CHILD) MarkDirtyLocked(*w);
      }
      RepublishIfTopLevel(hwnd);
      return 1;
    }
    case WM_SETFONT: {
      std::lock_guard lock(S().mu);
      auto w = FindLocked(hwnd);
      if (!w) return 0;
      w->font = reinterpret_cast<void*>(wParam);
      // A nonzero low word of lParam asks for a redraw.
      if (LOWORD(static_cast<std::uintptr_t>(lParam)) != 0) MarkDirtyLocked(*w);
      return 0;
    }
    case WM_GETFONT: {
      std::lock_guard lock(S().mu);
      auto w = FindLocked(hwnd);
      return w ? reinterpret_cast<LRESULT>(w->font) : 0;
    }
    case WM_NCHITTEST:
      return DefaultHitTest(hwnd, lParam);
    case WM_NCLBUTTONDOWN:
      if (static_cast<LRESULT>(wParam) == HTCAPTION) BeginCaptionDrag(hwnd);
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT paint;
      BeginPaint(hwnd, &paint);
      EndPaint(hwnd, &paint);
      return 0;
    }
    case WM_ERASEBKGND:
    case WM_NCPAINT:
    case WM_CTLCOLORSTATIC:
      return DefaultPaintMessage(hwnd, msg, wParam, lParam);
    case WM_GETTEXT: {
      auto* buffer = reinterpret_cast<char16_t*>(lParam);
      if (!buffer || wParam == 0) return 0;
      std::lock_guard lock(S().mu);
      auto w = FindLocked(hwnd);
      WString title = w ? w->title : WString();
      // At most wParam - 1 units are copied so the NUL fits: title "Hello" with wParam 4 gives
      // "Hel" and returns 3.
      std::size_t n = std::min<std::size_t>(title.size(), wParam - 1);
      std::copy_n(title.data(), n, buffer);
      buffer[n] = 0;
      return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH: {
      std::lock_guard lock(S().mu);
      auto w = FindLocked(hwnd);
      // Counts UTF-16 units, without the NUL.
      return w ? static_cast<LRESULT>(w->title.size()) : 0;
    }
    default:
      return 0;
  }
}

}  // namespace ravo::platform
