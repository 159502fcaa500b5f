/*
 * Starts the argv_echo helper through ShellRun and reads back what it recorded: its working
 * folder, its arguments and whether it ran elevated. The helper appends one JSON line per run to
 * the file named by ARGV_ECHO_OUT. The tests also control its exit code through ARGV_ECHO_EXIT.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "foundation/paths.h"
#include "platform/command_line.h"
#include "platform/process.h"
#include "support/test_machine.h"
#include "support/test_time.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using namespace platform;

class ShellRunTest : public test::MachineTest {
 protected:
  ShellRunTest() {
    env_.Set("ARGV_ECHO_OUT", (temp() / "records.jsonl").string());
    // Clears the other helper variables, so each test sets only what it needs.
    env_.Set("ARGV_ECHO_EXIT", std::nullopt);
    env_.Set("ARGV_ECHO_WAIT_FILE", std::nullopt);
  }
  nlohmann::json LastRecord() {
    std::ifstream in(temp() / "records.jsonl");
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return nlohmann::json::parse(last);
  }
};

TEST_F(ShellRunTest, RunsInTheProgramFolderUnlessAWorkingFolderIsGiven) {
  const fs::path folder = test::BinPath("argv_echo").parent_path();
  env_.Set("ARGV_ECHO_EXIT", "3010");
  // With no working folder given, the child must start in the program folder. The parameter text
  // follows Windows quoting, so the quoted words stay one argument and the trailing backslash is
  // kept.
  UniqueHandle child(ShellRun(folder, "argv_echo", {}, u"\"two words\" C:\\path\\", u"open", SW_SHOW));
  ASSERT_NE(child, nullptr);
  ASSERT_EQ(WaitForSingleObject(child.get(), test::LimitMilliseconds(std::chrono::seconds(30))), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(child.get(), &code));
  EXPECT_EQ(code, 3010u);
  auto r = LastRecord();
  EXPECT_EQ(r["cwd"], fs::canonical(folder).string());
  EXPECT_EQ(r["argv"][1], "two words");
  EXPECT_EQ(r["argv"][2], "C:\\path\\");

  // Here a working folder and the runas verb are given; the record must show that folder and an
  // elevated run.
  UniqueHandle second(ShellRun(folder, "argv_echo", temp(), u"", u"runas", SW_HIDE));
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(WaitForSingleObject(second.get(), test::LimitMilliseconds(std::chrono::seconds(30))), WAIT_OBJECT_0);
  r = LastRecord();
  EXPECT_EQ(r["cwd"], fs::canonical(temp()).string());
  EXPECT_TRUE(r["elevated"].get<bool>());
}

TEST_F(ShellRunTest, NullWhenNothingStarts) {
  EXPECT_EQ(ShellRun(temp(), "missing.exe", {}, u"", u"open", SW_SHOW), nullptr);
  // When nothing starts, ShellRun returns null and leaves the cause in the last-error value.
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace ravo
