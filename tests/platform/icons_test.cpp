#include "platform/icons.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/resources.h"
#include "tool_support/icon_resources.h"

namespace ravo::platform {
namespace {

// An image of `size` pixels all `argb` whose mask marks only the left column
// transparent, whatever the pixels' alpha.
std::string Image(int size, std::uint32_t argb, unsigned bits = 32) {
  std::string bytes = tools::IconImageBytes(size, std::vector<std::uint32_t>(static_cast<std::size_t>(size) * size, argb), bits);
  const std::size_t maskStride = (static_cast<std::size_t>(size) + 31) / 32 * 4;
  const std::size_t mask = 40 + static_cast<std::size_t>(size) * size * 4;
  for (std::size_t row = 0; row < static_cast<std::size_t>(size); ++row) {
    bytes.replace(mask + row * maskStride, maskStride, std::string(maskStride, '\0'));
    bytes[mask + row * maskStride] = '\x80';
  }
  return bytes;
}

// A directory of (size, image id) entries.
std::string Directory(const std::vector<std::pair<int, unsigned>>& entries) {
  std::vector<tools::IconDirectoryEntry> list;
  for (const auto& [size, id] : entries) list.push_back({size, 0, id});
  return tools::IconDirectoryBytes(list);
}

// The program's two class icons: painted at build time, a rounded square
// whose corners are transparent, each loaded at the large icon size.
TEST(IconsTest, TheClassIconsLoadAtTheLargeIconSize) {
  for (DWORD id : {101u, 107u}) {
    HICON icon = LoadIconW(nullptr, id);
    ASSERT_NE(icon, nullptr) << id << ": error " << GetLastError();
    EXPECT_EQ(icon->width, kLargeIconSize);
    EXPECT_EQ(icon->height, kLargeIconSize);
    ASSERT_EQ(icon->pixels.size(), 32u * 32u);
    EXPECT_EQ(icon->pixels.front() >> 24, 0u) << "a transparent corner";
    EXPECT_EQ(icon->pixels[16 * 32 + 16] >> 24, 0xFFu) << "an opaque middle";
    EXPECT_EQ(LoadIconW(nullptr, id), icon) << "loaded once and shared";
  }
  EXPECT_NE(LoadIconW(nullptr, 101)->pixels, LoadIconW(nullptr, 107)->pixels);
}

// The image chosen from a directory: the large icon size, else the smallest
// larger one, else the largest.
TEST(IconsTest, TheImageNearestAboveTheLargeIconSizeIsChosen) {
  ScopedResourceOverride small(RT_ICON, 9001, Image(16, 0xFF000001));
  ScopedResourceOverride exact(RT_ICON, 9002, Image(32, 0xFF000002));
  ScopedResourceOverride larger(RT_ICON, 9003, Image(48, 0xFF000003));
  ScopedResourceOverride largest(RT_ICON, 9004, Image(64, 0xFF000004));
  struct Case {
    DWORD group;
    std::vector<std::pair<int, unsigned>> entries;
    int size;
  };
  const Case cases[] = {
      {9101, {{16, 9001}, {32, 9002}, {48, 9003}}, 32},
      {9102, {{64, 9004}, {16, 9001}, {48, 9003}}, 48},
      {9103, {{16, 9001}}, 16},
  };
  for (const Case& c : cases) {
    ScopedResourceOverride group(RT_GROUP_ICON, c.group, Directory(c.entries));
    HICON icon = LoadIconW(nullptr, c.group);
    ASSERT_NE(icon, nullptr) << c.group;
    EXPECT_EQ(icon->width, c.size) << c.group;
  }
}

// An image without any alpha takes its transparency from the AND mask.
TEST(IconsTest, AnImageWithoutAlphaTakesTransparencyFromItsMask) {
  ScopedResourceOverride image(RT_ICON, 9011, Image(32, 0x00123456));
  ScopedResourceOverride group(RT_GROUP_ICON, 9111, Directory({{32, 9011}}));
  HICON icon = LoadIconW(nullptr, 9111);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->pixels[0], 0u) << "the masked column";
  EXPECT_EQ(icon->pixels[1], 0xFF123456u);
}

TEST(IconsTest, MissingOrUnreadableIconsAreRefused) {
  EXPECT_EQ(LoadIconW(nullptr, 9200), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  {
    ScopedResourceOverride group(RT_GROUP_ICON, 9201, Directory({{32, 9299}}));
    EXPECT_EQ(LoadIconW(nullptr, 9201), nullptr) << "its image is missing";
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  }
  const std::string whole = Image(32, 0xFF000000);
  const std::pair<DWORD, std::string> unreadable[] = {
      {9202, "not a directory"},
      {9203, Directory({})},
  };
  for (const auto& [id, bytes] : unreadable) {
    ScopedResourceOverride group(RT_GROUP_ICON, id, bytes);
    EXPECT_EQ(LoadIconW(nullptr, id), nullptr) << id;
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND) << id;
  }
  const std::pair<DWORD, std::string> badImages[] = {
      {9204, whole.substr(0, whole.size() - 1)},  // cut short
      {9205, Image(32, 0xFF000000, 24)},          // not 32 bits per pixel
      {9206, "\x89PNG\r\n\x1a\n"},                // PNG images are not read
  };
  for (const auto& [id, bytes] : badImages) {
    ScopedResourceOverride image(RT_ICON, 9300, bytes);
    ScopedResourceOverride group(RT_GROUP_ICON, id, Directory({{32, 9300}}));
    EXPECT_EQ(LoadIconW(nullptr, id), nullptr) << id;
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND) << id;
  }
}

}  // namespace
}  // namespace ravo::platform
