// GDI objects, device contexts and text. Objects and DCs are heap records
// whose addresses are the handles; a registry per kind rejects handles that
// were never made or are already freed instead of touching freed memory.
#include "platform/gdi.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "platform/checked_mutex.h"
#include "platform/machine.h"
#include "platform/notes.h"
#include "platform/paint_internal.h"

namespace ravo::platform {

struct HGDIOBJ__ {
  enum class Kind { kBrush, kFont } kind = Kind::kBrush;
  bool stock = false;
  bool nullBrush = false;
  COLORREF colour = 0;
  LOGFONTW font;
};

struct HDC__ {
  HWND hwnd = nullptr;
  paint_detail::Canvas canvas;
  COLORREF textColour = 0;
  COLORREF backColour = 0xFFFFFF;
  int backMode = OPAQUE;
  HGDIOBJ font = nullptr;
};

namespace {

CheckedMutex g_mu{"GDI objects"};  // guards both registries
std::set<HGDIOBJ> g_objects;
std::set<HDC> g_dcs;

LOGFONTW GuiFontDescription() {
  LOGFONTW f;
  f.lfHeight = -11;  // 8 points at 96 DPI
  f.lfWeight = 400;
  const char16_t face[] = u"MS Shell Dlg";
  std::copy(std::begin(face), std::end(face), f.lfFaceName);
  return f;
}

HGDIOBJ StockObject(int index) {
  static HGDIOBJ__ black{HGDIOBJ__::Kind::kBrush, true, false, RGB(0, 0, 0), {}};
  static HGDIOBJ__ null{HGDIOBJ__::Kind::kBrush, true, true, 0, {}};
  static HGDIOBJ__ guiFont{HGDIOBJ__::Kind::kFont, true, false, 0, GuiFontDescription()};
  static HGDIOBJ__ systemFont = [] {
    HGDIOBJ__ f{HGDIOBJ__::Kind::kFont, true, false, 0, GuiFontDescription()};
    f.font.lfHeight = 16;
    f.font.lfWeight = 700;
    return f;
  }();
  switch (index) {
    case BLACK_BRUSH:
      return &black;
    case NULL_BRUSH:
      return &null;
    case DEFAULT_GUI_FONT:
      return &guiFont;
    case SYSTEM_FONT:
      return &systemFont;
    default:
      return nullptr;
  }
}

// REQUIRES: g_mu held.
bool IsObjectLocked(HGDIOBJ object) {
  if (!object) return false;
  if (object->stock) return true;
  return g_objects.count(object) != 0;
}

// REQUIRES: g_mu held.
HDC__* FindDCLocked(HDC dc) { return dc && g_dcs.count(dc) ? dc : nullptr; }

// The face for a font description: DejaVu Sans, bold from weight 600.
std::shared_ptr<paint_detail::FontFace> FaceFor(const LOGFONTW& font) {
  static CheckedMutex lock{"font faces"};
  static std::map<std::string, std::shared_ptr<paint_detail::FontFace>> faces;
  const std::string folder = MachineFact<std::string>("/fonts/folder", "/usr/share/fonts/truetype/dejavu");
  const std::string file = folder + (font.lfWeight >= 600 ? "/DejaVuSans-Bold.ttf" : "/DejaVuSans.ttf");
  // A damaged font file is noted while the face is loaded under the lock.
  DeferNotes notesAfterTheLock;
  std::lock_guard guard(lock);
  auto it = faces.find(file);
  if (it == faces.end()) it = faces.emplace(file, paint_detail::FontFace::FromFile(file)).first;
  return it->second;
}

// The em size in pixels of a description: a negative height is the em
// itself; a positive one is the cell, ascent plus descent (DejaVu's 1.164 em).
float PixelSizeOf(const LOGFONTW& font) {
  if (font.lfHeight < 0) return static_cast<float>(-font.lfHeight);
  if (font.lfHeight > 0) return static_cast<float>(font.lfHeight) / 1.164f;
  return 12.0f;
}

int DpiFact(const char* axis) {
  int dpi = MachineFact<int>(axis, 0);
  if (dpi <= 0) dpi = MachineFact<int>("/display/dpi", 96);
  return dpi > 0 ? dpi : 96;
}

}  // namespace

namespace paint_detail {

HDC__* NewDC(HWND hwnd, const Canvas& canvas) {
  auto* dc = new HDC__;
  dc->hwnd = hwnd;
  dc->canvas = canvas;
  dc->font = StockObject(DEFAULT_GUI_FONT);
  std::lock_guard lock(g_mu);
  g_dcs.insert(dc);
  return dc;
}

void FreeDC(HDC__* dc) {
  {
    std::lock_guard lock(g_mu);
    if (!g_dcs.erase(dc)) return;
  }
  delete dc;
}

bool CanvasOf(HDC__* dc, Canvas* canvas) {
  std::lock_guard lock(g_mu);
  auto* d = FindDCLocked(dc);
  if (!d) return false;
  *canvas = d->canvas;
  return true;
}

int ScreenDpiX() { return DpiFact("/display/dpi_x"); }
int ScreenDpiY() { return DpiFact("/display/dpi_y"); }

}  // namespace paint_detail

HBRUSH CreateSolidBrush(COLORREF colour) {
  auto* brush = new HGDIOBJ__{HGDIOBJ__::Kind::kBrush, false, false, colour & 0xFFFFFF, {}};
  std::lock_guard lock(g_mu);
  g_objects.insert(brush);
  return brush;
}

HGDIOBJ GetStockObject(int object) { return StockObject(object); }

COLORREF GetSysColor(int index) {
  switch (index) {
    case COLOR_WINDOWFRAME:
      return RGB(100, 100, 100);
    case COLOR_3DFACE:
      return RGB(240, 240, 240);
    default:
      return RGB(255, 255, 255);
  }
}

HBRUSH GetSysColorBrush(int index) {
  static CheckedMutex lock{"system colour brushes"};
  static std::map<int, HGDIOBJ__> brushes;
  std::lock_guard guard(lock);
  auto it = brushes.find(index);
  if (it == brushes.end()) {
    it = brushes.emplace(index, HGDIOBJ__{HGDIOBJ__::Kind::kBrush, true, false, GetSysColor(index), {}}).first;
  }
  return &it->second;
}

HFONT CreateFontIndirectW(const LOGFONTW* font) {
  if (!font) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* object = new HGDIOBJ__{HGDIOBJ__::Kind::kFont, false, false, 0, *font};
  std::lock_guard lock(g_mu);
  g_objects.insert(object);
  return object;
}

BOOL DeleteObject(HGDIOBJ object) {
  {
    std::lock_guard lock(g_mu);
    if (!object) return 0;
    if (object->stock) return 1;
    if (!g_objects.erase(object)) return 0;
  }
  delete object;
  return 1;
}

int GetObjectW(HGDIOBJ object, int size, void* out) {
  std::lock_guard lock(g_mu);
  if (!IsObjectLocked(object) || object->kind != HGDIOBJ__::Kind::kFont || !out ||
      size < static_cast<int>(sizeof(LOGFONTW))) {
    return 0;
  }
  std::memcpy(out, &object->font, sizeof(LOGFONTW));
  return static_cast<int>(sizeof(LOGFONTW));
}

DWORD GetGuiResources(const void*, DWORD flags) {
  if (flags != GR_GDIOBJECTS) return 0;
  std::lock_guard lock(g_mu);
  return static_cast<DWORD>(g_objects.size());
}

HDC GetDC(HWND hwnd) { return paint_detail::NewDC(hwnd, paint_detail::Canvas{}); }

int ReleaseDC(HWND, HDC dc) {
  {
    std::lock_guard lock(g_mu);
    if (!FindDCLocked(dc)) return 0;
  }
  paint_detail::FreeDC(dc);
  return 1;
}

int GetDeviceCaps(HDC dc, int index) {
  {
    std::lock_guard lock(g_mu);
    if (!FindDCLocked(dc)) return 0;
  }
  switch (index) {
    case LOGPIXELSX:
      return paint_detail::ScreenDpiX();
    case LOGPIXELSY:
      return paint_detail::ScreenDpiY();
    case HORZRES:
    case VERTRES: {
      RECT desktop;
      GetClientRect(GetDesktopWindow(), &desktop);
      return index == HORZRES ? desktop.right : desktop.bottom;
    }
    default:
      return 0;
  }
}

HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
  std::lock_guard lock(g_mu);
  auto* d = FindDCLocked(dc);
  if (!d || !IsObjectLocked(object)) return nullptr;
  if (object->kind != HGDIOBJ__::Kind::kFont) return nullptr;  // brushes are passed to the calls that use them
  HGDIOBJ previous = d->font;
  d->font = object;
  return previous;
}

