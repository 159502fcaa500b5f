// A damaged machine-facts file across real processes: Tidewell.exe is
// started on each of its start-up roads (without a storefront, as Steam starts
// it, from the own store's registered install folder) on a machine whose
// platform.json is damaged (a typo, plain text, nesting beyond any parser's
// depth, a folder, a FIFO, a link loop), three times in a row on the same
// machine: every start ends within its bound with the code of its road, the
// launcher comes up, and each run of the program that reads the facts notes
// the damage once in the main log. The program's fault seam reads the facts at its first file
// operation, and the note of the damage is itself a log write: the two must
// never wait for each other. Then the file is damaged while a run serves the
// launcher: that run, the next start and the end keep every log line whole.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "patcher/tidewell.h"
#include "platform/fault_injection.h"
#include "platform/json_text.h"
#include "platform/unicode.h"
#include "platform/window.h"
#include "support/fake_launcher.h"
#include "support/https_fixture.h"
#include "support/json_lines.h"
#include "support/main_log_reader.h"
#include "support/process_list.h"
#include "support/spawned_process.h"
#include "support/steam_store_start.h"
#include "support/test_launcher.h"
#include "support/test_time.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::Contains;
using ::testing::StartsWith;

constexpr char kFactsProgramVersion[] = "1.0.0.5";
// A build before the start check: it leaves no ".start" marker, so the next
// start never takes the launcher it ended for a crashed one.
constexpr char kFactsLauncherVersion[] = "1.2.0.1200";
// The bound of one start, the launcher's end included; it only keeps a hung
// start from holding the suite.
constexpr auto kFactsStartLimit = std::chrono::seconds(60);
constexpr int kFactsStartsInARow = 3;
constexpr auto kFactsPoll = std::chrono::milliseconds(20);

enum class Road { kNoStorefront, kSteam, kOwnStore };
enum class Damage { kTypo, kPlainText, kDeepNesting, kFolder, kFifo, kLinkLoop };

std::string RoadName(Road road) {
  switch (road) {
    case Road::kNoStorefront: return "NoStorefront";
    case Road::kSteam: return "Steam";
    case Road::kOwnStore: return "OwnStore";
  }
  return "?";
}

std::string DamageName(Damage damage) {
  switch (damage) {
    case Damage::kTypo: return "Typo";
    case Damage::kPlainText: return "PlainText";
    case Damage::kDeepNesting: return "DeepNesting";
    case Damage::kFolder: return "Folder";
    case Damage::kFifo: return "Fifo";
    case Damage::kLinkLoop: return "LinkLoop";
  }
  return "?";
}

// Readable parameters in the test list.
void PrintTo(Road road, std::ostream* out) { *out << RoadName(road); }
void PrintTo(Damage damage, std::ostream* out) { *out << DamageName(damage); }

// How the note names the damage.
std::string DamageText(Damage damage) {
  switch (damage) {
    case Damage::kTypo:
    case Damage::kPlainText: return "not JSON";
    case Damage::kDeepNesting: return "nested more than " + std::to_string(platform::kMaxJsonDepth) + " levels deep";
    case Damage::kFolder:
    case Damage::kFifo: return "not a regular file";
    case Damage::kLinkLoop: return std::strerror(ELOOP);
  }
  return "?";
}

