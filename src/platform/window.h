// Windows, window classes and window messages (user32 on Windows).
//
// Each thread that creates a window or asks for messages gets a message queue
// of its own: posted messages, messages sent by other threads and processes,
// timers and the quit flag, served by GetMessageW/PeekMessageW exactly in the
// Windows order (sent first, then posted, then quit, then timers). A window
// belongs to the thread that created it; its procedure runs only there.
//
// Across processes: every process with top-level windows listens on a
// SOCK_SEQPACKET socket in MachineFolder("windows") and publishes each
// top-level window (class, title) as a record there. FindWindowW scans the
// records (class ignoring case, title exact, dead owners skipped);
// PostMessageW and SendMessageTimeoutW reach a foreign window as frames, and
// WM_COPYDATA carries its bytes exactly. Only peers of the same user are
// served or addressed (SO_PEERCRED on both ends). A frame whose message would
// hand the window a pointer (WM_SETTEXT, WM_CREATE, a timer procedure, a
// WM_COPYDATA without its bytes, ...) is refused with ERROR_INVALID_PARAMETER.
//
// Screen and input: a top-level window lies at its position on the desktop
// (screen coordinates); a WS_BORDER window has a one-pixel frame around its
// client area. Pointer and key input reaches windows as on Windows: the
// window under the pointer gets WM_NCHITTEST, then the non-client (WM_NC*)
// or client mouse message for the answer; static controls answer
// HTTRANSPARENT, so their parent is asked; a press on HTCAPTION passed to
// DefWindowProcW drags the window until the release. Keys go to the window
// last activated. Input comes from SetCursorPos and SendInput and, when the
// environment names an X11 display (DISPLAY), from that display: shown
// top-level windows are mapped there undecorated, drawn with the same frames
// as headless (platform/gdi.h); the display's events for a window reach the
// queue of the thread that created it, whichever thread showed it, and become
// input when that thread next asks for a message. Leaving a
// window sends it WM_NCMOUSELEAVE (no TrackMouseEvent needed here), and so
// does a hit test answered by another window than the last one (the pointer
// went from the parent onto a child control that answers for itself).
// Without a display everything is headless.
//
// "Hung": a thread that is neither waiting for messages nor inside a send and
// has not asked for a message for the hung threshold (5000 ms, as on Windows;
// RAVO_HUNG_THRESHOLD_MS or SetHungThreshold change it for tests).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/icons.h"
#include "platform/types.h"

