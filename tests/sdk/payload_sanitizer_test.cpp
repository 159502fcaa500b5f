#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/main_log_reader.h"
#include "support/scoped_category_sink.h"
#include "support/test_machine.h"
#include "yorl/vorda_log.h"
#include "yorl/yorl_manager.h"

namespace ravo {
namespace {

constexpr const char* kFallbackLine = "Could not parse payload. Returning original data with random value";

// The fallback as a regular expression, run the way it was first written:
// search from the start, replace the first match, again until none is left.
// Only usable on short texts (std::regex recurses per character).
std::string OracleReplace(std::string text, const std::string& key, const std::function<int()>& draw) {
  const std::regex pattern("\"" + key + R"(":\s*(\d+|[^,\]\}]+))", std::regex::ECMAScript);
  std::smatch match;
  while (std::regex_search(text, match, pattern)) {
    const std::string s = std::to_string(draw());
    const std::string value = match[1].str().front() == '"' ? "\"" + s + "\"" : s;
    text = match.prefix().str() + "\"fld" + s + "\":" + value + match.suffix().str();
  }
  return text;
}

// Draws 10, 11, 12, ... so that each replacement can be told apart.
std::function<int()> Counter() {
  return [next = 10]() mutable { return next++; };
}

class PayloadSanitizerTest : public test::MachineTest {
 protected:
  PayloadSanitizerTest() : sink_(kVordaLogCategory, temp() / "logs" / "vorda.log") {}
  std::size_t FallbackLines() const {
    std::size_t n = 0;
    for (const auto& e : test::ReadCategoryLog(sink_.path())) {
      if (e.level == "ERROR" && e.message == kFallbackLine && e.source == "yorl_manager.cpp") ++n;
    }
    return n;
  }
  test::ScopedCategorySink sink_;
};

TEST_F(PayloadSanitizerTest, RemovesTopLevelScrubKeysAndSortsTheOutput) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"ageCategory": 3, "b": 1})", R"({"b":1})"},
      {R"({"b": {"ageCategory": 3}})", R"({"b":{"ageCategory":3}})"},  // nested keys stay
      {R"({"b": 1, "a": 2})", R"({"a":2,"b":1})"},
      {R"({"AgeCategory": 1, "ageCategory ": 2})", R"({"AgeCategory":1,"ageCategory ":2})"},  // exact keys only
      {R"({"ageCategory": "adult"})", "{}"},
      {"null", "null"},
      {"[]", "[]"},
      {" {} ", "{}"},
      {R"({"t": "caf\u00e9 \u2603", "n": 1.50, "e": 1E3})", "{\"e\":1000.0,\"n\":1.5,\"t\":\"caf\xc3\xa9 \xe2\x98\x83\"}"},
  };
  for (const auto& [payload, expected] : cases) EXPECT_EQ(SanitizeTelemetryPayload(payload), expected) << payload;
  EXPECT_EQ(FallbackLines(), 0u);
}

