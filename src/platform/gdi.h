// Drawing (gdi32 and the painting half of user32 on Windows): device
// contexts, brushes, fonts, text, window painting and the screen's facts.
//
// Every window is painted as a composited window is on Windows: when any
// window of a top-level tree is invalid, the whole tree is drawn again,
// bottom to top, into a fresh 32-bit surface (see platform/surface.h) that
// starts black: WM_NCPAINT, then WM_PAINT (whose BeginPaint sends
// WM_ERASEBKGND) for the window and, in creation order, for every visible
// child. Painting happens on the owner thread inside GetMessageW/PeekMessageW
// when no posted message waits, and at once in UpdateWindow; a hidden window
// is not painted. Drawing outside BeginPaint/EndPaint is not kept.
//
// The finished frame goes to the display (an X11 window, when DISPLAY names
// one; see platform/window.h) and, when RAVO_SNAPSHOT_DIR is set, is written
// there as "<class>-<pid>-<n>.png" on the first paint after a show and after
// every paint that changed a pixel.
//
// Text uses FreeType: every face name maps to DejaVu Sans (fonts-dejavu-core;
// the folder is the machine fact "/fonts/folder", default
// /usr/share/fonts/truetype/dejavu), bold for weights of 600 and more; text is
// grey-scale anti-aliased. Screen facts come from platform.json:
// "/display/dpi" (both axes, default 96) or "/display/dpi_x" and
// "/display/dpi_y", and "/display/width" and "/display/height" (default
// 1920 x 1080, or the X screen's size when a display is in use).
#pragma once

#include <cstdint>

#include "platform/surface.h"
#include "platform/window.h"

