/*
 * Tests version-info blocks: building them with MakeVersionInfoBlock, looking up values with
 * VerQueryValueW, and reading them back from stamped programs. The block tests check the header,
 * the 52-byte fixed info, the translation pairs and string values found regardless of case. They
 * also check that damaged lengths do not let a query run outside the block. The program tests
 * stamp a copy of argv_echo with the stamp_version tool, then read the block back with
 * GetFileVersionInfoSizeW and GetFileVersionInfoW. They restamp it to show the block is replaced,
 * run the copy, and check that files of many kinds without a block give size 0.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "platform/version_resource.h"
#include "support/spawned_process.h"
#include "support/fifo_release.h"
#include "support/test_machine.h"

namespace ravo::platform {
namespace {

namespace fs = std::filesystem;

std::u16string Text(const void* value, UINT chars) {
  std::u16string out;
  const auto* p = static_cast<const std::uint8_t*>(value);
  for (UINT i = 0; i + 1 < chars; ++i) out.push_back(static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8)));
  return out;
}

TEST(VersionBlockTest, QueriesFindFixedInfoTranslationsAndStrings) {
  auto block = MakeVersionInfoBlock({{"040904B0", {{"FileVersion", "1.2.3.4"}, {"Comments", ""}}},
                                     {"040704B0", {{"FileVersion", "\u00fcber"}}}},
                                    {{0x0409, 0x04B0}, {0x0407, 0x04B0}}, "1.2.3.4");
  // The whole block is padded to a multiple of 4 bytes.
  ASSERT_EQ(block.size() % 4, 0u);
  // The first two bytes, low byte first, hold the length of the whole block.
  EXPECT_EQ(block[0] | (block[1] << 8), static_cast<int>(block.size()));

  const void* value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), u"\\", &value, &length));
  // The fixed info is 13 32-bit words (52 bytes); it is copied out rather than read in place
  // through a cast pointer.
  ASSERT_EQ(length, 52u);
  std::uint32_t fixed[13];
  std::memcpy(fixed, value, sizeof fixed);
  EXPECT_EQ(fixed[0], 0xFEEF04BDu);
  EXPECT_EQ(fixed[2], 0x00010002u);
  EXPECT_EQ(fixed[3], 0x00030004u);

  ASSERT_TRUE(VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &value, &length));
  // Two language and code-page pairs of two 16-bit values each make 8 bytes.
  ASSERT_EQ(length, 8u);
  const auto* pairs = static_cast<const std::uint8_t*>(value);
  EXPECT_EQ(pairs[0] | (pairs[1] << 8), 0x0409);
  EXPECT_EQ(pairs[2] | (pairs[3] << 8), 0x04B0);
  EXPECT_EQ(pairs[4] | (pairs[5] << 8), 0x0407);

  // A lowercase translation key and a lowercase name still match.
  ASSERT_TRUE(VerQueryValueW(block.data(), u"\\StringFileInfo\\040904b0\\fileversion", &value, &length));
  EXPECT_EQ(length, 8u);  // seven characters and the NUL
  EXPECT_EQ(Text(value, length), u"1.2.3.4");
  ASSERT_TRUE(VerQueryValueW(block.data(), u"\\StringFileInfo\\040704B0\\FileVersion", &value, &length));
  EXPECT_EQ(Text(value, length), u"\u00fcber");
  ASSERT_TRUE(VerQueryValueW(block.data(), u"\\StringFileInfo\\040904B0\\Comments", &value, &length));
  // An empty string is found, with a length of 1 for just the NUL.
  EXPECT_EQ(length, 1u);

  // A name that was never stored, a translation that is absent and an unknown path are all not
  // found.
  EXPECT_FALSE(VerQueryValueW(block.data(), u"\\StringFileInfo\\040904B0\\ProductVersion", &value, &length));
  EXPECT_FALSE(VerQueryValueW(block.data(), u"\\StringFileInfo\\041104B0\\FileVersion", &value, &length));
  EXPECT_FALSE(VerQueryValueW(block.data(), u"\\Nothing", &value, &length));
}

TEST(VersionBlockTest, DamagedBlocksAreRefusedWithoutReadingPastThem) {
  auto block = MakeVersionInfoBlock({{"040904B0", {{"FileVersion", "1.2.3.4"}}}}, {{0x0409, 0x04B0}}, "1.2.3.4");
  const void* value = nullptr;
  UINT length = 0;
  // Each child's length claims more than its parent holds.
  for (std::size_t at = 4; at + 1 < block.size(); at += 4) {
    auto damaged = block;
    // Writes 0x7FFF at each 4-byte offset; the results are ignored, because the test only needs
    // each query to stay within the block.
    damaged[at] = 0xFF;
    damaged[at + 1] = 0x7F;
    VerQueryValueW(damaged.data(), u"\\StringFileInfo\\040904B0\\FileVersion", &value, &length);
    VerQueryValueW(damaged.data(), u"\\VarFileInfo\\Translation", &value, &length);
  }
  auto shortRoot = block;
  // A root length of 4 is too short even for the root's own header, so even the fixed-info query
  // is refused.
  shortRoot[0] = 4;
  shortRoot[1] = 0;
  EXPECT_FALSE(VerQueryValueW(shortRoot.data(), u"\\", &value, &length));
}

class StampedProgramTest : public test::MachineTest {
 protected:
  // Adds the program name and the in and out paths in front of the tool's own arguments, and
  // returns its exit code.
  int Stamp(const fs::path& in, const fs::path& out, std::vector<std::string> args) {
    args.insert(args.begin(), {"stamp_version", in.string(), out.string()});
    return test::RunProgram(test::BinPath("stamp_version"), args).exitCode;
  }
};

TEST_F(StampedProgramTest, StampedProgramCarriesTheBlockAndStillRuns) {
  const fs::path copy = temp() / "stamped";
  ASSERT_EQ(Stamp(test::BinPath("argv_echo"), copy, {"7.8.9.10"}), 0);
  DWORD size = GetFileVersionInfoSizeW(copy);
  ASSERT_GT(size, 0u);
  std::vector<std::uint8_t> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(copy, size, block.data()));
  const void* value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), u"\\StringFileInfo\\040904B0\\FileVersion", &value, &length));
  EXPECT_EQ(Text(value, length), u"7.8.9.10");

  // Stamping again replaces the block instead of adding a second one.
  ASSERT_EQ(Stamp(copy, copy, {"--string", "040904B0", "FileVersion", "11.0.0.1", "--translation", "0409:04B0"}), 0);
  // The size is read again because the new block's size can differ from the old one.
  block.assign(GetFileVersionInfoSizeW(copy), 0);
  ASSERT_TRUE(GetFileVersionInfoW(copy, static_cast<DWORD>(block.size()), block.data()));
  ASSERT_TRUE(VerQueryValueW(block.data(), u"\\StringFileInfo\\040904B0\\FileVersion", &value, &length));
  EXPECT_EQ(Text(value, length), u"11.0.0.1");

  // The stamped copy is run with ARGV_ECHO_OUT pointing at a file; finding its arguments there
  // shows the program still starts.
  env_.Set("ARGV_ECHO_OUT", (temp() / "ran.jsonl").string());
  auto run = test::RunProgram(copy, {copy.string(), "still", "runs"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_NE(test::ReadFile(temp() / "ran.jsonl").find("\"still\",\"runs\""), std::string::npos);
}

TEST_F(StampedProgramTest, FilesWithoutABlock) {
  // Starts with "MZ", not the ELF magic.
  test::WriteFile(temp() / "text.exe", "MZ not an ELF file at all");
  // The ELF magic and two more bytes, with nothing after them.
  test::WriteFile(temp() / "truncated", std::string("\x7F" "ELF\x02\x01", 6));
  // Anything but a regular file has none, and a FIFO is never waited on.
  const fs::path fifo = temp() / "fifo.exe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& p : {test::BinPath("argv_echo"), temp() / "text.exe", temp() / "truncated", temp() / "missing",
                            fifo, temp(), fs::path("/dev/zero")}) {
    EXPECT_TRUE(test::EndsWithoutAWriter(fifo, [&] {
      // Every path here, including the unstamped argv_echo, has no block: size 0 and a failed
      // read.
      EXPECT_EQ(GetFileVersionInfoSizeW(p), 0u) << p;
      std::uint8_t buffer[64];
      EXPECT_FALSE(GetFileVersionInfoW(p, sizeof buffer, buffer)) << p;
    })) << p;
  }
  // A block claiming more bytes than are copied is refused.
  std::string liar(16, '\0');
  // Low byte 0x00 and high byte 0x10 claim 0x1000 = 4096 bytes, while only 16 are stored.
  liar[0] = '\x00';
  liar[1] = '\x10';
  test::WriteFile(temp() / "liar.bin", liar);
  // --raw stores the 16 bytes as the block exactly as written.
  ASSERT_EQ(Stamp(test::BinPath("argv_echo"), temp() / "liar", {"--raw", (temp() / "liar.bin").string()}), 0);
  // The size reported is the 16 bytes actually stored, not the 4096 claimed.
  EXPECT_EQ(GetFileVersionInfoSizeW(temp() / "liar"), 16u);
  std::uint8_t buffer[2048] = {};
  // The read fails even though the 2048-byte buffer could hold the 16 stored bytes.
  EXPECT_FALSE(GetFileVersionInfoW(temp() / "liar", sizeof buffer, buffer));
}

}  // namespace
}  // namespace ravo::platform
