// Windows and message queues of this process. One process-wide mutex guards
// the window table and every queue; window and timer procedures always run
// with it released, on the thread that owns the window.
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

State& S() {
  static State* state = new State;
  return *state;
}

WString FoldCase(WString text) {
  for (auto& c : text) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return text;
}

HWND MakeHwnd(DWORD pid, std::uint32_t id) {
  static_assert(sizeof(std::uintptr_t) >= 8, "window handles carry the owner pid in their high half");
  return reinterpret_cast<HWND>((static_cast<std::uintptr_t>(pid) << 32) | id);
}

DWORD HwndPid(HWND hwnd) { return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(hwnd) >> 32); }

std::uint32_t HwndId(HWND hwnd) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(hwnd)); }

bool IsLocalHwnd(HWND hwnd) { return hwnd != nullptr && HwndPid(hwnd) == static_cast<DWORD>(::getpid()); }

void Wake(ThreadQueue& queue) { queue.cv.notify_all(); }

void QueueDisplayInput(const DisplayInput& input) {
  std::lock_guard lock(S().mu);
  auto w = FindLocked(input.hwnd);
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

std::atomic<DWORD> g_hungThresholdMs{0};

DWORD TickCount() {
  return static_cast<DWORD>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

void RetireQueue(const std::shared_ptr<ThreadQueue>& queue);

// The calling thread's queue; when the thread ends, its windows go with it and
// senders waiting on it are released.
struct QueueHolder {
  std::shared_ptr<ThreadQueue> queue;
  ~QueueHolder() {
    if (queue) RetireQueue(queue);
  }
};
thread_local QueueHolder t_queue;

// REQUIRES: S().mu held.
std::shared_ptr<ThreadQueue> SelfQueueLocked() {
  if (!t_queue.queue) {
    t_queue.queue = std::make_shared<ThreadQueue>();
    t_queue.queue->threadId = GetCurrentThreadId();
  }
  return t_queue.queue;
}

bool IsHungLocked(const ThreadQueue& q, Clock::time_point now) {
  if (!q.alive || q.waiting || q.inSend > 0) return false;
  return now - q.lastPump >= std::chrono::milliseconds(HungThreshold());
}

// REQUIRES: S().mu held. True when `hwnd` is `ancestor` or lies below it.
bool IsSelfOrDescendantLocked(HWND ancestor, HWND hwnd) {
  for (int depth = 0; hwnd && depth < 64; ++depth) {
    if (hwnd == ancestor) return true;
    auto w = FindLocked(hwnd);
    if (!w || !(w->style & WS_CHILD)) return false;
    hwnd = w->parent;
  }
  return false;
}

bool InRange(UINT message, UINT filterMin, UINT filterMax) {
  if (filterMin == 0 && filterMax == 0) return true;
  return message >= filterMin && message <= filterMax;
}

// REQUIRES: S().mu held.
bool MatchesLocked(const MSG& m, HWND filter, UINT filterMin, UINT filterMax) {
  const HWND threadOnly = reinterpret_cast<HWND>(static_cast<std::intptr_t>(-1));
  if (filter == threadOnly) {
    if (m.hwnd != nullptr) return false;
  } else if (filter != nullptr && !IsSelfOrDescendantLocked(filter, m.hwnd)) {
    return false;
  }
  return m.message == WM_QUIT || InRange(m.message, filterMin, filterMax);
}

// Handles one message sent to this thread. Enters and leaves with `lock` held.
void HandleSentLocked(std::unique_lock<std::mutex>& lock, ThreadQueue& self) {
  auto rec = self.sent.front();
  self.sent.pop_front();
  rec->started = true;
  self.lastPump = Clock::now();
  bool exists = FindLocked(rec->hwnd) != nullptr;
  lock.unlock();
  LRESULT result = exists ? CallProc(rec->hwnd, rec->msg, rec->wParam, rec->lParam) : 0;
  lock.lock();
  rec->done = true;
  rec->failed = !exists;
  rec->result = result;
  if (rec->sender) Wake(*rec->sender);
  rec->sender.reset();
}

void FailSentLocked(std::deque<std::shared_ptr<SentMessage>>& sent, HWND onlyFor) {
  for (auto it = sent.begin(); it != sent.end();) {
    auto& rec = *it;
    if (onlyFor != nullptr && rec->hwnd != onlyFor) {
      ++it;
      continue;
    }
    rec->done = true;
    rec->failed = true;
    if (rec->sender) Wake(*rec->sender);
    rec->sender.reset();
    it = sent.erase(it);
  }
}

void RetireQueue(const std::shared_ptr<ThreadQueue>& queue) {
  std::vector<HWND> published;
  {
    std::lock_guard lock(S().mu);
    queue->alive = false;
    FailSentLocked(queue->sent, nullptr);
    queue->posted.clear();
    queue->displayInput.clear();
    queue->timers.clear();
    for (auto it = S().windows.begin(); it != S().windows.end();) {
      if (it->second->owner == queue) {
        if (!(it->second->style & WS_CHILD)) published.push_back(it->second->hwnd);
        it = S().windows.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The windows of a thread that ended go from the display with it.
  for (HWND hwnd : published) {
    WithdrawWindow(hwnd);
    DisplayDestroy(hwnd);
  }
}

// Retrieval shared by GetMessageW and PeekMessageW. 1: a message, 0: WM_QUIT,
// -1: nothing there (only when not waiting).
int Retrieve(MSG* out, HWND filter, UINT filterMin, UINT filterMax, UINT removeFlags, bool wait) {
  std::unique_lock lock(S().mu);
  auto self = SelfQueueLocked();
  const bool remove = (removeFlags & PM_REMOVE) != 0;
  for (;;) {
    if (!self->displayInput.empty()) {
      // The display's events for this thread's windows become input first.
      const auto inputs = std::exchange(self->displayInput, {});
      lock.unlock();
      for (const DisplayInput& input : inputs) ApplyDisplayInput(input);
      lock.lock();
      continue;
    }
    auto now = Clock::now();
    self->lastPump = now;
    if (!self->sent.empty()) {
      HandleSentLocked(lock, *self);
      continue;
    }
    for (auto it = self->posted.begin(); it != self->posted.end(); ++it) {
      if (!MatchesLocked(*it, filter, filterMin, filterMax)) continue;
      *out = *it;
      if (remove) self->posted.erase(it);
      return out->message == WM_QUIT ? 0 : 1;
    }
    if (self->quit) {
      *out = MSG{};
      out->message = WM_QUIT;
      out->wParam = static_cast<WPARAM>(self->quitCode);
      out->time = TickCount();
      if (remove) self->quit = false;
      return 0;
    }
    if (InRange(WM_PAINT, filterMin, filterMax)) {
      if (HWND dirty = DirtyWindowLocked(*self, filter)) {
        lock.unlock();
        PaintTree(dirty);
        lock.lock();
        continue;
      }
    }
    Timer* due = nullptr;
    Clock::time_point nextDue = Clock::time_point::max();
    for (auto& t : self->timers) {
      nextDue = std::min(nextDue, t.due);
      if (t.due > now || !InRange(WM_TIMER, filterMin, filterMax)) continue;
      MSG probe{};
      probe.hwnd = t.hwnd;
      probe.message = WM_TIMER;
      if (!MatchesLocked(probe, filter, filterMin, filterMax)) continue;
      if (!due || t.due < due->due) due = &t;
    }
    if (due) {
      *out = MSG{};
      out->hwnd = due->hwnd;
      out->message = WM_TIMER;
      out->wParam = due->id;
      out->lParam = reinterpret_cast<LPARAM>(due->proc);
      out->time = TickCount();
      if (remove) due->due = now + std::chrono::milliseconds(due->elapseMs);
      return 1;
    }
    if (!wait) return -1;
    self->waiting = true;
    if (nextDue == Clock::time_point::max()) {
      self->cv.wait(lock);
    } else {
      self->cv.wait_until(lock, nextDue);
    }
    self->waiting = false;
  }
}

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

namespace window_detail {

LRESULT SendLocal(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeoutMs, bool infinite,
                  DWORD_PTR* result, const std::atomic<bool>* abandon, std::shared_ptr<const void> keepAlive) {
  std::unique_lock lock(S().mu);
  auto w = FindLocked(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  auto target = w->owner;
  auto self = SelfQueueLocked();
  if (target == self) {
    // Same thread: a plain call, as on Windows; the time-out does not apply.
    lock.unlock();
    LRESULT r = CallProc(hwnd, msg, wParam, lParam);
    if (result) *result = static_cast<DWORD_PTR>(r);
    return 1;
  }
  const auto start = Clock::now();
  if ((flags & SMTO_ABORTIFHUNG) && IsHungLocked(*target, start)) {
    SetLastError(ERROR_TIMEOUT);
    return 0;
  }
  auto rec = std::make_shared<SentMessage>();
  rec->hwnd = hwnd;
  rec->msg = msg;
  rec->wParam = wParam;
  rec->lParam = lParam;
  rec->sender = self;
  rec->keepAlive = std::move(keepAlive);
  target->sent.push_back(rec);
  Wake(*target);
  ++self->inSend;
  const auto limit = std::chrono::milliseconds(timeoutMs);
  bool expired = false;
  while (!rec->done) {
    if (!(flags & SMTO_BLOCK) && !self->sent.empty()) {
      HandleSentLocked(lock, *self);
      continue;
    }
    auto now = Clock::now();
    if (abandon && abandon->load()) {
      expired = true;
      break;
    }
    if (!infinite && now - start >= limit) {
      // With SMTO_NOTIMEOUTIFNOTHUNG the time-out only counts once the
      // receiver has stopped asking for messages.
      if (!(flags & SMTO_NOTIMEOUTIFNOTHUNG) || IsHungLocked(*target, now)) {
        expired = true;
        break;
      }
    }
    // The receiver's hung state changes with time alone, so wake now and then.
    auto wake = now + std::chrono::milliseconds(20);
    if (!infinite && start + limit > now) wake = std::min(wake, start + limit);
    self->cv.wait_until(lock, wake);
  }
  --self->inSend;
  if (expired) {
    if (!rec->started) {
      auto& q = target->sent;
      q.erase(std::remove(q.begin(), q.end(), rec), q.end());
    }
    rec->sender.reset();
    SetLastError(ERROR_TIMEOUT);
    return 0;
  }
  if (rec->failed) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (result) *result = static_cast<DWORD_PTR>(rec->result);
  return 1;
}

void EnterRemoteWait() {
  std::lock_guard lock(S().mu);
  ++SelfQueueLocked()->inSend;
}

void LeaveRemoteWait() {
  std::lock_guard lock(S().mu);
  --SelfQueueLocked()->inSend;
}

void HandlePendingSentMessages() {
  std::unique_lock lock(S().mu);
  if (!t_queue.queue) return;
  while (!t_queue.queue->sent.empty()) HandleSentLocked(lock, *t_queue.queue);
}

}  // namespace window_detail

// ---- classes and windows ---------------------------------------------------

ATOM RegisterClassExW(const WNDCLASSEXW* wc) {
  if (!wc || !wc->lpszClassName || !*wc->lpszClassName || !wc->lpfnWndProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard lock(S().mu);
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
  return static_cast<ATOM>(0xC000 + S().classes.size());
}

BOOL UnregisterClassW(const char16_t* className, void*) {
  if (!className) return 0;
  std::lock_guard lock(S().mu);
  auto key = FoldCase(className);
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
    if (child && !FindLocked(parent)) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
    auto w = std::make_shared<Window>();
    w->id = S().nextWindowId++;
    w->hwnd = MakeHwnd(static_cast<DWORD>(::getpid()), w->id);
    w->className = cls->second.name;
    w->title = FromPointer(windowName);
    w->proc = cls->second.wc.lpfnWndProc;
    w->style = style & ~WS_VISIBLE;
    w->exStyle = exStyle;
    w->parent = parent;
    w->controlId = child ? static_cast<LONG_PTR>(reinterpret_cast<std::uintptr_t>(menu)) : 0;
    w->rect = RECT{x, y, x + width, y + height};
    w->owner = SelfQueueLocked();
    hwnd = w->hwnd;
    S().windows.emplace(w->id, w);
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
  if (CallProc(hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs)) == 0 ||
      CallProc(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    DestroyWindow(hwnd);
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  if (!IsWindow(hwnd)) return nullptr;  // destroyed by its own creation handlers
  if (style & WS_VISIBLE) ShowWindow(hwnd, SW_SHOW);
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
    if (w->owner != t_queue.queue) {
      SetLastError(ERROR_ACCESS_DENIED);
      return 0;
    }
    if (w->destroying) return 1;
    w->destroying = true;
    topLevel = !(w->style & WS_CHILD);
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
  for (HWND d : dependents) DestroyWindow(d);
  CallProc(hwnd, WM_NCDESTROY, 0, 0);
  std::lock_guard lock(S().mu);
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
    was = w->visible ? 1 : 0;
    switch (command) {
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
    shown = w->visible && !was;
    minimise = w->minimized;
    if (shown) w->snapshotDue = true;
    if (w->visible != static_cast<bool>(was)) MarkDirtyLocked(*w);
    outer = w->rect;
    className = w->className;
    title = w->title;
    topmost = (w->exStyle & WS_EX_TOPMOST) != 0;
  }
  if (!topLevel) return was;
  if (command == SW_HIDE) {
    DisplayHide(hwnd);
  } else if (minimise) {
    DisplayShow(hwnd, outer, className, title, topmost);
    DisplayMinimize(hwnd);
  } else if (shown) {
    DisplayShow(hwnd, outer, className, title, topmost);
    SetActiveWindow(hwnd);
    SendMessageW(hwnd, WM_ACTIVATE, WA_ACTIVE, 0);
  }
  return was;
}

BOOL IsWindowVisible(HWND hwnd) {
  std::lock_guard lock(S().mu);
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
    if (w->owner != t_queue.queue) return 1;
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
    if (!(flags & SWP_NOZORDER)) {
      if (insertAfter == HWND_TOPMOST) w->exStyle |= WS_EX_TOPMOST;
      if (insertAfter == HWND_NOTOPMOST) w->exStyle &= ~WS_EX_TOPMOST;
    }
    const RECT before = w->rect;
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
  const int width = MachineFact<int>("/display/width", 0);
  const int height = MachineFact<int>("/display/height", 0);
  if (width > 0 && height > 0) return RECT{0, 0, width, height};
  if (auto screen = DisplayScreenRect()) return *screen;
  return RECT{0, 0, 1920, 1080};
}

// REQUIRES: S().mu held. The screen position of the window's client origin.
bool ClientOriginLocked(HWND hwnd, POINT* origin) {
  POINT at;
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
  return SendMessageW(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text ? text : empty)) ? 1 : 0;
}

WString GetWindowTextW(HWND hwnd) {
  if (IsLocalHwnd(hwnd)) {
    std::lock_guard lock(S().mu);
    auto w = FindLocked(hwnd);
    return w ? w->title : WString();
  }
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
      w->style = (static_cast<DWORD>(value) & ~WS_VISIBLE) | (w->style & WS_CHILD);
      break;
    case GWL_EXSTYLE:
      previous = static_cast<LONG_PTR>(w->exStyle);
      w->exStyle = static_cast<DWORD>(value);
      break;
    case GWLP_WNDPROC:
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
      return 1;
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_SYSCOMMAND:
      if ((wParam & 0xFFF0) == SC_CLOSE) SendMessageW(hwnd, WM_CLOSE, 0, 0);
      if ((wParam & 0xFFF0) == SC_MINIMIZE) ShowWindow(hwnd, SW_MINIMIZE);
      return 0;
    case WM_SETTEXT: {
      {
        std::lock_guard lock(S().mu);
        auto w = FindLocked(hwnd);
        if (!w) return 0;
        w->title = FromPointer(reinterpret_cast<const char16_t*>(lParam));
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
      std::size_t n = std::min<std::size_t>(title.size(), wParam - 1);
      std::copy_n(title.data(), n, buffer);
      buffer[n] = 0;
      return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH: {
      std::lock_guard lock(S().mu);
      auto w = FindLocked(hwnd);
      return w ? static_cast<LRESULT>(w->title.size()) : 0;
    }
    default:
      return 0;
  }
}

// ---- the calling thread's queue ----------------------------------------------

BOOL GetMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax) {
  if (!msg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  return Retrieve(msg, hwnd, filterMin, filterMax, PM_REMOVE, true);
}

BOOL PeekMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags) {
  if (!msg) return 0;
  return Retrieve(msg, hwnd, filterMin, filterMax, removeFlags, false) >= 0 ? 1 : 0;
}

BOOL TranslateMessage(const MSG*) { return 0; }

LRESULT DispatchMessageW(const MSG* msg) {
  if (!msg || !msg->hwnd) return 0;
  if (msg->message == WM_TIMER && msg->lParam != 0) {
    auto proc = reinterpret_cast<TIMERPROC>(msg->lParam);
    proc(msg->hwnd, WM_TIMER, msg->wParam, TickCount());
    return 0;
  }
  {
    std::lock_guard lock(S().mu);
    auto w = FindLocked(msg->hwnd);
    if (!w || w->owner != t_queue.queue) {
      SetLastError(w ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
  }
  return CallProc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

void PostQuitMessage(int exitCode) {
  std::lock_guard lock(S().mu);
  auto self = SelfQueueLocked();
  self->quit = true;
  self->quitCode = exitCode;
  Wake(*self);
}

namespace {

bool IsPointerMessage(UINT msg) { return msg == WM_COPYDATA || msg == WM_SETTEXT || msg == WM_GETTEXT; }

// Appends a posted message to a thread's queue and wakes it; the caller holds S().mu.
void QueuePostLocked(ThreadQueue& target, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  MSG m{};
  m.hwnd = hwnd;
  m.message = msg;
  m.wParam = wParam;
  m.lParam = lParam;
  m.time = TickCount();
  target.posted.push_back(m);
  Wake(target);
}

}  // namespace

BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (IsPointerMessage(msg)) {
    SetLastError(ERROR_MESSAGE_SYNC_ONLY);
    return 0;
  }
  if (hwnd == nullptr) return PostThreadMessageW(GetCurrentThreadId(), msg, wParam, lParam);
  if (!IsLocalHwnd(hwnd)) return RemotePost(hwnd, msg, wParam, lParam);
  std::lock_guard lock(S().mu);
  auto w = FindLocked(hwnd);
  if (!w || !w->owner->alive) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  QueuePostLocked(*w->owner, hwnd, msg, wParam, lParam);
  return 1;
}

BOOL PostThreadMessageW(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam) {
  std::lock_guard lock(S().mu);
  std::shared_ptr<ThreadQueue> target;
  if (threadId == GetCurrentThreadId()) {
    target = SelfQueueLocked();
  } else {
    for (auto& [id, w] : S().windows) {
      if (w->owner->threadId == threadId && w->owner->alive) target = w->owner;
    }
  }
  if (!target) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  QueuePostLocked(*target, nullptr, msg, wParam, lParam);
  return 1;
}

LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  DWORD_PTR result = 0;
  if (hwnd != nullptr && !IsLocalHwnd(hwnd)) {
    return RemoteSend(hwnd, msg, wParam, lParam, SMTO_NORMAL, 0, true, &result) ? static_cast<LRESULT>(result) : 0;
  }
  return SendLocal(hwnd, msg, wParam, lParam, SMTO_NORMAL, 0, true, &result, nullptr) ? static_cast<LRESULT>(result)
                                                                                      : 0;
}

LRESULT SendMessageTimeoutW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeoutMs,
                            DWORD_PTR* result) {
  if (hwnd != nullptr && !IsLocalHwnd(hwnd)) {
    return RemoteSend(hwnd, msg, wParam, lParam, flags, timeoutMs, false, result);
  }
  return SendLocal(hwnd, msg, wParam, lParam, flags, timeoutMs, false, result, nullptr);
}

BOOL IsHungAppWindow(HWND hwnd) {
  if (hwnd != nullptr && !IsLocalHwnd(hwnd)) return RemoteIsHung(hwnd);
  std::lock_guard lock(S().mu);
  auto w = FindLocked(hwnd);
  return w && IsHungLocked(*w->owner, Clock::now()) ? 1 : 0;
}

DWORD SentMessagesWaiting(HWND hwnd) {
  std::lock_guard lock(S().mu);
  auto w = FindLocked(hwnd);
  if (!w) return 0;
  const auto& sent = w->owner->sent;
  return static_cast<DWORD>(
      std::count_if(sent.begin(), sent.end(), [hwnd](const auto& m) { return m->hwnd == hwnd && !m->started; }));
}

void SetHungThreshold(DWORD milliseconds) { g_hungThresholdMs = milliseconds; }

DWORD HungThreshold() {
  DWORD set = g_hungThresholdMs.load();
  if (set != 0) return set;
  static const DWORD fromEnvironment = [] {
    auto text = GetEnvironmentVariable("RAVO_HUNG_THRESHOLD_MS");
    if (text) {
      char* end = nullptr;
      unsigned long v = std::strtoul(text->c_str(), &end, 10);
      if (end && *end == 0 && v > 0 && v <= 600000) return static_cast<DWORD>(v);
    }
    return DWORD{5000};
  }();
  return fromEnvironment;
}

// ---- timers --------------------------------------------------------------------

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs, TIMERPROC proc) {
  // Windows clamps periods to 10 ms .. 0x7FFFFFFF ms.
  elapseMs = std::clamp<UINT>(elapseMs, 10, 0x7FFFFFFF);
  std::lock_guard lock(S().mu);
  auto self = SelfQueueLocked();
  if (hwnd != nullptr) {
    auto w = FindLocked(hwnd);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    if (w->owner != self) {
      SetLastError(ERROR_ACCESS_DENIED);
      return 0;
    }
  } else {
    bool exists = std::any_of(self->timers.begin(), self->timers.end(),
                              [&](const Timer& t) { return t.hwnd == nullptr && t.id == id && id != 0; });
    if (!exists) id = self->nextThreadTimerId++;
  }
  auto& timers = self->timers;
  timers.erase(std::remove_if(timers.begin(), timers.end(),
                              [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; }),
               timers.end());
  timers.push_back(Timer{hwnd, id, elapseMs, proc, Clock::now() + std::chrono::milliseconds(elapseMs)});
  Wake(*self);
  return hwnd != nullptr && id == 0 ? 1 : id;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
  std::lock_guard lock(S().mu);
  auto self = SelfQueueLocked();
  auto& timers = self->timers;
  auto before = timers.size();
  timers.erase(std::remove_if(timers.begin(), timers.end(),
                              [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; }),
               timers.end());
  if (timers.size() == before) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return 1;
}

// ---- finding windows -----------------------------------------------------------

namespace {

bool RecordMatches(const WindowRecord& r, const char16_t* className, const char16_t* windowName) {
  if (className && FoldCase(r.className) != FoldCase(className)) return false;
  if (windowName && r.title != windowName) return false;
  return true;
}

}  // namespace

HWND FindWindowW(const char16_t* className, const char16_t* windowName) {
  return FindWindowExW(nullptr, nullptr, className, windowName);
}

HWND FindWindowExW(HWND parent, HWND childAfter, const char16_t* className, const char16_t* windowName) {
  std::vector<WindowRecord> candidates;
  if (parent != nullptr) {
    std::lock_guard lock(S().mu);
    for (auto& [id, w] : S().windows) {
      if (w->parent == parent && (w->style & WS_CHILD) && !w->destroying) {
        candidates.push_back(WindowRecord{w->hwnd, HwndPid(w->hwnd), w->owner->threadId, w->className, w->title, 0});
      }
    }
  } else {
    candidates = LiveWindowRecords();
  }
  bool passed = childAfter == nullptr;
  for (const auto& r : candidates) {
    if (!passed) {
      passed = r.hwnd == childAfter;
      continue;
    }
    if (RecordMatches(r, className, windowName)) return r.hwnd;
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return nullptr;
}

}  // namespace ravo::platform
