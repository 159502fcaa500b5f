/*
 * Checks the CRC-32 routine against zlib and the standard check value, and the text-mode decoding
 * and encoding of CR/LF and the 1A end byte. It also checks the stamp that AppendCrcStamp adds and
 * VerifyCrcStamp checks. A stamp is the content, then a marker, then the CRC of the content's
 * decoded text in little-endian order, with the trailer itself written in text mode. Helpers
 * search for short texts whose CRC holds given bytes, so tests can reach the LF and 1A cases
 * inside the trailer.
 */
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <zlib.h>

#include "foundation/crc32.h"
#include "foundation/text_mode_file.h"
#include "support/test_machine.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The s suffix makes the joined literal a std::string, so the embedded NUL is kept and the marker
// is five bytes long.
const std::string kMarker = "\x07" "CRM\0"s;

// Little-endian bytes of v, lowest first: 0xCBF43926 gives 26 39 F4 CB, the trailer bytes of the
// 123456789 stamp.
std::string Le32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// A text whose CRC has both bytes among its four bytes.
std::string TextWithCrcBytes(unsigned char first, unsigned char second) {
  for (int n = 0;; ++n) {
    std::string text = "line " + std::to_string(n) + "\n";
    std::string crc = Le32(Crc32(text));
    if (crc.find(static_cast<char>(first)) != std::string::npos &&
        crc.find(static_cast<char>(second)) != std::string::npos) {
      return text;
    }
  }
}

// A text whose CRC has byte `wanted` among its four bytes.
std::string TextWithCrcByte(unsigned char wanted) { return TextWithCrcBytes(wanted, wanted); }

class CrcStampTest : public ::testing::Test {
 protected:
  fs::path Write(const std::string& name, const std::string& bytes) {
    fs::path path = dir_.path() / name;
    test::WriteFile(path, bytes);
    return path;
  }
  test::TempDir dir_;
};

TEST(Crc32Test, StandardCheckValueAndEmptyInput) {
  // 0xCBF43926 is the well-known CRC-32 check value for these nine digits.
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(Crc32(""), 0u);
  // A zero length returns the running value unchanged, which is what lets pieces chain.
  EXPECT_EQ(Crc32("abc", 0, 0x12345678u), 0x12345678u);
}

TEST(Crc32Test, PiecesContinueToTheWholeAndMatchZlib) {
  std::mt19937 gen(7);
  std::string bytes(100000, '\0');
  for (char& c : bytes) c = static_cast<char>(gen() & 0xFF);
  std::uint32_t whole = Crc32(bytes);
  EXPECT_EQ(whole, ::crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
  std::uint32_t running = 0;
  // Pieces of 777 bytes, each seeded with the CRC so far; the last piece holds the remaining 544
  // bytes (100000 - 128 × 777).
  for (std::size_t at = 0; at < bytes.size(); at += 777) {
    std::size_t n = std::min<std::size_t>(777, bytes.size() - at);
    running = Crc32(bytes.data() + at, n, running);
  }
  EXPECT_EQ(running, whole);
}

TEST(TextModeTest, ReadAndWriteRules) {
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"a\r\nb\r\n", "a\nb\n"},
      {"a\rb\r", "a\rb\r"},           // a lone CR stays
      {"a\r\r\nb", "a\r\nb"},         // only the CR right before LF goes
      {"ab\x1A" "cd\r\n", "ab"},      // 1A ends the text
      {"\n\n", "\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(DecodeTextMode(c.bytes), c.text);
  }
  // Encoding puts a CR before every LF, even one already preceded by a CR, so it does not undo
  // decoding for "\r\n".
  EXPECT_EQ(EncodeTextMode("a\nb\r\n"), "a\r\nb\r\r\n");
}

TEST_F(CrcStampTest, StampOf123456789IsExactAndAnyExaminedByteChangeFails) {
  fs::path file = Write("data", "123456789");
  ASSERT_TRUE(AppendCrcStamp(file));
  const std::string stamped = test::ReadFile(file);
  // Content, marker, then CRC 0xCBF43926 in little-endian order: 9 + 5 + 4 = 18 bytes.
  EXPECT_EQ(stamped, "123456789\x07" "CRM\0\x26\x39\xF4\xCB"s);
  EXPECT_TRUE(VerifyCrcStamp(file));

  for (std::size_t i = 0; i < stamped.size(); ++i) {
    if (i == 13) continue;  // the marker's NUL is written but never examined (below)
    SCOPED_TRACE(i);
    std::string changed = stamped;
    // Inverting every bit of one byte must break verification wherever that byte lies.
    changed[i] = static_cast<char>(changed[i] ^ 0xFF);
    test::WriteFile(file, changed);
    EXPECT_FALSE(VerifyCrcStamp(file));
  }
  std::string nulChanged = stamped;
  // Index 13 is after 9 content bytes and 4 marker bytes: the marker's NUL.
  nulChanged[13] = 'X';
  test::WriteFile(file, nulChanged);
  EXPECT_TRUE(VerifyCrcStamp(file));
}

