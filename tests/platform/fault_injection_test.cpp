#include "platform/fault_injection.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include <nlohmann/json.hpp>

#include "platform/file_io.h"
#include "platform/notes.h"
#include "platform/process.h"
#include "platform/window.h"
#include "support/fake_launcher.h"
#include "support/file_size_limit.h"
#include "support/json_lines.h"
#include "support/spawned_process.h"
#include "support/test_machine.h"
#include "support/test_time.h"

namespace ravo::platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class FaultInjectionTest : public test::MachineTest {
 protected:
  ~FaultInjectionTest() override { ClearFaultRules(); }

  static bool LeftoverTemporaryFile(const fs::path& folder) {
    for (const auto& item : fs::directory_iterator(folder)) {
      if (item.path().extension() == ".tmp") return true;
    }
    return false;
  }

  BOOL Spawn() {
    SHELLEXECUTEINFOW info;
    info.lpFile = test::BinPath("argv_echo");
    return ShellExecuteExW(&info);
  }
};

// A save that does not wait for the disk fails and keeps the old file just
// as a durable one does.
TEST_F(FaultInjectionTest, AtomicSaveFailsAtTheChosenStepAndKeepsTheOldFile) {
  const fs::path target = temp() / "settings.json";
  struct Case {
    FaultOp op;
    int error;
  } cases[] = {{FaultOp::kWrite, ENOSPC}, {FaultOp::kFlush, EIO}, {FaultOp::kRename, EACCES}, {FaultOp::kWrite, EDQUOT}};
  for (FileSync sync : {FileSync::kDurable, FileSync::kReplaceOnly}) {
    for (const Case& c : cases) {
      test::WriteFile(target, "old");
      FaultRule rule;
      rule.op = c.op;
      if (c.error == EDQUOT) rule.error = EDQUOT;
      SetFaultRules({rule});
      int error = 0;
      EXPECT_FALSE(WriteFileAtomically(target, "new", 0600, &error, sync));
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(test::ReadFile(target), "old");
      EXPECT_FALSE(LeftoverTemporaryFile(temp()));
      // One failure only: the next save goes through.
      EXPECT_TRUE(WriteFileAtomically(target, "new", 0600, nullptr, sync));
      EXPECT_EQ(test::ReadFile(target), "new");
    }
  }
}

TEST_F(FaultInjectionTest, CountsOnlyTheCallsARuleMatches) {
  FaultRule second;
  second.op = FaultOp::kRename;
  second.nth = 2;
  second.path = "b.json";
  FaultRule fromThirdOn;
  fromThirdOn.op = FaultOp::kRename;
  fromThirdOn.nth = 3;
  fromThirdOn.count = 0;
  fromThirdOn.path = "c.json";
  SetFaultRules({second, fromThirdOn});
  const fs::path a = temp() / "a.json", b = temp() / "b.json", c = temp() / "c.json";
  EXPECT_TRUE(WriteFileAtomically(a, "1"));
  EXPECT_TRUE(WriteFileAtomically(b, "1"));
  EXPECT_TRUE(WriteFileAtomically(a, "2"));
  EXPECT_FALSE(WriteFileAtomically(b, "2"));
  EXPECT_TRUE(WriteFileAtomically(b, "3"));
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(WriteFileAtomically(c, std::to_string(i)), i < 3) << i;
  EXPECT_EQ(test::ReadFile(c), "2");
}

TEST_F(FaultInjectionTest, MachineFactsRulesApplyAndCountAgainWhenChanged) {
  env_.Set("ARGV_ECHO_OUT", (temp() / "records.jsonl").string());
  WriteMachineFacts(R"({"faults": [{"op": "spawn", "nth": 2}]})");
  EXPECT_TRUE(Spawn());
  EXPECT_FALSE(Spawn());
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(Spawn());
  WriteMachineFacts(R"({"faults": [{"op": "spawn", "error": 13, "path": "argv_echo"}, {"op": "bogus"}]})");
  EXPECT_FALSE(Spawn());
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(Spawn());
  // Exactly the three starts that were let through ran.
  EXPECT_EQ(test::WaitForJsonLines(temp() / "records.jsonl", 3).size(), 3u);
}

// A running program is not told when another one changes platform.json: it
// looks at the file now and then, and takes the new rules from there.
TEST_F(FaultInjectionTest, RulesAnotherProgramWritesAreTakenUntold) {
  EXPECT_EQ(DecideFault(FaultOp::kRename, "a.json").error, 0);
  test::WriteFile(machine() / "platform.json", R"({"faults": [{"op": "rename", "count": 0}]})");
  EXPECT_TRUE(test::WaitUntil([] { return DecideFault(FaultOp::kRename, "a.json").error == EACCES; },
                              std::chrono::seconds(5), std::chrono::milliseconds(10)));
}

