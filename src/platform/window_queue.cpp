// The message queues of this process's threads: retrieving and dispatching,
// posting and sending (within the process; window_remote.cpp carries them
// across processes), and the hung test. One process-wide mutex (State::mu)
// guards every queue; procedures always run with it released.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "platform/checked_mutex.h"
#include "platform/environment.h"
#include "platform/thread.h"
#include "platform/window.h"
#include "platform/window_internal.h"

namespace ravo::platform {

using namespace window_detail;

namespace {

std::atomic<DWORD> g_hungThresholdMs{0};

// Keeps only the low 32 bits of the millisecond count, so the value wraps around; it is used only
// to stamp MSG::time and as the timer procedure's time argument.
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
// Each thread gets its own holder; its queue is made lazily by SelfQueueLocked, and the holder's
// destructor runs at thread exit to retire the queue.
thread_local QueueHolder t_queue;

}  // namespace

namespace window_detail {

// REQUIRES: S().mu held.
std::shared_ptr<ThreadQueue> SelfQueueLocked() {
  // The thread id is recorded so that PostThreadMessageW can find this queue by id through the
  // windows it owns.
  if (!t_queue.queue) {
    t_queue.queue = std::make_shared<ThreadQueue>();
    t_queue.queue->threadId = GetCurrentThreadId();
  }
  return t_queue.queue;
}

// Null for a thread that has never needed a queue; unlike SelfQueueLocked it creates nothing.
const std::shared_ptr<ThreadQueue>& ExistingSelfQueue() { return t_queue.queue; }

}  // namespace window_detail

namespace {

// A retired thread, one blocked in GetMessageW, or one waiting in a send never counts as hung.
// Example: with a threshold of 5000 ms, a live thread that last pumped 6 s ago and is doing
// neither is hung.
bool IsHungLocked(const ThreadQueue& q, Clock::time_point now) {
  if (!q.alive || q.waiting || q.inSend > 0) return false;
  return now - q.lastPump >= std::chrono::milliseconds(HungThreshold());
}

// REQUIRES: S().mu held. True when `hwnd` is `ancestor` or lies below it.
bool IsSelfOrDescendantLocked(HWND ancestor, HWND hwnd) {
  // Only WS_CHILD links are followed, so the walk ends at the first top-level window; 64 levels
  // bound it against a cycle of parents.
  for (int depth = 0; hwnd && depth < 64; ++depth) {
    if (hwnd == ancestor) return true;
    auto w = FindLocked(hwnd);
    if (!w || !(w->style & WS_CHILD)) return false;
    hwnd = w->parent;
  }
  return false;
}

bool InRange(UINT message, UINT filterMin, UINT filterMax) {
  // Both bounds zero means no filter; otherwise the range is inclusive, so min 0x100 and max 0x108
  // accept nine messages, and min > max accepts none.
  if (filterMin == 0 && filterMax == 0) return true;
  return message >= filterMin && message <= filterMax;
}

// REQUIRES: S().mu held.
bool MatchesLocked(const MSG& m, HWND filter, UINT filterMin, UINT filterMax) {
  // A filter of -1 selects only thread messages (no window). The window filter is checked before
  // the range, so WM_QUIT passes any range but not a window filter.
  const HWND threadOnly = reinterpret_cast<HWND>(static_cast<std::intptr_t>(-1));
  if (filter == threadOnly) {
    if (m.hwnd != nullptr) return false;
  } else if (filter != nullptr && !IsSelfOrDescendantLocked(filter, m.hwnd)) {
    return false;
  }
  return m.message == WM_QUIT || InRange(m.message, filterMin, filterMax);
}

// Handles one message sent to this thread. Enters and leaves with `lock` held.
void HandleSentLocked(std::unique_lock<CheckedMutex>& lock, ThreadQueue& self) {
  // The record is popped and marked started before the lock is let go, so no other pump runs it
  // twice and a timed-out sender no longer withdraws it.
  auto rec = self.sent.front();
  self.sent.pop_front();
  rec->started = true;
  self.lastPump = Clock::now();
  bool exists = FindLocked(rec->hwnd) != nullptr;
  // The procedure runs unlocked so it may itself post, send or pump.
  lock.unlock();
  LRESULT result = exists ? CallProc(rec->hwnd, rec->msg, rec->wParam, rec->lParam) : 0;
  lock.lock();
  // The result is stored under the lock before the sender is woken, since the sender reads `done`
  // under the same lock.
  rec->done = true;
  rec->failed = !exists;
  rec->result = result;
  if (rec->sender) Wake(*rec->sender);
  rec->sender.reset();
}

}  // namespace

namespace window_detail {

// With `onlyFor` null every record fails; otherwise only those addressed to that window. Each
// failed sender is woken so it stops waiting.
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

}  // namespace window_detail

namespace {

void RetireQueue(const std::shared_ptr<ThreadQueue>& queue) {
  std::vector<HWND> published;
  {
    std::lock_guard lock(S().mu);
    // Marking the queue dead first makes later posts to its windows fail and keeps IsHungLocked
    // from calling it hung.
    queue->alive = false;
    FailSentLocked(queue->sent, nullptr);
    queue->posted.clear();
    queue->displayInput.clear();
    queue->timers.clear();
    for (auto it = S().windows.begin(); it != S().windows.end();) {
      if (it->second->owner == queue) {
        // Only top-level windows have a published record, so only they are collected for
        // withdrawal after the lock is released.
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
  // Each pass takes work in a fixed order: display input, sent messages, posted messages, the quit
  // flag, painting, then timers; work done in place restarts the pass.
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
      // Without PM_REMOVE the message stays queued; the erased iterator is never used again
      // because the function returns.
      if (remove) self->posted.erase(it);
      return out->message == WM_QUIT ? 0 : 1;
    }
    if (self->quit) {
      *out = MSG{};
      out->message = WM_QUIT;
      out->wParam = static_cast<WPARAM>(self->quitCode);
      out->time = TickCount();
      // A peek without PM_REMOVE leaves the flag set, so a later GetMessageW still ends the loop.
      if (remove) self->quit = false;
      return 0;
    }
    // Painting is done here and the pass restarts, so WM_PAINT itself is never handed to the
    // caller.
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
      // The earliest due time is taken over all timers, filtered ones too, so the wait below ends
      // when any timer falls due. Example: timers due in 30 ms and in 10 ms (filtered out) give a
      // wait of 10 ms.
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
      // The timer procedure rides in lParam; DispatchMessageW calls it directly when it is set.
      out->lParam = reinterpret_cast<LPARAM>(due->proc);
      out->time = TickCount();
      // The next tick is counted from now, not from the missed due time: elapse 100 ms, due at
      // 1000, pumped at 1250 gives next due 1350, with no burst of catch-up ticks.
      if (remove) due->due = now + std::chrono::milliseconds(due->elapseMs);
      return 1;
    }
    if (!wait) return -1;
    // While this flag is set, IsHungLocked reports the thread as not hung.
    self->waiting = true;
    if (nextDue == Clock::time_point::max()) {
      // The wait releases S().mu; a post, send or quit wakes it, and a spurious wake only rescans.
      self->cv.wait(lock);
    } else {
      self->cv.wait_until(lock, nextDue);
    }
    self->waiting = false;
  }
}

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
  // Holding the owner's queue by shared_ptr keeps it valid even if its thread ends meanwhile;
  // RetireQueue then fails this record.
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
  // With SMTO_ABORTIFHUNG a receiver that is hung already gets nothing queued.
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
  // While the count is above zero the thread is not reported hung.
  ++self->inSend;
  const auto limit = std::chrono::milliseconds(timeoutMs);
  bool expired = false;
  while (!rec->done) {
    // Handling messages sent to this thread while waiting lets two threads send to each other
    // without both blocking; SMTO_BLOCK turns this off.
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
    // Example: time-out 50 ms, started at 0, now 40 → wakes at 50 rather than 60.
    if (!infinite && start + limit > now) wake = std::min(wake, start + limit);
    self->cv.wait_until(lock, wake);
  }
  --self->inSend;
  if (expired) {
    // A record not yet started is withdrawn so it never runs; one already started finishes in the
    // receiver, whose copy keeps keepAlive alive until then.
    if (!rec->started) {
      auto& q = target->sent;
      q.erase(std::remove(q.begin(), q.end(), rec), q.end());
    }
    // Dropping the sender means the receiver no longer wakes this thread when it finishes.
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

// A wait for another process's reply counts as a send, so this thread is not reported hung
// meanwhile.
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
  // A thread without a queue has nothing sent to it; none is created here.
  if (!t_queue.queue) return;
  while (!t_queue.queue->sent.empty()) HandleSentLocked(lock, *t_queue.queue);
}

}  // namespace window_detail

// ---- the calling thread's queue ----------------------------------------------

BOOL GetMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax) {
  if (!msg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  // Waiting retrieval never yields -1, so the result is 1 or 0 here.
  return Retrieve(msg, hwnd, filterMin, filterMax, PM_REMOVE, true);
}

BOOL PeekMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags) {
  if (!msg) return 0;
  // WM_QUIT (0) and a message (1) both report TRUE; only "nothing there" (-1) reports FALSE.
  return Retrieve(msg, hwnd, filterMin, filterMax, removeFlags, false) >= 0 ? 1 : 0;
}