TEST_F(CrcStampTest, EmptyFileGetsNineBytesAndVerifies) {
  fs::path file = Write("empty", "");
  ASSERT_TRUE(AppendCrcStamp(file));
  // An empty text has CRC 0, so the trailer is the marker followed by four zero bytes.
  EXPECT_EQ(test::ReadFile(file), kMarker + "\0\0\0\0"s);
  EXPECT_TRUE(VerifyCrcStamp(file));
}

TEST_F(CrcStampTest, CrLfFileIsStampedOverItsLfText) {
  fs::path file = Write("crlf", "one\r\ntwo\r\n");
  ASSERT_TRUE(AppendCrcStamp(file));
  std::string bytes = test::ReadFile(file);
  // The CRC is taken over the decoded text, with each CRLF read as LF.
  std::string crc = Le32(Crc32("one\ntwo\n"));
  // Makes sure the trailer has no LF to expand, so the file can be compared byte for byte.
  ASSERT_EQ(crc.find('\n'), std::string::npos);
  EXPECT_EQ(bytes, "one\r\ntwo\r\n" + kMarker + crc);
  EXPECT_TRUE(VerifyCrcStamp(file));
}

TEST_F(CrcStampTest, CrcByteLfIsStoredAsCrLfAndStillVerifies) {
  std::string text = TextWithCrcByte(0x0A);
  fs::path file = Write("lf-in-crc", text);
  ASSERT_TRUE(AppendCrcStamp(file));
  std::string bytes = test::ReadFile(file);
  std::string expectedTrailer = EncodeTextMode(kMarker + Le32(Crc32(text)));
  // Nine trailer bytes plus the one CR written before the LF in the CRC.
  EXPECT_EQ(expectedTrailer.size(), 10u);
  EXPECT_EQ(bytes, text + expectedTrailer);
  EXPECT_TRUE(VerifyCrcStamp(file));
}

// One stamp in about sixty-four has a CRC byte 1A; such a map must still be
// accepted, or a fresh install would fail its check for good.
TEST_F(CrcStampTest, EndOfFileByteInTheCrcVerifiesButInTheContentNever) {
  fs::path crcFile = Write("eof-in-crc", TextWithCrcByte(0x1A));
  ASSERT_TRUE(AppendCrcStamp(crcFile));
  EXPECT_TRUE(VerifyCrcStamp(crcFile));
  fs::path both = Write("eof-and-lf-in-crc", TextWithCrcBytes(0x1A, 0x0A));
  ASSERT_TRUE(AppendCrcStamp(both));
  EXPECT_TRUE(VerifyCrcStamp(both));

  fs::path contentFile = Write("eof-in-content", "abc\x1A" "def");
  ASSERT_TRUE(AppendCrcStamp(contentFile));
  EXPECT_FALSE(VerifyCrcStamp(contentFile));
}

TEST_F(CrcStampTest, FirstTrailerCountsAndMarkerInContentFails) {
  fs::path twice = Write("twice", "payload\n");
  ASSERT_TRUE(AppendCrcStamp(twice));
  // The second stamp lands after the first; the first trailer, which covers the original content,
  // decides the result.
  ASSERT_TRUE(AppendCrcStamp(twice));
  EXPECT_TRUE(VerifyCrcStamp(twice));

  // The marker found first is the one in the content, since its NUL place is never examined, so
  // the bytes after it are read as a CRC that does not match.
  fs::path inner = Write("inner", "head\x07" "CRM tail");
  ASSERT_TRUE(AppendCrcStamp(inner));
  EXPECT_FALSE(VerifyCrcStamp(inner));
}

TEST_F(CrcStampTest, MissingOrShortTrailerFails) {
  fs::path missing = dir_.path() / "missing";
  // Appending to a missing path fails without creating the file, and a directory cannot be
  // stamped.
  EXPECT_FALSE(AppendCrcStamp(missing));
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(VerifyCrcStamp(missing));
  EXPECT_FALSE(AppendCrcStamp(dir_.path()));

  EXPECT_FALSE(VerifyCrcStamp(Write("unstamped", "no trailer here")));
  std::string full = "abc" + kMarker + Le32(Crc32("abc"));
  // Cutting one to four bytes shortens the CRC, and cutting five also removes the marker's last
  // byte; every cut must fail.
  for (std::size_t cut = 1; cut <= 5; ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(VerifyCrcStamp(Write("short", full.substr(0, full.size() - cut))));
  }
  EXPECT_TRUE(VerifyCrcStamp(Write("whole", full)));
}

}  // namespace
}  // namespace ravo
