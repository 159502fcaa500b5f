#include "platform/json_text.h"

#include <string>

#include <gtest/gtest.h>

namespace ravo::platform {
namespace {

std::string Nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonTextTest, TheCheckCountsOnlyRealNestingAndRefusesWhatNoParserShouldSee) {
  struct Case {
    const char* name;
    std::string text;
    JsonTextStatus expected;
  } const cases[] = {
      {"an object", R"({"a": [1, {"b": null}]})", JsonTextStatus::kOk},
      {"at the limit", Nested(kMaxJsonDepth), JsonTextStatus::kOk},
      {"one level past it", Nested(kMaxJsonDepth + 1), JsonTextStatus::kTooDeep},
      {"objects past it", std::string(kMaxJsonDepth + 1, '{'), JsonTextStatus::kTooDeep},
      {"siblings add no depth", [] {
         std::string text = "[";
         for (int i = 0; i < 10000; ++i) text += "[[]],";
         return text + "0]";
       }(), JsonTextStatus::kOk},
      {"brackets in strings", "[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]",
       JsonTextStatus::kOk},
      {"brackets in comments", "// " + std::string(1000, '[') + "\n/* " + std::string(1000, '{') + " */ {}",
       JsonTextStatus::kOk},
      {"stray closers do not hide openers", std::string(1000, ']') + Nested(kMaxJsonDepth + 1),
       JsonTextStatus::kTooDeep},
      {"empty", "", JsonTextStatus::kEmpty},
      {"white space only", " \r\n\t", JsonTextStatus::kEmpty},
      {"UTF-8 of every length", "[\"\x7F \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"]", JsonTextStatus::kOk},
      {"a lone continuation byte", "[\"\x80\"]", JsonTextStatus::kNotUtf8},
      {"an overlong form", "[\"\xC0\xAF\"]", JsonTextStatus::kNotUtf8},
      {"a surrogate", "[\"\xED\xA0\x80\"]", JsonTextStatus::kNotUtf8},
      {"past U+10FFFF", "[\"\xF4\x90\x80\x80\"]", JsonTextStatus::kNotUtf8},
      {"cut short", "[\"\xE2\x82", JsonTextStatus::kNotUtf8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckJsonText(c.text), c.expected) << c.name;
  }
}

TEST(JsonTextTest, ParsingGivesTheValueOrSaysWhyNot) {
  JsonTextStatus status = JsonTextStatus::kNotJson;
  EXPECT_EQ(ParseJsonText(R"({"a": 1})", &status), nlohmann::json({{"a", 1}}));
  EXPECT_EQ(status, JsonTextStatus::kOk);
  for (const auto& [text, why] : {std::pair<std::string, JsonTextStatus>{"{\"a\": ", JsonTextStatus::kNotJson},
                                  {"{} // comment", JsonTextStatus::kNotJson},
                                  {"", JsonTextStatus::kEmpty},
                                  {"\"\xFF\"", JsonTextStatus::kNotUtf8},
                                  {Nested(100000), JsonTextStatus::kTooDeep}}) {
    EXPECT_TRUE(ParseJsonText(text, &status).is_discarded());
    EXPECT_EQ(status, why);
  }
  EXPECT_EQ(DescribeJsonText(JsonTextStatus::kTooDeep), "nested more than 512 levels deep");
  EXPECT_EQ(DescribeJsonText(JsonTextStatus::kNotJson), "not JSON");
}

}  // namespace
}  // namespace ravo::platform
