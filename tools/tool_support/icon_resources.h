// The byte forms of an icon as a resource compiler stores it, for the tool
// that paints the program's icons and for tests of the icon loader. Header
// only; a user adds the tools/ folder to its include path.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ravo::tools {

inline void AppendLe16(std::string& out, unsigned value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}
inline void AppendLe32(std::string& out, std::uint32_t value) {
  AppendLe16(out, value & 0xFFFF);
  AppendLe16(out, value >> 16);
}

// One RT_ICON image of size x size: a BITMAPINFOHEADER whose height counts
// the colour rows and the mask rows and whose bit count is `bits` (32 for
// real images), the pixels as BGRA rows bottom-up, then the 1-bit AND mask
// (set = transparent, rows padded to 32 bits). `argb` holds the pixels,
// 0xAARRGGBB, top row first; a pixel of alpha 0 is masked.
inline std::string IconImageBytes(int size, const std::vector<std::uint32_t>& argb, unsigned bits = 32) {
  const int maskStride = (size + 31) / 32 * 4;
  std::string out;
  AppendLe32(out, 40);
  AppendLe32(out, static_cast<std::uint32_t>(size));
  AppendLe32(out, static_cast<std::uint32_t>(size * 2));
  AppendLe16(out, 1);
  AppendLe16(out, bits);
  AppendLe32(out, 0);  // BI_RGB
  AppendLe32(out, static_cast<std::uint32_t>(size * size * 4 + maskStride * size));
  for (int i = 0; i < 4; ++i) AppendLe32(out, 0);
  for (int y = size - 1; y >= 0; --y) {
    for (int x = 0; x < size; ++x) AppendLe32(out, argb[static_cast<std::size_t>(y) * size + x]);
  }
  for (int y = size - 1; y >= 0; --y) {
    std::string row(static_cast<std::size_t>(maskStride), '\0');
    for (int x = 0; x < size; ++x) {
      if ((argb[static_cast<std::size_t>(y) * size + x] >> 24) == 0) row[x / 8] |= static_cast<char>(0x80 >> (x % 8));
    }
    out += row;
  }
  return out;
}

// An RT_GROUP_ICON directory: reserved 0, type 1, the count, then per image
// (its size in pixels, its byte count, its RT_ICON id) a 14-byte entry of a
// 32-bit image.
struct IconDirectoryEntry {
  int size;
  std::uint32_t bytes;
  unsigned id;
};
inline std::string IconDirectoryBytes(const std::vector<IconDirectoryEntry>& entries) {
  std::string out;
  AppendLe16(out, 0);
  AppendLe16(out, 1);
  AppendLe16(out, static_cast<unsigned>(entries.size()));
  for (const IconDirectoryEntry& entry : entries) {
    out += static_cast<char>(entry.size >= 256 ? 0 : entry.size);
    out += static_cast<char>(entry.size >= 256 ? 0 : entry.size);
    out += '\0';  // colour count: none for 32 bits
    out += '\0';
    AppendLe16(out, 1);   // planes
    AppendLe16(out, 32);  // bits per pixel
    AppendLe32(out, entry.bytes);
    AppendLe16(out, entry.id);
  }
  return out;
}

}  // namespace ravo::tools