namespace ravo::platform {

struct HWND__;
using HWND = HWND__*;  // an identifier, never dereferenced; unique on the machine
struct HMENU__;
using HMENU = HMENU__*;  // for child windows: the control id

using LONG_PTR = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using DWORD_PTR = std::uintptr_t;
using ATOM = std::uint16_t;

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
using TIMERPROC = void (*)(HWND, UINT, UINT_PTR, DWORD);

struct POINT {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

struct RECT {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};

struct MSG {
  HWND hwnd = nullptr;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  DWORD time = 0;
  POINT pt;
};

// Only the members that the stand-in uses have an effect; icons, cursor and
// brush are kept for whoever draws the window.
struct WNDCLASSEXW {
  UINT cbSize = sizeof(WNDCLASSEXW);
  UINT style = 0;
  WNDPROC lpfnWndProc = nullptr;
  int cbClsExtra = 0;
  int cbWndExtra = 0;
  void* hInstance = nullptr;
  HICON hIcon = nullptr;
  void* hCursor = nullptr;
  void* hbrBackground = nullptr;
  const char16_t* lpszMenuName = nullptr;
  const char16_t* lpszClassName = nullptr;
  HICON hIconSm = nullptr;
};

// lParam of WM_NCCREATE and WM_CREATE.
struct CREATESTRUCTW {
  void* lpCreateParams = nullptr;
  void* hInstance = nullptr;
  HMENU hMenu = nullptr;
  HWND hwndParent = nullptr;
  int cy = 0;
  int cx = 0;
  int y = 0;
  int x = 0;
  LONG_PTR style = 0;
  const char16_t* lpszName = nullptr;
  const char16_t* lpszClass = nullptr;
  DWORD dwExStyle = 0;
};

// lParam of WM_COPYDATA: the bytes are copied to the receiver, which sees them
// only for the time of its handler. wParam is the sending window (or null).
struct COPYDATASTRUCT {
  std::uintptr_t dwData = 0;
  DWORD cbData = 0;
  const void* lpData = nullptr;
};

inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_CREATE = 0x0001;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_MOVE = 0x0003;
inline constexpr UINT WM_SIZE = 0x0005;
inline constexpr UINT WM_ACTIVATE = 0x0006;
inline constexpr UINT WM_SETTEXT = 0x000C;
inline constexpr UINT WM_GETTEXT = 0x000D;
inline constexpr UINT WM_GETTEXTLENGTH = 0x000E;
inline constexpr UINT WM_PAINT = 0x000F;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_ERASEBKGND = 0x0014;
inline constexpr UINT WM_SHOWWINDOW = 0x0018;
inline constexpr UINT WM_DRAWITEM = 0x002B;
inline constexpr UINT WM_SETFONT = 0x0030;
inline constexpr UINT WM_GETFONT = 0x0031;
inline constexpr UINT WM_COPYDATA = 0x004A;
inline constexpr UINT WM_NCCREATE = 0x0081;
inline constexpr UINT WM_NCDESTROY = 0x0082;
inline constexpr UINT WM_NCHITTEST = 0x0084;
inline constexpr UINT WM_NCPAINT = 0x0085;
inline constexpr UINT WM_NCMOUSEMOVE = 0x00A0;
inline constexpr UINT WM_NCLBUTTONDOWN = 0x00A1;
inline constexpr UINT WM_NCLBUTTONUP = 0x00A2;
inline constexpr UINT WM_KEYDOWN = 0x0100;
inline constexpr UINT WM_KEYUP = 0x0101;
inline constexpr UINT WM_CHAR = 0x0102;
inline constexpr UINT WM_COMMAND = 0x0111;
inline constexpr UINT WM_SYSCOMMAND = 0x0112;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_CTLCOLORSTATIC = 0x0138;
inline constexpr UINT WM_MOUSEMOVE = 0x0200;
inline constexpr UINT WM_LBUTTONDOWN = 0x0201;
inline constexpr UINT WM_LBUTTONUP = 0x0202;
inline constexpr UINT WM_NCMOUSELEAVE = 0x02A2;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT WM_APP = 0x8000;

inline constexpr WPARAM SC_MINIMIZE = 0xF020;
inline constexpr WPARAM SC_CLOSE = 0xF060;

// WM_NCHITTEST answers.
inline constexpr LRESULT HTERROR = -2;
inline constexpr LRESULT HTTRANSPARENT = -1;
inline constexpr LRESULT HTNOWHERE = 0;
inline constexpr LRESULT HTCLIENT = 1;
inline constexpr LRESULT HTCAPTION = 2;
inline constexpr LRESULT HTMINBUTTON = 8;
inline constexpr LRESULT HTMAXBUTTON = 9;
inline constexpr LRESULT HTBORDER = 18;
inline constexpr LRESULT HTCLOSE = 20;

inline constexpr WPARAM WA_ACTIVE = 1;
inline constexpr WPARAM VK_RETURN = 0x0D;
inline constexpr WPARAM VK_ESCAPE = 0x1B;

constexpr LPARAM MAKELPARAM(int low, int high) {
  return static_cast<LPARAM>(static_cast<std::int32_t>((static_cast<std::uint32_t>(high & 0xFFFF) << 16) |
                                                       static_cast<std::uint32_t>(low & 0xFFFF)));
}
constexpr int LOWORD(std::uintptr_t v) { return static_cast<int>(v & 0xFFFF); }
constexpr int HIWORD(std::uintptr_t v) { return static_cast<int>((v >> 16) & 0xFFFF); }
// The signed coordinates of a mouse message's lParam.
constexpr int GET_X_LPARAM(LPARAM v) { return static_cast<std::int16_t>(v & 0xFFFF); }
constexpr int GET_Y_LPARAM(LPARAM v) { return static_cast<std::int16_t>((v >> 16) & 0xFFFF); }

inline constexpr UINT CS_VREDRAW = 0x0001;
inline constexpr UINT CS_HREDRAW = 0x0002;

inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;

inline constexpr UINT SMTO_NORMAL = 0x0000;
inline constexpr UINT SMTO_BLOCK = 0x0001;
inline constexpr UINT SMTO_ABORTIFHUNG = 0x0002;
inline constexpr UINT SMTO_NOTIMEOUTIFNOTHUNG = 0x0008;

inline constexpr DWORD WS_OVERLAPPED = 0x00000000;
inline constexpr DWORD WS_POPUP = 0x80000000;
inline constexpr DWORD WS_CHILD = 0x40000000;
inline constexpr DWORD WS_MINIMIZE = 0x20000000;
inline constexpr DWORD WS_VISIBLE = 0x10000000;
inline constexpr DWORD WS_BORDER = 0x00800000;
inline constexpr DWORD WS_SYSMENU = 0x00080000;
inline constexpr DWORD WS_EX_TOPMOST = 0x00000008;
inline constexpr DWORD WS_EX_COMPOSITED = 0x02000000;


inline constexpr int GWL_STYLE = -16;
inline constexpr int GWL_EXSTYLE = -20;
inline constexpr int GWLP_WNDPROC = -4;
inline constexpr int GWLP_ID = -12;
inline constexpr int GWLP_USERDATA = -21;

inline const HWND HWND_TOP = nullptr;
inline const HWND HWND_TOPMOST = reinterpret_cast<HWND>(static_cast<std::intptr_t>(-1));
inline const HWND HWND_NOTOPMOST = reinterpret_cast<HWND>(static_cast<std::intptr_t>(-2));
inline constexpr UINT SWP_NOSIZE = 0x0001;
inline constexpr UINT SWP_NOMOVE = 0x0002;
inline constexpr UINT SWP_NOZORDER = 0x0004;
inline constexpr UINT SWP_ASYNCWINDOWPOS = 0x4000;

inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_MESSAGE_SYNC_ONLY = 1159;
inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
inline constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
inline constexpr DWORD ERROR_CLASS_DOES_NOT_EXIST = 1411;
inline constexpr DWORD ERROR_CLASS_HAS_WINDOWS = 1412;

// Standard controls: "Static" (its text, drawn centred, right or left by its
// style; SS_OWNERDRAW asks the parent with WM_DRAWITEM), "Button"
// (BM_GETCHECK/BM_SETCHECK; an automatic radio button draws a round mark,
// dotted while checked, and its label in the colours and on the brush of its
// parent's WM_CTLCOLORSTATIC; a push button a light face with a darker edge,
// a thicker highlight-coloured one for BS_DEFPUSHBUTTON, and its label
// centred; a press shows it pushed and a release over it clicks it) and
// "msctls_progress32" (range, position, colours; drawn as a bar on its
// background), registered for every process. Buttons have no hover or focus
// look.
inline constexpr UINT PBM_SETRANGE = WM_USER + 1;  // lParam: low word min, high word max
inline constexpr UINT PBM_SETPOS = WM_USER + 2;    // previous position
inline constexpr UINT PBM_SETRANGE32 = WM_USER + 6;
inline constexpr UINT PBM_GETRANGE = WM_USER + 7;  // wParam true: low limit, else high
inline constexpr UINT PBM_GETPOS = WM_USER + 8;
inline constexpr UINT PBM_SETBARCOLOR = WM_USER + 9;  // previous colour
inline constexpr UINT PBM_SETBKCOLOR = 0x2001;        // previous colour
inline constexpr UINT BM_GETCHECK = 0x00F0;
inline constexpr UINT BM_SETCHECK = 0x00F1;
// A click: a BS_AUTORADIOBUTTON checks itself and unchecks the other
// automatic radio buttons of its parent; then the parent gets WM_COMMAND
// (control id, BN_CLICKED) with the button as lParam, as a real click gives.
inline constexpr UINT BM_CLICK = 0x00F5;
inline constexpr WPARAM BN_CLICKED = 0;
inline constexpr WPARAM BST_UNCHECKED = 0;
inline constexpr WPARAM BST_CHECKED = 1;
inline constexpr DWORD SS_CENTER = 0x00000001;
inline constexpr DWORD SS_OWNERDRAW = 0x0000000D;
inline constexpr DWORD PBS_SMOOTH = 0x01;
inline constexpr DWORD BS_AUTORADIOBUTTON = 0x00000009;
inline constexpr DWORD BS_PUSHBUTTON = 0x00000000;
inline constexpr DWORD BS_DEFPUSHBUTTON = 0x00000001;

// Largest WM_COPYDATA payload carried to another process; a request that
// announces more is dropped unanswered.
inline constexpr DWORD kMaxCopyDataBytes = 16u << 20;
// What other processes can make this one hold at once: connections served,
// and WM_COPYDATA bytes announced by requests not yet answered (a buffer
// grows only as its bytes arrive). Over a cap, the connection that has waited
// longest for the rest of its request is dropped to make room (a sender
// writes its whole request at once, so only a stalled peer waits); when none
// is waiting, the new connection or request is dropped. Each kind of drop is
// noted once (platform/notes.h); a request dropped for its size is noted with
// the size and the limit, the first 16 such requests only.
inline constexpr std::size_t kMaxWindowConnections = 16;
inline constexpr std::uint64_t kMaxWindowBytesInFlight = 32u << 20;

// ---- classes and windows -------------------------------------------------

// Registers a class of this process; the name is matched without case. 0 with
// ERROR_CLASS_ALREADY_EXISTS for a second class of the same name, or
// ERROR_INVALID_PARAMETER without a name or procedure.
ATOM RegisterClassExW(const WNDCLASSEXW* wc);
BOOL UnregisterClassW(const char16_t* className, void* instance);
// Copies the registration of the class `className` of this process into
// `wc` (without its name and menu texts). FALSE with
// ERROR_CLASS_DOES_NOT_EXIST for a class that is not registered.
BOOL GetClassInfoExW(void* instance, const char16_t* className, WNDCLASSEXW* wc);

// Creates a window owned by the calling thread and sends it WM_NCCREATE and
// WM_CREATE (a false or -1 answer destroys it and gives null). A window
// without WS_CHILD is top-level and published for other processes at once
// (also while hidden). Null with ERROR_CANNOT_FIND_WND_CLASS for an unknown class.
HWND CreateWindowExW(DWORD exStyle, const char16_t* className, const char16_t* windowName, DWORD style, int x, int y,
                     int width, int height, HWND parent, HMENU menu, void* instance, void* param);

// Sends WM_DESTROY (the window, then its children) and WM_NCDESTROY, kills its
// timers and withdraws its record. Only the owner thread may destroy a window
// (else ERROR_ACCESS_DENIED, as on Windows).
BOOL DestroyWindow(HWND hwnd);

// True for a live window of this process, or a published window of a live
// process of the same user.
BOOL IsWindow(HWND hwnd);

// The owner thread's id (0 for a window of another process) and, when `pid`
// is given, the owner process id; 0 for an unknown window.
DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* pid);

// Previous visibility. Showing a top-level window activates it (WM_ACTIVATE
// WA_ACTIVE is sent) and maps it on the display; SW_MINIMIZE iconifies it.
BOOL ShowWindow(HWND hwnd, int command);
BOOL IsWindowVisible(HWND hwnd);
// Paints the window's tree now when it is invalid and visible (owner thread);
// true for a live window.
BOOL UpdateWindow(HWND hwnd);
HWND GetParent(HWND hwnd);
BOOL SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags);
// The client area (0, 0, width, height) inside the frame; for the desktop
// window, the screen.
BOOL GetClientRect(HWND hwnd, RECT* rect);
// The outer rectangle in screen coordinates.
BOOL GetWindowRect(HWND hwnd, RECT* rect);
BOOL ScreenToClient(HWND hwnd, POINT* point);
BOOL ClientToScreen(HWND hwnd, POINT* point);
// The desktop: a window that only answers GetClientRect/GetWindowRect.
HWND GetDesktopWindow();

