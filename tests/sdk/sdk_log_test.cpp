/*
 * Checks the adapter that sends library log text to the category log sink: which numeric levels
 * are written and under which level name, how texts are prefixed, formatted and cut, and that
 * muting stops all output. Each in-process test opens a ScopedCategorySink on a file under the
 * test's temporary folder and reads the entries back with ReadCategoryLog, so its assertions see
 * only what that test wrote. The muting test runs a helper program, because muting cannot be
 * undone inside the test process.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/main_log_reader.h"
#include "support/scoped_category_sink.h"
#include "support/spawned_process.h"
#include "support/test_machine.h"
#include "yorl/adapters.h"
#include "yorl/vorda_log.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using test::MainLogEntry;

class SdkLogTest : public test::MachineTest {
 protected:
  // The same path the sink writes to; Entries parses the file afresh on each call.
  fs::path file() const { return temp() / "logs" / "vorda.log"; }
  std::vector<MainLogEntry> Entries() const { return test::ReadCategoryLog(file()); }
};

TEST_F(SdkLogTest, WritesWarningErrorAndCriticalLevelsOnly) {
  test::ScopedCategorySink sink(kVordaLogCategory, file());
  // Only 4, 8 and 16 become WARNING, ERROR and CRITICAL; 1, 2, 0, 3, 32 and -1 are dropped, as the
  // count of three entries shows.
  for (int level : {1, 2, 4, 8, 16, 0, 3, 32, -1}) SdkLogAdapter(level, ("level " + std::to_string(level)).c_str());
  // A null text at an accepted level writes nothing, or the count would be four.
  SdkLogAdapter(8, nullptr);
  const auto entries = Entries();
  ASSERT_EQ(entries.size(), 3u);
  const std::pair<const char*, const char*> expected[] = {
      {"WARNING", "YORL : level 4"}, {"ERROR", "YORL : level 8"}, {"CRITICAL", "YORL : level 16"}};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].level, expected[i].first);
    EXPECT_EQ(entries[i].message, expected[i].second);
    EXPECT_EQ(entries[i].source, "adapters.cpp");
  }
}

TEST_F(SdkLogTest, TextsKeepPercentAndBracesAndLongOnesAreCut) {
  test::ScopedCategorySink sink(kVordaLogCategory, file());
  // Texts given straight to the adapter keep % and braces untouched, so they never pass through a
  // second formatter.
  SdkLogAdapter(kSdkLogError, "m_handle == -1");
  SdkLogAdapter(kSdkLogError, "100% {} {0} {x} %s %n");
  // The printf path formats once: "%d%%" gives "5%", and the braces of both format and argument
  // pass through, giving "5% of {{}}".
  SdkLogPrintf(kSdkLogError, "%d%% of {%s}", 5, "{}");
  const std::string longText(5000, 'z');
  // The 5000 characters come out as 4094, the same length as the 'y' line that is written whole,
  // so 4094 characters of text is the cut point.
  SdkLogPrintf(kSdkLogWarning, "%s", longText.c_str());
  SdkLogPrintf(kSdkLogError, "%s", std::string(4094, 'y').c_str());
  // With the "[DEV]" marker the number is written as given; without it the '=' and the digits
  // after "userid" turn into asterisks.
  SdkLogPrintf(kSdkLogCritical, "[DEV] steam userid=%s", "76561190000000000");
  SdkLogPrintf(kSdkLogCritical, "steam userid=%s", "76561190000000000");
  // Level 2 is not one of the written levels.
  SdkLogPrintf(2, "%s", "information is never written");

  const auto entries = Entries();
  std::vector<std::string> messages;
  for (const auto& e : entries) messages.push_back(e.message);
  const std::vector<std::string> expected = {
      "YORL : m_handle == -1",
      "YORL : 100% {} {0} {x} %s %n",
      "YORL : 5% of {{}}",
      "YORL : " + std::string(4094, 'z'),
      "YORL : " + std::string(4094, 'y'),
      "YORL : [DEV] steam userid=76561190000000000",
      "YORL : steam userid******************",
  };
  EXPECT_EQ(messages, expected);
}

// Muting lasts for the process, so it runs in a process of its own.
TEST_F(SdkLogTest, NothingArrivesAfterMuting) {
  const fs::path log = temp() / "probe" / "vorda.log";
  fs::create_directories(log.parent_path());
  const auto probe = test::BinPath("yorl_probe");
  // The probe writes at level 16 before muting and at 16, 8 and 4 after it; only the first line
  // may reach the file.
  auto result = test::RunProgram(probe, {probe.string(), "sink=" + log.string(), "log=16:before", "mute",
                                         "log=16:after", "log=8:after", "log=4:after"});
  ASSERT_EQ(result.exitCode, 0);
  const auto entries = test::ReadCategoryLog(log);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "YORL : before");
}

}  // namespace
}  // namespace ravo
