// The command line of a start: a relaunched copy's prefix, and the launcher
// arguments saved in ".args" with and without the update-URL option.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/process_facts.h"
#include "foundation/text.h"
#include "patcher/launch_args.h"
#include "patcher/tidewell.h"
#include "platform/environment.h"
#include "platform/fault_injection.h"
#include "support/fifo_release.h"
#include "support/main_log_reader.h"
#include "support/odd_entries.h"
#include "support/scoped_main_log.h"
#include "support/test_machine.h"

namespace ravo {
namespace {

using platform::WString;

// Tests set a storefront; the destructor sets it back to empty so later tests start from none.
class LaunchArgsTest : public test::MachineTest {
 protected:
  ~LaunchArgsTest() override { SetPatcherPlatform(""); }
};

TEST_F(LaunchArgsTest, RecognisesARelaunchedCopyAndItsSteamAppId) {
  // FirstArgumentIs needs argv[1] to equal the storefront exactly, plus one more argument after
  // it. ReadSteamAppIdArgument gives 0 unless argv[1] equals the storefront. It then gives 1 for
  // any storefront but Steam. For Steam it reads argv[2] as a 32-bit integer, giving 0 when there
  // is no number or the value overflows.
  struct Case {
    std::vector<WString> argv;
    const char* platform;
    bool firstIsPlatform;
    std::int32_t appId;
  } cases[] = {
      {{u"p", u"Steam", u"480", u"--"}, "Steam", true, 480},
      {{u"p", u"Steam", u"480abc"}, "Steam", true, 480},      // trailing text accepted
      {{u"p", u"Steam", u"  -12"}, "Steam", true, -12},       // leading blanks accepted
      {{u"p", u"Steam", u"abc"}, "Steam", true, 0},           // no number
      {{u"p", u"Steam", u"99999999999"}, "Steam", true, 0},   // beyond 32 bits
      {{u"p", u"Steam"}, "Steam", false, 0},                  // no app id argument
      {{u"p", u"steam", u"480"}, "Steam", false, 0},          // exact comparison
      {{u"p", u"Epic", u"--"}, "Epic", true, 1},              // other storefronts give 1
      {{u"p", u"Epic"}, "Epic", false, 1},
      {{u"p", u"Tarvi Launcher", u"--"}, "Tarvi Launcher", true, 1},
      {{u"p", u"-EpicPortal", u"x"}, "Epic", false, 0},
      {{u"p"}, "Steam", false, 0},
  };
  for (const auto& c : cases) {
    SetStartupArguments(c.argv, "");
    SetPatcherPlatform(c.platform);
    EXPECT_EQ(FirstArgumentIs(c.platform), c.firstIsPlatform) << ::testing::PrintToString(c.argv.size());
    EXPECT_EQ(ReadSteamAppIdArgument(), c.appId) << c.platform << " " << c.argv.size();
  }
}

// The program path is the first token, quoted or bare, and the blanks after it are dropped too. A
// quoted single blank counts as the path, leaving "None". A path whose quote never closes still
// ends before "a".
TEST_F(LaunchArgsTest, SavedArgumentsLoseTheProgramPath) {
  struct Case {
    std::u16string commandLine;
    std::u16string saved;
  } cases[] = {
      {u"\"C:\\Program Files\\Tidewell.exe\" a b", u"a b"},
      {u"C:\\Tidewell.exe a b", u"a b"},
      {u"C:\\Tidewell.exe   a b", u"a b"},
      {u"C:\\Tidewell.exe", u""},  // only the program path
      {u"\"C:\\x y\\Tidewell.exe\"", u""},
      {u"\" \" None", u"None"},
      {u"\"unclosed a", u"a"},
      {u"", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WithoutProgramPath(c.commandLine), c.saved);
  }
}

// Each --update-url= option is cut up to the next blank, even with an empty value, but the blanks
// on both sides stay. So one option between a and b leaves two blanks.
TEST_F(LaunchArgsTest, StripsEveryUpdateUrlOptionButKeepsTheBlanks) {
  WString text = u"a --update-url=https://x/y.json b --update-url= c";
  StripUpdateUrlArgument(text);
  EXPECT_EQ(text, u"a  b  c");
}

TEST_F(LaunchArgsTest, ExportsOnlyTheFirstUpdateUrlThatPassesTheCheck) {
  struct Case {
    const char16_t* commandLine;
    std::optional<std::string> exported;
  } cases[] = {
      {u"p --update-url=https://download.ravo.example/a.json x", "https://download.ravo.example/a.json"},
      {u"p --update-url=https://download.ravo.example/a.json --update-url=https://download.ravo.example/b.json",
       "https://download.ravo.example/a.json"},
      {u"p --update-url= https://download.ravo.example/a.json", std::nullopt},  // an empty value
      {u"p --update-url=HTTPS://download.ravo.example/a.json", std::nullopt},   // case-sensitive scheme
      {u"p --update-url=https://evil.example/a.json", std::nullopt},
      {u"p --update-url=https://evil.example/a.json --update-url=https://download.ravo.example/b.json",
       std::nullopt},  // only the first counts
      {u"p -x", std::nullopt},
  };
  for (const auto& c : cases) {
    // The variable is cleared before each case so that a value exported by an earlier case cannot
    // pass for this one's.
    env_.Set("tarvilauncherupdateurl", std::nullopt);
    ExportUpdateUrl(c.commandLine);
    EXPECT_EQ(platform::GetEnvironmentVariable("tarvilauncherupdateurl"), c.exported) << Utf16ToUtf8(c.commandLine);
  }
}

// The file sits under the home's .config/RAVO Launcher/<storefront>/ and holds the command line
// without the program path. Reading with true strips the update-URL option but keeps its blanks,
// and a missing file reads as empty.
TEST_F(LaunchArgsTest, WritesAndReadsTheArgumentsFile) {
  SetPatcherPlatform("Epic");
  WriteLaunchArgs(u"prog.exe one --update-url=https://h/m.json two");
  auto file = home() / ".config" / "RAVO Launcher" / "Epic" / ".args";
  EXPECT_EQ(test::ReadFile(file), "one --update-url=https://h/m.json two");
  EXPECT_EQ(ReadLaunchArgs(false), u"one --update-url=https://h/m.json two");
  EXPECT_EQ(ReadLaunchArgs(true), u"one  two");
  std::filesystem::remove(file);
  EXPECT_EQ(ReadLaunchArgs(true), u"");
}

// The first save succeeds. Each later save fails once, first in the write and then in the rename.
// Both times the file still holds the first arguments, and each failure logs one line naming the
// file and its error.
TEST_F(LaunchArgsTest, AFailedSaveIsLoggedAndKeepsTheLastArguments) {
  test::ScopedMainLog log(temp() / "tidewell.log");
  SetPatcherPlatform("Epic");
  WriteLaunchArgs(u"prog.exe -first");
  const auto file = home() / ".config" / "RAVO Launcher" / "Epic" / ".args";
  for (platform::FaultOp op : {platform::FaultOp::kWrite, platform::FaultOp::kRename}) {
    platform::FaultRule rule;
    rule.op = op;
    rule.path = ".args";
    platform::SetFaultRules({rule});
    WriteLaunchArgs(u"prog.exe -second");
    platform::ClearFaultRules();
    EXPECT_EQ(test::ReadFile(file), "-first");
  }
  EXPECT_EQ(test::MainLogMessagesContaining(log.path(), "Could not save the launcher arguments to " + file.string() +
                                                            ": No space left on device")
                .size(),
            1u);
  EXPECT_EQ(test::MainLogMessagesContaining(log.path(), "Could not save the launcher arguments to " + file.string() +
                                                            ": Permission denied")
                .size(),
            1u);
}

TEST_F(LaunchArgsTest, TheArgumentsFileIsPrivateAndALinkInItsPlaceIsReplaced) {
  namespace fs = std::filesystem;
  SetPatcherPlatform("Epic");
  const fs::path file = home() / ".config" / "RAVO Launcher" / "Epic" / ".args";
  fs::create_directories(file.parent_path());
  test::WriteFile(temp() / "victim", "untouched");
  fs::create_symlink(temp() / "victim", file);
  WriteLaunchArgs(u"prog.exe -AUTH_PASSWORD=code");
  EXPECT_EQ(test::ReadFile(temp() / "victim"), "untouched") << "never written through the link";
  EXPECT_EQ(test::ReadFile(file), "-AUTH_PASSWORD=code");
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// Anything in the place of ".args" but a regular file of the user (a FIFO, a
// folder, a link of any kind, another user's file) is never read through,
// written through or waited on: reading it gives no arguments, with one log
// line naming it, and the next save replaces it (a folder fails the save).
TEST_F(LaunchArgsTest, AnOddEntryAsTheArgumentsFileIsNeitherReadNorWrittenThrough) {
  namespace fs = std::filesystem;
  test::ScopedMainLog log(temp() / "tidewell.log");
  for (const test::OddEntry kind : test::OddEntryKinds()) {
    SCOPED_TRACE(test::OddEntryTrace(kind));
    // A storefront folder of its own for each kind: a line is told once per process.
    SetPatcherPlatform("Odd" + std::to_string(static_cast<int>(kind)));
    const fs::path file = home() / ".config" / "RAVO Launcher" / PatcherPlatform() / ".args";
    fs::create_directories(file.parent_path());
    test::MakeOddEntry(file, kind, temp() / "outside");
    if (kind == test::OddEntry::kLink) {
      // For a link, a file with other arguments sits at the outside target, so a read that
      // followed the link would return them instead of empty.
      test::WriteFile(temp() / "outside" / ".args.linked", "-not-the-programs");
    }
    WString read = u"unset";
    // A read that opened a FIFO would block waiting for a writer; the helper reports whether the
    // read ended within ten seconds without one.
    EXPECT_TRUE(test::EndsWithoutAWriter(file, [&] { read = ReadLaunchArgs(false); }, std::chrono::seconds(10)));
    EXPECT_EQ(read, u"");
    EXPECT_EQ(ReadLaunchArgs(true), u"");
    const std::string line = "Ignoring launcher arguments file \"" + file.string() + "\": it is " +
                             test::OddEntryDescription(kind);
    // The ignore line appears exactly once for this kind's path, which is why each kind gets its
    // own storefront folder.
    EXPECT_EQ(test::MainLogMessagesContaining(log.path(), line), std::vector<std::string>{line});

    // In the same way, a save must end without waiting for a reader of a FIFO.
    EXPECT_TRUE(test::EndsWithoutAReader(file, [] { WriteLaunchArgs(u"prog.exe -new"); }, std::chrono::seconds(10)));
    // A folder cannot be replaced by a file. The save fails with one log line, the folder's
    // contents stay, and the read-back checks below are skipped.
    if (kind == test::OddEntry::kFolder) {
      EXPECT_EQ(test::MainLogMessagesContaining(log.path(), "Could not save the launcher arguments to " +
                                                                file.string() + ": Is a directory")
                    .size(),
                1u);
      EXPECT_EQ(test::ReadFile(file / "inside"), "a file of the folder");
      continue;
    }
    // symlink_status does not follow links, so this shows the entry itself is now a regular file.
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_EQ(ReadLaunchArgs(false), u"-new");
    if (kind == test::OddEntry::kLink) {
      // The link's old target was never written through.
      EXPECT_EQ(test::ReadFile(temp() / "outside" / ".args.linked"), "-not-the-programs");
    }
  }
}

}  // namespace
}  // namespace ravo
