// Many starts at one moment, as a player double-clicking or a storefront
// retrying makes them: Tidewell.exe is started N times from where Steam put
// it, all processes held at one barrier and released together, with the
// launcher installed and current. However the starts interleave (relaunches
// that race for the start task, copies that race for the instance mutexes,
// launcher starts that race with the next start's version choice), the
// launcher's folder must stay installed and whole, and exactly one launcher
// must run from it afterwards.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/sha256.h"
#include "platform/window.h"
#include "support/fake_launcher.h"
#include "support/https_fixture.h"
#include "support/process_list.h"
#include "support/main_log_reader.h"
#include "support/spawned_process.h"
#include "support/steam_store_start.h"
#include "support/test_launcher.h"
#include "support/test_time.h"
#include "updater/installed_files.h"
#include "updater/version_folders.h"

extern char** environ;

namespace ravo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kStartedProgramVersion[] = "1.0.0.5";
constexpr char kLauncherVersion[] = "1.2.0.1300";  // a build that leaves ".start"
constexpr int kStarts = 20;

// Children of the test that all wait on one pipe, then run `program` in
// `folder` together once the pipe is closed. A start may run on for as long
// as the launcher it started: the children are reaped when the object dies,
// those still running then killed first.
class StartBarrier {
 public:
  StartBarrier(const fs::path& program, const fs::path& folder, int count) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // Each child reads the pipe as its input, which ends for all of them at
    // once when the test closes the other end, and then becomes the program.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    const std::string path = program.string();
    char shell[] = "/bin/sh";
    char option[] = "-c";
    char script[] = "read -r line; exec \"$0\"";
    char* const argv[] = {shell, option, script, const_cast<char*>(path.c_str()), nullptr};
    for (int i = 0; i < count; ++i) {
      pid_t pid = 0;
      if (::posix_spawn(&pid, shell, &actions, nullptr, argv, environ) == 0) children_.push_back(pid);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    release_ = fds[1];
  }
  ~StartBarrier() {
    Release();
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  StartBarrier(const StartBarrier&) = delete;
  StartBarrier& operator=(const StartBarrier&) = delete;

  // Lets every child go at once.
  void Release() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
  }
  // Reaps the children that have ended; the ones still running (or not yet
  // running the program).
  std::vector<pid_t> Running() {
    std::erase_if(children_, [](pid_t pid) {
      int status = 0;
      return ::waitpid(pid, &status, WNOHANG) == pid;
    });
    return children_;
  }
  std::size_t size() const { return children_.size(); }

 private:
  std::vector<pid_t> children_;
  int release_ = -1;
};

class ConcurrentStartsTest : public test::HttpsTest {
 protected:
  ConcurrentStartsTest() {
    TrustAlso(signers_.caFile());
    test::PrepareSteamStoreStart(env_, *server_, signers_.listed(), storeFolder(), kStartedProgramVersion);

    // The launcher, installed and current: a second copy hands over to the
    // first and ends, as the real one does.
    const json script = {{"storefront", "Steam"}, {"record", launcherRecord().string()}, {"exit_if_running", true}};
    test::InstallTestLauncher(launcherFolder(),
                              {.fileVersion = kLauncherVersion, .signer = &signers_.listed(), .script = script});
    // Its package is published too, so that a start that took the folder for
    // a crashed one would install it again.
    test::PublishMandatoryLauncher(*server_, signers_.listed(), kLauncherVersion, script, temp());
  }

  ~ConcurrentStartsTest() override {
    EndLauncher();
    starts_.clear();
    EXPECT_TRUE(test::SanitizerReportLines(machine() / "task_output.log").empty())
        << test::ReadFile(machine() / "task_output.log");
  }

  fs::path storeFolder() const { return temp() / "store" / "RAVO Launcher"; }
  fs::path installRoot() const { return home() / ".local" / "share" / "RAVO Launcher"; }
  fs::path launcherFolder() const { return installRoot() / (std::string("app-") + kLauncherVersion); }
  fs::path copyFolder() const { return installRoot() / (std::string("zov-") + kStartedProgramVersion); }
  fs::path launcherRecord() const { return temp() / "launcher.jsonl"; }
  fs::path mainLog() const { return home() / ".config" / "RAVO Launcher" / "Steam" / "tidewell.log"; }

  // Every run of the program: from the storefront's folder and its copy.
  std::vector<pid_t> Programs() const {
    std::vector<pid_t> pids = test::ProcessesOf(storeFolder() / "Tidewell.exe");
    for (pid_t pid : test::ProcessesOf(copyFolder() / "Tidewell.exe")) pids.push_back(pid);
    return pids;
  }
  std::size_t ProgramsRunning() const { return Programs().size(); }
  std::size_t LaunchersRunning() const { return test::ProcessesOf(launcherFolder() / "launcher.exe").size(); }

