/*
 * Checks that JsonHasStringKey is true only when the value is an object whose exactly matching key
 * holds a string, even an empty one; other member types, another case, arrays, plain strings and
 * null give false.
 */
#include "foundation/json_keys.h"

#include <gtest/gtest.h>

namespace ravo {
namespace {

using nlohmann::json;

TEST(JsonKeysTest, HasStringKeyOnlyForAStringMemberOfAnObject) {
  const struct {
    json value;
    bool expected;
  } cases[] = {
      {{{"drm", "Steam"}}, true},
      {{{"drm", ""}}, true},
      {{{"drm", 1}}, false},
      {{{"drm", nullptr}}, false},
      {{{"drm", {{"a", "b"}}}}, false},
      {{{"DRM", "Steam"}}, false},  // keys are matched exactly
      {json::object(), false},
      {json::array({"drm"}), false},
      {json("drm"), false},
      {nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonHasStringKey(c.value, "drm"), c.expected) << c.value.dump();
}

}  // namespace
}  // namespace ravo
