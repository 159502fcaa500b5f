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

TEST(LogScrubberTest, MasksSecretsInArgumentsHeadersJsonAndUrls) {
  const Case cases[] = {
      // Command-line arguments of a storefront start and their kin.
      {"-AUTH_LOGIN=unused -AUTH_PASSWORD=0123abcd -AUTH_TYPE=exchangecode -epicapp=Sun",
       "-AUTH_LOGIN=unused -AUTH_PASSWORD=******** -AUTH_TYPE=exchangecode -epicapp=Sun"},
      {"\"x.exe\" -exchangecode=9f9f \"-auth_password=a,b\" -epicenv=Prod",
       "\"x.exe\" -exchangecode=**** \"-auth_password=***\" -epicenv=Prod"},
      {"--password hunter2 --user bob", "--password ******* --user bob"},
      {"--password --verbose", "--password --verbose"},  // a following switch is no value
      {"-refresh_token=\"a b\" rest", "-refresh_token=\"***\" rest"},
      {"/login password: s3cret!", "/login password: *******"},
      // Headers.
      {"Authorization: Bearer eyJ.abc-def\r\nAccept: */*", "Authorization: Bearer ***********\r\nAccept: */*"},
      {"authorization:Basic dXNlcjpwdw==", "authorization:Basic ************"},
      {"Cookie: session=abc; theme=dark", "Cookie: ***********************"},
      {"X-Api-Key: k-123", "X-Api-Key: *****"},
      {"X-Report-Auth: Report report_version=7, report_key=pk1, report_client=c",
       "X-Report-Auth: Report report_version=7, report_key=***, report_client=c"},
      {"sent with bearer abc123, done", "sent with bearer ******, done"},
      // JSON, also escaped inside a logged JSON text.
      {R"({"accessToken":"t1","refreshToken": "t\"2","accessTokenExpiresIn":3600})",
       R"({"accessToken":"**","refreshToken": "****","accessTokenExpiresIn":3600})"},
      {R"({"encryptedAppTicket":"AAEC","steamid":"1"})", R"({"encryptedAppTicket":"****","steamid":"1"})"},
      {R"(payload {\"access_token\":\"xyz\",\"n\":1})", R"(payload {\"access_token\":\"***\",\"n\":1})"},
      {R"({"ticket": 12345, "aes_key": 'k'})", R"({"ticket": *****, "aes_key": '*'})"},
      // URLs: query keys and user information.
      {"GET /v1/login?code=1&auth_code=XYZ&state=s", "GET /v1/login?code=1&auth_code=***&state=s"},
      {"https://pk@errors.ravo.example/42 and ftp://u:p@w@h/x", "https://**@errors.ravo.example/42 and ftp://*****@h/x"},
      {"https://download.ravo.example/a@b", "https://download.ravo.example/a@b"},  // '@' in the path is no user
      // Look-alikes stay readable.
      {"Patcher could not be restarted. Code: 10", "Patcher could not be restarted. Code: 10"},
      {"Error code: 22, key count 3", "Error code: 22, key count 3"},
      {"password", "password"},
      {"token=", "token="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScrubLogText(c.text), c.expected) << "input: " << c.text;
  }
}

TEST(LogScrubberTest, NamesASecretByItsEnding) {
  for (const char* name : {"password", "-AUTH_PASSWORD", "access_token", "refreshToken", "X-Auth-Token", "ticket",
                           "AppTicket", "api_key", "apiKey", "client_secret", "exchange_code", "Authorization",
                           "Set-Cookie", "credentials"}) {
    EXPECT_TRUE(IsSecretName(name)) << name;
  }
  for (const char* name : {"", "AUTH_TYPE", "accessTokenExpiresIn", "code", "keyboard", "steamid", "user"}) {
    EXPECT_FALSE(IsSecretName(name)) << name;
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

  // A mebibyte secret, and a mebibyte of secret names with no value.
  std::string code = "-AUTH_PASSWORD=" + std::string(1 << 20, 'c') + " -x";
  std::string scrubbedCode = ScrubLogText(code);
  EXPECT_EQ(scrubbedCode.find('c', 15), std::string::npos);
  EXPECT_EQ(scrubbedCode.substr(scrubbedCode.size() - 3), " -x");
  std::string names;
  while (names.size() < (1u << 20)) names += "token bearer\t\"key\" https://a";
  EXPECT_EQ(ScrubLogText(names), names);
}

}  // namespace
}  // namespace ravo
