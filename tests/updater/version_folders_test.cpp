/*
 * Tests the install root's version folders: finding and sorting "prefix-a.b.c.d" names, choosing
 * the folder to start, pruning old folders and copying files into a folder. The fixture builds a
 * per-test machine with a certificate authority and a signer, and sets the environment so
 * launchers signed by that signer pass the signature check. Helpers create folders with the marker
 * files .install, .skip, .start and .staging and a signed or unsigned launcher.exe. Each test then
 * calls the code under test and checks both its result and the lines it wrote to the main log.
 * Fault rules from platform make a chosen removal or write fail; every test clears them right
 * after the call under test.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/process_facts.h"
#include "foundation/text.h"
#include "platform/fault_injection.h"
#include "platform/file_io.h"
#include "platform/signature.h"
#include "support/code_signing_ca.h"
#include "support/fifo_release.h"
#include "support/odd_entries.h"
#include "support/scoped_main_log.h"
#include "support/spawned_process.h"
#include "support/test_machine.h"
#include "support/test_time.h"
#include "updater/folder_locks.h"
#include "updater/version_folders.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using platform::WString;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Manifest URL passed as the selection source. A folder without .staging matches it and a folder
// with .staging does not, as the "staging: 0 file: 1" log line shows.
constexpr const char* kProductionManifest = "https://download.ravo.example/launcher/release/ravo_installer_shared.json";

// Converts the wide names to UTF-8 so ElementsAre can compare them with plain string literals.
std::vector<std::string> Utf8(const std::vector<WString>& names) {
  std::vector<std::string> out;
  for (const WString& n : names) out.push_back(Utf16ToUtf8(n));
  return out;
}

// The defaults describe an installed, signed folder with no skip, start or staging marker. Tests
// change single fields with designated initializers.
struct FolderSpec {
  bool install = true;
  bool skip = false;
  bool start = false;
  bool staging = false;
  bool signedExe = true;
};

// A per-test machine with a storefront, a trusted signer on the signer list,
// the main log in the test folder and the install root under LocalAppData.
class VersionFoldersTest : public test::MachineTest {
 protected:
  // ca_ is declared before signer_, so member initialization order creates the CA before
  // MakeSigner uses it.
  VersionFoldersTest() : ca_(temp() / "pki", "Folders"), signer_(ca_.MakeSigner("builds")) {
    // The extra CA file and the signer thumbprint make launchers signed by signer_ pass
    // verification.
    env_.Set("RAVO_EXTRA_CA_FILE", ca_.caFile().string());
    env_.Set("RAVO_SIGNER_THUMBPRINTS", signer_.thumbprint);
    env_.Set("RAVO_DOWNLOAD_HOST", std::nullopt);
    // Starts every test on the Steam platform, with no other copy running and no started launcher
    // folder recorded.
    SetPatcherPlatform("Steam");
    SetPatcherAlreadyRunning(false);
    SetStartedLauncherFolder({});
    root_ = InstallRootFolder(true);
    // A tiny shell script that exits 0; every launcher.exe the helpers place is a copy of it.
    test::WriteFile(temp() / "program", "#!/bin/sh\nexit 0\n");
  }
  ~VersionFoldersTest() override {
    // Clears the platform so the next test does not inherit Steam or another store.
    SetPatcherPlatform("");
  }

  // Reads the whole log, so a later check also sees lines written earlier in the same test.
  std::string Log() const { return test::ReadFile(logPath_); }

  // A signed (or unsigned) copy of a small program at `path`.
  void PutProgram(const fs::path& path, bool signedExe) {
    fs::create_directories(path.parent_path());
    if (signedExe) {
      std::string error;
      ASSERT_TRUE(platform::SignFileCopy(temp() / "program", path, signer_.keyFile, signer_.certFile, {}, &error)) << error;
    } else {
      fs::copy_file(temp() / "program", path, fs::copy_options::overwrite_existing);
    }
  }

  // A real program stamped with the version options, then signed into `path`.
  void PutStampedProgram(const fs::path& path, std::vector<std::string> options) {
    const fs::path stamped = temp() / "stamped";
    // The tool's name, input and output go in front of the caller's options. A test can then pass
    // just a version or full resource options.
    options.insert(options.begin(), {"stamp_version", test::BinPath("argv_echo").string(), stamped.string()});
    ASSERT_EQ(test::RunProgram(test::BinPath("stamp_version"), options).exitCode, 0);
    fs::create_directories(path.parent_path());
    std::string error;
    ASSERT_TRUE(platform::SignFileCopy(stamped, path, signer_.keyFile, signer_.certFile, {}, &error)) << error;
  }

  fs::path MakeLauncherFolder(const std::string& name, const FolderSpec& spec = {}) {
    fs::path folder = root_ / name;
    fs::create_directories(folder);
    if (spec.install) test::WriteFile(folder / ".install", "1.0.0.0");
    if (spec.skip) test::WriteFile(folder / ".skip", "");
    if (spec.start) test::WriteFile(folder / ".start", "");
    if (spec.staging) test::WriteFile(folder / ".staging", "");
    PutProgram(folder / "launcher.exe", spec.signedExe);
    return folder;
  }

  test::CodeSigningCa ca_;
  test::TestSigner signer_;
  // Declared before mainLog_, so the path exists when ScopedMainLog is constructed.
  fs::path logPath_ = temp() / "tidewell.log";
  test::ScopedMainLog mainLog_{logPath_};
  fs::path root_;
};

TEST_F(VersionFoldersTest, ListsByNumericVersionNewestFirst) {
  for (const char* name : {"app-1.2.0.10", "app-1.10.0.0", "app-1.9.0.0", "app-40000.0.0.0", "zov-9.0.0.0"}) {
    fs::create_directories(root_ / name);
  }
  test::WriteFile(root_ / "app-5.0.0.0", "a file, not a folder");
  EXPECT_THAT(Utf8(FindVersionFolders(root_, "app-", false)),
              ElementsAre("app-40000.0.0.0", "app-1.10.0.0", "app-1.9.0.0", "app-1.2.0.10"));

  std::vector<WString> names = {u"zov-1.10.0.0", u"zov-1.2.0.10", u"zov-1.9.0.0"};
  // The same kind of names come out oldest first from this call.
  SortVersionFolders(names, "zov-", false);
  EXPECT_THAT(Utf8(names), ElementsAre("zov-1.2.0.10", "zov-1.9.0.0", "zov-1.10.0.0"));
  // The prefix is removed only when it is there; a name without it is returned unchanged.
  EXPECT_EQ(StripVersionPrefix("zov-", u"zov-1.2.3.4"), "1.2.3.4");
  EXPECT_EQ(StripVersionPrefix("zov-", u"1.2.3.4"), "1.2.3.4");
}

TEST_F(VersionFoldersTest, NamesThatAreNoVersionAreSkippedAndLogged) {
  for (const char* name : {"app-1.2.x.4", "app-latest", "app-1.2.3", "app-1.2.3.70000", "app-1.2.3.4.5", "app-2.0.0.0"}) {
    fs::create_directories(root_ / name);
  }
  EXPECT_THAT(Utf8(FindVersionFolders(root_, "app-", false)), ElementsAre("app-2.0.0.0"));
  EXPECT_THAT(Log(), HasSubstr("Skipping directory " + (root_ / "app-1.2.x.4").string() + " - not a version"));
  EXPECT_THAT(Log(), HasSubstr("Skipping directory " + (root_ / "app-latest").string() + " - not a version"));
}

TEST_F(VersionFoldersTest, RequireInstalledNeedsInstallFileAndNoSkipFile) {
  MakeLauncherFolder("app-4.0.0.0", {.install = false});
  MakeLauncherFolder("app-3.0.0.0", {.skip = true});
  MakeLauncherFolder("app-2.0.0.0");
  fs::create_directories(root_ / "app-1.0.0.0" / ".install");  // a folder, not a marker file
  fs::create_directories(root_ / "app-1.5.0.0" / ".skip");
  test::WriteFile(root_ / "app-1.5.0.0" / ".install", "");
  EXPECT_THAT(Utf8(FindVersionFolders(root_, "app-", true)), ElementsAre("app-2.0.0.0", "app-1.5.0.0"));
}

TEST_F(VersionFoldersTest, MissingBaseIsLoggedAndGivesNothing) {
  // A base that does not exist gives an empty list and a log line, not an exception.
  EXPECT_TRUE(FindVersionFolders(temp() / "nowhere", "app-", false).empty());
  EXPECT_THAT(Log(), HasSubstr("Could not enumerate directories"));
}

TEST_F(VersionFoldersTest, SelectsNewestQualifyingFolder) {
  MakeLauncherFolder("app-1.2.0.10");
  fs::path newer = MakeLauncherFolder("app-1.10.0.0");
  MakeLauncherFolder("app-2.0.0.0", {.install = false});
  MakeLauncherFolder("app-3.0.0.0", {.skip = true});
  // The directory scan, the default root and LauncherFolder all name the same folder.
  EXPECT_EQ(SelectInstalledVersionIn(root_, {false, kProductionManifest}), newer);
  EXPECT_EQ(SelectInstalledVersion(false), newer);
  EXPECT_EQ(LauncherFolder(), newer);
}

TEST_F(VersionFoldersTest, CrashMarkerSkipsUnlessAnotherCopyRuns) {
  fs::path older = MakeLauncherFolder("app-1.0.0.0");
  fs::path crashed = MakeLauncherFolder("app-2.0.0.0", {.start = true});
  EXPECT_EQ(SelectInstalledVersionIn(root_, {false, kProductionManifest}), older);
  EXPECT_THAT(Log(), HasSubstr("Skipping directory " + crashed.string() + " due to a previous crash"));

  // With the first option set to true, a folder with a crash marker is accepted.
  EXPECT_EQ(SelectInstalledVersionIn(root_, {true, kProductionManifest}), crashed);
  SetPatcherAlreadyRunning(true);
  // The same folder is accepted when another copy of the patcher already runs.
  EXPECT_EQ(SelectInstalledVersion(false), crashed);
}

// ".start" stays behind every launcher that came up from a Steam or Epic
// install: while that launcher runs from the folder, it marks no crash, also
// for the only copy of the program, and the folder is never pruned.
TEST_F(VersionFoldersTest, AStartMarkerBesideALauncherThatRunsIsNoCrash) {
  const fs::path older = MakeLauncherFolder("app-1.0.0.0");
  const fs::path running = MakeLauncherFolder("app-2.0.0.0", {.start = true});
  // The launcher that runs: a signed program that waits.
  std::string error;
  // /bin/sleep is signed into launcher.exe so the running process's image lies in that folder; the
  // argument 600 keeps it alive.
  ASSERT_TRUE(platform::SignFileCopy("/bin/sleep", running / "launcher.exe", signer_.keyFile, signer_.certFile, {},
                                     &error))
      << error;
  test::SpawnedProcess launcher(running / "launcher.exe", {"launcher.exe", "600"});
  // The spawn completes asynchronously, so the test polls until the launcher is seen running from
  // the folder.
  ASSERT_TRUE(test::WaitUntil([&] { return LauncherRunsFrom(running); }));
  EXPECT_FALSE(LauncherRunsFrom(older));

  EXPECT_EQ(SelectInstalledVersion(false), running);
  EXPECT_THAT(Log(), HasSubstr("Keeping directory " + running.string() + ": its launcher runs"));
  // Only SelectInstalledVersion consults the process list. Without it, the .start marker makes the
  // running folder look crashed.
  EXPECT_EQ(SelectInstalledVersionIn(root_, {false, kProductionManifest}), older) << "without the process list";

  for (const char* name : {"app-3.0.0.0", "app-4.0.0.0", "app-5.0.0.0"}) fs::create_directories(root_ / name);
  PruneVersionFoldersIn(root_, "app-", {});
  EXPECT_TRUE(fs::exists(running));
  EXPECT_FALSE(fs::exists(older));

  launcher.Kill();
  launcher.Wait();
  EXPECT_FALSE(LauncherRunsFrom(running));
  // The marker stays after the kill. Folders 3 to 5 have no .install and the older one was pruned,
  // so nothing qualifies and the root is returned.
  EXPECT_EQ(SelectInstalledVersion(false), root_) << "a launcher that is gone left a crash marker";
}

TEST_F(VersionFoldersTest, UnsignedLauncherIsABuildMismatch) {
  fs::path older = MakeLauncherFolder("app-1.0.0.0");
  fs::path unsignedFolder = MakeLauncherFolder("app-2.0.0.0", {.signedExe = false});
  // An unsigned launcher.exe disqualifies its folder even when it is the newest.
  EXPECT_EQ(SelectInstalledVersionIn(root_, {false, kProductionManifest}), older);
  EXPECT_THAT(Log(), HasSubstr("Skipping directory " + unsignedFolder.string() + " - build mismatch"));
}

TEST_F(VersionFoldersTest, DeploymentMustMatchStagingMarker) {
  fs::path production = MakeLauncherFolder("app-1.0.0.0");
  fs::path staging = MakeLauncherFolder("app-2.0.0.0", {.staging = true});
  EXPECT_EQ(SelectInstalledVersion(false), production);
  EXPECT_THAT(Log(), HasSubstr("Skipping directory " + staging.string() + " - deployment mismatch (staging: 0 file: 1 source: " +
                               kProductionManifest));

  const std::string stagingUrl = "https://download-staging.ravo.example/launcher/release/ravo_installer_shared.json";
  // With the staging URL as source, only the folder marked .staging matches.
  EXPECT_EQ(SelectInstalledVersionIn(root_, {false, stagingUrl}), staging);
  fs::remove(staging / ".staging");
  // Once the marker is removed, neither folder matches the staging source, so the root is
  // returned.
  EXPECT_EQ(SelectInstalledVersionIn(root_, {false, stagingUrl}), root_);
  EXPECT_THAT(Log(), HasSubstr(" - deployment mismatch (staging: 1 file: 0 source: " + stagingUrl));
}

TEST_F(VersionFoldersTest, NoQualifyingFolderGivesTheRoot) {
  MakeLauncherFolder("app-1.0.0.0", {.install = false});
  EXPECT_EQ(SelectInstalledVersion(false), root_);
  // The root holds no launcher.exe, so both the version number and its text are empty.
  EXPECT_EQ(LauncherVersion(), 0u);  // no launcher.exe in the root
  EXPECT_TRUE(LauncherVersionText().empty());
}

TEST_F(VersionFoldersTest, OwnStoreUsesRegisteredFolderUnchecked) {
  // A platform other than Steam reads InstallPath from the registry and returns it without
  // checking that it exists.
  SetPatcherPlatform("Tarvi Launcher");
  fs::path registered = temp() / "own store install";
  test::WriteFile(machine() / "registry.json",
                  R"({"HKLM\\Software\\KX\\RAVO Launcher": {"InstallPath": {"type": "REG_SZ", "data": ")" +
                      registered.string() + R"("}}})");
  EXPECT_EQ(SelectInstalledVersion(false), registered);
  EXPECT_EQ(LauncherFolder(), registered);
  // Forced local, the own store also looks at the per-user version folders.
  fs::path local = MakeLauncherFolder("app-1.0.0.0");
  // Passing true makes the same platform choose among the version folders instead.
  EXPECT_EQ(SelectInstalledVersion(true), local);
}

TEST_F(VersionFoldersTest, LauncherWithoutVersionResourceHasVersionZero) {
  MakeLauncherFolder("app-1.0.0.0");
  // The shell script carries no version resource, so the version reads as 0.
  EXPECT_EQ(LauncherVersion(), 0u);
  EXPECT_TRUE(LauncherVersionText().empty());
}

TEST_F(VersionFoldersTest, LauncherVersionIsReadFromTheSignedLauncher) {
  PutStampedProgram(root_ / "app-1.10.0.0" / "launcher.exe", {"1.10.0.7"});
  test::WriteFile(root_ / "app-1.10.0.0" / ".install", "1.10.0.7");
  EXPECT_EQ(Utf16ToUtf8(LauncherVersionText()), "1.10.0.7");
  // LauncherVersion equals ParseVersion of the same text, so 1.10 stays ten, not one.
  EXPECT_EQ(LauncherVersion(), ParseVersion("1.10.0.7"));
  // The signed, stamped program still runs.
  auto run = test::RunProgram(root_ / "app-1.10.0.0" / "launcher.exe", {"launcher.exe"});
  EXPECT_EQ(run.exitCode, 0);
}

TEST_F(VersionFoldersTest, LauncherVersionLetsParseErrorsThrough) {
  PutStampedProgram(root_ / "app-2.0.0.0" / "launcher.exe",
                    {"--string", "040904B0", "FileVersion", "1.2.x.4", "--translation", "0409:04B0"});
  test::WriteFile(root_ / "app-2.0.0.0" / ".install", "1.2.x.4");
  EXPECT_EQ(Utf16ToUtf8(LauncherVersionText()), "1.2.x.4");
  // The text is returned as stamped; only the numeric parse throws, instead of falling back to 0.
  EXPECT_THROW(LauncherVersion(), std::invalid_argument);
}

TEST_F(VersionFoldersTest, NewestPatcherCopySkipsUnsignedCopies) {
  PutProgram(root_ / "zov-3.0.0.0" / "Tidewell.exe", false);
  PutStampedProgram(root_ / "zov-2.0.0.0" / "Tidewell.exe", {"2.0.0.0"});
  PutProgram(root_ / "zov-1.0.0.0" / "Tidewell.exe", true);
  PatcherCopy copy = NewestPatcherCopy();
  EXPECT_EQ(Utf16ToUtf8(copy.Folder), (root_ / "zov-2.0.0.0").string());
  EXPECT_EQ(Utf16ToUtf8(copy.Version), "2.0.0.0");

  fs::remove_all(root_ / "zov-2.0.0.0");
  fs::remove_all(root_ / "zov-1.0.0.0");
  // With only the unsigned copy left, both fields come back empty.
  copy = NewestPatcherCopy();
  EXPECT_TRUE(copy.Folder.empty());
  EXPECT_TRUE(copy.Version.empty());
}

TEST_F(VersionFoldersTest, PruningKeepsNewestThreeAndLogsEachStep) {
  for (const char* name : {"zov-1.10.0.0", "zov-1.2.0.10", "zov-1.9.0.0", "zov-2.0.0.0", "zov-1.0.0.0", "app-0.1.0.0"}) {
    fs::create_directories(root_ / name);
  }
  // A folder with files in it is deleted as a whole.
  test::WriteFile(root_ / "zov-1.0.0.0" / "unfinished" / "file", "x");
  PruneVersionFoldersIn(root_, "zov-", {});
  // Of five zov- folders, the three newest remain; the app- folder has another prefix and is
  // untouched.
  EXPECT_THAT(Utf8(FindVersionFolders(root_, "zov-", false)), ElementsAre("zov-2.0.0.0", "zov-1.10.0.0", "zov-1.9.0.0"));
  EXPECT_TRUE(fs::exists(root_ / "app-0.1.0.0"));
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("Found 5 versions"));
  EXPECT_THAT(log, HasSubstr("Deleting " + (root_ / "zov-1.0.0.0").string()));
  EXPECT_THAT(log, HasSubstr("Deleting " + (root_ / "zov-1.2.0.10").string()));
  EXPECT_THAT(log, HasSubstr("Remaining versions: 3"));
  EXPECT_LT(log.find("zov-1.0.0.0"), log.find("Deleting " + (root_ / "zov-1.2.0.10").string()));
}

TEST_F(VersionFoldersTest, PruningThreeOrFewerOnlyCounts) {
  fs::create_directories(root_ / "app-1.0.0.0");
  fs::create_directories(root_ / "app-2.0.0.0");
  PruneVersionFolders("app-");
  EXPECT_THAT(Log(), HasSubstr("Found 2 versions"));
  EXPECT_THAT(Log(), HasSubstr("Remaining versions: 2"));
  EXPECT_THAT(Log(), Not(HasSubstr("Deleting")));

  PruneVersionFolders("zov-");
  EXPECT_THAT(Log(), HasSubstr("No older versions found"));
  // A base that does not exist only returns; nothing is thrown.
  PruneVersionFoldersIn(temp() / "nowhere", "zov-", {});  // not a folder: nothing, no crash
}

TEST_F(VersionFoldersTest, PruningNeverDeletesFoldersInUseOrNamesThatAreNoVersion) {
  for (const char* name : {"app-1.0.0.0", "app-2.0.0.0", "app-3.0.0.0", "app-4.0.0.0", "app-5.0.0.0", "app-old"}) {
    fs::create_directories(root_ / name);
  }
  SetStartedLauncherFolder(root_ / "app-1.0.0.0");
  PruneVersionFolders("app-");
  EXPECT_THAT(Utf8(FindVersionFolders(root_, "app-", false)),
              ElementsAre("app-5.0.0.0", "app-4.0.0.0", "app-3.0.0.0", "app-1.0.0.0"));
  EXPECT_TRUE(fs::exists(root_ / "app-old"));
  EXPECT_THAT(Log(), HasSubstr("Keeping " + (root_ / "app-1.0.0.0").string() + " - in use"));
  EXPECT_THAT(Log(), HasSubstr("Remaining versions: 4"));

  // The running program's own folder, named by another spelling of its path.
  fs::path running = root_ / "app-0.5.0.0";
  fs::create_directories(running);
  PruneVersionFoldersIn(root_, "app-", {root_ / "." / "app-0.5.0.0"});
  EXPECT_TRUE(fs::exists(running));
  EXPECT_FALSE(fs::exists(root_ / "app-1.0.0.0"));
  EXPECT_TRUE(fs::exists(root_ / "app-3.0.0.0"));
}

// A link named as an old version folder is pruned as a link: what it points
// to keeps its markers and files.
TEST_F(VersionFoldersTest, PruningRemovesALinkInAVersionFoldersPlaceAsItself) {
  for (const char* name : {"app-2.0.0.0", "app-3.0.0.0", "app-4.0.0.0"}) fs::create_directories(root_ / name);
  const fs::path elsewhere = temp() / "elsewhere";
  test::WriteFile(elsewhere / ".install", "1.0.0.0");
  test::WriteFile(elsewhere / ".complete", "1.0.0.0");
  test::WriteFile(elsewhere / "launcher.exe", "another launcher");
  // The link is the oldest of four names, so pruning deletes it.
  fs::create_symlink(elsewhere, root_ / "app-1.0.0.0");
  PruneVersionFoldersIn(root_, "app-", {});
  EXPECT_THAT(Log(), HasSubstr("Deleting " + (root_ / "app-1.0.0.0").string()));
  // symlink_status checks the link itself, which would still show it if only its target's contents
  // had been cleared.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "app-1.0.0.0")));
  EXPECT_EQ(test::ReadFile(elsewhere / ".install"), "1.0.0.0");
  EXPECT_EQ(test::ReadFile(elsewhere / ".complete"), "1.0.0.0");
  EXPECT_EQ(test::ReadFile(elsewhere / "launcher.exe"), "another launcher");
}

// Whichever removal a deletion stops at (a crash, a file in use), a folder
// that has lost any of its files no longer counts as installed or staged.
TEST_F(VersionFoldersTest, ADeletionCutShortLeavesNoInstalledFolder) {
  // Each pass makes the nth removal fail, n = 1, 2, …, until removal succeeds. The folder is
  // rebuilt on every pass.
  for (std::uint64_t failing = 1;; ++failing) {
    const fs::path folder = MakeLauncherFolder("app-2.0.0.0");
    test::WriteFile(folder / ".complete", "2.0.0.0");
    test::WriteFile(folder / "data" / "a.bin", "a");
    test::WriteFile(folder / "data" / "b.bin", "b");
    platform::FaultRule rule;
    rule.op = platform::FaultOp::kRemove;
    rule.nth = failing;
    platform::SetFaultRules({rule});
    std::error_code error;
    const bool removed = RemoveVersionFolder(folder, error);
    platform::ClearFaultRules();
    if (removed) {
      EXPECT_FALSE(fs::exists(folder));
      // Removal can only succeed after more than five removals were allowed to run.
      EXPECT_GT(failing, 5u);
      break;
    }
    // A failed removal reports EACCES through the error code.
    EXPECT_EQ(error.value(), EACCES);
    const bool whole = fs::exists(folder / "launcher.exe") && fs::exists(folder / "data" / "a.bin") &&
                       fs::exists(folder / "data" / "b.bin");
    // While all three files still exist nothing is checked; once any is gone, the folder must be
    // neither installed nor complete.
    if (!whole) {
      EXPECT_TRUE(FindVersionFolders(root_, "app-", true).empty()) << "stopped at removal " << failing;
      EXPECT_FALSE(fs::exists(folder / ".complete")) << "stopped at removal " << failing;
    }
    // Clears what is left so the next pass starts from a fresh folder.
    fs::remove_all(folder);
  }
}

TEST_F(VersionFoldersTest, CopyFileIfMissingCopiesOnceAndReportsRequiredSources) {
  fs::path source = temp() / "src";
  fs::path target = temp() / "dst";
  fs::create_directories(target);
  test::WriteFile(source / "Tidewell.exe", "program");
  CopyFileIfMissing("Tidewell.exe", source, target, true);
  EXPECT_EQ(test::ReadFile(target / "Tidewell.exe"), "program");
  EXPECT_THAT(Log(), HasSubstr("Copying " + (source / "Tidewell.exe").string() + " to " + target.string()));

  test::WriteFile(source / "Tidewell.exe", "newer program");
  // A target that already exists is never overwritten, even by a newer source.
  CopyFileIfMissing("Tidewell.exe", source, target, true);
  EXPECT_EQ(test::ReadFile(target / "Tidewell.exe"), "program");
  EXPECT_THAT(Log(), HasSubstr("Skipping file " + (target / "Tidewell.exe").string()));

  // A missing source is silent when the last argument is false and logged when it is true; either
  // way nothing is copied.
  CopyFileIfMissing("steam_api.dll", source, target, false);
  EXPECT_THAT(Log(), Not(HasSubstr("steam_api.dll")));
  CopyFileIfMissing("steam_api.dll", source, target, true);
  EXPECT_THAT(Log(), HasSubstr("File " + (source / "steam_api.dll").string() + " does not exist"));
  EXPECT_FALSE(fs::exists(target / "steam_api.dll"));
}

// The copy goes into a folder of the program's own: what stands in its place
// and is no file of this user is removed with a line naming it and the copy
// is made, never through a link and never waiting on a FIFO.
TEST_F(VersionFoldersTest, CopyFileIfMissingReplacesAnOddEntryInItsPlace) {
  const fs::path source = temp() / "src";
  const fs::path target = temp() / "zov-1.0.0.0";
  test::WriteFile(source / "Tidewell.exe", "program");
  for (const test::OddEntry kind : test::OddEntryKinds()) {
    SCOPED_TRACE(test::OddEntryTrace(kind));
    fs::remove_all(target);
    fs::create_directories(target);
    // The log is emptied for each kind, so the "Removing" line checked below belongs to this kind.
    test::WriteFile(logPath_, "");
    const fs::path outside = temp() / "outside" / test::OddEntryTrace(kind);
    test::MakeOddEntry(target / "Tidewell.exe", kind, outside);
    bool copied = false;
    const auto copy = [&] { copied = CopyFileIfMissing("Tidewell.exe", source, target, true); };
    // For a FIFO the copy is wrapped so it must finish without any reader opening the pipe.
    if (kind == test::OddEntry::kFifo) {
      EXPECT_TRUE(test::EndsWithoutAReader(target / "Tidewell.exe", copy));
    } else {
      copy();
    }
    EXPECT_TRUE(copied);
    // symlink_status makes sure the result is a regular file itself, not a link to one.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target / "Tidewell.exe")));
    EXPECT_EQ(platform::ReadRegularFile(target / "Tidewell.exe").bytes, "program");
    EXPECT_THAT(Log(), HasSubstr("Removing " + (target / "Tidewell.exe").string() + ": " +
                                 test::OddEntryDescription(kind) + " in place of a copied file"));
    if (kind == test::OddEntry::kLink) {
      // The file the link pointed to keeps its text, so the copy did not write through the link.
      EXPECT_EQ(test::ReadFile(outside / "Tidewell.exe.linked"), test::LinkedFileText());
    }
  }
}

// A copy cut short by a kill leaves its temporary file beside the target
// for good once a whole copy is there, which no later copy replaces: each
// call removes those whose writers have ended. A copy that fails says why
// and leaves nothing of itself.
TEST_F(VersionFoldersTest, CopyFileIfMissingRemovesWhatKilledCopiesLeftAndLogsAFailedCopy) {
  const fs::path source = temp() / "src";
  const fs::path target = temp() / "zov-1.0.0.0";
  test::WriteFile(source / "Tidewell.exe", "program");
  test::WriteFile(target / "Tidewell.exe", "program");
  test::WriteFile(target / "Tidewell.exe.0123456789ab.tmp", "half a prog");
  test::WriteFile(target / "other.0123456789ab.tmp", "another file's");
  // The call returns true when the file is already there. It still removes the stale Tidewell.exe
  // temporary file and leaves the other file's.
  EXPECT_TRUE(CopyFileIfMissing("Tidewell.exe", source, target, true));
  EXPECT_THAT(Log(), HasSubstr("Skipping file " + (target / "Tidewell.exe").string()));
  EXPECT_FALSE(fs::exists(target / "Tidewell.exe.0123456789ab.tmp"));
  EXPECT_TRUE(fs::exists(target / "other.0123456789ab.tmp"));

  fs::remove(target / "Tidewell.exe");
  platform::FaultRule full;
  full.op = platform::FaultOp::kWrite;
  // Every write to Tidewell.exe fails with ENOSPC, so the copy returns false and logs the errno
  // with its message.
  full.path = "Tidewell.exe";
  full.error = ENOSPC;
  platform::SetFaultRules({full});
  EXPECT_FALSE(CopyFileIfMissing("Tidewell.exe", source, target, true));
  platform::ClearFaultRules();
  EXPECT_THAT(Log(), HasSubstr("Could not copy " + (source / "Tidewell.exe").string() + " to " + target.string() +
                               " - err: 28 (No space left on device)"));
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(target)) left.push_back(entry.path().filename());
  // The failed copy removed its own temporary file; only the other file's temporary file remains.
  EXPECT_EQ(left, std::vector<fs::path>{"other.0123456789ab.tmp"});
}

}  // namespace
}  // namespace ravo
