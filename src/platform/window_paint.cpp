// Painting windows: every invalid top-level tree is drawn again bottom to top
// into a fresh frame, as Windows draws a composited window, then kept,
// presented on the display and written as a snapshot when asked for.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>

#include "platform/environment.h"
#include "platform/gdi.h"
#include "platform/paint_internal.h"
#include "platform/unicode.h"
#include "platform/window_internal.h"

namespace ravo::platform {

using namespace window_detail;
using paint_detail::Canvas;

namespace {

// Where the window that is being painted draws: its client area and its
// whole rectangle (for WM_NCPAINT), and whether BeginPaint still erases.
struct PaintTarget {
  // Clipped to the client rectangle, so a procedure drawing through BeginPaint cannot touch its
  // own border.
  Canvas client;
  Canvas frame;
  bool erase = true;
};
// Holds an entry only while PaintNode runs the window's WM_NCPAINT and WM_PAINT; BeginPaint and
// WM_NCPAINT look the window up here.
thread_local std::map<HWND, PaintTarget> t_targets;
thread_local bool t_painting = false;

struct Node {
  HWND hwnd = nullptr;
  RECT rect;  // in the parent's client coordinates (the screen for the top)
  DWORD style = 0;
  std::vector<Node> children;
};

// An empty overlap gets zero width or height, never a negative one: {0,0,10,10} and {20,0,30,10}
// give left 20, right 20.
RECT Intersect(const RECT& a, const RECT& b) {
  RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
  r.right = std::max(r.right, r.left);
  r.bottom = std::max(r.bottom, r.top);
  return r;
}

// REQUIRES: S().mu held. The visible children of `parent`, in creation order.
void CollectChildrenLocked(Node& parent, int depth) {
  // Stops deeper nesting from being drawn, so a cycle of parents cannot recurse without end.
  if (depth > 32) return;
  for (auto& [id, w] : S().windows) {
    if (w->parent != parent.hwnd || !(w->style & WS_CHILD) || !w->visible || w->destroying) continue;
    Node child{w->hwnd, w->rect, w->style, {}};
    CollectChildrenLocked(child, depth + 1);
    parent.children.push_back(std::move(child));
  }
}

// Each window is painted before its children, so children cover their parent, and later siblings
// cover earlier ones.
void PaintNode(const Node& node, Surface& frame, int originX, int originY, const RECT& parentClip) {
  // For a WS_BORDER root of {0,0,200,100}, the client rectangle is {1,1,199,99}. A child at
  // {10,10,50,30} then lands at {11,11,51,31} on the frame and is clipped to {1,1,199,99}.
  const RECT outer{originX + node.rect.left, originY + node.rect.top, originX + node.rect.right,
                   originY + node.rect.bottom};
  const RECT clip = Intersect(parentClip, outer);
  // A window wholly outside its parent's client area is skipped together with all of its children.
  if (clip.right <= clip.left || clip.bottom <= clip.top) return;
  const int border = BorderOf(node.style);
  PaintTarget target;
  target.frame = Canvas{&frame, outer.left, outer.top, clip};
  const RECT clientRect{outer.left + border, outer.top + border, outer.right - border, outer.bottom - border};
  target.client = Canvas{&frame, clientRect.left, clientRect.top, Intersect(clip, clientRect)};
  t_targets[node.hwnd] = target;
  CallProc(node.hwnd, WM_NCPAINT, 1, 0);
  CallProc(node.hwnd, WM_PAINT, 0, 0);
  t_targets.erase(node.hwnd);
  for (const auto& child : node.children) PaintNode(child, frame, clientRect.left, clientRect.top, target.client.clip);
}

std::atomic<int> g_snapshotNumber{0};

void WriteSnapshot(const Surface& frame, const WString& className) {
  auto folder = GetEnvironmentVariable("RAVO_SNAPSHOT_DIR");
  if (!folder || folder->empty()) return;
  std::string name = ToUtf8(className);
  for (char& c : name) {
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  }
  char number[16];
  // The counter is shared by every thread and first gives 1, so class "a/b" in process 42 is
  // written as a_b-42-0001.png.
  std::snprintf(number, sizeof number, "%04d", ++g_snapshotNumber);
  WritePng(frame, std::filesystem::path(*folder) / (name + "-" + std::to_string(::getpid()) + "-" + number + ".png"));
}

}  // namespace

namespace window_detail {

// Only the top-level window carries the dirty flag, because its whole tree is drawn again. If a
// parent in the chain is gone, nothing is marked.
void MarkDirtyLocked(Window& w) {
  Window* top = &w;
  for (int depth = 0; depth < 64 && (top->style & WS_CHILD); ++depth) {
    auto parent = FindLocked(top->parent);
    if (!parent) return;
    top = parent.get();
  }
  top->dirty = true;
  if (top->owner && top->owner->alive) Wake(*top->owner);
}

// Returns the first match in ascending id order. A filter naming some other window only matches
// when it is a descendant of this tree.
HWND DirtyWindowLocked(const ThreadQueue& self, HWND filter) {
  for (auto& [id, w] : S().windows) {
    if (w->owner.get() != &self || (w->style & WS_CHILD) || !w->dirty || !w->visible || w->minimized ||
        w->destroying) {
      continue;
    }
    if (filter != nullptr && filter != w->hwnd) {
      // The filter may name a child of this tree.
      auto c = FindLocked(filter);
      bool inside = false;
      for (int depth = 0; c && depth < 64 && (c->style & WS_CHILD); ++depth) {
        if (c->parent == w->hwnd) {
          inside = true;
          break;
        }
        c = FindLocked(c->parent);
      }
      if (!inside) continue;
    }
    return w->hwnd;
  }
  return nullptr;
}

// The table is read under the lock into a Node tree, and the procedures run with the lock
// released, since they call back into the window functions.
void PaintTree(HWND top) {
  // A PaintTree reached from a procedure while this thread is already painting returns at once, so
  // frames are not nested.
  if (t_painting) return;
  Node root;
  {
    std::lock_guard lock(S().mu);
    auto w = FindLocked(top);
    if (!w || (w->style & WS_CHILD)) return;
    w->dirty = false;  // what is invalidated while painting is painted again
    root = Node{top, RECT{0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top}, w->style, {}};
    CollectChildrenLocked(root, 0);
  }
  // Coordinates start at the window's own origin; the frame starts opaque black, and any pixel no
  // procedure paints stays black.
  Surface frame(root.rect.right, root.rect.bottom, 0xFF000000u);
  t_painting = true;
  PaintNode(root, frame, 0, 0, root.rect);
  t_painting = false;
  bool show = false;
  WString className;
  std::shared_ptr<const Surface> kept;
  {
    std::lock_guard lock(S().mu);
    auto w = FindLocked(top);
    // If the window was destroyed while the procedures ran, the frame is dropped.
    if (!w) return;
    // An identical repaint keeps the old frame and is not presented or written again, unless the
    // window was shown since the last snapshot.
    const bool changed = !w->frame || !(*w->frame == frame);
    show = changed || w->snapshotDue;
    w->snapshotDue = false;
    if (changed) w->frame = std::make_shared<const Surface>(std::move(frame));
    kept = w->frame;
    className = w->className;
  }
  if (!show) return;
  DisplayPresent(top, *kept);
  WriteSnapshot(*kept, className);
}

LRESULT DefaultPaintMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM) {
  switch (msg) {
    case WM_ERASEBKGND: {
      HBRUSH brush = nullptr;
      {
        std::lock_guard lock(S().mu);
        auto w = FindLocked(hwnd);
        if (!w) return 0;
        auto cls = S().classes.find(FoldCase(w->className));
        if (cls != S().classes.end()) brush = static_cast<HBRUSH>(cls->second.wc.hbrBackground);
      }
      if (!brush) return 0;
      RECT client;
      GetClientRect(hwnd, &client);
      FillRect(reinterpret_cast<HDC>(wParam), &client, brush);
      return 1;
    }
    case WM_NCPAINT: {
      auto it = t_targets.find(hwnd);
      // Only draws while PaintNode is painting this window; at any other time WM_NCPAINT does
      // nothing.
      if (it == t_targets.end()) return 0;
      if (!(GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_BORDER)) return 0;
      RECT outer;
      GetWindowRect(hwnd, &outer);
      paint_detail::FrameRect(it->second.frame, RECT{0, 0, outer.right - outer.left, outer.bottom - outer.top}, 1,
                              paint_detail::ArgbOf(GetSysColor(COLOR_WINDOWFRAME)));
      return 0;
    }
    case WM_CTLCOLORSTATIC: {
      auto dc = reinterpret_cast<HDC>(wParam);
      SetTextColor(dc, RGB(0, 0, 0));
      SetBkColor(dc, GetSysColor(COLOR_3DFACE));
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_3DFACE));
    }
    default:
      return 0;
  }
}

}  // namespace window_detail

