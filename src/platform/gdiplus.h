// GDI+ (gdiplus.dll) as the program uses it, and shlwapi's memory stream.
//
// Start-up and shut-down count every object: an object made while GDI+ runs
// is live until destroyed; GdiplusShutdown with live objects, or an object
// destroyed after the last shut-down, is a fault that LifetimeFaults counts
// (and stderr reports), so a leak or a wrong release order shows in tests.
// Objects made before start-up carry GdiplusNotInitialized and draw nothing.
//
// Bitmaps decode JPEG (baseline and progressive) with libjpeg-turbo; a
// damaged picture (an error or a warning from the decoder) gives a bitmap
// whose status is not Ok and which draws nothing. Fonts come from memory
// through FreeType, on a copy of the bytes. Graphics draws onto a device
// context (platform/gdi.h): solid fills, images scaled with a high-quality
// bicubic filter whatever the interpolation mode (the result is kept per
// size, so drawing the same picture again costs a copy), and text, grey-scale
// anti-aliased whatever the rendering hint. DrawString puts the line's top at
// the point (the baseline one ascent below) without GDI+'s side padding.
// Objects are not thread-safe; the counters are.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/gdi.h"
#include "platform/surface.h"

namespace ravo::platform {

namespace paint_detail {
class FontFace;
}

// A COM memory stream over its own copy of the bytes; the creator holds one
// reference, Release frees it at zero.
class IStream {
 public:
  unsigned long AddRef();
  unsigned long Release();
  const std::string& Bytes() const { return bytes_; }

 private:
  friend IStream* SHCreateMemStream(const std::uint8_t* data, UINT size);
  IStream() = default;
  ~IStream() = default;
  std::atomic<unsigned long> references_{1};
  std::string bytes_;
};

// Null when `data` is null but `size` is not 0.
IStream* SHCreateMemStream(const std::uint8_t* data, UINT size);

namespace gdiplus {

using ARGB = std::uint32_t;
using REAL = float;
using INT = int;

enum Status {
  Ok = 0,
  GenericError = 1,
  InvalidParameter = 2,
  OutOfMemory = 3,
  ObjectBusy = 4,
  InsufficientBuffer = 5,
  NotImplemented = 6,
  Win32Error = 7,
  WrongState = 8,
  Aborted = 9,
  FileNotFound = 10,
  ValueOverflow = 11,
  AccessDenied = 12,
  UnknownImageFormat = 13,
  FontFamilyNotFound = 14,
  FontStyleNotFound = 15,
  NotTrueTypeFont = 16,
  UnsupportedGdiplusVersion = 17,
  GdiplusNotInitialized = 18,
};

struct GdiplusStartupInput {
  std::uint32_t GdiplusVersion = 1;
  void* DebugEventCallback = nullptr;
  BOOL SuppressBackgroundThread = 0;
  BOOL SuppressExternalCodecs = 0;
};

// Version 1 only (UnsupportedGdiplusVersion otherwise); every successful
// start-up gives its own token, and GDI+ runs until each is shut down.
Status GdiplusStartup(std::uintptr_t* token, const GdiplusStartupInput* input, void* output);
void GdiplusShutdown(std::uintptr_t token);

// Objects made while running and not yet destroyed.
int LiveObjectCount();
// Objects alive at a final shut-down plus objects destroyed after one, since
// the process began.
int LifetimeFaults();

class GdiplusBase {
 public:
  Status GetLastStatus() const { return status_; }

 protected:
  GdiplusBase();
  GdiplusBase(const GdiplusBase& other);
  GdiplusBase& operator=(const GdiplusBase& other);
  ~GdiplusBase();
  Status status_ = Ok;

 private:
  bool counted_ = false;
};

class Color {
 public:
  explicit Color(ARGB value) : value_(value) {}
  ARGB GetValue() const { return value_; }

 private:
  ARGB value_;
};

struct Rect {
  INT X = 0;
  INT Y = 0;
  INT Width = 0;
  INT Height = 0;
};

struct PointF {
  REAL X = 0;
  REAL Y = 0;
};

class Brush : public GdiplusBase {
 public:
  virtual ~Brush() = default;
  ARGB ColorValue() const { return colour_; }

 protected:
  explicit Brush(ARGB colour) : colour_(colour) {}
  ARGB colour_;
};

class SolidBrush : public Brush {
 public:
  explicit SolidBrush(const Color& colour) : Brush(colour.GetValue()) {}
};

class Image : public GdiplusBase {
 public:
  virtual ~Image() = default;
  UINT GetWidth() const { return static_cast<UINT>(pixels_.width); }
  UINT GetHeight() const { return static_cast<UINT>(pixels_.height); }
  // The picture at this size, scaled once and kept.
  const Surface& ScaledTo(int width, int height);

