// The X11 display: shown top-level windows, whichever thread shows them,
// become undecorated X windows drawn with the frames that painting makes.
// Every Xlib call is made under one lock. One reader thread per connection
// reads the display's events: it answers Expose from the last frame itself
// and hands pointer, key and close events to the queue of the thread that
// created the window, which turns them into input when it next asks for a
// message, as Windows delivers input to a window's own thread.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/environment.h"
#include "platform/checked_mutex.h"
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

// The thread that reads the connection's events while windows are shown.
// Owned by DisplayState; joined by whoever closes the last window.
struct EventReader {
  std::thread thread;
  int wakeFd = -1;    // an eventfd: stop, or events already taken into Xlib's queue
  bool stop = false;  // guarded by DisplayState::mu
};

struct DisplayState {
  CheckedMutex mu{"X11 display"};  // guards every member and every Xlib call on `display`
  ::Display* display = nullptr;
  bool trueColour = false;  // frames can be copied as they are
  std::map<HWND, XWindowRecord> windows;
  Atom deleteWindow = 0;
  std::unique_ptr<EventReader> reader;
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

void Signal(int eventFd) {
  const std::uint64_t one = 1;
  (void)!::write(eventFd, &one, sizeof one);
}

// REQUIRES: D().mu held. Sends what Xlib buffered. A call that waited for
// the server may have taken events into Xlib's own queue, where the
// reader's wait on the connection cannot see them: it is woken for them.
void FlushLocked() {
  auto& d = D();
  XFlush(d.display);
  if (d.reader && XQLength(d.display) > 0) Signal(d.reader->wakeFd);
}

// Without windows the connection is not kept: the next window opens the
// display that DISPLAY names then. The reader is stopped and joined first,
// outside the lock, which it takes for every batch of events.
void CloseIfUnused() {
  std::unique_ptr<EventReader> reader;
  {
    std::lock_guard lock(D().mu);
    auto& d = D();
    if (!d.display || !d.windows.empty()) return;
    reader = std::move(d.reader);
    if (!reader) {
      XCloseDisplay(d.display);
      d.display = nullptr;
      return;
    }
    reader->stop = true;
    Signal(reader->wakeFd);
  }
  reader->thread.join();
  ::close(reader->wakeFd);
  std::lock_guard lock(D().mu);
  auto& d = D();
  // A window shown meanwhile keeps the connection, with a reader of its own.
  if (d.display && d.windows.empty() && !d.reader) {
    XCloseDisplay(d.display);
    d.display = nullptr;
  }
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
  FlushLocked();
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

// REQUIRES: D().mu held. Takes every pending event: Expose is answered here
// from the last frame, the rest become `inputs` for the windows' threads.
void TakeEventsLocked(std::vector<DisplayInput>& inputs) {
  auto& d = D();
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
    using Kind = DisplayInput::Kind;
    switch (x.type) {
      case Expose:
        if (x.xexpose.count == 0) PutFrameLocked(*record);
        break;
      case MotionNotify:
        // Only the newest position of a run of moves matters.
        if (!inputs.empty() && inputs.back().kind == Kind::kMove && inputs.back().hwnd == hwnd) inputs.pop_back();
        inputs.push_back({Kind::kMove, hwnd, POINT{x.xmotion.x_root, x.xmotion.y_root}});
        break;
      case ButtonPress:
      case ButtonRelease:
        if (x.xbutton.button != Button1) break;
        inputs.push_back({x.type == ButtonPress ? Kind::kPress : Kind::kRelease, hwnd,
                          POINT{x.xbutton.x_root, x.xbutton.y_root}});
        break;
      case LeaveNotify:
        if (x.xcrossing.mode == NotifyNormal) inputs.push_back({Kind::kLeave, hwnd});
        break;
      case KeyPress:
      case KeyRelease:
        if (WPARAM vk = VirtualKeyOf(XLookupKeysym(&x.xkey, 0)); vk != 0) {
          inputs.push_back({Kind::kKey, hwnd, {}, vk, x.type == KeyPress});
        }
        break;
      case ClientMessage:
        if (static_cast<Atom>(x.xclient.data.l[0]) == d.deleteWindow) inputs.push_back({Kind::kClose, hwnd});
        break;
      default:
        break;
    }
  }
}

// The reader thread: waits for the connection (or its wake), takes the
// events under the lock and hands them on without it. Ends when told to
// stop, or when the connection fails (the server went away).
void ReadEvents(EventReader* self, int connection) {
  for (;;) {
    pollfd fds[2] = {{connection, POLLIN, 0}, {self->wakeFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      (void)!::read(self->wakeFd, &count, sizeof count);
    }
    std::vector<DisplayInput> inputs;
    {
      std::lock_guard lock(D().mu);
      if (self->stop) return;
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
      TakeEventsLocked(inputs);
    }
    for (const DisplayInput& input : inputs) QueueDisplayInput(input);
  }
}

// REQUIRES: D().mu held, the display open.
void StartReaderLocked() {
  auto& d = D();
  if (d.reader) return;
  auto reader = std::make_unique<EventReader>();
  reader->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (reader->wakeFd < 0) return;
  reader->thread = std::thread(ReadEvents, reader.get(), ConnectionNumber(d.display));
  d.reader = std::move(reader);
}

}  // namespace

std::optional<RECT> DisplayScreenRect() {
  RECT rect;
  {
    std::lock_guard lock(D().mu);
    if (!OpenLocked()) return std::nullopt;
    const int screen = DefaultScreen(D().display);
    rect = RECT{0, 0, DisplayWidth(D().display, screen), DisplayHeight(D().display, screen)};
  }
  CloseIfUnused();
  return rect;
}

bool DisplayShow(HWND hwnd, const RECT& outer, const WString& className, const WString& title, bool topmost) {
  std::lock_guard lock(D().mu);
  auto& d = D();
  if (!OpenLocked()) return false;
  auto it = d.windows.find(hwnd);
  if (it == d.windows.end()) {
    XWindowRecord record;
    record.xid = CreateLocked(outer, className, title, topmost);
    record.outer = outer;
    it = d.windows.emplace(hwnd, std::move(record)).first;
  }
  StartReaderLocked();
  XMapRaised(d.display, it->second.xid);
  FlushLocked();
  return true;
}

void DisplayHide(HWND hwnd) {
  std::lock_guard lock(D().mu);
  auto it = D().windows.find(hwnd);
  if (it == D().windows.end()) return;
  XUnmapWindow(D().display, it->second.xid);
  FlushLocked();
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
  FlushLocked();
}

void DisplayMinimize(HWND hwnd) {
  std::lock_guard lock(D().mu);
  auto it = D().windows.find(hwnd);
  if (it == D().windows.end()) return;
  XIconifyWindow(D().display, it->second.xid, DefaultScreen(D().display));
  FlushLocked();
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
  FlushLocked();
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
  {
    std::lock_guard lock(D().mu);
    auto it = D().windows.find(hwnd);
    if (it == D().windows.end()) return;
    XDestroyWindow(D().display, it->second.xid);
    D().windows.erase(it);
    FlushLocked();
  }
  CloseIfUnused();
}

void ApplyDisplayInput(const DisplayInput& input) {
  using Kind = DisplayInput::Kind;
  switch (input.kind) {
    case Kind::kMove:
      PointerMoved(input.at);
      break;
    case Kind::kPress:
    case Kind::kRelease:
      PointerButton(input.at, input.kind == Kind::kPress);
      break;
    case Kind::kLeave:
      PointerLeft(input.hwnd);
      break;
    case Kind::kKey:
      KeyEvent(input.key, input.down);
      break;
    case Kind::kClose:
      PostMessageW(input.hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
      break;
  }
}

}  // namespace ravo::platform::window_detail