// The title (WM_SETTEXT through the window's procedure; the record of a
// top-level window follows). GetWindowTextW also reads foreign windows.
BOOL SetWindowTextW(HWND hwnd, const char16_t* text);
WString GetWindowTextW(HWND hwnd);

LONG_PTR GetWindowLongPtrW(HWND hwnd, int index);
LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value);  // previous value
LRESULT CallWindowProcW(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// What the program relies on: WM_CLOSE destroys the window, WM_SYSCOMMAND
// SC_CLOSE sends WM_CLOSE, WM_NCCREATE accepts, WM_SETTEXT/WM_GETTEXT keep the
// title (and repaint), WM_SETFONT/WM_GETFONT keep the font, WM_NCHITTEST
// answers HTCLIENT inside the client area, HTBORDER on the frame and
// HTNOWHERE outside, WM_NCLBUTTONDOWN on HTCAPTION starts a drag, WM_PAINT
// begins and ends painting, WM_ERASEBKGND fills with the class brush,
// WM_NCPAINT draws a WS_BORDER frame, WM_CTLCOLORSTATIC gives black text on
// the 3D face colour; everything else answers 0.
LRESULT DefWindowProcW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// ---- the calling thread's queue ------------------------------------------

// Waits for a message: sent messages are handled inside, then the first
// posted message within the filter, then WM_QUIT, then a due timer.
// 0 for WM_QUIT, else 1. Filter: hwnd null = all, (HWND)-1 = thread messages;
// min = max = 0 = every number.
BOOL GetMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax);
// The same without waiting: false when nothing is there.
BOOL PeekMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags);
BOOL TranslateMessage(const MSG* msg);  // no keyboard here: always false
// Calls the window's procedure (or the timer procedure of a WM_TIMER).
LRESULT DispatchMessageW(const MSG* msg);
void PostQuitMessage(int exitCode);

