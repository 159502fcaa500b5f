// Drawing internals shared by the GDI and GDI+ stand-ins and the window
// painting: where a device context draws (a canvas on a surface), clipped
// fills and blends, and FreeType faces. Not for use outside src/platform.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/checked_mutex.h"
#include "platform/surface.h"
#include "platform/window.h"

namespace ravo::platform {
struct HDC__;
}

namespace ravo::platform::paint_detail {

// A drawing target: a surface, the surface position of the target's (0, 0)
// and the clip rectangle in surface coordinates. No surface: draws nothing.
struct Canvas {
  Surface* surface = nullptr;
  int originX = 0;
  int originY = 0;
  RECT clip;
};

// Fills `local` (canvas coordinates), blending by the colour's alpha.
void FillRect(const Canvas& canvas, const RECT& local, std::uint32_t argb);
// The four edges of `local`, `thickness` pixels wide, inside it.
void FrameRect(const Canvas& canvas, const RECT& local, int thickness, std::uint32_t argb);
// The ellipse inscribed in `local`, its edge anti-aliased.
void FillEllipse(const Canvas& canvas, const RECT& local, std::uint32_t argb);
// Copies `picture` with its top-left at (x, y), blending by its alpha.
void DrawSurface(const Canvas& canvas, int x, int y, const Surface& picture);
// Blends `argb` through an 8-bit coverage mask whose top-left is at (x, y).
void BlendCoverage(const Canvas& canvas, int x, int y, const std::uint8_t* mask, int width, int height, int pitch,
                   std::uint32_t argb);

// Device contexts (gdi.cpp): a DC drawing onto `canvas` for `hwnd`, freed
// with FreeDC; CanvasOf fails for an unknown or freed DC.
HDC__* NewDC(HWND hwnd, const Canvas& canvas);
void FreeDC(HDC__* dc);
bool CanvasOf(HDC__* dc, Canvas* canvas);
// The screen's DPI from the machine facts (96 by default).
int ScreenDpiX();
int ScreenDpiY();
// 0x00BBGGRR to opaque 0xFFRRGGBB.
constexpr std::uint32_t ArgbOf(DWORD colorref) {
  return 0xFF000000u | ((colorref & 0xFF) << 16) | (colorref & 0xFF00) | ((colorref >> 16) & 0xFF);
}

// One FreeType face over bytes that it owns. Thread-safe; rendered glyphs are
// cached per pixel size.
class FontFace {
 public:
  // Null when FreeType does not take the bytes as a font.
  static std::shared_ptr<FontFace> FromBytes(std::string bytes);
  static std::shared_ptr<FontFace> FromFile(const std::filesystem::path& file);
  ~FontFace();
  FontFace(const FontFace&) = delete;
  FontFace& operator=(const FontFace&) = delete;

  const std::string& Family() const { return family_; }
  // Ascent and descent (both positive) of a line at this em size in pixels.
  struct LineMetrics {
    int ascent = 0;
    int descent = 0;
  };
  LineMetrics Metrics(float pixelSize);
  // Advance width of the text in whole pixels.
  int Measure(float pixelSize, std::u16string_view text);
  // Draws the text anti-aliased with its baseline starting at (x, baseline).
  void Draw(const Canvas& canvas, int x, int baseline, float pixelSize, std::u16string_view text, std::uint32_t argb);

 private:
  struct Glyph {
    int left = 0;
    int top = 0;
    long advance = 0;  // 26.6 fixed point
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bits;
  };
  FontFace() = default;
  const Glyph* GlyphLocked(float pixelSize, char32_t c);

  CheckedMutex mu_{"font face"};
  std::string bytes_;  // FreeType reads the face from these for its whole life
  void* face_ = nullptr;
  std::string family_;
  std::map<std::pair<long, char32_t>, Glyph> glyphs_;
};

// The code points of UTF-16 text (unpaired surrogates become U+FFFD).
std::u32string CodePoints(std::u16string_view text);

}  // namespace ravo::platform::paint_detail
