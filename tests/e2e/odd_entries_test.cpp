// Odd entries where the program writes, across real processes: Tidewell.exe
// is started the way Steam starts it on a machine with nothing installed but
// one odd entry (a FIFO, a folder, a link of some sort, another user's file)
// in one place the program writes. Every start ends within its bound with a
// line that names the entry, nothing is written through a link, and the
// launcher starts, since the package can be installed in every case: in a
// folder the program installs into the package wins, and elsewhere the start
// goes on as it would without the file.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/sha256.h"
#include "platform/window.h"
#include "support/fake_launcher.h"
#include "support/https_fixture.h"
#include "support/json_lines.h"
#include "support/main_log_reader.h"
#include "support/odd_entries.h"
#include "support/process_list.h"
#include "support/spawned_process.h"
#include "support/steam_store_start.h"
#include "support/test_launcher.h"
#include "support/test_time.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kStartingVersion[] = "1.0.0.5";
constexpr char kReleaseVersion[] = "1.2.0.1300";  // a build that leaves ".start"
// The bound of one start; it only keeps a broken run from hanging the suite.
constexpr auto kOddStartLimit = std::chrono::seconds(60);

// The places the program writes on its first start.
enum class Place {
  kPackageFile,    // a file of the package in the launcher's version folder
  kCrcMap,         // the version folder's ".crcmap"
  kInstallMarker,  // ".install"
  kStartMarker,    // ".start", written when the launcher is started
  kFolderLock,     // the version folder's lock file in the machine folder
  kProgramCopy,    // the program's copy in its "zov-" folder
  kTempFolder,     // the folder downloads go to
  kVault,          // the vault container "user.dat"
  kMainLog,        // "tidewell.log"
  kCategoryLog,    // "vorda.log"
  kArgs,           // ".args", the saved launcher arguments
  kMachineRecord,  // the start task's record of its runs
};

std::string PlaceName(Place place) {
  switch (place) {
    case Place::kPackageFile: return "PackageFile";
    case Place::kCrcMap: return "CrcMap";
    case Place::kInstallMarker: return "InstallMarker";
    case Place::kStartMarker: return "StartMarker";
    case Place::kFolderLock: return "FolderLock";
    case Place::kProgramCopy: return "ProgramCopy";
    case Place::kTempFolder: return "TempFolder";
    case Place::kVault: return "Vault";
    case Place::kMainLog: return "MainLog";
    case Place::kCategoryLog: return "CategoryLog";
    case Place::kArgs: return "Args";
    case Place::kMachineRecord: return "MachineRecord";
  }
  return "?";
}

class OddEntriesTest : public test::HttpsTest, public ::testing::WithParamInterface<std::tuple<Place, test::OddEntry>> {
 protected:
  OddEntriesTest() {
    TrustAlso(signers_.caFile());
    test::PrepareSteamStoreStart(env_, *server_, signers_.listed(), storeFolder(), kStartingVersion);
    test::PublishMandatoryLauncher(*server_, signers_.listed(), kReleaseVersion,
                                   {{"storefront", "Steam"}, {"record", launcherRecord().string()}}, temp());
  }

  ~OddEntriesTest() override {
    // The launcher ends, and with it the run that watches it.
    if (platform::HWND window = platform::FindWindowW(u"ravowndclassSteam", nullptr)) {
      platform::PostMessageW(window, test::kFakeLauncherExit, 0, 0);
    }
    test::WaitUntil([&] { return RunsLeft() == 0; }, test::Limit(kOddStartLimit), std::chrono::milliseconds(20));
    for (pid_t pid : Runs()) ::kill(pid, SIGKILL);
  }

  fs::path storeFolder() const { return temp() / "store" / "RAVO Launcher"; }
  fs::path installRoot() const { return home() / ".local" / "share" / "RAVO Launcher"; }
  fs::path versionFolder() const { return installRoot() / (std::string("app-") + kReleaseVersion); }
  fs::path copyFolder() const { return installRoot() / (std::string("zov-") + kStartingVersion); }
  fs::path dataFolder() const { return home() / ".config" / "RAVO Launcher" / "Steam"; }
  fs::path launcherRecord() const { return temp() / "launcher.jsonl"; }
  fs::path errorOutput() const { return temp() / "stderr.txt"; }
  fs::path outside() const { return temp() / "outside"; }

  // Where `place` is on this machine; its folder is made (private, as the
  // program makes its own) so the entry can be laid there before the start.
  fs::path Prepare(Place place) const {
    fs::path path;
    switch (place) {
      case Place::kPackageFile: path = versionFolder() / "launcher.exe"; break;
      case Place::kCrcMap: path = versionFolder() / ".crcmap"; break;
      case Place::kInstallMarker: path = versionFolder() / ".install"; break;
      case Place::kStartMarker: path = versionFolder() / ".start"; break;
      case Place::kFolderLock:
        // Named after the folder's path, as every start names it.
        path = machine() / "locks" / ("folder-" + HashTextSha256(fs::weakly_canonical(versionFolder()).string()) + ".lock");
        break;
      case Place::kProgramCopy: path = copyFolder() / "Tidewell.exe"; break;
      case Place::kTempFolder: path = home() / ".local" / "share" / "Temp"; break;
      case Place::kVault: path = dataFolder() / "data" / "prod" / "user.dat"; break;
      case Place::kMainLog: path = dataFolder() / "tidewell.log"; break;
      case Place::kCategoryLog: path = dataFolder() / "vorda.log"; break;
      case Place::kArgs: path = dataFolder() / ".args"; break;
      case Place::kMachineRecord: path = machine() / "task_runs.jsonl"; break;
    }
    fs::create_directories(path.parent_path());
    for (fs::path folder = path.parent_path(); folder != temp() && folder.has_relative_path();
         folder = folder.parent_path()) {
      ::chmod(folder.c_str(), 0700);
    }
    return path;
  }