  // Ends the launcher; the run that watches it ends with it.
  void EndLauncher() {
    if (platform::HWND window = platform::FindWindowW(u"ravowndclassSteam", nullptr)) {
      platform::PostMessageW(window, test::kFakeLauncherExit, 0, 0);
    }
    test::WaitUntil([&] { return LaunchersRunning() == 0 && ProgramsRunning() == 0; }, std::chrono::seconds(60),
                    std::chrono::milliseconds(20));
  }

  std::string LogText() const {
    std::string text;
    for (const auto& entry : test::ReadMainLog(mainLog())) text += entry.level + " " + entry.message + "\n";
    return text;
  }

  test::LauncherSigners signers_{temp() / "pki"};
  std::vector<std::unique_ptr<StartBarrier>> starts_;
};

// How a round finds the machine, and how its starts relaunch.
struct Round {
  const char* name;
  // The launcher of the round before still runs, with its start marker, but
  // the program that started it has gone (ended or crashed): the next start
  // is the only copy of the program, and finds ".start" beside a launcher
  // that came up.
  bool launcherRunning;
  // No start can run its versioned copy (code 10): each runs on from the
  // storefront's folder, so many reach the version choice.
  bool relaunchFails;
};

TEST_F(ConcurrentStartsTest, TheLauncherFolderStaysWholeAndOneLauncherRuns) {
  std::vector<Round> rounds = {
      {"nothing runs", false, false},
      {"the launcher runs, its program has gone", true, false},
      {"nothing runs, relaunches fail", false, true},
      {"the launcher runs, its program has gone, relaunches fail", true, true},
  };
#ifdef RAVO_INSTRUMENTED_BUILD
  // Each round costs some forty program runs: the instrumented builds run two.
  rounds = {rounds[0], rounds[3]};
#endif
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.name);
    std::vector<pid_t> launcherBefore;
    if (round.launcherRunning) {
      // The run that watches the launcher of the round before ends as a crash would.
      for (const fs::path& copy : {storeFolder() / "Tidewell.exe", copyFolder() / "Tidewell.exe"}) {
        for (pid_t pid : test::ProcessesOf(copy)) ::kill(pid, SIGKILL);
      }
      ASSERT_TRUE(test::WaitUntil([&] { return ProgramsRunning() == 0; }));
      launcherBefore = test::ProcessesOf(launcherFolder() / "launcher.exe");
      ASSERT_EQ(launcherBefore.size(), 1u);
      // The start that started it leaves its marker only when it held the
      // launcher's instance mutex; when a concurrent start held it just
      // then, the launcher was started as the activation of an existing
      // one, without a marker. The round is about the marker: it is there.
      if (!fs::exists(launcherFolder() / kStartMarker)) test::WriteFile(launcherFolder() / kStartMarker, "");
    } else {
      // A launcher that came up removes its start marker; this one is ended.
      EndLauncher();
      ASSERT_EQ(ProgramsRunning() + LaunchersRunning(), 0u) << LogText();
      fs::remove(launcherFolder() / kStartMarker);
    }
    WriteMachineFacts(round.relaunchFails ? R"({"faults": [{"op": "spawn", "path": "zov-", "error": 13}]})" : "{}");
    starts_.push_back(std::make_unique<StartBarrier>(storeFolder() / "Tidewell.exe", storeFolder(), kStarts));
    StartBarrier& starts = *starts_.back();
    ASSERT_EQ(starts.size(), static_cast<std::size_t>(kStarts));
    starts.Release();
    // Every start has ended, or runs on as its copy or in its own folder; they
    // settle on one launcher, watched by at most one run of the program.
    const bool settled = test::WaitUntil(
        [&] {
          const std::vector<pid_t> starting = starts.Running();
          const std::vector<pid_t> programs = Programs();
          const std::vector<pid_t> launchers = test::ProcessesOf(launcherFolder() / "launcher.exe");
          if (launchers.size() != 1) return false;
          if (programs.empty()) return starting.empty();
          // The one left watches the launcher it started.
          return programs.size() == 1 && (starting.empty() || starting == programs) &&
                 test::CountProcessHandles(programs[0], launchers[0]) > 0;
        },
        std::chrono::seconds(120), std::chrono::milliseconds(20));
    ASSERT_TRUE(settled) << ProgramsRunning() << " programs, " << LaunchersRunning() << " launchers\n" << LogText();
    if (round.launcherRunning) {
      EXPECT_EQ(test::ProcessesOf(launcherFolder() / "launcher.exe"), launcherBefore) << "the running launcher stays";
    }

    EXPECT_EQ(test::ReadFile(launcherFolder() / ".install"), kLauncherVersion) << LogText();
    EXPECT_TRUE(fs::is_regular_file(launcherFolder() / ".crcmap"));
    EXPECT_TRUE(VerifyInstalledFiles(launcherFolder(), false)) << "the full check of every file\n" << LogText();
    const std::string log = LogText();
    EXPECT_THAT(log, Not(HasSubstr("Could not parse manifest file")));
    EXPECT_THAT(test::ReadFile(machine() / "message_boxes.jsonl"), Not(HasSubstr("Invalid program file")));
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace ravo