namespace ravo::platform {

struct HDC__;
using HDC = HDC__*;
struct HGDIOBJ__;
using HGDIOBJ = HGDIOBJ__*;
using HBRUSH = HGDIOBJ;
using HFONT = HGDIOBJ;
using COLORREF = DWORD;  // 0x00BBGGRR

constexpr COLORREF RGB(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return static_cast<COLORREF>(r) | (static_cast<COLORREF>(g) << 8) | (static_cast<COLORREF>(b) << 16);
}

struct LOGFONTW {
  std::int32_t lfHeight = 0;  // < 0: character height (em) in pixels; > 0: cell height
  std::int32_t lfWidth = 0;
  std::int32_t lfEscapement = 0;
  std::int32_t lfOrientation = 0;
  std::int32_t lfWeight = 400;
  std::uint8_t lfItalic = 0;
  std::uint8_t lfUnderline = 0;
  std::uint8_t lfStrikeOut = 0;
  std::uint8_t lfCharSet = 0;
  std::uint8_t lfOutPrecision = 0;
  std::uint8_t lfClipPrecision = 0;
  std::uint8_t lfQuality = 0;
  std::uint8_t lfPitchAndFamily = 0;
  char16_t lfFaceName[32] = {};
};

struct PAINTSTRUCT {
  HDC hdc = nullptr;
  BOOL fErase = 0;  // true when WM_ERASEBKGND left the background to the painter
  RECT rcPaint;
};

// lParam of WM_DRAWITEM, sent to the parent of an owner-drawn control.
struct DRAWITEMSTRUCT {
  UINT CtlType = 0;
  UINT CtlID = 0;
  UINT itemID = 0;
  UINT itemAction = 0;
  UINT itemState = 0;
  HWND hwndItem = nullptr;
  HDC hDC = nullptr;
  RECT rcItem;
  std::uintptr_t itemData = 0;
};

inline constexpr int BLACK_BRUSH = 4;
inline constexpr int NULL_BRUSH = 5;
inline constexpr int SYSTEM_FONT = 13;
inline constexpr int DEFAULT_GUI_FONT = 17;
inline constexpr int COLOR_WINDOWFRAME = 6;
inline constexpr int COLOR_3DFACE = 15;
inline constexpr int LOGPIXELSX = 88;
inline constexpr int LOGPIXELSY = 90;
inline constexpr int HORZRES = 8;
inline constexpr int VERTRES = 10;
inline constexpr int TRANSPARENT = 1;
inline constexpr int OPAQUE = 2;
inline constexpr UINT DT_LEFT = 0x0;
inline constexpr UINT DT_CENTER = 0x1;
inline constexpr UINT DT_RIGHT = 0x2;
inline constexpr UINT DT_VCENTER = 0x4;
inline constexpr UINT DT_SINGLELINE = 0x20;
inline constexpr UINT RDW_INVALIDATE = 0x0001;
inline constexpr UINT RDW_ERASE = 0x0004;
inline constexpr UINT RDW_UPDATENOW = 0x0100;
inline constexpr UINT ODT_STATIC = 5;
inline constexpr UINT ODA_DRAWENTIRE = 1;
inline constexpr DWORD GR_GDIOBJECTS = 0;

// ---- objects ----------------------------------------------------------------

// A solid brush of the colour; delete it with DeleteObject.
HBRUSH CreateSolidBrush(COLORREF colour);
// Stock objects live for the process; DeleteObject on them does nothing.
HGDIOBJ GetStockObject(int object);
HBRUSH GetSysColorBrush(int index);
COLORREF GetSysColor(int index);
// A font from its description (the face itself is chosen when text is drawn).
HFONT CreateFontIndirectW(const LOGFONTW* font);
// False for null, an unknown handle or one deleted before.
BOOL DeleteObject(HGDIOBJ object);
// Copies a font's LOGFONTW (`size` at least its size) and returns the bytes
// written; 0 for other objects or a short buffer.
int GetObjectW(HGDIOBJ object, int size, void* out);
// The number of live GDI objects this process created (stock objects aside);
// the process argument is ignored.
DWORD GetGuiResources(const void* process, DWORD flags);

// ---- device contexts ----------------------------------------------------------

// A device context for the window's client area (the screen for null). Text
// and fills drawn through it outside BeginPaint are not kept. Release it once.
HDC GetDC(HWND hwnd);
int ReleaseDC(HWND hwnd, HDC dc);
// LOGPIXELSX/Y from the machine facts; HORZRES/VERTRES the desktop size.
int GetDeviceCaps(HDC dc, int index);
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);  // previous font, or null
int SetBkMode(HDC dc, int mode);               // previous mode, 0 for a bad DC
COLORREF SetTextColor(HDC dc, COLORREF colour);
COLORREF SetBkColor(HDC dc, COLORREF colour);
int FillRect(HDC dc, const RECT* rect, HBRUSH brush);
// One line of text in the rectangle (DT_LEFT/DT_CENTER/DT_RIGHT, DT_VCENTER
// with DT_SINGLELINE, otherwise top aligned), in the selected font; the
// line's height, 0 on failure. `count` -1: up to the terminating NUL.
int DrawTextW(HDC dc, const char16_t* text, int count, RECT* rect, UINT format);

// ---- painting windows ------------------------------------------------------------

// Inside WM_PAINT: the DC of the window's part of the frame being drawn, after
// WM_ERASEBKGND when an erase is due. Outside a paint cycle: a DC that draws nowhere.
HDC BeginPaint(HWND hwnd, PAINTSTRUCT* paint);
BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* paint);
// Marks the window for painting (its whole top-level tree is drawn again; any
// thread may call). The rectangle and the erase flag are accepted and widened
// to the whole window.
BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase);
// RDW_INVALIDATE as InvalidateRect; RDW_UPDATENOW also paints at once when
// the caller owns the window.
BOOL RedrawWindow(HWND hwnd, const RECT* rect, const void* region, UINT flags);

// The last frame painted for a top-level window (empty before its first
// paint); the headless render that the display and snapshots show.
Surface WindowImage(HWND hwnd);

}  // namespace ravo::platform
