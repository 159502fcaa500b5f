/*
 * Checks how the version string is read from a program's version resource. Stamped runs the
 * stamp_version helper to copy the argv_echo program with a version block built from the given
 * options, and the tests read that copy back through GetFileVersionString and FileVersionOf. The
 * cases cover which translation's FileVersion is chosen, how large a block may be, and whether a
 * stamped copy still runs.
 */
#include <gtest/gtest.h>

#include "foundation/paths.h"
#include "foundation/text.h"
#include "support/spawned_process.h"
#include "support/test_machine.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;

class FileVersionTest : public test::MachineTest {
 protected:
  // A copy of a real program with the block that the stamp options describe.
  fs::path Stamped(const std::string& name, std::vector<std::string> options) {
    const fs::path out = temp() / name;
    // The helper takes its own name, the source program and the output path before the options.
    options.insert(options.begin(), {"stamp_version", test::BinPath("argv_echo").string(), out.string()});
    EXPECT_EQ(test::RunProgram(test::BinPath("stamp_version"), options).exitCode, 0);
    return out;
  }
};

TEST_F(FileVersionTest, TheBuildStampsTheProgramWithTheProjectVersion) {
  const fs::path program = test::BinPath("Tidewell.exe");
  EXPECT_EQ(Utf16ToUtf8(GetFileVersionString(program)), RAVO_PROJECT_VERSION);
  EXPECT_EQ(Utf16ToUtf8(FileVersionOf(program)), RAVO_PROJECT_VERSION);
  EXPECT_NE(ParseVersion(RAVO_PROJECT_VERSION), 0u) << "four parts";
  // That a stamped program still runs is shown with the test child, which
  // has no start-up sequence of its own to go through.
  const fs::path copy = Stamped("runs", {"5.4.3.2"});
  EXPECT_EQ(Utf16ToUtf8(FileVersionOf(copy)), "5.4.3.2");
  env_.Set("ARGV_ECHO_OUT", (temp() / "ran.jsonl").string());
  // argv_echo writes its arguments to the file named in ARGV_ECHO_OUT, so finding "x" there shows
  // the copy ran.
  EXPECT_EQ(test::RunProgram(copy, {copy.string(), "x"}).exitCode, 0);
  EXPECT_NE(test::ReadFile(temp() / "ran.jsonl").find("\"x\""), std::string::npos);
}

TEST_F(FileVersionTest, FirstTranslationWithSixCharactersWins) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    const char16_t* expected;
  };
  const Case cases[] = {
      {"short-first",
       {"--string", "040904B0", "FileVersion", "1.2.3", "--string", "040704E4", "FileVersion", "2.0.0.1",
        "--translation", "0409:04B0", "--translation", "0407:04E4"},
       u"2.0.0.1"},
      {"six-characters", {"--string", "040904B0", "FileVersion", "1.2.34", "--translation", "0409:04B0"}, u"1.2.34"},
      {"translation-order",
       {"--string", "040904B0", "FileVersion", "1.0.0.1", "--string", "041104B0", "FileVersion", "3.0.0.3",
        "--translation", "0411:04B0", "--translation", "0409:04B0"},
       u"3.0.0.3"},
      {"listed-table-missing",
       {"--string", "040904B0", "FileVersion", "1.0.0.9", "--translation", "0C0A:04B0", "--translation", "0409:04B0"},
       u"1.0.0.9"},
      {"no-translation", {"--string", "040904B0", "FileVersion", "1.0.0.9"}, u""},
      {"no-file-version", {"--string", "040904B0", "ProductVersion", "1.0.0.9", "--translation", "0409:04B0"}, u""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetFileVersionString(Stamped(c.name, c.options)), c.expected) << c.name;
}

TEST_F(FileVersionTest, BlocksOver2048BytesAreIgnored) {
  std::vector<std::string> options = {"--string", "040904B0", "FileVersion", "4.3.2.1"};
  const std::string filler(200, 'x');
  auto atSize = [&](int comments) {
    auto o = options;
    for (int i = 0; i < comments; ++i) o.insert(o.end(), {"--string", "040904B0", "C" + std::to_string(i), filler});
    o.insert(o.end(), {"--translation", "0409:04B0"});
    return o;
  };
  // Three 200-byte comments keep the block under 2048 bytes; six bring it to about 2.6 KiB and the
  // version reads as empty, as it does for an unstamped program or a missing file.
  EXPECT_EQ(GetFileVersionString(Stamped("small", atSize(3))), u"4.3.2.1");
  EXPECT_EQ(GetFileVersionString(Stamped("large", atSize(6))), u"");  // about 2.6 KiB
  EXPECT_EQ(GetFileVersionString(test::BinPath("argv_echo")), u"");
  EXPECT_EQ(FileVersionOf(temp() / "missing"), u"");
}

}  // namespace
}  // namespace ravo