// Lays the damage at `file`. Nothing here opens a FIFO.
void MakeDamage(const fs::path& file, Damage damage) {
  switch (damage) {
    case Damage::kTypo:
      test::WriteFile(file, "{");
      return;
    case Damage::kPlainText:
      test::WriteFile(file, "uriHandlers: ravo = /usr/bin/true\n");
      return;
    case Damage::kDeepNesting: {
      constexpr std::size_t kDepth = 100000;  // far past any recursive parser's stack
      test::WriteFile(file, std::string(kDepth, '[') + std::string(kDepth, ']'));
      return;
    }
    case Damage::kFolder:
      fs::create_directories(file);
      test::WriteFile(file / "inside.json", "{}");
      return;
    case Damage::kFifo:
      if (::mkfifo(file.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + file.string());
      return;
    case Damage::kLinkLoop: {
      const fs::path other = file.string() + ".b";
      fs::create_symlink(other.filename(), file);
      fs::create_symlink(file.filename(), other);
      return;
    }
  }
}

// One entry of the main log, read strictly: an entry whose prefix is not
// whole, or text between entries, makes the whole read fail.
struct LogEntry {
  long pid = 0;
  std::string level;
  std::string message;
};

struct LogRead {
  std::vector<LogEntry> entries;
  std::vector<std::string> malformed;  // the pieces that are not whole entries
};

bool AllDigits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// "YYYY-MM-DD hh:mm:ss.mmm" at `at`.
bool IsTimeAt(const std::string& text, std::size_t at) {
  static const std::string shape = "dddd-dd-dd dd:dd:dd.ddd";
  if (at + shape.size() > text.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = text[at + i];
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != shape[i]) return false;
  }
  return true;
}

// One entry after its leading CR LF: time, [level], [pid], file:line, [tid], message.
std::optional<LogEntry> ParseWholeEntry(const std::string& piece) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (int i = 0; i < 5; ++i) {
    const std::size_t tab = piece.find('\t', start);
    if (tab == std::string::npos) return std::nullopt;
    fields.push_back(piece.substr(start, tab - start));
    start = tab + 1;
  }
  const auto bracketed = [](const std::string& field) {
    return field.size() >= 2 && field.front() == '[' && field.back() == ']' ? field.substr(1, field.size() - 2)
                                                                              : std::string();
  };
  static const std::vector<std::string> levels = {"DEBUG   ", "INFO    ", "ERROR   ", "CRITICAL"};
  const std::string level = bracketed(fields[1]);
  const std::string pid = bracketed(fields[2]);
  const std::size_t colon = fields[3].rfind(':');
  const bool whole = fields[0].size() == 23 && IsTimeAt(fields[0], 0) &&
                     std::find(levels.begin(), levels.end(), level) != levels.end() && AllDigits(pid) &&
                     colon != std::string::npos && colon > 0 && AllDigits(fields[3].substr(colon + 1)) &&
                     AllDigits(bracketed(fields[4]));
  if (!whole) {
    return std::nullopt;
  }
  LogEntry entry;
  entry.pid = std::stol(pid);
  entry.level = level.substr(0, level.find(' '));
  entry.message = piece.substr(start);
  return entry;
}

// Every entry in `text` (a whole log, or what a start appended to one): each
// begins with CR LF and a time.
LogRead ReadLogStrictly(const std::string& text) {
  LogRead read;
  std::vector<std::size_t> starts;
  for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 1)) {
    if (IsTimeAt(text, at + 2)) starts.push_back(at);
  }
  if (starts.empty() ? !text.empty() : starts.front() != 0) {
    read.malformed.push_back(text.substr(0, starts.empty() ? text.size() : starts.front()));
  }
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : text.size();
    const std::string piece = text.substr(starts[i] + 2, end - starts[i] - 2);
    if (auto entry = ParseWholeEntry(piece)) {
      read.entries.push_back(std::move(*entry));
    } else {
      read.malformed.push_back(piece);
    }
  }
  return read;
}

std::string Show(const LogRead& read) {
  if (read.entries.empty() && read.malformed.empty()) return "(nothing)\n";
  std::string text;
  for (const LogEntry& entry : read.entries) {
    text += "[" + std::to_string(entry.pid) + "] " + entry.level + " " + entry.message + "\n";
  }
  for (const std::string& piece : read.malformed) text += "MALFORMED: " + piece + "\n";
  return text;
}

