// The pictures and the icon font of the splash and minimal windows: resource
// bytes, a GDI+ bitmap decoded from memory, and the icon font's cache of GDI+
// fonts by pixel size. Main thread only; nothing here logs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "platform/gdiplus.h"
#include "platform/window.h"

namespace ravo {

inline constexpr platform::DWORD kTextFontResource = 134;   // RT_FONT: a text face no window draws with
inline constexpr platform::DWORD kIconFontResource = 135;   // RT_FONT: "M" is the close glyph
inline constexpr platform::DWORD kSplashPicture = 138;      // RT_RCDATA: progressive JPEG, 1280 x 720
inline constexpr platform::DWORD kMinimalPicture = 139;     // RT_RCDATA: baseline JPEG, 950 x 500

// The resource's size in bytes (0 when it cannot be found or loaded); its bytes
// go to `out` only when it holds more than one byte.
std::int32_t LoadResourceBytes(std::vector<std::uint8_t>& out, platform::DWORD id, platform::DWORD type);

// A bitmap decoded from a copy of the bytes; empty only when no memory stream
// could be made. A picture that does not decode still gives a bitmap, whose
// status is not Ok and which draws nothing.
std::shared_ptr<platform::gdiplus::Bitmap> BitmapFromMemory(const std::uint8_t* data, std::size_t size);

// The icon font added from memory to a private collection, and one GDI+ font
// per pixel size made on first use.
class FontCache {
 public:
  // Without a usable font the cache has no family; its fonts then draw nothing.
  FontCache(platform::HWND window, const std::uint8_t* data, std::size_t size);
  FontCache(const FontCache&) = delete;
  FontCache& operator=(const FontCache&) = delete;

  // The font of this pixel size (exact key), owned by the cache; null only
  // when it cannot be stored.
  platform::gdiplus::Font* GetFont(float pixelSize);
  bool HasFamily() const { return family_ != nullptr; }

 private:
  platform::HWND window_ = nullptr;
  // Declared first, destroyed last: fonts, then the family, then the collection.
  std::unique_ptr<platform::gdiplus::PrivateFontCollection> collection_;
  std::unique_ptr<platform::gdiplus::FontFamily> family_;
  std::map<float, std::unique_ptr<platform::gdiplus::Font>> fonts_;
};

}  // namespace ravo