int SetBkMode(HDC dc, int mode) {
  std::lock_guard lock(g_mu);
  auto* d = FindDCLocked(dc);
  if (!d || (mode != TRANSPARENT && mode != OPAQUE)) return 0;
  return std::exchange(d->backMode, mode);
}

COLORREF SetTextColor(HDC dc, COLORREF colour) {
  std::lock_guard lock(g_mu);
  auto* d = FindDCLocked(dc);
  return d ? std::exchange(d->textColour, colour & 0xFFFFFF) : 0xFFFFFFFF;
}

COLORREF SetBkColor(HDC dc, COLORREF colour) {
  std::lock_guard lock(g_mu);
  auto* d = FindDCLocked(dc);
  return d ? std::exchange(d->backColour, colour & 0xFFFFFF) : 0xFFFFFFFF;
}

int FillRect(HDC dc, const RECT* rect, HBRUSH brush) {
  paint_detail::Canvas canvas;
  COLORREF colour = 0;
  {
    std::lock_guard lock(g_mu);
    auto* d = FindDCLocked(dc);
    if (!d || !rect || !IsObjectLocked(brush) || brush->kind != HGDIOBJ__::Kind::kBrush) return 0;
    if (brush->nullBrush) return 1;
    canvas = d->canvas;
    colour = brush->colour;
  }
  paint_detail::FillRect(canvas, *rect, paint_detail::ArgbOf(colour));
  return 1;
}