// The program on one start-up road, from a store folder of its own, with the
// launcher it brings up, on a machine of its own.
class DamagedFactsFixture : public test::HttpsTest {
 protected:
  explicit DamagedFactsFixture(Road road) : road_(road) {
    TrustAlso(signers_.caFile());
    test::PrepareSteamStoreStart(env_, *server_, signers_.listed(), storeFolder(), kFactsProgramVersion);
    // A second copy of the launcher hands over to the first and ends, as the real one does.
    const json script = {{"storefront", LauncherStorefront()},
                         {"record", launcherRecord().string()},
                         {"exit_if_running", true}};
    if (road == Road::kSteam) {
      // A Steam start installs the release once; a start that finds it
      // current starts it.
      test::PublishMandatoryLauncher(*server_, signers_.listed(), kFactsLauncherVersion, script, temp());
      return;
    }
    for (const char* name : {"SteamAppId", "SteamGameId", "SteamOverlayGameId", "STEAMID"}) {
      env_.Set(name, std::nullopt);
    }
    if (road == Road::kOwnStore) {
      // The own store keeps the launcher in its registered folder, beside
      // the program, and reads a manifest of its own, which names the
      // installed version.
      const json manifest = {{"version", kFactsLauncherVersion}, {"mandatory_version", kFactsLauncherVersion}};
      server_->Script("/launcher/release/ravo_installer.json", test::ScriptedResponse{.body = manifest.dump()});
      const json registry = {{"HKLM\\Software\\KX\\RAVO Launcher",
                              {{"InstallPath", {{"type", "REG_SZ"}, {"data", storeFolder().string()}}}}}};
      test::WriteFile(machine() / "registry.json", registry.dump());
    }
    test::InstallTestLauncher(launcherFolder(),
                              {.fileVersion = kFactsLauncherVersion, .signer = &signers_.listed(), .script = script});
  }

  ~DamagedFactsFixture() override {
    // Whatever a failed start left behind goes with the test.
    EndEverything();
    EXPECT_TRUE(test::SanitizerReportLines(machine() / "task_output.log").empty())
        << test::ReadFile(machine() / "task_output.log");
  }

  std::string LauncherStorefront() const { return road_ == Road::kSteam ? "Steam" : "Tarvi Launcher"; }
  fs::path storeFolder() const { return temp() / "store" / "RAVO Launcher"; }
  fs::path installRoot() const { return home() / ".local" / "share" / "RAVO Launcher"; }
  fs::path copyFolder() const { return installRoot() / (std::string("zov-") + kFactsProgramVersion); }
  fs::path launcherFolder() const {
    return road_ == Road::kOwnStore ? storeFolder() : installRoot() / (std::string("app-") + kFactsLauncherVersion);
  }
  fs::path launcherRecord() const { return temp() / "launcher.jsonl"; }
  fs::path errorOutput() const { return temp() / "stderr.txt"; }
  fs::path factsFile() const { return machine() / "platform.json"; }
  fs::path mainLog() const {
    const fs::path folder = home() / ".config" / "RAVO Launcher";
    return road_ == Road::kSteam ? folder / "Steam" / "tidewell.log" : folder / "tidewell.log";
  }
  std::string Note(Damage damage) const {
    return "Ignoring damaged file \"" + factsFile().string() + "\": " + DamageText(damage);
  }

  // Every run of the program: from the store folder and its versioned copy.
  std::vector<pid_t> Runs() const {
    std::vector<pid_t> pids = test::ProcessesOf(storeFolder() / "Tidewell.exe");
    for (pid_t pid : test::ProcessesOf(copyFolder() / "Tidewell.exe")) pids.push_back(pid);
    return pids;
  }
  std::vector<pid_t> Launchers() const { return test::ProcessesOf(launcherFolder() / "launcher.exe"); }
  platform::HWND LauncherWindow() const {
    const platform::WString windowClass = platform::ToUtf16("ravowndclass" + LauncherStorefront());
    return platform::FindWindowW(windowClass.c_str(), nullptr);
  }