BOOL TranslateMessage(const MSG*) { return 0; }

LRESULT DispatchMessageW(const MSG* msg) {
  if (!msg || !msg->hwnd) return 0;
  // A timer with a procedure is called directly, without the owner check below.
  if (msg->message == WM_TIMER && msg->lParam != 0) {
    auto proc = reinterpret_cast<TIMERPROC>(msg->lParam);
    proc(msg->hwnd, WM_TIMER, msg->wParam, TickCount());
    return 0;
  }
  {
    std::lock_guard lock(S().mu);
    auto w = FindLocked(msg->hwnd);
    // Only the owning thread may dispatch to a window; another thread gets ERROR_ACCESS_DENIED.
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
  // Stored as a flag rather than queued, so Retrieve hands out matching posted messages first.
  self->quit = true;
  self->quitCode = exitCode;
  Wake(*self);
}

namespace {

// Messages whose parameters are pointers; posting one is refused, since the caller's buffer may be
// gone before the message is taken.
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
  // No window means a thread message to the calling thread.
  if (hwnd == nullptr) return PostThreadMessageW(GetCurrentThreadId(), msg, wParam, lParam);
  if (!IsLocalHwnd(hwnd)) return RemotePost(hwnd, msg, wParam, lParam);
  std::lock_guard lock(S().mu);
  auto w = FindLocked(hwnd);
  // A window whose thread has ended is treated as gone.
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
    // Another thread is reachable only through a live window it owns; a thread with no window gets
    // ERROR_INVALID_PARAMETER.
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
    // No time-out applies, and a failure returns 0 just like a procedure that returned 0.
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
  // Counts only messages for this window that no pump has begun handling.
  return static_cast<DWORD>(
      std::count_if(sent.begin(), sent.end(), [hwnd](const auto& m) { return m->hwnd == hwnd && !m->started; }));
}

// Setting 0 returns to the environment value or the default.
void SetHungThreshold(DWORD milliseconds) { g_hungThresholdMs = milliseconds; }

DWORD HungThreshold() {
  DWORD set = g_hungThresholdMs.load();
  if (set != 0) return set;
  // Read once, on the first call that finds no threshold set. The whole text must be a number in
  // 1..600000: "250" gives 250, while "0" or "250ms" give the default 5000.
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

}  // namespace ravo::platform