int DrawTextW(HDC dc, const char16_t* text, int count, RECT* rect, UINT format) {
  if (!text || !rect) return 0;
  paint_detail::Canvas canvas;
  LOGFONTW font;
  COLORREF textColour = 0;
  COLORREF backColour = 0;
  bool opaque = false;
  {
    std::lock_guard lock(g_mu);
    auto* d = FindDCLocked(dc);
    if (!d) return 0;
    canvas = d->canvas;
    font = IsObjectLocked(d->font) ? d->font->font : GuiFontDescription();
    textColour = d->textColour;
    backColour = d->backColour;
    opaque = d->backMode == OPAQUE;
  }
  const std::u16string_view line = count < 0 ? std::u16string_view(text) : std::u16string_view(text, count);
  auto face = FaceFor(font);
  if (!face) return 0;
  const float size = PixelSizeOf(font);
  const auto metrics = face->Metrics(size);
  const int height = metrics.ascent + metrics.descent;
  const int width = face->Measure(size, line);
  int x = rect->left;
  if (format & DT_CENTER) x = rect->left + (rect->right - rect->left - width) / 2;
  if (format & DT_RIGHT) x = rect->right - width;
  int y = rect->top;
  if ((format & DT_VCENTER) && (format & DT_SINGLELINE)) y = rect->top + (rect->bottom - rect->top - height) / 2;
  // The text is clipped to its rectangle.
  paint_detail::Canvas clipped = canvas;
  clipped.clip = RECT{std::max(canvas.clip.left, rect->left + canvas.originX),
                      std::max(canvas.clip.top, rect->top + canvas.originY),
                      std::min(canvas.clip.right, rect->right + canvas.originX),
                      std::min(canvas.clip.bottom, rect->bottom + canvas.originY)};
  if (opaque) paint_detail::FillRect(clipped, RECT{x, y, x + width, y + height}, paint_detail::ArgbOf(backColour));
  face->Draw(clipped, x, y + metrics.ascent, size, line, paint_detail::ArgbOf(textColour));
  return height;
}

}  // namespace ravo::platform