  std::vector<json> LauncherEvents(const std::string& event) const {
    std::vector<json> found;
    for (const json& line : test::ReadJsonLines(launcherRecord())) {
      if (line.value("event", "") == event) found.push_back(line);
    }
    return found;
  }

  std::uintmax_t LogSize() const {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(mainLog(), ec);
    return ec ? 0 : size;
  }
  // What the log holds past `offset`.
  std::string LogTextFrom(std::uintmax_t offset) const {
    const std::string text = fs::is_regular_file(mainLog()) ? test::ReadFile(mainLog()) : std::string();
    return offset < text.size() ? text.substr(offset) : std::string();
  }

  test::SpawnedProcess* StartProgram() {
    const fs::path program = storeFolder() / "Tidewell.exe";
    starts_.push_back(std::make_unique<test::SpawnedProcess>(program, std::vector<std::string>{program.string()},
                                                             storeFolder(), errorOutput()));
    starts_.back()->CloseInput();
    return starts_.back().get();
  }

  // Asks the launcher to exit once it is up; true when neither it nor a run
  // of the program is left within the bound.
  bool EndLauncherAndRuns(test::SpawnedProcess& start, std::size_t launcherStartsBefore) {
    bool asked = false;
    return test::WaitUntil(
        [&] {
          if (!asked && LauncherEvents("start").size() > launcherStartsBefore) {
            platform::HWND window = LauncherWindow();
            asked = window != nullptr && platform::PostMessageW(window, test::kFakeLauncherExit, 0, 0);
          }
          const bool launcherDone = asked || LauncherEvents("start").size() == launcherStartsBefore;
          return start.HasEnded() && Runs().empty() && launcherDone && Launchers().empty();
        },
        kFactsStartLimit, kFactsPoll);
  }

  // Ends every process the test brought about, as a crash would where one
  // does not end when asked.
  void EndEverything() {
    if (platform::HWND window = LauncherWindow()) platform::PostMessageW(window, test::kFakeLauncherExit, 0, 0);
    test::WaitUntil([&] { return Runs().empty() && Launchers().empty(); }, std::chrono::seconds(5), kFactsPoll);
    for (int round = 0; round < 2; ++round) {
      for (pid_t pid : Runs()) ::kill(pid, SIGKILL);
      for (pid_t pid : Launchers()) ::kill(pid, SIGKILL);
      for (auto& start : starts_) start->Kill();
      test::WaitUntil([&] { return Runs().empty() && Launchers().empty(); }, std::chrono::seconds(5), kFactsPoll);
    }
    starts_.clear();
  }

  // The runs of the program that wrote to the log, by process, with the
  // number of their entries that are `note`.
  static std::map<long, int> NotesByRun(const LogRead& read, const std::string& note) {
    std::map<long, int> notes;
    for (const LogEntry& entry : read.entries) {
      notes[entry.pid] += entry.message == note ? 1 : 0;
    }
    return notes;
  }

  Road road_;
  test::LauncherSigners signers_{temp() / "pki"};
  std::vector<std::unique_ptr<test::SpawnedProcess>> starts_;
};

class DamagedMachineFactsTest : public DamagedFactsFixture,
                                public ::testing::WithParamInterface<std::tuple<Damage, Road>> {
 protected:
  DamagedMachineFactsTest() : DamagedFactsFixture(std::get<1>(GetParam())) {}
};

