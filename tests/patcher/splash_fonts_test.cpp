// The splash's resources: bytes by id, bitmaps from memory, and the icon
// font's cache of fonts by pixel size.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "patcher/splash_fonts.h"
#include "platform/gdiplus.h"
#include "platform/resources.h"

namespace ravo {
namespace {

using namespace platform;

class SplashFontsTest : public ::testing::Test {
 protected:
  SplashFontsTest() {
    gdiplus::GdiplusStartupInput input;
    gdiplus::GdiplusStartup(&token_, &input, nullptr);
  }
  ~SplashFontsTest() override { gdiplus::GdiplusShutdown(token_); }

  // The family of the font resource `id` as GDI+ reads it from memory; empty
  // when the resource or its font cannot be read.
  static std::u16string FamilyOf(DWORD id) {
    std::vector<std::uint8_t> bytes;
    if (LoadResourceBytes(bytes, id, RT_FONT) <= 0) return {};
    gdiplus::PrivateFontCollection collection;
    if (collection.AddMemoryFont(bytes.data(), static_cast<int>(bytes.size())) != gdiplus::Ok) return {};
    gdiplus::FontFamily family;
    int found = 0;
    if (collection.GetFamilies(1, &family, &found) != gdiplus::Ok || found != 1) return {};
    return family.GetFamilyName();
  }

  std::uintptr_t token_ = 0;
};

TEST_F(SplashFontsTest, IconFontCacheMakesOneFontPerPixelSize) {
  EXPECT_EQ(FamilyOf(kIconFontResource), u"RavoIcons");
  std::vector<std::uint8_t> bytes;
  ASSERT_GT(LoadResourceBytes(bytes, kIconFontResource, RT_FONT), 0);
  FontCache cache(nullptr, bytes.data(), bytes.size());
  EXPECT_TRUE(cache.HasFamily());
  gdiplus::Font* twenty = cache.GetFont(20.0f);
  ASSERT_NE(twenty, nullptr);
  EXPECT_EQ(twenty->GetLastStatus(), gdiplus::Ok);
  EXPECT_EQ(cache.GetFont(20.0f), twenty) << "served from the cache";
  EXPECT_NE(cache.GetFont(30.0f), twenty);

  // Bytes that are no font: no family, and fonts that draw nothing.
  const std::uint8_t junk[] = {1, 2, 3, 4};
  FontCache empty(nullptr, junk, sizeof junk);
  EXPECT_FALSE(empty.HasFamily());
  ASSERT_NE(empty.GetFont(20.0f), nullptr);
  EXPECT_EQ(empty.GetFont(20.0f)->GetLastStatus(), gdiplus::FontFamilyNotFound);
}

// The program also carries a text face of its own (RT_FONT 134) that no
// window draws with: it is a whole font, distinct from the icon font.
TEST_F(SplashFontsTest, TheTextFaceIsAFontOfItsOwn) { EXPECT_EQ(FamilyOf(kTextFontResource), u"RavoText"); }

TEST_F(SplashFontsTest, AMissingResourceGivesNoBytesAndABitmapThatDrawsNothing) {
  std::vector<std::uint8_t> bytes;
  EXPECT_EQ(LoadResourceBytes(bytes, 4242, RT_RCDATA), 0);
  EXPECT_TRUE(bytes.empty());
  auto bitmap = BitmapFromMemory(bytes.data(), bytes.size());
  ASSERT_NE(bitmap, nullptr);
  EXPECT_NE(bitmap->GetLastStatus(), gdiplus::Ok);
  EXPECT_EQ(gdiplus::LiveObjectCount(), 1);
}

}  // namespace
}  // namespace ravo
