/*
 * Loads icons from the program's resources. LoadIconW finds the group directory by id, picks the
 * entry nearest kLargeIconSize, fetches that image resource and decodes a 32-bit bitmap into
 * top-row-first ARGB pixels. Decoded icons are kept per id in a map behind one mutex; neither the
 * map nor the mutex is ever freed, so a returned pointer stays valid for the life of the process.
 * A failure caches nothing, so the next call for that id tries again.
 */
#include "platform/icons.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/checked_mutex.h"

namespace ravo::platform {

namespace {

// Little-endian; the caller keeps at + 1 inside the view. For example, bytes 20 00 give 32.
std::uint32_t Read16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
}
std::uint32_t Read32(std::string_view bytes, std::size_t at) { return Read16(bytes, at) | Read16(bytes, at + 2) << 16; }

struct DirectoryEntry {
  int size;  // width in pixels (0 in the directory means 256)
  DWORD imageId;
};

// The entries of a GRPICONDIR: reserved 0, type 1, count, 14 bytes each.
std::optional<std::vector<DirectoryEntry>> ReadDirectory(std::string_view bytes) {
  // The 6-byte header is reserved (0), type (1) and count.
  if (bytes.size() < 6 || Read16(bytes, 0) != 0 || Read16(bytes, 2) != 1) return std::nullopt;
  const std::size_t count = Read16(bytes, 4);
  // A count of 3 needs 6 + 42 = 48 bytes; a count of 0 is refused.
  if (count == 0 || bytes.size() < 6 + 14 * count) return std::nullopt;
  std::vector<DirectoryEntry> entries;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 6 + 14 * i;
    const int width = static_cast<unsigned char>(bytes[at]);
    // Offset 12 of each 14-byte entry holds the id of the RT_ICON image.
    entries.push_back({width == 0 ? 256 : width, Read16(bytes, at + 12)});
  }
  return entries;
}

// The entry for the large icon size: exact, else the smallest larger, else the largest.
const DirectoryEntry& Choose(const std::vector<DirectoryEntry>& entries) {
  const DirectoryEntry* best = &entries.front();
  // An exact size ranks 0. Larger sizes rank by their size, so the smallest larger one wins.
  // Smaller sizes rank 100000 - size, so they lose to any larger one and the biggest of them wins.
  // For 16, 48 and 64 the result is 48; for 16 and 24 it is 24. On a tie the earlier entry stays.
  auto rank = [](int size) { return size == kLargeIconSize ? 0 : size > kLargeIconSize ? size : 100000 - size; };
  for (const DirectoryEntry& entry : entries) {
    if (rank(entry.size) < rank(best->size)) best = &entry;
  }
  return *best;
}

// A 32-bit BI_RGB bitmap whose height counts colour and mask rows, rows
// bottom-up. Images whose alpha is zero throughout take it from the mask.
std::optional<IconImage> ReadImage(std::string_view bytes) {
  if (bytes.size() < 40 || Read32(bytes, 0) < 40) return std::nullopt;
  // The header's own size field is the offset of the pixels, so headers longer than 40 bytes are
  // skipped.
  const std::size_t header = Read32(bytes, 0);
  const auto width = static_cast<std::int32_t>(Read32(bytes, 4));
  const auto doubled = static_cast<std::int32_t>(Read32(bytes, 8));
  // The height counts colour rows plus mask rows, so it must be even: 64 gives 32 rows.
  if (width <= 0 || width > 256 || doubled <= 0 || doubled % 2 != 0 || doubled / 2 > 256) return std::nullopt;
  // One plane, 32 bits per pixel, no compression (BI_RGB).
  if (Read16(bytes, 12) != 1 || Read16(bytes, 14) != 32 || Read32(bytes, 16) != 0) return std::nullopt;
  const auto height = doubled / 2;
  const std::size_t colourBytes = static_cast<std::size_t>(width) * height * 4;
  // Mask rows hold 1 bit per pixel, padded to 4 bytes: width 32 gives 4 bytes, width 48 gives 8.
  const std::size_t maskStride = (static_cast<std::size_t>(width) + 31) / 32 * 4;
  // The header is compared first so the subtraction cannot wrap.
  if (header > bytes.size() || bytes.size() - header < colourBytes + maskStride * height) return std::nullopt;
  IconImage image{width, height, std::vector<std::uint32_t>(static_cast<std::size_t>(width) * height)};
  bool anyAlpha = false;
  for (std::int32_t row = 0; row < height; ++row) {
    for (std::int32_t x = 0; x < width; ++x) {
      const std::uint32_t pixel = Read32(bytes, header + (static_cast<std::size_t>(row) * width + x) * 4);
      // Rows are stored bottom-up, so file row 0 becomes the last row of the image.
      image.pixels[static_cast<std::size_t>(height - 1 - row) * width + x] = pixel;
      anyAlpha = anyAlpha || (pixel >> 24) != 0;
    }
  }
  if (!anyAlpha) {
    const std::size_t mask = header + colourBytes;
    for (std::int32_t row = 0; row < height; ++row) {
      for (std::int32_t x = 0; x < width; ++x) {
        const auto bits = static_cast<unsigned char>(bytes[mask + row * maskStride + x / 8]);
        // The most significant bit comes first: x = 9 reads byte 1 with bit mask 0x40. A set bit
        // makes the pixel fully clear; otherwise its alpha becomes opaque.
        const bool transparent = (bits & (0x80 >> (x % 8))) != 0;
        std::uint32_t& pixel = image.pixels[static_cast<std::size_t>(height - 1 - row) * width + x];
        pixel = transparent ? 0 : (pixel | 0xFF000000u);
      }
    }
  }
  return image;
}

std::optional<std::string_view> Resource(DWORD type, DWORD id) {
  HRSRC found = FindResourceW(nullptr, id, type);
  if (found == nullptr) return std::nullopt;  // FindResourceW set the error
  const void* data = LockResource(LoadResource(nullptr, found));
  // The view points into the resource data and owns nothing; its length comes from SizeofResource.
  return std::string_view(static_cast<const char*>(data), SizeofResource(nullptr, found));
}

}  // namespace

HICON LoadIconW(HMODULE /*module*/, DWORD id) {
  // Shared icons live as long as the process; threads still running at exit may load one.
  static auto* lock = new CheckedMutex("shared icons");
  static auto* loaded = new std::map<DWORD, std::unique_ptr<const IconImage>>;
  // The lock is held for the whole load, so an id is decoded at most once even when threads ask at
  // the same time; every id shares this one lock.
  std::lock_guard guard(*lock);
  if (auto it = loaded->find(id); it != loaded->end()) return it->second.get();
  std::optional<std::string_view> directory = Resource(RT_GROUP_ICON, id);
  if (!directory) return nullptr;
  std::optional<std::vector<DirectoryEntry>> entries = ReadDirectory(*directory);
  if (!entries) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return nullptr;
  }
  std::optional<std::string_view> bytes = Resource(RT_ICON, Choose(*entries).imageId);
  if (!bytes) return nullptr;
  std::optional<IconImage> image = ReadImage(*bytes);
  if (!image) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return nullptr;
  }
  // The slot is created only after decoding succeeds.
  auto& slot = (*loaded)[id];
  slot = std::make_unique<const IconImage>(std::move(*image));
  return slot.get();
}

}  // namespace ravo::platform