TEST_P(DamagedMachineFactsTest, EveryStartEndsBringsTheLauncherUpAndNotesTheDamage) {
  const Damage damage = std::get<0>(GetParam());
  MakeDamage(factsFile(), damage);
  // A start without a storefront starts the launcher and ends; the others
  // relaunch their copy, which serves the launcher until it ends.
  const int expectedCode = road_ == Road::kNoStorefront ? kExitNoStorefront : kExitNormal;
  const std::string note = Note(damage);

  for (int n = 1; n <= kFactsStartsInARow; ++n) {
    SCOPED_TRACE("start " + std::to_string(n) + " of " + std::to_string(kFactsStartsInARow));
    const std::uintmax_t logBefore = LogSize();
    const std::size_t launcherStartsBefore = LauncherEvents("start").size();
    test::SpawnedProcess& start = *StartProgram();
    const bool ended = EndLauncherAndRuns(start, launcherStartsBefore);
    const LogRead read = ReadLogStrictly(LogTextFrom(logBefore));
    if (!ended) {
      const std::string left = std::to_string(Runs().size()) + " runs of the program and " +
                               std::to_string(Launchers().size()) + " launchers left, the started process " +
                               (start.HasEnded() ? "ended" : "still running");
      EndEverything();
      FAIL() << "start " << n << " of " << kFactsStartsInARow << " did not end within "
             << test::Limit(kFactsStartLimit).count() << " ms (" << left << "); its log:\n"
             << Show(read);
    }
    EXPECT_EQ(start.Wait(), expectedCode) << Show(read);
    EXPECT_EQ(LauncherEvents("start").size(), launcherStartsBefore + 1) << "the launcher came up once\n" << Show(read);
    EXPECT_TRUE(read.malformed.empty()) << Show(read);
    // Each run of the program (the start, and on a relaunch its copy) notes
    // the damage once.
    const std::map<long, int> notes = NotesByRun(read, note);
    EXPECT_FALSE(notes.empty()) << "the start wrote no log\n" << Show(read);
    for (const auto& [pid, count] : notes) {
      EXPECT_EQ(count, 1) << "run " << pid << " noted \"" << note << "\" " << count << " times\n" << Show(read);
    }
    if (HasFailure()) return;
  }
}

std::vector<std::tuple<Damage, Road>> DamageCases() {
  std::vector<std::tuple<Damage, Road>> cases;
  for (Road road : {Road::kNoStorefront, Road::kSteam, Road::kOwnStore}) {
    for (Damage damage : {Damage::kTypo, Damage::kPlainText, Damage::kDeepNesting, Damage::kFolder, Damage::kFifo,
                          Damage::kLinkLoop}) {
      cases.emplace_back(damage, road);
    }
  }
#ifdef RAVO_INSTRUMENTED_BUILD
  // Each case costs three whole starts: the instrumented builds run one
  // damage that the fault seam reads on each road, and the FIFO once.
  cases = {{Damage::kFolder, Road::kNoStorefront}, {Damage::kTypo, Road::kSteam}, {Damage::kFifo, Road::kSteam},
           {Damage::kDeepNesting, Road::kOwnStore}};
#endif
  return cases;
}

std::string DamageCaseName(const ::testing::TestParamInfo<std::tuple<Damage, Road>>& info) {
  return RoadName(std::get<1>(info.param)) + "_" + DamageName(std::get<0>(info.param));
}

INSTANTIATE_TEST_SUITE_P(EveryRoad, DamagedMachineFactsTest, ::testing::ValuesIn(DamageCases()), DamageCaseName);

// The program serves the launcher as Steam started it; meanwhile the file is
// damaged.
class DamagedWhileServingTest : public DamagedFactsFixture {
 protected:
  DamagedWhileServingTest() : DamagedFactsFixture(Road::kSteam) {}

  // The messages of `pid`'s entries.
  static std::vector<std::string> MessagesOf(const LogRead& read, long pid) {
    std::vector<std::string> messages;
    for (const LogEntry& entry : read.entries) {
      if (entry.pid == pid) messages.push_back(entry.message);
    }
    return messages;
  }
};

