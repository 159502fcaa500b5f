#include "platform/icons.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/resources.h"

namespace ravo::platform {
namespace {

void Put16(std::string& out, unsigned value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}
void Put32(std::string& out, std::uint32_t value) {
  Put16(out, value & 0xFFFF);
  Put16(out, value >> 16);
}

// A 32-bit icon image as a resource compiler stores it: every pixel
// `argb`, the mask's left column set (transparent), rows bottom-up.
std::string Image(int size, std::uint32_t argb, int bits = 32) {
  const int maskStride = (size + 31) / 32 * 4;
  std::string out;
  for (std::uint32_t value : {40u, static_cast<std::uint32_t>(size), static_cast<std::uint32_t>(2 * size)}) Put32(out, value);
  Put16(out, 1);
  Put16(out, static_cast<unsigned>(bits));
  for (int i = 0; i < 6; ++i) Put32(out, 0);
  for (int i = 0; i < size * size; ++i) Put32(out, argb);
  for (int row = 0; row < size; ++row) {
    out += '\x80';
    out += std::string(static_cast<std::size_t>(maskStride - 1), '\0');
  }
  return out;
}

// A directory of (size, image id) entries.
std::string Directory(const std::vector<std::pair<int, unsigned>>& entries) {
  std::string out;
  Put16(out, 0);
  Put16(out, 1);
  Put16(out, static_cast<unsigned>(entries.size()));
  for (const auto& [size, id] : entries) {
    out += static_cast<char>(size);
    out += static_cast<char>(size);
    out += std::string(2, '\0');
    Put16(out, 1);
    Put16(out, 32);
    Put32(out, 0);
    Put16(out, id);
  }
  return out;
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
