/*
 * Checks that embedded resources can be read through Windows-style calls and through
 * ResourceBytes, which returns the same bytes as an optional string. ScopedResourceOverride
 * objects nest, and each replaces or hides one entry until it is destroyed.
 */
#include "platform/resources.h"

#include <gtest/gtest.h>

#include "support/test_machine.h"

namespace ravo::platform {
namespace {

TEST(ResourcesTest, TranslationTableIsEmbeddedByteForByte) {
  std::string onDisk = test::ReadFile(std::filesystem::path(RAVO_SOURCE_DIR) / "resources" / "translations.json");
  ASSERT_FALSE(onDisk.empty());
  // The lookup passes no module handle, and the embedded bytes of resource 10000 must equal the
  // file on disk byte for byte.
  HRSRC found = FindResourceW(nullptr, 10000, RT_RCDATA);
  ASSERT_NE(found, nullptr);
  HGLOBAL loaded = LoadResource(nullptr, found);
  ASSERT_NE(loaded, nullptr);
  std::string embedded(static_cast<const char*>(LockResource(loaded)), SizeofResource(nullptr, found));
  EXPECT_EQ(embedded, onDisk);
  EXPECT_EQ(ResourceBytes(RT_RCDATA, 10000).value_or(""), onDisk);
}

TEST(ResourcesTest, UnknownTypeOrIdIsNotFound) {
  EXPECT_EQ(FindResourceW(nullptr, 9999, RT_RCDATA), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  // A known id under a type that has no entries gives the type error, not the name error.
  EXPECT_EQ(FindResourceW(nullptr, 10000, 77), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
  EXPECT_EQ(LoadResource(nullptr, nullptr), nullptr);
  EXPECT_EQ(LockResource(nullptr), nullptr);
  EXPECT_EQ(SizeofResource(nullptr, nullptr), 0u);
}

TEST(ResourcesTest, OverridesReplaceAndHideUntilTheyEnd) {
  auto original = ResourceBytes(RT_RCDATA, 10000);
  ASSERT_TRUE(original);
  {
    ScopedResourceOverride replaced(RT_RCDATA, 10000, std::string("{}"));
    EXPECT_EQ(ResourceBytes(RT_RCDATA, 10000).value_or("x"), "{}");
    {
      // A nullopt override hides the entry. When it ends, the outer replacement shows again, not
      // the embedded bytes.
      ScopedResourceOverride hidden(RT_RCDATA, 10000, std::nullopt);
      EXPECT_FALSE(ResourceBytes(RT_RCDATA, 10000));
    }
    EXPECT_EQ(ResourceBytes(RT_RCDATA, 10000).value_or("x"), "{}");
    ScopedResourceOverride added(RT_FONT, 4242, std::string("font"));
    EXPECT_EQ(ResourceBytes(RT_FONT, 4242).value_or(""), "font");
  }
  EXPECT_EQ(ResourceBytes(RT_RCDATA, 10000), original);
  EXPECT_FALSE(ResourceBytes(RT_FONT, 4242));
}

}  // namespace
}  // namespace ravo::platform
