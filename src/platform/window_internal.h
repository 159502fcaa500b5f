// Internals shared by the window units (windows and geometry, queues, timers,
// lookup, controls, input, painting): the process-wide window table, the
// per-thread queues and the cross-process link. Not for use outside
// src/platform.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/checked_mutex.h"
#include "platform/surface.h"
#include "platform/window.h"

namespace ravo::platform::window_detail {

using Clock = std::chrono::steady_clock;

struct ThreadQueue;

// One event of the display for a window, in screen coordinates, waiting in
// the queue of the window's thread to become input there.
struct DisplayInput {
  enum class Kind { kMove, kPress, kRelease, kLeave, kKey, kClose } kind;
  HWND hwnd = nullptr;
  POINT at;
  WPARAM key = 0;
  bool down = false;
};

// One message sent to another thread, waiting there to be handled.
struct SentMessage {
  HWND hwnd = nullptr;
  UINT msg = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  std::shared_ptr<ThreadQueue> sender;  // woken when the message is done
  bool started = false;                 // taken by the owner thread
  bool done = false;
  bool failed = false;  // the window or its thread went away first
  LRESULT result = 0;
  // What lParam points into when the sender's copy may not outlive its wait
  // (the bytes a frame from another process carried): held until the
  // procedure has returned, even when the sender gave up before that.
  std::shared_ptr<const void> keepAlive;
};

struct Timer {
  HWND hwnd = nullptr;
  UINT_PTR id = 0;
  UINT elapseMs = 0;
  TIMERPROC proc = nullptr;
  Clock::time_point due;
};

// The message queue of one thread. Every member is guarded by State::mu.
struct ThreadQueue {
  DWORD threadId = 0;
  std::condition_variable_any cv;  // posted, sent, quit, a finished send of ours
  std::deque<MSG> posted;
  std::deque<std::shared_ptr<SentMessage>> sent;
  std::vector<Timer> timers;
  bool quit = false;
  int quitCode = 0;
  Clock::time_point lastPump = Clock::now();  // last time the thread asked for a message
  bool waiting = false;                       // blocked in GetMessageW
  int inSend = 0;                             // blocked in a send of its own
  bool alive = true;
  UINT_PTR nextThreadTimerId = 0x7F00;
  std::deque<DisplayInput> displayInput;  // for windows of this thread, oldest first
};

// Wakes the thread waiting on the queue. REQUIRES: S().mu held.
void Wake(ThreadQueue& queue);

struct Window {
  std::uint32_t id = 0;
  HWND hwnd = nullptr;
  WString className;
  WString title;
  WNDPROC proc = nullptr;
  DWORD style = 0;
  DWORD exStyle = 0;
  HWND parent = nullptr;
  LONG_PTR controlId = 0;
  LONG_PTR userData = 0;
  bool visible = false;
  bool minimized = false;
  bool destroying = false;
  RECT rect;
  std::shared_ptr<ThreadQueue> owner;
  // State of the standard controls (progress bar, button).
  int rangeMin = 0;
  int rangeMax = 100;
  int position = 0;
  DWORD barColor = 0xFF000000;  // CLR_DEFAULT
  DWORD backColor = 0xFF000000;
  LRESULT checkState = 0;
  bool pushed = false;  // a button pressed by the pointer, not yet released
  // Painting (top-level windows: the whole tree is drawn again when dirty).
  void* font = nullptr;      // WM_SETFONT
  bool dirty = true;
  bool snapshotDue = false;  // shown since the last snapshot
  std::shared_ptr<const Surface> frame;
};

struct WindowClass {
  WString name;
  WNDCLASSEXW wc;
};

struct State {
  CheckedMutex mu{"windows and message queues"};
  std::map<std::uint32_t, std::shared_ptr<Window>> windows;
  std::map<WString, WindowClass> classes;  // key: name folded to upper case
  std::uint32_t nextWindowId = 1;
};

// Never destroyed: detached threads may still post while the process exits.
State& S();

// Registers the standard controls once. REQUIRES: S().mu held.
void RegisterStandardControlsLocked();

WString FoldCase(WString text);

// HWND = owner pid in the high 32 bits, the window's id in the low 32 bits.
HWND MakeHwnd(DWORD pid, std::uint32_t id);
DWORD HwndPid(HWND hwnd);
std::uint32_t HwndId(HWND hwnd);
bool IsLocalHwnd(HWND hwnd);

// REQUIRES: S().mu held. The live window of this process, or null.
std::shared_ptr<Window> FindLocked(HWND hwnd);
// Runs `hwnd`'s procedure on the calling thread; 0 for a gone window.
LRESULT CallProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Width of the frame that WS_BORDER gives.
inline int BorderOf(DWORD style) { return (style & WS_BORDER) ? 1 : 0; }

// ---- queues (window_queue.cpp) ----
// The calling thread's queue, created on first use; it is retired (its
// windows destroyed, its senders released) when the thread ends.
// REQUIRES: S().mu held.
std::shared_ptr<ThreadQueue> SelfQueueLocked();
// The calling thread's queue, or null when it has none yet (never creates one).
const std::shared_ptr<ThreadQueue>& ExistingSelfQueue();
// Ends the sends waiting in `sent` as failed (only those to `onlyFor` unless
// it is null) and wakes their senders. REQUIRES: S().mu held.
void FailSentLocked(std::deque<std::shared_ptr<SentMessage>>& sent, HWND onlyFor);

// ---- painting (window_paint.cpp) ----
// Marks the top-level tree of `w` for painting and wakes its owner.
// REQUIRES: S().mu held.
void MarkDirtyLocked(Window& w);
// A dirty, visible top-level window of `self` inside the filter, or null.
// REQUIRES: S().mu held.
HWND DirtyWindowLocked(const ThreadQueue& self, HWND filter);
// Draws the tree of `top` into a new frame, keeps it, presents it and writes
// its snapshot. Owner thread, S().mu not held.
void PaintTree(HWND top);

// DefWindowProcW's WM_ERASEBKGND (class brush), WM_NCPAINT (WS_BORDER frame)
// and WM_CTLCOLORSTATIC (black on the face colour).
LRESULT DefaultPaintMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// ---- input (window_input.cpp) ----
// DefWindowProcW's hit test, and the drag that a press on HTCAPTION starts.
LRESULT DefaultHitTest(HWND hwnd, LPARAM lParam);
void BeginCaptionDrag(HWND hwnd);
// Pointer and key events in screen coordinates, from SendInput or the display.
void PointerMoved(POINT screen);
void PointerButton(POINT screen, bool down);
void PointerLeft(HWND top);
void KeyEvent(WPARAM vk, bool down);
// A top-level window was activated (receives keys) or destroyed.
void SetActiveWindow(HWND top);
void ForgetWindowInput(HWND hwnd);

// ---- the display (display_x11.cpp) ----
// The screen's rectangle when a display is available.
std::optional<RECT> DisplayScreenRect();
// Maps a shown top-level window (creating its display window); false when it
// stays headless. Any thread may show any window.
bool DisplayShow(HWND hwnd, const RECT& outer, const WString& className, const WString& title, bool topmost);
void DisplayHide(HWND hwnd);
void DisplayMove(HWND hwnd, const RECT& outer);
void DisplayMinimize(HWND hwnd);
void DisplaySetTopmost(HWND hwnd, bool topmost);
void DisplayPresent(HWND hwnd, const Surface& frame);
void DisplayDestroy(HWND hwnd);
// Turns one display event into input (see window_input.cpp), on the thread that
// owns its window.
void ApplyDisplayInput(const DisplayInput& input);
// Hands a display event to the queue of its window's thread (dropped when
// the window is gone). Called by the display's reader without its lock.
void QueueDisplayInput(const DisplayInput& input);

// ---- cross-process link (window_remote.cpp) ----
// Publishes or refreshes the record of a top-level window of this process,
// starting the listener first. Called without State::mu held.
void PublishWindow(HWND hwnd, DWORD threadId, const WString& className, const WString& title);
void WithdrawWindow(HWND hwnd);

struct WindowRecord {
  HWND hwnd = nullptr;
  DWORD pid = 0;
  DWORD threadId = 0;
  WString className;
  WString title;
  std::int64_t created = 0;
};
// Records of live owners, newest first.
std::vector<WindowRecord> LiveWindowRecords();
std::optional<WindowRecord> ReadWindowRecord(HWND hwnd);
bool OwnerAlive(DWORD pid);

// Stops this process's listener as at process exit: requests still being
// served are answered or abandoned (a waiting send ends as timed out) and
// their workers joined. The next top-level window starts it again.
void StopWindowServer();
// How many WM_COPYDATA copies received from other processes are alive. Each
// is released by the time its send is answered, or when the procedure still
// reading it returns (tests check that none outlives both).
std::size_t LiveCarriedCopies();
// Waits until every request that this process's listener has accepted so far
// has been served, and joins the workers that served them: afterwards the
// listener holds nothing that a request brought (a fuzz target waits so
// between inputs, for its leak check). Waits as long as such a send waits
// for its window.
void WaitUntilWindowRequestsServed();

BOOL RemotePost(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT RemoteSend(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeoutMs, bool infinite,
                   DWORD_PTR* result);
BOOL RemoteIsHung(HWND hwnd);

// While the calling thread waits for another process: it counts as inside a
// send (not hung) and handles messages sent to it in between.
void EnterRemoteWait();
void LeaveRemoteWait();
void HandlePendingSentMessages();

// Local delivery used by the listener: a send that may also be abandoned when
// the listener stops. `keepAlive` (may be null) owns what lParam points into;
// the receiving thread holds it until its procedure returns.
LRESULT SendLocal(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeoutMs, bool infinite,
                  DWORD_PTR* result, const std::atomic<bool>* abandon,
                  std::shared_ptr<const void> keepAlive = nullptr);

}  // namespace ravo::platform::window_detail