 protected:
  Image() = default;
  Surface pixels_;
  std::map<std::pair<int, int>, Surface> scaled_;
};

class Bitmap : public Image {
 public:
  // Decodes the stream's bytes and keeps a reference to the stream while it lives.
  explicit Bitmap(IStream* stream);
  static Bitmap* FromStream(IStream* stream) { return new Bitmap(stream); }
  ~Bitmap() override;
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;

 private:
  IStream* stream_ = nullptr;
};

class FontFamily : public GdiplusBase {
 public:
  FontFamily();  // no family: status FontFamilyNotFound
  FontFamily(const FontFamily& other) = default;
  FontFamily& operator=(const FontFamily& other) = default;
  ~FontFamily() = default;
  // The family name, empty without a family.
  WString GetFamilyName() const;
  const std::shared_ptr<paint_detail::FontFace>& Face() const { return face_; }

 private:
  friend class PrivateFontCollection;
  std::shared_ptr<paint_detail::FontFace> face_;
};

class PrivateFontCollection : public GdiplusBase {
 public:
  PrivateFontCollection() = default;
  ~PrivateFontCollection() = default;
  PrivateFontCollection(const PrivateFontCollection&) = delete;
  PrivateFontCollection& operator=(const PrivateFontCollection&) = delete;
  // Copies the bytes; FileNotFound when they are no font.
  Status AddMemoryFont(const void* memory, INT length);
  INT GetFamilyCount() const { return static_cast<INT>(faces_.size()); }
  // Fills up to `wanted` families; the number filled in *found.
  Status GetFamilies(INT wanted, FontFamily* families, INT* found) const;

 private:
  std::vector<std::shared_ptr<paint_detail::FontFace>> faces_;
};

enum FontStyle { FontStyleRegular = 0, FontStyleBold = 1 };
enum Unit { UnitWorld = 0, UnitDisplay = 1, UnitPixel = 2, UnitPoint = 3 };

class Font : public GdiplusBase {
 public:
  // A font without a family (or of a family that has none) is made with
  // status FontFamilyNotFound and draws nothing.
  Font(const FontFamily* family, REAL emSize, INT style = FontStyleRegular, Unit unit = UnitPoint);
  ~Font() = default;
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;
  REAL PixelSize() const { return pixelSize_; }
  const std::shared_ptr<paint_detail::FontFace>& Face() const { return face_; }

 private:
  std::shared_ptr<paint_detail::FontFace> face_;
  REAL pixelSize_ = 0;
};

enum InterpolationMode { InterpolationModeDefault = 0, InterpolationModeHighQualityBicubic = 7 };
enum PixelOffsetMode { PixelOffsetModeDefault = 0, PixelOffsetModeHighQuality = 2 };
enum SmoothingMode { SmoothingModeDefault = 0, SmoothingModeHighQuality = 2 };
enum TextRenderingHint { TextRenderingHintSystemDefault = 0, TextRenderingHintClearTypeGridFit = 5 };

class Graphics : public GdiplusBase {
 public:
  // Draws onto the DC's target; calls fail with InvalidParameter for an unknown DC.
  explicit Graphics(HDC dc);
  ~Graphics() = default;
  Graphics(const Graphics&) = delete;
  Graphics& operator=(const Graphics&) = delete;

  Status SetInterpolationMode(InterpolationMode mode);
  Status SetPixelOffsetMode(PixelOffsetMode mode);
  Status SetSmoothingMode(SmoothingMode mode);
  Status SetTextRenderingHint(TextRenderingHint hint);
  Status FillRectangle(const Brush* brush, const Rect& rect);
  // The whole image scaled into the rectangle.
  Status DrawImage(Image* image, const Rect& rect);
  // `length` -1: up to the terminating NUL.
  Status DrawString(const char16_t* text, INT length, const Font* font, const PointF& origin, const Brush* brush);

 private:
  HDC dc_ = nullptr;  // must outlive the Graphics, as on Windows
  InterpolationMode interpolation_ = InterpolationModeDefault;
  PixelOffsetMode pixelOffset_ = PixelOffsetModeDefault;
  SmoothingMode smoothing_ = SmoothingModeDefault;
  TextRenderingHint textHint_ = TextRenderingHintSystemDefault;
};

}  // namespace gdiplus
}  // namespace ravo::platform
