/*
 * Provides the crash-test fixture that runs a program operation as a real process and ends it at
 * chosen points. The constructor writes a trust file and sets the environment so spawned programs
 * trust the test signer, and it turns off kill rules for this process. RunKillSchedule visits each
 * kill point by restoring state, arming a rule in the machine facts or a timer, and running. After
 * a kill it checks what the next start finds, then runs the operation to the end. The helpers
 * build signed launcher packages, install them, snapshot folders and check which folder the next
 * start uses and whether it is whole.
 */
#include "crash/crash_fixture.h"

#include <nlohmann/json.hpp>

#include "foundation/paths.h"
#include "foundation/process_facts.h"
#include "foundation/sha256.h"
#include "platform/environment.h"
#include "platform/fault_injection.h"
#include "platform/signature.h"
#include "support/spawned_process.h"
#include "support/test_launcher.h"
#include "support/test_time.h"
#include "support/zip_peers.h"
#include "updater/installed_files.h"
#include "updater/launcher_start_checks.h"
#include "updater/update_manifest.h"

namespace ravo::test {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Used when RAVO_CRASH_SEED is unset or empty.
constexpr unsigned kDefaultSeed = 2121;
// A walk that never ends means the program's calls are not counted at all.
constexpr int kMaxCallsPerOp = 1000;

}  // namespace

// Only the package's file name is appended, and it carries the version, so each build gets its own
// URL.
std::string LauncherBuild::PackageUrl() const {
  return "https://download.ravo.example/launcher/release/" + package.filename().string();
}

// For example, op "rename" with nth 3 gives "killed at rename #3", and a timed point of 250 gives
// "killed after 250 us".
std::string KillPoint::Describe() const {
  if (op.empty()) return "killed after " + std::to_string(delay.count()) + " us";
  return "killed at " + op + " #" + std::to_string(nth);
}

// Members initialise in declaration order: signer_ needs codeCa_ and mainLog_ needs logPath_, so
// reordering the fields breaks this.
CrashTest::CrashTest()
    : codeCa_(temp() / "pki", "Builds"),
      signer_(codeCa_.MakeSigner("builds")),
      logPath_(temp() / "tidewell.log"),
      mainLog_(logPath_) {
  // One trust file for the download service and the code signer.
  const fs::path trust = temp() / "trust.pem";
  WriteFile(trust, ReadFile(caFile_) + ReadFile(codeCa_.caFile()));
  env_.Set("RAVO_EXTRA_CA_FILE", trust.string());
  env_.Set("RAVO_SIGNER_THUMBPRINTS", signer_.thumbprint);
  // Setting these to nullopt clears them for the spawned programs, so none carries over from the
  // environment the tests run in.
  for (const char* name : {"RAVO_DOWNLOAD_HOST", "tarvilauncherupdateurl", "KXUPDATEINTERVAL"}) {
    env_.Set(name, std::nullopt);
  }
  // The kill rules of platform.json aim at the programs under test; this
  // process keeps rules of its own (none), so it never ends itself.
  platform::SetFaultRules({});
  // Each test starts with no patcher marked as running and no recorded start folder.
  SetPatcherAlreadyRunning(false);
  SetStartedLauncherFolder({});
}

// Undoes the process-wide settings so the next test starts clean.
CrashTest::~CrashTest() {
  platform::ClearFaultRules();
  SetStartedLauncherFolder({});
  SetPatcherPlatform("");
}

unsigned CrashTest::Seed() {
  auto text = platform::GetEnvironmentVariable("RAVO_CRASH_SEED");
  if (!text || text->empty()) return kDefaultSeed;
  // std::stoul throws on text without a leading number, which fails the test.
  return static_cast<unsigned>(std::stoul(*text));
}