TEST_F(DamagedWhileServingTest, TheServingRunTheNextStartAndTheEndKeepEveryLogLine) {
  // The first start installs the launcher, starts it and stays, as its copy, to serve it.
  test::SpawnedProcess& first = *StartProgram();
  const bool serving =
      test::WaitUntil([&] { return first.HasEnded() && LauncherWindow() != nullptr && Runs().size() == 1; },
                      kFactsStartLimit, kFactsPoll);
  ASSERT_TRUE(serving) << "no run serves a launcher within the bound\n" << Show(ReadLogStrictly(LogTextFrom(0)));
  EXPECT_EQ(first.Wait(), kExitNormal);
  const pid_t servingRun = Runs().front();
  const std::uintmax_t logBefore = LogSize();
  MakeDamage(factsFile(), Damage::kTypo);
  const std::string note = Note(Damage::kTypo);
  // The serving run looks at the file again only at its first call once the
  // re-check interval has passed since it last looked, which may have been
  // just before the damage: past that (and its coarse clock's lag), whatever
  // it does next takes the damage up. The second start and the end may
  // otherwise all fall within the interval on a quick machine.
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + platform::kFactsRecheckInterval +
                                std::chrono::milliseconds(50));

  // The next start finds the launcher running and hands over to it.
  test::SpawnedProcess& second = *StartProgram();
  const bool secondEnded =
      test::WaitUntil([&] { return second.HasEnded(); }, kFactsStartLimit, kFactsPoll);
  if (!secondEnded) {
    const LogRead read = ReadLogStrictly(LogTextFrom(logBefore));
    EndEverything();
    FAIL() << "the start beside the running launcher did not end within " << test::Limit(kFactsStartLimit).count()
           << " ms; the log since the damage:\n"
           << Show(read);
  }
  EXPECT_EQ(second.Wait(), kExitNormal);
  const auto activated = [&] {
    for (const json& message : LauncherEvents("message")) {
      if (message.value("msg", 0u) == test::kFakeLauncherActivated) return true;
    }
    return false;
  };
  EXPECT_TRUE(test::WaitUntil([&] { return activated() && Launchers().size() == 1; }))
      << "the launcher's second copy activated the first and ended";

  // The end: the launcher exits, and the run that served it follows.
  if (platform::HWND window = LauncherWindow()) platform::PostMessageW(window, test::kFakeLauncherExit, 0, 0);
  const bool ended =
      test::WaitUntil([&] { return Runs().empty() && Launchers().empty(); }, kFactsStartLimit, kFactsPoll);
  const std::string whole = LogTextFrom(0);
  const LogRead read = ReadLogStrictly(whole.substr(std::min<std::size_t>(logBefore, whole.size())));
  if (!ended) {
    const std::size_t runs = Runs().size();
    EndEverything();
    FAIL() << "the serving run did not end within " << test::Limit(kFactsStartLimit).count()
           << " ms of the launcher's end (" << runs << " runs left); the log since the damage:\n"
           << Show(read);
  }

  // Every entry of every run is whole, before the damage and after it.
  const LogRead all = ReadLogStrictly(whole);
  EXPECT_TRUE(all.malformed.empty()) << Show(all);
  const std::vector<std::string> started = MessagesOf(read, second.pid());
  EXPECT_THAT(started, Contains(StartsWith("Platform: [Steam] Started from "))) << Show(read);
  EXPECT_THAT(started, Contains("Mutex already exists, activate existing instance")) << Show(read);
  EXPECT_EQ(std::count(started.begin(), started.end(), note), 1) << Show(read);
  const std::vector<std::string> served = MessagesOf(read, servingRun);
  EXPECT_THAT(served, Contains("Message loop exited, cleaning up")) << Show(read);
  EXPECT_EQ(std::count(served.begin(), served.end(), note), 1) << Show(read);
  // The note comes with whichever of its calls takes the damage up; the
  // run's own lines end as a whole run's do.
  std::vector<std::string> ownLines;
  std::copy_if(served.begin(), served.end(), std::back_inserter(ownLines),
               [&](const std::string& message) { return message != note; });
  EXPECT_EQ(test::LastRunMessage(ownLines), "Quitting instance") << Show(read);
  // No other process wrote: the start handed over without a copy of its own.
  EXPECT_EQ(started.size() + served.size(), read.entries.size()) << Show(read);
}

}  // namespace
}  // namespace ravo
