#include "foundation/log_scrubber.h"

#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ravo {
namespace {

// The masks as regular expressions, run the way the scrubber once ran them.
// Only usable on short texts (std::regex recurses per character).
std::string OracleScrub(const std::string& text) {
  static const std::regex kUserId(R"((steam userid|epicuserid)+[=,-,:,\s]*[\s\S]*?(?=(\s|$|")))",
                                  std::regex::ECMAScript | std::regex::icase);
  static const std::regex kSteam(R"((steam)+[=,-,:,\s]+[\s,0-9,$]+)", std::regex::ECMAScript | std::regex::icase);
  std::string result = text;
  for (const auto* re : {&kUserId, &kSteam}) {
    std::string pass = result;
    for (std::sregex_iterator it(pass.begin(), pass.end(), *re), end; it != end; ++it) {
      const auto& m = *it;
      if (m.length(0) == 0) continue;
      std::string lowered = m.str(0);
      for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::size_t keep = 0;
      if (lowered.find("steam userid") != std::string::npos) keep = 12;
      else if (lowered.find("epicuserid") != std::string::npos) keep = 10;
      else if (lowered.find("steam") != std::string::npos) keep = 5;
      else throw std::runtime_error("Prefix not found");
      for (auto i = static_cast<std::size_t>(m.position(0)) + keep; i < static_cast<std::size_t>(m.position(0) + m.length(0)); ++i) {
        result[i] = '*';
      }
    }
  }
  return result;
}

struct Case {
  const char* text;
  const char* expected;
};

TEST(LogScrubberTest, MasksDocumentedExamples) {
  const Case cases[] = {
      {"Steam UserID: 76561190000000000 ok", "Steam UserID******************* ok"},
      {"steam=123,456", "steam********"},
      {"epicuserid=ab12", "epicuserid*****"},
      {"hello steam, 5 world", "hello steam****world"},
      {"no ids here", "no ids here"},
      {"STEAM USERID=42", "STEAM USERID***"},
      {"epicuserid=ab12\"rest", "epicuserid*****\"rest"},  // the quote ends the id and stays
      {"id is steam userid", "id is steam userid"},       // prefix alone at the end changes nothing
      {"steam-123", "steam-123"},                           // '-' is no separator
      {"steam 123", "steam****"},
      {"steam 123 ok", "steam*****ok"},                     // the tail takes white space too
      {"steam userid: 12", "steam userid****"},             // pass 2 finds nothing more
      {"", ""},
      {"epicuseridsteam userid=7 x", "epicuseridst************ x"},  // masked behind the first listed prefix
      {"steam  x", "steam**x"},     // separators give one blank back to the tail
      {"steam ,=x", "steam**=x"},    // the last separator of the tail class starts the tail
      {"steam =:x", "steam =:x"},   // nothing of the tail class: no match
      {"steamsteam 1", "steam*******"},
      {"Steam\tUserID 5", "Steam\tUserID 5"},  // the prefix's blank is a literal blank
      {"a steam:$ b", "a steam***b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScrubLogText(c.text), c.expected) << "input: " << c.text;
    EXPECT_EQ(OracleScrub(c.text), c.expected) << "oracle disagrees with the table: " << c.text;
  }
}

TEST(LogScrubberTest, AgreesWithTheExpressionsOnRandomShortTexts) {
  // Texts built from the pieces that matter to the two masks.
  const std::vector<std::string> pieces = {"steam", "STEAM", "Steam ", "userid", "steam userid", "epicuserid",
                                           "EpicUserId", " ", "\t", "\n", "=", ",", ":", "-", "\"", "1", "42",
                                           "$", "x", "ok", "s", "\xc3\xa9"};
  std::mt19937 rng(20261212);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> count(0, 12);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (int n = count(rng); n > 0; --n) text += pieces[pick(rng)];
    ASSERT_EQ(ScrubLogText(text), OracleScrub(text)) << "input: [" << text << "]";
  }
}

TEST(LogScrubberTest, MasksMebibyteMessagesWithoutCrashing) {
  // A long id: the lazy run of the first mask covers the whole megabyte.
  std::string longId = "Steam UserID=" + std::string(1 << 20, '7');
  std::string scrubbed = ScrubLogText(longId);
  ASSERT_EQ(scrubbed.size(), longId.size());
  EXPECT_EQ(scrubbed.substr(0, 12), "Steam UserID");
  EXPECT_EQ(scrubbed.find_first_not_of('*', 12), std::string::npos);

  // Many words with nothing to mask and a tail that never starts: the scan
  // must not restart inside the run of words.
  std::string words;
  while (words.size() < (1u << 20)) words += "steamsteamsteam ==:";
  EXPECT_EQ(ScrubLogText(words), words);

  // A digit run after the word: one megabyte masked by the second mask.
  std::string numbers = "steam " + std::string(1 << 20, '1') + " end";
  std::string masked = ScrubLogText(numbers);
  EXPECT_EQ(masked.substr(0, 5), "steam");
  EXPECT_EQ(masked.substr(masked.size() - 3), "end");
  EXPECT_EQ(masked.find_first_not_of('*', 5), masked.size() - 3);
}

}  // namespace
}  // namespace ravo