int CrashTest::RunKillSchedule(const CrashOperation& operation, const KillSchedule& schedule) {
  const unsigned seed = Seed();
  // Mixing in the program name gives each program its own points under one seed. The same seed and
  // program repeat the same sequence.
  std::mt19937 generator(seed ^ static_cast<unsigned>(std::hash<std::string>()(operation.program)));
  int killed = 0;
  // One kill point: the run, what the next start finds, and the run to the
  // end that follows. False when the run finished before the point.
  auto visit = [&](const KillPoint& point) {
    SCOPED_TRACE(operation.program + " " + point.Describe() + " (RAVO_CRASH_SEED=" + std::to_string(seed) + ")");
    // Every point starts from the same state, whatever the previous run left.
    operation.restore();
    std::optional<std::chrono::microseconds> limit;
    if (point.op.empty()) {
      limit = point.delay;
    } else {
      // Arms a kill of the named process at its nth call of `op`. The facts are reset to "{}"
      // right after the run, so the checks and the finishing run are not killed.
      json rule = {{"op", point.op}, {"nth", point.nth}, {"kill", true}, {"process", operation.program}};
      WriteMachineFacts(json{{"faults", json::array({rule})}}.dump());
    }
    const bool wasKilled = operation.run(limit);
    WriteMachineFacts("{}");
    if (wasKilled) {
      ++killed;
      operation.checkAfterKill();
      // `run` returns true only when killed, so a true result here means the recovery run did not
      // finish.
      EXPECT_FALSE(operation.run(std::nullopt)) << "the run after the kill did not finish";
    }
    // Runs after every visit, whether the process was killed or finished first.
    operation.checkFinished();
    return wasKilled;
  };

  // With the default maxStride of 1, nth takes every value 1, 2, 3 and so on. With 3 it could go
  // 2, 3, 6, and so on.
  std::uniform_int_distribution<int> stride(1, schedule.maxStride);
  for (const std::string& op : schedule.ops) {
    for (int nth = stride(generator); nth <= kMaxCallsPerOp && !HasFailure(); nth += stride(generator)) {
      // A run that finished before the nth call means the op has fewer calls, so later points of
      // that kind are skipped.
      if (!visit(KillPoint{op, nth})) break;
    }
  }

  // The timed kills fall anywhere in a run, also between the file operations.
  operation.restore();
  const auto started = std::chrono::steady_clock::now();
  // This untimed run measures the length of a whole run and must finish.
  EXPECT_FALSE(operation.run(std::nullopt));
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  // Delays are drawn from 0 to the whole run time. A delay near the end may let the run finish,
  // and the loop still goes on.
  std::uniform_int_distribution<long long> delay(0, whole.count());
  for (int i = 0; i < schedule.timedKills && !HasFailure(); ++i) {
    visit(KillPoint{"", 0, std::chrono::microseconds(delay(generator))});
  }
  return killed;
}

void CrashTest::UseStorefront(const std::string& storefront) {
  storefront_ = storefront;
  SetPatcherPlatform(storefront);
  // This is checked only after SetPatcherPlatform has set the storefront.
  if (IsOwnStorePlatform()) {
    json registry = {{"HKLM\\Software\\KX\\RAVO Launcher",
                      {{"InstallPath", {{"type", "REG_SZ"}, {"data", RegisteredFolder().string()}}}}}};
    WriteFile(machine() / "registry.json", registry.dump());
    fs::create_directories(RegisteredFolder());
  }
}

LauncherBuild CrashTest::MakeBuild(const std::string& version, unsigned variant) {
  LauncherBuild build;
  build.version = version;
  const fs::path work = temp() / ("build-" + version);
  const fs::path tree = work / "tree";
  fs::create_directories(tree);

  const fs::path stamped = work / "launcher.stamped";
  const fs::path tool = BinPath("stamp_version");
  // Stamps the version into a copy of /bin/true. The signed copy becomes launcher.exe, which is
  // why the loop below skips that path.
  EXPECT_EQ(RunProgram(tool, {tool.string(), "/bin/true", stamped.string(), version}).exitCode, 0);
  std::string error;
  EXPECT_TRUE(platform::SignFileCopy(stamped, tree / "launcher.exe", signer_.keyFile, signer_.certFile, {}, &error))
      << error;
  build.files["launcher.exe"] = ReadFile(tree / "launcher.exe");

  // Assets of several sizes, some of them larger than one write of the
  // download or the install, in a few folders; texts that compress well.
  const unsigned v = variant;
  // The variant picks the letter: 'a' for 0 and 'b' for 1.
  build.files["data/strings.txt"] = std::string(20000, 'a' + static_cast<char>(v));
  build.files["data/assets/icons.bin"] = RandomBytes(3000, 11 + v);
  // A fixed seed, so these bytes are the same in every build.
  build.files["data/assets/sounds.bin"] = RandomBytes(70000, 12);
  build.files["data/assets/empty.bin"] = "";
  build.files["locales/en/texts.json"] = "{\"version\": \"" + version + "\"}";
  build.files["big/pack.bin"] = RandomBytes(300000, 13 + v);
  for (unsigned i = 0; i < 8; ++i) {
    build.files["data/levels/level" + std::to_string(i) + ".dat"] =
        RandomBytes(1000 + 500 * i, 100 + i + (i % 3 == 0 ? v : 0));
  }
  if (v == 0) {
    build.files["data/dropped.txt"] = "only in the first build";
  } else {
    build.files["data/added-" + std::to_string(v) + ".txt"] = "added by build " + version;
  }
  for (const auto& [path, bytes] : build.files) {
    if (path != "launcher.exe") WriteFile(tree / path, bytes);
  }

  build.package = work / ("launcher-" + version + ".zip");
  // Running zip from inside the tree keeps the stored paths relative. -X leaves out extra file
  // attributes.
  const auto zipped = RunCommand("cd " + ShellQuote(tree.string()) + " && zip -q -r -X " +
                                 ShellQuote(build.package.string()) + " .");
  EXPECT_EQ(zipped.exit_code, 0) << zipped.output;
  build.sha256 = HashFileSha256(build.package);
  return build;
}