// Queues a message for the window's thread (another process too); null hwnd
// posts to the calling thread. WM_COPYDATA and other pointer messages fail
// with ERROR_MESSAGE_SYNC_ONLY.
BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
BOOL PostThreadMessageW(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam);

// Runs the procedure and returns its result: directly on the owner thread,
// otherwise through the owner's queue, waiting without limit (another
// process: as SendMessageTimeoutW with no time-out). 0 on failure.
LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// As on Windows: SMTO_ABORTIFHUNG fails at once when the owner is hung;
// without SMTO_NOTIMEOUTIFNOTHUNG the call fails after `timeoutMs`; with it
// the time-out counts only once the owner is hung. Non-zero on success (the
// procedure's answer in *result); 0 with ERROR_TIMEOUT or
// ERROR_INVALID_WINDOW_HANDLE. While waiting, the caller still handles
// messages sent to itself unless SMTO_BLOCK is given.
LRESULT SendMessageTimeoutW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeoutMs,
                            DWORD_PTR* result);

// Whether the window's owner thread is hung (see the top of this header).
BOOL IsHungAppWindow(HWND hwnd);

// The threshold after which a thread that stopped asking for messages counts
// as hung. Default 5000 ms or RAVO_HUNG_THRESHOLD_MS.
void SetHungThreshold(DWORD milliseconds);
DWORD HungThreshold();