  // Every run of the program: from the storefront's folder and its copy.
  std::vector<pid_t> Runs() const {
    std::vector<pid_t> pids = test::ProcessesOf(storeFolder() / "Tidewell.exe");
    for (pid_t pid : test::ProcessesOf(copyFolder() / "Tidewell.exe")) pids.push_back(pid);
    return pids;
  }
  std::size_t RunsLeft() const { return Runs().size(); }

  bool LauncherStarted() const {
    for (const json& line : test::ReadJsonLines(launcherRecord())) {
      if (line.value("event", "") == "start") return true;
    }
    return false;
  }

  // Every line the runs left: the main log's messages, the platform's notes
  // printed to standard error, the category log.
  // What stays odd (a log that is a FIFO) is not read.
  std::vector<std::string> Lines() const {
    const auto readable = [](const fs::path& file) { return fs::is_regular_file(fs::symlink_status(file)); };
    std::vector<std::string> lines;
    if (readable(dataFolder() / "tidewell.log")) {
      lines = test::MainLogMessagesContaining(dataFolder() / "tidewell.log", "");
    }
    for (const fs::path& file : {errorOutput(), dataFolder() / "vorda.log"}) {
      if (!readable(file)) continue;
      std::istringstream text(test::ReadFile(file));
      for (std::string line; std::getline(text, line);) lines.push_back(line);
    }
    return lines;
  }

  test::LauncherSigners signers_{temp() / "pki"};
};

TEST_P(OddEntriesTest, TheStartEndsNamingTheEntryAndTheLauncherStarts) {
  const auto [place, kind] = GetParam();
  const fs::path entry = Prepare(place);
  test::MakeOddEntry(entry, kind, outside());

  const fs::path program = storeFolder() / "Tidewell.exe";
  test::SpawnedProcess start(program, {program.string()}, storeFolder(), errorOutput());
  start.CloseInput();
  // The start relaunches itself from its copy, which installs the package
  // and starts the launcher; or every run ends without one.
  const bool ended = test::WaitUntil([&] { return LauncherStarted() || (start.HasEnded() && RunsLeft() == 0); },
                                     test::Limit(kOddStartLimit), std::chrono::milliseconds(20));
  const std::vector<std::string> lines = Lines();
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  EXPECT_TRUE(ended) << "the start did not end within its bound\n" << text;
  EXPECT_TRUE(LauncherStarted()) << text;

  // A folder of this user is what the temporary folder should be.
  if (place == Place::kTempFolder && kind == test::OddEntry::kFolder) return;
  const std::string description = test::OddEntryDescription(kind);
  const bool named = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(entry.string()) != std::string::npos && line.find(description) != std::string::npos;
  });
  EXPECT_TRUE(named) << "no line names " << entry << " as " << description << "\n" << text;
  if (kind == test::OddEntry::kLink) {
    EXPECT_EQ(test::ReadFile(outside() / (entry.filename().string() + ".linked")), test::LinkedFileText())
        << "written through the link";
  }
}

std::vector<std::tuple<Place, test::OddEntry>> Cases() {
  std::vector<test::OddEntry> kinds = test::OddEntryKinds();
#ifdef RAVO_INSTRUMENTED_BUILD
  // Each case costs a whole first start: the instrumented builds run the
  // kinds that hung or failed a start before, in every place.
  kinds = {test::OddEntry::kFifo, test::OddEntry::kLinkLoop};
#endif
  std::vector<std::tuple<Place, test::OddEntry>> cases;
  for (Place place : {Place::kPackageFile, Place::kCrcMap, Place::kInstallMarker, Place::kStartMarker,
                      Place::kFolderLock, Place::kProgramCopy, Place::kTempFolder, Place::kVault, Place::kMainLog,
                      Place::kCategoryLog, Place::kArgs, Place::kMachineRecord}) {
    for (test::OddEntry kind : kinds) cases.emplace_back(place, kind);
  }
  return cases;
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<Place, test::OddEntry>>& info) {
  std::string kind = test::OddEntryTrace(std::get<1>(info.param));
  for (char& c : kind) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return PlaceName(std::get<0>(info.param)) + "_" + kind;
}

INSTANTIATE_TEST_SUITE_P(EveryPlace, OddEntriesTest, ::testing::ValuesIn(Cases()), CaseName);

}  // namespace
}  // namespace ravo