int CrashTest::RunInstaller(const LauncherBuild& build, const fs::path& folder,
                            std::optional<std::chrono::microseconds> limit) {
  const fs::path installer = BinPath("RAVO_Installer.exe");
  const std::vector<std::string> args = {installer.string(), build.package.string(), folder.string(), "0"};
  // Without a limit, the run is bounded at 60 seconds through Limit.
  return RunProgramFor(installer, args, limit.value_or(Limit(std::chrono::seconds(60)))).exitCode;
}

VersionFolders CrashTest::InstallOldVersionFolder() {
  UseStorefront("Steam");
  // The new build is made but not installed; newFolder stays empty until the operation under test
  // creates it.
  VersionFolders folders{MakeBuild("1.0.0.1", 0), MakeBuild("2.0.0.1", 1), InstallRootFolder(true), {}, {}};
  folders.oldFolder = folders.root / "app-1.0.0.1";
  folders.newFolder = folders.root / "app-2.0.0.1";
  InstallBuild(folders.oldBuild, folders.oldFolder);
  return folders;
}

void CrashTest::ExpectStartsOldOrNew(const VersionFolders& folders) {
  const fs::path started = NextStartFolder();
  EXPECT_TRUE((started == folders.oldFolder && HoldsWhole(folders.oldFolder, folders.oldBuild)) ||
              (started == folders.newFolder && HoldsWhole(folders.newFolder, folders.newBuild)))
      << "started from " << started;
}

void CrashTest::ExpectStartsNew(const VersionFolders& folders) {
  EXPECT_EQ(NextStartFolder(), folders.newFolder);
  EXPECT_TRUE(HoldsWhole(folders.newFolder, folders.newBuild));
}

void CrashTest::InstallBuild(const LauncherBuild& build, const fs::path& folder) {
  fs::create_directories(folder);
  // ASSERT returns from this function on failure, so the callers' HasFailure checks must stop the
  // test.
  ASSERT_EQ(RunInstaller(build, folder), 0);
  ASSERT_TRUE(HoldsWhole(folder, build));
}

void CrashTest::Snapshot(const fs::path& folder) {
  const fs::path copy = temp() / "snapshots" / std::to_string(snapshots_.size());
  fs::create_directories(copy.parent_path());
  // A missing folder leaves no copy, so RestoreSnapshot leaves it missing again.
  if (fs::exists(folder)) fs::copy(folder, copy, fs::copy_options::recursive);
  snapshots_[folder] = copy;
}

void CrashTest::RestoreSnapshot(const fs::path& folder) {
  fs::remove_all(folder);
  // at() throws when the folder was never snapshotted.
  const fs::path& copy = snapshots_.at(folder);
  if (fs::exists(copy)) fs::copy(copy, folder, fs::copy_options::recursive);
}

fs::path CrashTest::NextStartFolder() {
  SetPatcherPlatform(storefront_);
  // Cleared first so a folder recorded by an earlier start is never reported.
  SetStartedLauncherFolder({});
  const bool started = StartLauncher(u"launcher.exe", false);
  EndStartedLauncher();
  return started ? StartedLauncherFolder() : fs::path();
}

bool CrashTest::HoldsWhole(const fs::path& folder, const LauncherBuild& build) {
  for (const auto& [path, bytes] : build.files) {
    std::error_code ec;
    // The error_code form reports a missing path as false instead of throwing. Files the build
    // does not list are not checked.
    if (!fs::is_regular_file(folder / path, ec) || ReadFile(folder / path) != bytes) return false;
  }
  return fs::is_regular_file(folder / kCrcMapFile) && VerifyInstalledFiles(folder, false);
}

}  // namespace ravo::test