// How many messages sent to `hwnd` by other threads of this process wait for
// its owner thread to take them (0 for a window of another process). Windows
// has no such call: it lets a test act once a sender is known to wait.
DWORD SentMessagesWaiting(HWND hwnd);

// ---- timers --------------------------------------------------------------

// A timer of `hwnd` (which must belong to the calling thread) or, with null
// hwnd, of the calling thread (a fresh id is returned). WM_TIMER arrives
// through GetMessageW no more than once per period; with `proc`,
// DispatchMessageW calls it instead of the window procedure.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs, TIMERPROC proc);
BOOL KillTimer(HWND hwnd, UINT_PTR id);

// ---- input -----------------------------------------------------------------

struct MOUSEINPUT {
  std::int32_t dx = 0;  // with MOUSEEVENTF_ABSOLUTE: 0..65535 across the screen
  std::int32_t dy = 0;
  DWORD mouseData = 0;
  DWORD dwFlags = 0;
  DWORD time = 0;
  std::uintptr_t dwExtraInfo = 0;
};
struct KEYBDINPUT {
  std::uint16_t wVk = 0;
  std::uint16_t wScan = 0;
  DWORD dwFlags = 0;
  DWORD time = 0;
  std::uintptr_t dwExtraInfo = 0;
};
struct INPUT {
  DWORD type = 0;
  MOUSEINPUT mi;  // type INPUT_MOUSE
  KEYBDINPUT ki;  // type INPUT_KEYBOARD
};
inline constexpr DWORD INPUT_MOUSE = 0;
inline constexpr DWORD INPUT_KEYBOARD = 1;
inline constexpr DWORD MOUSEEVENTF_MOVE = 0x0001;
inline constexpr DWORD MOUSEEVENTF_LEFTDOWN = 0x0002;
inline constexpr DWORD MOUSEEVENTF_LEFTUP = 0x0004;
inline constexpr DWORD MOUSEEVENTF_ABSOLUTE = 0x8000;
inline constexpr DWORD KEYEVENTF_KEYUP = 0x0002;

// Moves the pointer (a move event: hit test and mouse message, or the drag).
BOOL SetCursorPos(int x, int y);
// While a window of this process holds the capture, every pointer move, press
// and release goes to it as a client message (coordinates relative to its
// client area, also outside it), without hit tests. SetCapture returns the
// previous holder; the capture ends with ReleaseCapture or the window.
HWND SetCapture(HWND hwnd);
BOOL ReleaseCapture();
HWND GetCapture();
BOOL GetCursorPos(POINT* point);
// Feeds pointer and key events to the windows of this process as the system
// would; hit tests are sent, the mouse and key messages posted. The number of
// events taken.
UINT SendInput(UINT count, const INPUT* inputs, int size);

// ---- finding windows -----------------------------------------------------

// The first top-level window of the machine (same user) whose class equals
// `className` ignoring case and whose title equals `windowName` exactly; null
// (nullptr) matches every class or title. Null when nothing matches.
HWND FindWindowW(const char16_t* className, const char16_t* windowName);

// The next match after `childAfter` (null: the first). With a parent, the
// children of that window of this process are searched instead.
HWND FindWindowExW(HWND parent, HWND childAfter, const char16_t* className, const char16_t* windowName);

}  // namespace ravo::platform