// Outside a paint the DC gets an empty Canvas. Erasing happens at most once per paint, through the
// window's own WM_ERASEBKGND.
HDC BeginPaint(HWND hwnd, PAINTSTRUCT* paint) {
  auto it = t_targets.find(hwnd);
  HDC dc = paint_detail::NewDC(hwnd, it == t_targets.end() ? Canvas{} : it->second.client);
  if (paint) {
    *paint = PAINTSTRUCT{};
    paint->hdc = dc;
    GetClientRect(hwnd, &paint->rcPaint);
  }
  if (it != t_targets.end() && it->second.erase) {
    it->second.erase = false;
    const LRESULT erased = CallProc(hwnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    // A procedure that returns 0 did not erase, so fErase tells the painter to erase it.
    if (paint) paint->fErase = erased == 0;
  }
  return dc;
}

BOOL EndPaint(HWND, const PAINTSTRUCT* paint) {
  if (!paint) return 0;
  paint_detail::FreeDC(paint->hdc);
  return 1;
}

// The rectangle and the erase flag are ignored: the whole tree is painted again.
BOOL InvalidateRect(HWND hwnd, const RECT*, BOOL) {
  std::lock_guard lock(S().mu);
  auto w = FindLocked(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  MarkDirtyLocked(*w);
  return 1;
}

BOOL RedrawWindow(HWND hwnd, const RECT* rect, const void*, UINT flags) {
  // RDW_UPDATENOW paints at once through UpdateWindow; the result then only says whether the
  // window still exists.
  if ((flags & RDW_INVALIDATE) && !InvalidateRect(hwnd, rect, (flags & RDW_ERASE) != 0)) return 0;
  if (flags & RDW_UPDATENOW) UpdateWindow(hwnd);
  return IsWindow(hwnd);
}

// Returns a copy of the frame last kept by PaintTree, or an empty surface if there is none.
Surface WindowImage(HWND hwnd) {
  std::lock_guard lock(S().mu);
  auto w = FindLocked(hwnd);
  return w && w->frame ? *w->frame : Surface{};
}

}  // namespace ravo::platform