// The rules are read with no lock held: a damaged platform.json is noted on
// the way, and a sink that writes a file of its own (as the program's log
// does) passes through here again. In a child process: a wait for ever ends
// there, at its alarm.
TEST_F(FaultInjectionTest, AWriteThatNotesADamagedFactsFileGoesThroughAndSoDoesTheNote) {
  const fs::path sinkFile = temp() / "notes.txt";
  for (const std::string& damaged : {std::string("{"), std::string("plain text"), std::string(100000, '[')}) {
    SCOPED_TRACE(damaged.substr(0, 10));
    fs::remove(sinkFile);
    WriteMachineFacts(damaged);
    const int result = test::RunWithFileSizeLimit(1u << 30, [&] {
      ::alarm(static_cast<unsigned>(test::LimitSeconds(20)));
      SetNoteSink([&](const std::string& note) {
        OutputFile out;
        if (out.Open(sinkFile, OutputFile::Mode::kAppend)) out.Write(note + "\n");
      });
      return WriteFileAtomically(temp() / "saved.json", "1") ? 0 : 1;
    });
    EXPECT_EQ(result, 0) << "the write did not end by itself, or failed";
    EXPECT_NE(test::ReadFile(sinkFile).find("Ignoring damaged file \"" + (machine() / "platform.json").string()),
              std::string::npos);
  }
}

TEST_F(FaultInjectionTest, SendToAnotherProcessFailsWithoutReachingIt) {
  test::FakeLauncher launcher(temp() / "launcher", json::object(), {"Steam", "480"});
  constexpr UINT kFirst = WM_APP + 1, kSecond = WM_APP + 2;
  FaultRule rule;
  rule.op = FaultOp::kSend;
  rule.message = kFirst;
  SetFaultRules({rule});
  DWORD_PTR result = 0;
  const UINT timeOut = test::LimitMilliseconds(std::chrono::seconds(1));
  EXPECT_FALSE(SendMessageTimeoutW(launcher.Window(), kFirst, 1, 0, SMTO_ABORTIFHUNG, timeOut, &result));
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  EXPECT_TRUE(PostMessageW(launcher.Window(), kSecond, 2, 0));
  EXPECT_TRUE(SendMessageTimeoutW(launcher.Window(), kFirst, 3, 0, SMTO_ABORTIFHUNG, timeOut, &result));
  // A sent message overtakes a posted one the launcher has not pumped yet: wait for both.
  ASSERT_FALSE(launcher.WaitFor([](const json& l) { return l.value("wparam", 0u) == 3u; }).is_null());
  ASSERT_FALSE(launcher.WaitFor([](const json& l) { return l.value("wparam", 0u) == 2u; }).is_null());
  EXPECT_EQ(launcher.Messages(kFirst).size(), 1u);
  EXPECT_EQ(launcher.Messages(kSecond).size(), 1u);
}

// A kill rule ends the aimed program with SIGKILL at its point: a write
// after half of its bytes, a flush before the rename, a rename once it is
// done. The old file stays whole until the rename.
TEST_F(FaultInjectionTest, AKillRuleEndsTheProgramAtItsPoint) {
  const fs::path target = temp() / "out" / "settings.json";
  const std::string bytes = "0123456789";
  struct Case {
    std::string command;
    std::string op;
    std::string process;
    int exitCode;
    std::string after;      // the target's bytes afterwards
    std::string temporary;  // the bytes of a temporary file left beside it; "" when none
  } cases[] = {
      {"replace", "write", "write_probe", 128 + 9, "old", "01234"},
      {"replace", "flush", "write_probe", 128 + 9, "old", bytes},
      {"replace", "rename", "write_probe", 128 + 9, bytes, ""},
      {"append", "write", "write_probe", 128 + 9, "old01234", ""},
      {"replace", "write", "another_program", 0, bytes, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.op + " " + c.process);
    fs::remove_all(target.parent_path());
    test::WriteFile(target, "old");
    nlohmann::json rule = {{"op", c.op}, {"kill", true}, {"process", c.process}};
    WriteMachineFacts(nlohmann::json{{"faults", {rule}}}.dump());
    const auto run = test::RunProgram(test::BinPath("write_probe"),
                                      {"write_probe", c.command, target.string(), bytes});
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(test::ReadFile(target), c.after);
    std::string temporary;
    for (const auto& item : fs::directory_iterator(target.parent_path())) {
      if (item.path() != target) temporary = test::ReadFile(item.path());
    }
    EXPECT_EQ(temporary, c.temporary);
  }
}

}  // namespace
}  // namespace ravo::platform
