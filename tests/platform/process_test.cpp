/*
 * Tests process starting through ShellExecuteExW against the argv_echo helper, which appends one
 * JSON line per start (argv, cwd, show, elevated, commandLine) to records.jsonl in the test's
 * temporary folder. The fixture points the helper at that file and clears its exit, wait and
 * elevation variables, so every test starts from the same environment and changes only what it
 * needs before calling Start. Start returns an owning handle, WaitForCode waits with a time limit
 * and reads the exit code, and Records rereads the whole file, so record indices follow start
 * order across a test. A test that needs a child still running calls HoldChildren before Start and
 * ReleaseChildren before waiting on it.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/command_line.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/unicode.h"
#include "support/test_machine.h"
#include "support/test_time.h"

namespace ravo::platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Starts tools/argv_echo, which records its start in records.jsonl and, when
// told, waits for a file before it ends with a chosen 32-bit code.
class ProcessTest : public test::MachineTest {
 protected:
  // With these cleared, a child ends at once with code 0 and is not elevated unless a test sets
  // the variables; the records file sits under temp(), so each test reads only its own children.
  ProcessTest() {
    env_.Set("ARGV_ECHO_OUT", (temp() / "records.jsonl").string());
    env_.Set("ARGV_ECHO_EXIT", std::nullopt);
    env_.Set("ARGV_ECHO_WAIT_FILE", std::nullopt);
    env_.Set(kElevationVariable, std::nullopt);
  }

  // SEE_MASK_NOCLOSEPROCESS asks for info.hProcess, which the returned handle then owns; failures
  // are EXPECTs, so the test goes on with a null handle instead of stopping here.
  UniqueHandle Start(const WString& parameters, const WString& verb = u"open", fs::path dir = {},
                     int show = SW_SHOW, fs::path file = test::BinPath("argv_echo")) {
    SHELLEXECUTEINFOW info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = verb;
    info.lpFile = file;
    info.lpParameters = parameters;
    info.lpDirectory = dir;
    info.nShow = show;
    EXPECT_TRUE(ShellExecuteExW(&info)) << GetLastError();
    EXPECT_NE(info.hProcess, nullptr);
    return UniqueHandle(info.hProcess);
  }

  // The code starts at 12345, a value no test expects, so a failed GetExitCodeProcess cannot pass
  // as a real exit code.
  DWORD WaitForCode(HANDLE process) {
    EXPECT_EQ(WaitForSingleObject(process, test::LimitMilliseconds(std::chrono::seconds(30))), WAIT_OBJECT_0);
    DWORD code = 12345;
    EXPECT_TRUE(GetExitCodeProcess(process, &code)) << GetLastError();
    return code;
  }

  // A missing records file opens as a failed stream and yields an empty list, which
  // FailuresStartNothing relies on.
  std::vector<json> Records() {
    std::vector<json> records;
    std::ifstream in(temp() / "records.jsonl");
    for (std::string line; std::getline(in, line);) records.push_back(json::parse(line));
    return records;
  }

  // Children started after HoldChildren wait for the "go" file; ReleaseChildren creates it,
  // freeing every waiting child at once.
  void HoldChildren() { env_.Set("ARGV_ECHO_WAIT_FILE", (temp() / "go").string()); }
  void ReleaseChildren() { test::WriteFile(temp() / "go", ""); }
};

// ArgsToParameters must quote each argument so that the child's argv equals it exactly, after its
// own path; the child's command line must also split back through CommandLineToArgvW. SW_HIDE
// arrives as show "0", and cwd is compared after canonical() because the child reports a resolved
// path.
TEST_F(ProcessTest, ChildGetsExactlyTheArgumentsOfTheParameterText) {
  const std::vector<std::string> args = {"plain", "with blank", "quote\"inside", "trailing\\", "\\\\server\\share\\",
                                         "", "a\\\"b", "--url=https://h/p?a=1&b=\"2\""};
  const WString parameters = ToUtf16(ArgsToParameters(args));
  auto child = Start(parameters, u"open", temp(), SW_HIDE);
  EXPECT_EQ(WaitForCode(child.get()), 0u);
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  const json& r = records[0];
  ASSERT_EQ(r["argv"].size(), args.size() + 1);
  EXPECT_EQ(r["argv"][0], test::BinPath("argv_echo").string());
  for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(r["argv"][i + 1], args[i]);
  EXPECT_EQ(r["cwd"], fs::canonical(temp()).string());
  EXPECT_EQ(r["show"], "0");
  EXPECT_FALSE(r["elevated"].get<bool>());
  // The child's own command line splits back into the same arguments.
  auto again = CommandLineToArgvW(ToUtf16(r["commandLine"].get<std::string>()));
  ASSERT_EQ(again.size(), args.size() + 1);
  for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(ToUtf8(again[i + 1]), args[i]);
}

TEST_F(ProcessTest, HandParsedTextWithBlanksQuotesAndBackslashes) {
  // Traced: backslashes not before a quote stay literal (a\\\b); quotes join "d", "e f", "g" into
  // de fg; three backslashes before a quote give one backslash and a literal quote (a\"b); two
  // before a closing quote give one (x\); "" is an empty argument.
  auto child = Start(uR"(a\\\b d"e f"g h a\\\"b "x\\" "" last)");
  EXPECT_EQ(WaitForCode(child.get()), 0u);
  auto r = Records().at(0);
  EXPECT_EQ(r["argv"], json::array({test::BinPath("argv_echo").string(), R"(a\\\b)", "de fg", "h", R"(a\"b)", R"(x\)",
                                    "", "last"}));
}

// Codes above 255, such as 3010 and 0xC0000005, cannot pass through an ordinary 8-bit exit status,
// so each must come back whole; each code's file under the machine folder's exitcodes must be
// removed once it is read.
TEST_F(ProcessTest, FullExitCodesArriveThroughTheSideChannel) {
  for (DWORD code : {0u, 1u, 255u, 256u, 999u, 1638u, 3010u, 0xC0000005u}) {
    env_.Set("ARGV_ECHO_EXIT", std::to_string(code));
    auto child = Start(u"");
    EXPECT_EQ(WaitForCode(child.get()), code);
  }
  EXPECT_TRUE(fs::is_empty(machine() / "exitcodes")) << "the parent consumes each code";
}

// The machine folder's process records can hold anything a process of the
// user put there: a FIFO, a folder or a dangling link in place of a record is
// no record, and never holds the caller.
TEST_F(ProcessTest, OddFilesInPlaceOfProcessRecordsAreNoRecords) {
  // Each kind of odd file is made in place of a record, then the record is removed before the next
  // kind.
  struct Kind {
    const char* name;
    void (*make)(const fs::path& file);
  } const kinds[] = {
      {"fifo", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
      {"folder", [](const fs::path& f) { fs::create_directory(f); }},
      {"dangling link", [](const fs::path& f) { fs::create_symlink(f.parent_path() / "nowhere", f); }},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    // The exit code record of a program that leaves none itself: its end by
    // a signal stands.
    auto child = Start(u"600", u"open", {}, SW_SHOW, "/bin/sleep");
    // The record name is the pid plus the process start time, field 22 of /proc/<pid>/stat.
    // Reading starts two characters after the last ')' so a program name holding ')' or blanks
    // cannot shift fields; the first word read is field 3, and the loop stops with field 22 in
    // startTime.
    const pid_t pid = static_cast<pid_t>(GetProcessId(child.get()));
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    ASSERT_TRUE(std::getline(stat, line));
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string startTime;
    for (int field = 3; field <= 22 && fields >> startTime; ++field) {
    }
    const fs::path record = MachineFolder("exitcodes") / (std::to_string(pid) + "-" + startTime);
    kind.make(record);
    // /bin/sleep leaves no code record of its own, so the signal end must still map to 0xC000013A
    // despite the odd file.
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitForCode(child.get()), 0xC000013Au) << "ended by a signal, as by Ctrl+C";
    fs::remove_all(record);

    // The record of consent prompts: without one, consent is given.
    WriteMachineFacts(R"({"elevation": {"consent": ["refuse"]}})");
    // The facts say to refuse, yet with an unusable prompt record in place the consent is given,
    // and the elevated child ends with 0.
    kind.make(machine() / "consent_prompts.jsonl");
    auto elevated = Start(u"elevated", u"runas");
    EXPECT_EQ(WaitForCode(elevated.get()), 0u);
    fs::remove_all(machine() / "consent_prompts.jsonl");
  }
}

// A 20 ms wait on a held child times out and its code reads STILL_ACTIVE; after release both
// handles, the original and the one opened by id, see the same end and code 3010.
TEST_F(ProcessTest, TimedWaitsAndStillActive) {
  HoldChildren();
  env_.Set("ARGV_ECHO_EXIT", "3010");
  auto child = Start(u"");
  EXPECT_EQ(WaitForSingleObject(child.get(), 20), WAIT_TIMEOUT);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(child.get(), &code));
  EXPECT_EQ(code, STILL_ACTIVE);

  // A second handle by process id waits for the same process.
  UniqueHandle byId(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, 0, GetProcessId(child.get())));
  ASSERT_NE(byId, nullptr);
  fs::path image;
  EXPECT_TRUE(QueryFullProcessImageNameW(byId.get(), 0, image));
  EXPECT_EQ(image, test::BinPath("argv_echo"));

  ReleaseChildren();
  EXPECT_EQ(WaitForSingleObject(byId.get(), test::LimitMilliseconds(std::chrono::seconds(30))), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForCode(child.get()), 3010u);
  EXPECT_TRUE(GetExitCodeProcess(byId.get(), &code));
  EXPECT_EQ(code, 3010u);
  // As on Windows, the handle still names the image of the ended process.
  image.clear();
  EXPECT_TRUE(QueryFullProcessImageNameW(byId.get(), 0, image));
  EXPECT_EQ(image, test::BinPath("argv_echo"));
  // Process id 0 opens nothing.
  EXPECT_EQ(OpenProcess(SYNCHRONIZE, 0, 0), nullptr);
}

// TerminateProcess sets the exit code; a second call on the ended process fails.
TEST_F(ProcessTest, TerminateRecordsItsCode) {
  HoldChildren();
  auto child = Start(u"");
  EXPECT_TRUE(TerminateProcess(child.get(), 1638));
  EXPECT_EQ(WaitForCode(child.get()), 1638u);
  EXPECT_FALSE(TerminateProcess(child.get(), 1));
}

// runas marks only the child as elevated, and its show value arrives as "5" (SW_SHOW); the parent
// stays unelevated.
TEST_F(ProcessTest, RunasMarksTheChildElevated) {
  auto child = Start(u"x", u"runas");
  WaitForCode(child.get());
  auto r = Records().at(0);
  EXPECT_TRUE(r["elevated"].get<bool>());
  EXPECT_EQ(r["show"], "5");
  EXPECT_FALSE(IsElevated());
}

// The consent answers are used in order: the first runas takes "refuse" and fails with
// ERROR_CANCELLED and no process; the second takes "accept". "open" and a runas from an elevated
// parent ask nothing, so the last "refuse" is never used and just two prompts are recorded.
TEST_F(ProcessTest, RunasAsksForConsentAndARefusalStartsNothing) {
  WriteMachineFacts(R"({"elevation": {"consent": ["refuse", "accept", "refuse"]}})");
  SHELLEXECUTEINFOW info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpVerb = u"runas";
  info.lpFile = test::BinPath("argv_echo");
  EXPECT_FALSE(ShellExecuteExW(&info));
  EXPECT_EQ(GetLastError(), ERROR_CANCELLED);
  EXPECT_EQ(info.hProcess, nullptr);

  auto accepted = Start(u"second", u"runas");
  WaitForCode(accepted.get());
  // "open" never asks, and an elevated process asks no more.
  auto opened = Start(u"third", u"open");
  WaitForCode(opened.get());
  env_.Set(kElevationVariable, "1");
  auto fromElevated = Start(u"fourth", u"runas");
  WaitForCode(fromElevated.get());

  std::vector<std::string> started;
  for (const auto& r : Records()) started.push_back(r["argv"][1]);
  EXPECT_EQ(started, (std::vector<std::string>{"second", "third", "fourth"}));
  std::ifstream prompts(machine() / "consent_prompts.jsonl");
  std::vector<json> asked;
  for (std::string line; std::getline(prompts, line);) asked.push_back(json::parse(line));
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0]["file"], test::BinPath("argv_echo").string());
}

// The copy has only owner read and write permission, yet it starts and its code 999 and argument
// arrive.
TEST_F(ProcessTest, ProgramWithoutExecuteBitStillRuns) {
  const fs::path copy = temp() / "downloaded" / "setup.exe";
  fs::create_directories(copy.parent_path());
  fs::copy_file(test::BinPath("argv_echo"), copy);
  fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
  env_.Set("ARGV_ECHO_EXIT", "999");
  auto child = Start(u"/quiet", u"runas", {}, SW_HIDE, copy);
  EXPECT_EQ(WaitForCode(child.get()), 999u);
  EXPECT_EQ(Records().at(0)["argv"][1], "/quiet");
}

// The scheme in the URI matches the "ravo" handler regardless of case, and the whole URI, blanks
// and shell characters included, reaches the handler as its first argument. With no handler in the
// facts, RAVO_URI_HANDLER opens a plain document, and its record is the second in the file.
TEST_F(ProcessTest, UriGoesToTheConfiguredHandlerAsOneArgument) {
  WriteMachineFacts(R"({"uriHandlers": {"ravo": ")" + test::BinPath("argv_echo").string() + R"("}})");
  auto child = Start(u"ignored", u"open", {}, SW_SHOW, "RAVO://launch?a=1 b;$(x)");
  WaitForCode(child.get());
  EXPECT_EQ(Records().at(0)["argv"][1], "RAVO://launch?a=1 b;$(x)");

  WriteMachineFacts("{}");
  env_.Set("RAVO_URI_HANDLER", test::BinPath("argv_echo").string());
  const fs::path document = temp() / "readme.txt";
  test::WriteFile(document, "text");
  auto second = Start(u"", u"open", {}, SW_SHOW, document);
  WaitForCode(second.get());
  EXPECT_EQ(Records().at(1)["argv"][1], document.string());
}

// Each case must fail with its own error and leave no process handle; no records at the end proves
// that no child started.
TEST_F(ProcessTest, FailuresStartNothing) {
  struct Case {
    fs::path file;
    const char16_t* verb;
    fs::path dir;
    DWORD error;
  };
  test::WriteFile(temp() / "doc.txt", "x");
  const Case cases[] = {
      {temp() / "missing.exe", u"open", {}, ERROR_FILE_NOT_FOUND},
      {test::BinPath("argv_echo"), u"open", temp() / "no-such-dir", ERROR_DIRECTORY},
      {test::BinPath("argv_echo"), u"edit", {}, ERROR_NO_ASSOCIATION},
      {temp() / "doc.txt", u"runas", {}, ERROR_NO_ASSOCIATION},
      {"", u"open", {}, ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SHELLEXECUTEINFOW info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = c.verb;
    info.lpFile = c.file;
    info.lpDirectory = c.dir;
    EXPECT_FALSE(ShellExecuteExW(&info)) << c.file;
    EXPECT_EQ(GetLastError(), c.error) << c.file;
    EXPECT_EQ(info.hProcess, nullptr);
  }
  EXPECT_TRUE(Records().empty());
}

// A program outside the helper reports its code through its ordinary exit status.
TEST_F(ProcessTest, EightBitStatusOfOtherPrograms) {
  auto child = Start(u"", u"open", {}, SW_SHOW, "/bin/false");
  EXPECT_EQ(WaitForCode(child.get()), 1u);
}

// The child is held so it is still listed; its entry gives the bare program name and this test
// process as parent.
TEST_F(ProcessTest, SnapshotListsTheChild) {
  HoldChildren();
  auto child = Start(u"");
  ASSERT_EQ(WaitForSingleObject(child.get(), 0), WAIT_TIMEOUT);
  UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  ASSERT_NE(snapshot, nullptr);
  PROCESSENTRY32W entry;
  bool found = false;
  for (BOOL ok = Process32FirstW(snapshot.get(), &entry); ok; ok = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID != GetProcessId(child.get())) continue;
    found = true;
    EXPECT_EQ(entry.szExeFile, u"argv_echo");
    EXPECT_EQ(entry.th32ParentProcessID, static_cast<DWORD>(::getpid()));
  }
  EXPECT_TRUE(found);
  ReleaseChildren();
  WaitForCode(child.get());
}

}  // namespace
}  // namespace ravo::platform
