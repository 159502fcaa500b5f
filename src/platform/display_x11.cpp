// The X11 display: shown top-level windows of one thread (the first that shows
// one while DISPLAY names a display) become undecorated X windows drawn with
// the frames that painting makes; pointer, key and close events come back as
// input. Every Xlib call is made under one lock; events are read on the
// display thread inside its message loop.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/environment.h"
#include "platform/thread.h"
#include "platform/unicode.h"
#include "platform/window_internal.h"

namespace ravo::platform::window_detail {

namespace {

struct XWindowRecord {
  ::Window xid = 0;
  RECT outer;
  std::vector<std::uint32_t> pixels;  // the last frame, for Expose
  int width = 0;
  int height = 0;
};

struct DisplayState {
  std::mutex mu;  // guards every member and every Xlib call on `display`
  ::Display* display = nullptr;
  DWORD thread = 0;
  bool trueColour = false;  // frames can be copied as they are
  std::map<HWND, XWindowRecord> windows;
  Atom deleteWindow = 0;
};

DisplayState& D() {
  static auto* state = new DisplayState;  // used until the process ends
  return *state;
}

// An X error (a window the server already dropped) must not end the program.
int IgnoreXError(::Display*, XErrorEvent*) { return 0; }

// REQUIRES: D().mu held.
bool OpenLocked() {
  auto& d = D();
  if (d.display) return true;
  auto name = GetEnvironmentVariable("DISPLAY");
  if (!name || name->empty()) return false;
  d.display = XOpenDisplay(name->c_str());
  if (!d.display) return false;
  XSetErrorHandler(IgnoreXError);
  Visual* visual = DefaultVisual(d.display, DefaultScreen(d.display));
  d.trueColour = DefaultDepth(d.display, DefaultScreen(d.display)) >= 24 && visual->red_mask == 0xFF0000 &&
                 visual->green_mask == 0xFF00 && visual->blue_mask == 0xFF;
  d.deleteWindow = XInternAtom(d.display, "WM_DELETE_WINDOW", False);
  return true;
}

// REQUIRES: D().mu held. Without windows the connection is not kept: the
// next window opens the display that DISPLAY names then.
void CloseIfUnusedLocked() {
  auto& d = D();
  if (!d.display || !d.windows.empty()) return;
  XCloseDisplay(d.display);
  d.display = nullptr;
  d.thread = 0;
}

// REQUIRES: D().mu held.
void PutFrameLocked(const XWindowRecord& w) {
  auto& d = D();
  if (!d.trueColour || w.pixels.empty()) return;
  const int screen = DefaultScreen(d.display);
  XImage* image = XCreateImage(d.display, DefaultVisual(d.display, screen), DefaultDepth(d.display, screen), ZPixmap,
                               0, reinterpret_cast<char*>(const_cast<std::uint32_t*>(w.pixels.data())),
                               static_cast<unsigned>(w.width), static_cast<unsigned>(w.height), 32, 0);
  if (!image) return;
  XPutImage(d.display, w.xid, DefaultGC(d.display, screen), image, 0, 0, 0, 0, static_cast<unsigned>(w.width),
            static_cast<unsigned>(w.height));
  image->data = nullptr;  // the pixels belong to the record
  XDestroyImage(image);
  XFlush(d.display);
}

// REQUIRES: D().mu held. Undecorated, fixed size and position, above others when topmost.
::Window CreateLocked(const RECT& outer, const WString& className, const WString& title, bool topmost) {
  auto& d = D();
  const int screen = DefaultScreen(d.display);
  XSetWindowAttributes attributes{};
  attributes.background_pixel = BlackPixel(d.display, screen);
  attributes.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask |
                          KeyReleaseMask | LeaveWindowMask | StructureNotifyMask;
  const unsigned width = static_cast<unsigned>(std::max(1, outer.right - outer.left));
  const unsigned height = static_cast<unsigned>(std::max(1, outer.bottom - outer.top));
  ::Window xid = XCreateWindow(d.display, RootWindow(d.display, screen), outer.left, outer.top, width, height, 0,
                               CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attributes);
  // No decorations: the window draws its own caption band and close box.
  const long motifHints[5] = {2, 0, 0, 0, 0};
  Atom motif = XInternAtom(d.display, "_MOTIF_WM_HINTS", False);
  XChangeProperty(d.display, xid, motif, motif, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(motifHints),
                  5);
  const std::string name = ToUtf8(title);
  XStoreName(d.display, xid, name.c_str());
  XChangeProperty(d.display, xid, XInternAtom(d.display, "_NET_WM_NAME", False),
                  XInternAtom(d.display, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(name.data()), static_cast<int>(name.size()));
  std::string cls = ToUtf8(className);
  XClassHint classHint{cls.data(), cls.data()};
  XSetClassHint(d.display, xid, &classHint);
  XSizeHints* size = XAllocSizeHints();
  size->flags = USPosition | PPosition | PMinSize | PMaxSize;
  size->x = outer.left;
  size->y = outer.top;
  size->min_width = size->max_width = static_cast<int>(width);
  size->min_height = size->max_height = static_cast<int>(height);
  XSetWMNormalHints(d.display, xid, size);
  XFree(size);
  XSetWMProtocols(d.display, xid, &d.deleteWindow, 1);
  if (topmost) {
    Atom above = XInternAtom(d.display, "_NET_WM_STATE_ABOVE", False);
    XChangeProperty(d.display, xid, XInternAtom(d.display, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&above), 1);
  }
  return xid;
}

// One event after translation, acted on without the lock.
struct Event {
  enum class Kind { kMove, kPress, kRelease, kLeave, kKey, kClose } kind;
  HWND hwnd = nullptr;
  POINT at;
  WPARAM key = 0;
  bool down = false;
};

WPARAM VirtualKeyOf(KeySym sym) {
  switch (sym) {
    case XK_Return:
    case XK_KP_Enter:
      return VK_RETURN;
    case XK_Escape:
      return VK_ESCAPE;
    default:
      if (sym >= XK_a && sym <= XK_z) return static_cast<WPARAM>(sym - XK_a + 'A');
      if (sym >= XK_A && sym <= XK_Z) return static_cast<WPARAM>(sym);
      if (sym >= XK_0 && sym <= XK_9) return static_cast<WPARAM>(sym);
      return 0;
  }
}

}  // namespace

std::optional<RECT> DisplayScreenRect() {
  std::lock_guard lock(D().mu);
  if (!OpenLocked()) return std::nullopt;
  const int screen = DefaultScreen(D().display);
  const RECT rect{0, 0, DisplayWidth(D().display, screen), DisplayHeight(D().display, screen)};
  CloseIfUnusedLocked();
  return rect;
}

bool DisplayShow(HWND hwnd, const RECT& outer, const WString& className, const WString& title, bool topmost) {
  bool bindThread = false;
  {
    std::lock_guard lock(D().mu);
    auto& d = D();
    if (!OpenLocked()) return false;
    const DWORD self = GetCurrentThreadId();
    if (d.thread != 0 && d.thread != self) return false;  // one thread serves the display
    bindThread = d.thread == 0;
    d.thread = self;
    auto it = d.windows.find(hwnd);
    if (it == d.windows.end()) {
      XWindowRecord record;
      record.xid = CreateLocked(outer, className, title, topmost);
      record.outer = outer;
      it = d.windows.emplace(hwnd, std::move(record)).first;
    }
    XMapRaised(d.display, it->second.xid);
    XFlush(d.display);
  }
  if (bindThread) ServeDisplayOnCallingThread();
  return true;
}

void DisplayHide(HWND hwnd) {
  std::lock_guard lock(D().mu);
  auto it = D().windows.find(hwnd);
  if (it == D().windows.end()) return;
  XUnmapWindow(D().display, it->second.xid);
  XFlush(D().display);
}

void DisplayMove(HWND hwnd, const RECT& outer) {
  std::lock_guard lock(D().mu);
  auto it = D().windows.find(hwnd);
  if (it == D().windows.end()) return;
  const RECT& was = it->second.outer;
  if (was.left == outer.left && was.top == outer.top && was.right == outer.right && was.bottom == outer.bottom) return;
  it->second.outer = outer;
  XMoveResizeWindow(D().display, it->second.xid, outer.left, outer.top,
                    static_cast<unsigned>(std::max(1, outer.right - outer.left)),
                    static_cast<unsigned>(std::max(1, outer.bottom - outer.top)));
  XFlush(D().display);
}

void DisplayMinimize(HWND hwnd) {
  std::lock_guard lock(D().mu);
  auto it = D().windows.find(hwnd);
  if (it == D().windows.end()) return;
  XIconifyWindow(D().display, it->second.xid, DefaultScreen(D().display));
  XFlush(D().display);
}

void DisplaySetTopmost(HWND hwnd, bool topmost) {
  std::lock_guard lock(D().mu);
  auto& d = D();
  auto it = d.windows.find(hwnd);
  if (it == d.windows.end()) return;
  // Asks the window manager, as _NET_WM_STATE requires for a mapped window.
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = it->second.xid;
  event.xclient.message_type = XInternAtom(d.display, "_NET_WM_STATE", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = topmost ? 1 : 0;  // add / remove
  event.xclient.data.l[1] = static_cast<long>(XInternAtom(d.display, "_NET_WM_STATE_ABOVE", False));
  XSendEvent(d.display, RootWindow(d.display, DefaultScreen(d.display)), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(d.display);
}

void DisplayPresent(HWND hwnd, const Surface& frame) {
  std::lock_guard lock(D().mu);
  auto it = D().windows.find(hwnd);
  if (it == D().windows.end()) return;
  it->second.pixels = frame.pixels;
  it->second.width = frame.width;
  it->second.height = frame.height;
  PutFrameLocked(it->second);
}

void DisplayDestroy(HWND hwnd) {
  std::lock_guard lock(D().mu);
  auto it = D().windows.find(hwnd);
  if (it == D().windows.end()) return;
  XDestroyWindow(D().display, it->second.xid);
  XFlush(D().display);
  D().windows.erase(it);
  CloseIfUnusedLocked();
}

int DisplayFdForCallingThread() {
  std::lock_guard lock(D().mu);
  if (!D().display || D().thread != GetCurrentThreadId()) return -1;
  return ConnectionNumber(D().display);
}

void DisplayPump() {
  std::vector<Event> events;
  {
    std::lock_guard lock(D().mu);
    auto& d = D();
    if (!d.display || d.thread != GetCurrentThreadId()) return;
    while (XPending(d.display) > 0) {
      XEvent x;
      XNextEvent(d.display, &x);
      HWND hwnd = nullptr;
      XWindowRecord* record = nullptr;
      for (auto& [h, w] : d.windows) {
        if (w.xid == x.xany.window) {
          hwnd = h;
          record = &w;
        }
      }
      if (!hwnd) continue;
      switch (x.type) {
        case Expose:
          if (x.xexpose.count == 0) PutFrameLocked(*record);
          break;
        case MotionNotify:
          // Only the newest position of a run of moves matters.
          if (!events.empty() && events.back().kind == Event::Kind::kMove) events.pop_back();
          events.push_back({Event::Kind::kMove, hwnd, POINT{x.xmotion.x_root, x.xmotion.y_root}});
          break;
        case ButtonPress:
        case ButtonRelease:
          if (x.xbutton.button != Button1) break;
          events.push_back({x.type == ButtonPress ? Event::Kind::kPress : Event::Kind::kRelease, hwnd,
                            POINT{x.xbutton.x_root, x.xbutton.y_root}});
          break;
        case LeaveNotify:
          if (x.xcrossing.mode == NotifyNormal) events.push_back({Event::Kind::kLeave, hwnd});
          break;
        case KeyPress:
        case KeyRelease:
          if (WPARAM vk = VirtualKeyOf(XLookupKeysym(&x.xkey, 0)); vk != 0) {
            events.push_back({Event::Kind::kKey, hwnd, {}, vk, x.type == KeyPress});
          }
          break;
        case ClientMessage:
          if (static_cast<Atom>(x.xclient.data.l[0]) == d.deleteWindow) events.push_back({Event::Kind::kClose, hwnd});
          break;
        default:
          break;
      }
    }
  }
  for (const Event& e : events) {
    switch (e.kind) {
      case Event::Kind::kMove:
        PointerMoved(e.at);
        break;
      case Event::Kind::kPress:
      case Event::Kind::kRelease:
        PointerButton(e.at, e.kind == Event::Kind::kPress);
        break;
      case Event::Kind::kLeave:
        PointerLeft(e.hwnd);
        break;
      case Event::Kind::kKey:
        KeyEvent(e.key, e.down);
        break;
      case Event::Kind::kClose:
        PostMessageW(e.hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
        break;
    }
  }
}

}  // namespace ravo::platform::window_detail
