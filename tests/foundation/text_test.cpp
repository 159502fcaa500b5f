/*
 * Exercises the text helpers through their public results. ParseVersion packs four dot-separated
 * parts into a 64-bit value, with the first part at bit 48, the second at 32, the third at 16 and
 * the fourth at 0. FormatPackedVersion and FormatVersion print values back. The UTF-8/UTF-16/ANSI
 * converters are checked for round trips, embedded NULs and replacement of invalid input, and the
 * short-path helpers are checked on existing, partly missing and wholly missing paths.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "foundation/text.h"
#include "support/test_machine.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using platform::WString;

TEST(ParseVersionTest, PacksFourPartsAndFormatsThemBack) {
  const std::uint64_t packed = ParseVersion("1.15.0.1768");
  EXPECT_EQ(packed, 281539401221864u);
  // Restates the literal above as shifts: 1 at bit 48 and 15 at bit 32, the third part (0) adds
  // nothing, and 1768 sits in the low bits.
  EXPECT_EQ(packed, (1ull << 48) + (15ull << 32) + 1768u);
  EXPECT_EQ(FormatPackedVersion(packed), "1.15.0.1768");
  // FormatVersion prints each argument in decimal as given, with no clamping to 16 bits and a sign
  // kept on negatives.
  EXPECT_EQ(FormatVersion(65535, 0, 7, 2147483647), "65535.0.7.2147483647");
  EXPECT_EQ(FormatVersion(-1, 0, 0, 0), "-1.0.0.0");
}

TEST(ParseVersionTest, FollowsTheReadingRules) {
  struct Case {
    const char* text;
    std::uint64_t expected;
  };
  // Parts are read as signed integers, shifted and added, so an oversize part carries into the
  // next field: 65536 in the fourth equals 1 in the third. Negatives wrap modulo 2^64, and 65536
  // shifted by 48 leaves the 64-bit range entirely, giving 0. Fewer than four parts give 0, and
  // anything after the fourth part's digits is ignored.
  const Case cases[] = {
      {"", 0},
      {"1.2.3", 0},
      {"1.2.3.", 0},  // the fourth read finds nothing at all
      {"1.2.3.4.5", ParseVersion("1.2.3.4")},
      {"1.2.3.4.garbage", ParseVersion("1.2.3.4")},
      {"1.65536.0.0", ParseVersion("2.0.0.0")},  // parts are added, not masked
      {"0.0.0.65536", ParseVersion("0.0.1.0")},
      {"1.2.3.4beta", ParseVersion("1.2.3.4")},
      {" 1.+2.3.4", ParseVersion("1.2.3.4")},
      {"-1.0.0.0", 0xFFFF000000000000ull},  // wraps around in 64 bits
      {"0.0.0.-1", 0xFFFFFFFFFFFFFFFFull},
      {"65536.0.0.0", 0},  // spills out of the top
  };
  for (const auto& c : cases) EXPECT_EQ(ParseVersion(c.text), c.expected) << '"' << c.text << '"';
}

TEST(ParseVersionTest, ThrowsTheConversionErrors) {
  // Each text has a part that starts with no digit, which makes stoll throw invalid_argument.
  // Unlike "1.2.3." above, a trailing blank counts as a fourth part to convert.
  for (const char* text : {"1.2.3.x", "1..2.3", "a.b.c.d", "1.2.3. "}) {
    try {
      ParseVersion(text);
      ADD_FAILURE() << text << " did not throw";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "invalid stoll argument");
    }
  }
  // Twenty digits exceed the range of long long, in the first part as in the last.
  EXPECT_THROW(ParseVersion("99999999999999999999.0.0.0"), std::out_of_range);
  try {
    ParseVersion("1.2.3.-99999999999999999999");
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "stoll argument out of range");
  }
}

TEST(TextConversionTest, RoundTripsEveryPlane) {
  // The four characters need one, two, three and four UTF-8 bytes; the last becomes a surrogate
  // pair in UTF-16.
  const std::string utf8 = "ascii \xC3\xBC \xE2\x82\xAC \xF0\x9F\x98\x80 end";  // u-umlaut, euro, emoji
  const WString utf16 = u"ascii \u00FC \u20AC \U0001F600 end";
  EXPECT_EQ(Utf8ToUtf16(utf8), utf16);
  EXPECT_EQ(Utf16ToUtf8(utf16), utf8);
  // Here the ANSI conversion yields the same bytes as the UTF-8 one.
  EXPECT_EQ(Utf16ToAnsi(utf16), utf8);
  EXPECT_EQ(Utf16ToUtf8(u""), "");
  EXPECT_EQ(Utf8ToUtf16(""), u"");
}

// Conversion stops at the first NUL even when the string's length runs past it, so "ab\0cd" gives
// "ab" and a leading NUL gives empty text.
TEST(TextConversionTest, AnEmbeddedNulEndsTheInput) {
  EXPECT_EQ(Utf16ToUtf8(WString(u"ab\0cd", 5)), "ab");
  EXPECT_EQ(Utf8ToUtf16(std::string("ab\0cd", 5)), u"ab");
  EXPECT_EQ(Utf16ToUtf8(WString(u"\0x", 2)), "");
}

TEST(TextConversionTest, ReplacesInvalidInput) {
  struct Case {
    std::string in;
    WString out;
  };
  // A sequence truncated at the end or before a valid byte yields one U+FFFD. Overlong, surrogate
  // and above-range forms yield one U+FFFD per byte.
  const Case cases[] = {
      {"a\xFF" "b", u"a\uFFFDb"},
      {"a\xE2\x82", u"a\uFFFD"},                     // truncated at the end: one replacement
      {"\xE2\x82z", u"\uFFFDz"},                     // truncated before a valid byte
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                 // overlong
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},       // encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\x80", u"\uFFFD"},                           // lone continuation byte
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8ToUtf16(c.in), c.out);
  // An unpaired high or lone low surrogate becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(Utf16ToUtf8(WString(u"a") + char16_t(0xD800) + u"b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(Utf16ToUtf8(WString(1, char16_t(0xDC00))), "\xEF\xBF\xBD");
}

TEST(ShortPathTest, ExistingFolderKeepsTheFileName) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "Existing Folder");
  const fs::path file = dir.path() / "Existing Folder" / "not yet a file.txt";
  // The test file system gives no distinct short names, so the path comes back unchanged, and a
  // file name that does not exist yet is kept after its existing folder.
  EXPECT_EQ(GetShortPath(file), file);
  EXPECT_EQ(ShortPathUtf8(file), file.string());
  EXPECT_EQ(GetShortPath(fs::path()), fs::path());
  EXPECT_EQ(ShortPathUtf8(fs::path()), "");
}

TEST(ShortPathTest, MissingComponentsFollowTheExistingPrefixInOrder) {
  test::TempDir dir;
  const fs::path path = dir.path() / "New1" / "New2";
  // Missing components are appended after the short form of the existing prefix in their original
  // order.
  EXPECT_EQ(ShortPathOfExistingPrefix(path), dir.path() / "New1" / "New2");
  EXPECT_EQ(GetShortPath(path), dir.path() / "New1" / "New2");
  EXPECT_EQ(GetShortPath(dir.path() / "a" / "b" / "c.txt"), dir.path() / "a" / "b" / "c.txt");
}

TEST(ShortPathTest, NoExistingPrefixThrows) {
  // A relative path whose first component does not exist has no existing prefix to shorten.
  const fs::path relative = "ravo-no-such-folder-1/ravo-no-such-folder-2";
  try {
    ShortPathOfExistingPrefix(relative);
    ADD_FAILURE() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Could not get short path size");
  }
  EXPECT_THROW(GetShortPath(relative), std::exception);
  // The empty path is returned as is rather than throwing.
  EXPECT_EQ(ShortPathOfExistingPrefix(fs::path()), fs::path());
}

}  // namespace
}  // namespace ravo
