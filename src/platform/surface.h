// The pixels a window is drawn into (the stand-in for a device's bitmap).
//
// A Surface is a 32-bit ARGB picture, rows top-down, pixel value 0xAARRGGBB
// (B, G, R, A bytes in memory: the layout that both libpng's BGRA format and
// an X11 TrueColor image use, so snapshots and the display copy rows as they
// are). Windows are opaque, so drawing blends onto opaque pixels.
// Not thread-safe; a surface belongs to whoever painted it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace ravo::platform {

struct Surface {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;

  Surface() = default;
  Surface(int w, int h, std::uint32_t fill = 0xFF000000u);
  bool empty() const { return width <= 0 || height <= 0; }
  // The pixel at (x, y); 0 outside the surface.
  std::uint32_t At(int x, int y) const;
  bool operator==(const Surface& other) const = default;
};

// Writes the surface as an RGBA PNG (libpng); false when the file cannot be written.
bool WritePng(const Surface& surface, const std::filesystem::path& file);
// Reads a PNG into a surface; nullopt when it is missing or not a PNG.
std::optional<Surface> ReadPng(const std::filesystem::path& file);

// The picture scaled to width x height with a high-quality bicubic filter
// (its support widened when shrinking, so no detail aliases), pixel centres
// mapped onto pixel centres. Empty for an empty source or size.
Surface ScaleBicubic(const Surface& source, int width, int height);

}  // namespace ravo::platform
