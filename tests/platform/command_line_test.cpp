/*
 * Tests for the Windows-style command line: CommandLineToArgvW must split a line by the Windows
 * rules, QuoteArgument, ArgsToParameters and ArgvToCommandLine must build text that splits back to
 * exactly the same arguments, and GetCommandLineW must give the argv that RecordCommandLine takes
 * in its first call. SplitParameters splits arguments only, while CommandLineToArgvW also reads a
 * program name first, by rules of its own.
 */
#include <gtest/gtest.h>

#include <random>

#include "platform/command_line.h"
#include "platform/process.h"
#include "platform/unicode.h"

namespace ravo::platform {
namespace {

using Args = std::vector<WString>;

TEST(CommandLineTest, SplitsByTheWindowsRules) {
  struct Case {
    const char16_t* line;
    Args argv;
  };
  // Backslashes count only before a quote: three backslashes and a quote give one backslash and a
  // literal quote, four and a quote give two backslashes and open quoting, and a run with no quote
  // after it stays as it is.
  const Case cases[] = {
      {u"prog \"abc\" d e", {u"prog", u"abc", u"d", u"e"}},
      {u"prog a\\\\\\b d\"e f\"g h", {u"prog", u"a\\\\\\b", u"de fg", u"h"}},
      {u"prog a\\\\\\\"b c d", {u"prog", u"a\\\"b", u"c", u"d"}},
      {u"prog a\\\\\\\\\"b c\" d e", {u"prog", u"a\\\\b c", u"d", u"e"}},
      {u"prog a\"b\"\" c d", {u"prog", u"ab\"", u"c", u"d"}},  // "" inside quotes: a quote, quoting ends
      {u"prog \"\"\"a\"", {u"prog", u"\"a"}},                 // """ outside: a quote
      {u"prog \"\" x \"\"", {u"prog", u"", u"x", u""}},
      {u"prog\ta  \t b   ", {u"prog", u"a", u"b"}},
      {u"prog \"unterminated arg", {u"prog", u"unterminated arg"}},
      {u"\"C:\\Program Files\\x.exe\" a", {u"C:\\Program Files\\x.exe", u"a"}},
      {u"\"C:\\odd\\\"x y", {u"C:\\odd\\", u"x", u"y"}},  // no escapes in the program name
      {u"C:\\a\\\"b c", {u"C:\\a\\\"b", u"c"}},
      {u"\"\"", {u""}},
  };
  // The source line is printed with a failure so the failing case can be found.
  for (const auto& c : cases) EXPECT_EQ(CommandLineToArgvW(c.line), c.argv) << ToUtf8(c.line);
}

TEST(CommandLineTest, EmptyLineGivesTheProgramItself) {
  std::filesystem::path self;
  ASSERT_GT(GetModuleFileNameW(self), 0u);
  // An empty line gives the running program's own path, as GetModuleFileNameW reports it, rather
  // than an empty list.
  EXPECT_EQ(CommandLineToArgvW(u""), Args{ToUtf16(self.string())});
  // SplitParameters reads no program name, so an empty or all-whitespace line gives no arguments
  // at all.
  EXPECT_TRUE(SplitParameters(u"").empty());
  EXPECT_TRUE(SplitParameters(u"  \t ").empty());
}

TEST(CommandLineTest, QuotingIsTheExactInverse) {
  const Args tricky = {u"",         u" ",          u"plain",        u"a b",           u"a\"b",
                       u"a\\",      u"a\\\\",      u"a\\\"b",       u"\\\\server\\share\\", u"\"",
                       u"\"\"",     u"tab\there",  u"\\\"",         u"C:\\Program Files\\", u"x\\\\\\\"y",
                       u"new\nline", u"\u00e9\U0001F600", u"--url=https://h/p?a=1&b=\"2\""};
  // Each argument, quoted on its own, must split back to itself alone: the list holds empties,
  // spaces, trailing backslashes, quotes, tabs, a newline and a character outside the BMP.
  for (const auto& arg : tricky) EXPECT_EQ(SplitParameters(QuoteArgument(arg)), Args{arg}) << ToUtf8(arg);
  EXPECT_EQ(SplitParameters(ArgsToParameters(tricky)), tricky);
  EXPECT_EQ(QuoteArgument(u"plain"), u"plain");
  // Once quotes are added, a trailing backslash is doubled so that it does not escape the closing
  // quote.
  EXPECT_EQ(QuoteArgument(u"a b\\"), u"\"a b\\\\\"");
  // With no whitespace or quote in it, the argument is left bare and its backslashes stay single.
  EXPECT_EQ(QuoteArgument(u"a\\b"), u"a\\b");

  Args argv = tricky;
  // A program name with a space in it goes through the program-name rules of CommandLineToArgvW.
  argv.insert(argv.begin(), u"/opt/my games/Tidewell.exe");
  EXPECT_EQ(CommandLineToArgvW(ArgvToCommandLine(argv)), argv);
  EXPECT_EQ(ArgsToParameters(std::vector<std::string>{"a b", "c"}), "\"a b\" c");
}

TEST(CommandLineTest, QuotingSurvivesRandomArguments) {
  // The fixed seed makes a failing round come back on every run, and the alphabet holds only the
  // characters the quoting rules turn on.
  std::mt19937 random(20261212);
  const char16_t alphabet[] = {u'a', u' ', u'"', u'\\', u'\t', u'b'};
  for (int round = 0; round < 3000; ++round) {
    Args args(1 + random() % 4);
    for (auto& arg : args) {
      arg.resize(random() % 9);
      for (auto& c : arg) c = alphabet[random() % 6];
    }
    ASSERT_EQ(SplitParameters(ArgsToParameters(args)), args) << ToUtf8(ArgsToParameters(args));
  }
}

TEST(CommandLineTest, OwnCommandLineIsTheQuotedArgv) {
  // Before recording, the line comes from the kernel's copy of argv.
  Args before = CommandLineToArgvW(GetCommandLineW());
  ASSERT_FALSE(before.empty());
  const char* argv[] = {"/opt/my games/Tidewell.exe", "Steam", "--url=a \"b\"", ""};
  // An empty last argument must survive as its own element.
  RecordCommandLine(4, argv);
  EXPECT_EQ(CommandLineToArgvW(GetCommandLineW()), (Args{u"/opt/my games/Tidewell.exe", u"Steam", u"--url=a \"b\"", u""}));
  const char* other[] = {"ignored"};
  // A later call is ignored, so the line keeps its four arguments.
  RecordCommandLine(1, other);  // recorded once
  EXPECT_EQ(CommandLineToArgvW(GetCommandLineW()).size(), 4u);
}

}  // namespace
}  // namespace ravo::platform