TEST_F(PayloadSanitizerTest, ValuesWithoutMemberKeysAndBrokenTextTakeTheFallback) {
  const std::pair<const char*, const char*> unchanged[] = {
      {"[1]", "[1]"},
      {"[ 1 , 2 ]", "[ 1 , 2 ]"},  // returned as given, not re-encoded
      {"5", "5"},
      {R"("text")", R"("text")"},
      {"true", "true"},
      {"not json", "not json"},
      {R"({"a": 1, /* comment */ "b": 2})", R"({"a": 1, /* comment */ "b": 2})"},
      {R"({"ageCategory":})", R"({"ageCategory":})"},  // a closing brace at once is no value
      {"", ""},
  };
  for (const auto& [payload, expected] : unchanged) EXPECT_EQ(SanitizeTelemetryPayload(payload), expected) << payload;
  EXPECT_EQ(FallbackLines(), std::size(unchanged));

  // Both occurrences in a broken text go, each with its own number shared by key and value.
  const std::string broken = R"({"ageCategory": "adult", "x": [{"ageCategory":17}, oops)";
  const std::string out = SanitizeTelemetryPayload(broken);
  const std::regex shape(R"re(\{"fld(\d\d)":"(\d\d)", "x": \[\{"fld(\d\d)":(\d\d)\}, oops)re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m, shape)) << out;
  EXPECT_EQ(m[1], m[2]);
  EXPECT_EQ(m[3], m[4]);
}

TEST(ScrubKeyTextTest, ReplacesKeyAndValueWithOneDrawnNumber) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"ageCategory": "adult"})", R"({"fld10":"10"})"},
      {R"({"ageCategory": 17})", R"({"fld10":10})"},
      {R"({"ageCategory":17abc,"b":1})", R"({"fld10":10abc,"b":1})"},  // digits end the value
      {R"({"ageCategory": "a, b"})", R"({"fld10":"10", b"})"},         // a comma inside quotes ends it too
      {R"({"ageCategory": })", R"({"fld10":10})"},                     // the last blank is the value
      {R"({"ageCategory":})", R"({"ageCategory":})"},
      {R"("ageCategory":)", R"("ageCategory":)"},
      {R"("ageCategory" : 5)", R"("ageCategory" : 5)"},  // the colon must follow at once
      {R"(["ageCategory":1]["ageCategory":"x"])", R"(["fld10":10]["fld11":"11"])"},
      {R"("ageCategory":"ageCategory":3)", R"("fld10":"10")"},  // the value run swallows the second
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(ReplaceScrubKeyInText(text, "ageCategory", Counter()), expected) << text;
    EXPECT_EQ(OracleReplace(text, "ageCategory", Counter()), expected) << "oracle disagrees: " << text;
  }
}

TEST(ScrubKeyTextTest, AgreesWithTheExpressionOnRandomShortTexts) {
  const std::vector<std::string> pieces = {"\"ageCategory\":", "\"ageCategory\"", "ageCategory", "\"", ":", " ",
                                           "\t", "\n", "1", "42", ",", "]", "}", "{", "[", "x", "\xc3\xa9", "\"a\""};
  std::mt19937 rng(20240229);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> count(0, 10);
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    for (int n = count(rng); n > 0; --n) text += pieces[pick(rng)];
    ASSERT_EQ(ReplaceScrubKeyInText(text, "ageCategory", Counter()), OracleReplace(text, "ageCategory", Counter()))
        << "input: [" << text << "]";
  }
}

TEST_F(PayloadSanitizerTest, AMebibyteOfBrokenPayloadIsSanitisedWithoutCrashing) {
  // Many short occurrences, then one value that runs for a whole mebibyte.
  std::string payload = "{";
  while (payload.size() < (1u << 20)) payload += "\"ageCategory\": 12, \"n\": \"x\", ";
  payload += "\"ageCategory\": \"" + std::string(1u << 20, 'v') + "\"";  // unterminated object
  const std::string out = SanitizeTelemetryPayload(payload);
  EXPECT_EQ(FallbackLines(), 1u);
  EXPECT_EQ(out.find("ageCategory"), std::string::npos);
  // Every replacement reads "fldNN":NN or "fldNN":"NN" with one number twice.
  std::size_t pairs = 0;
  for (std::size_t pos = out.find("\"fld"); pos != std::string::npos; pos = out.find("\"fld", pos + 1)) {
    const std::string number = out.substr(pos + 4, 2);
    const bool bare = out.compare(pos + 6, 5, "\":" + number + ",") == 0;
    const bool quoted = out.compare(pos + 6, 6, "\":\"" + number + "\"") == 0;
    ASSERT_TRUE(bare || quoted) << out.substr(pos, 16);
    ++pairs;
  }
  EXPECT_GT(pairs, 30000u);
  EXPECT_EQ(out.back(), '"') << "the long value became a quoted number";
}

}  // namespace
}  // namespace ravo
