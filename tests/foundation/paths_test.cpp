/*
 * Tests the path helpers against a per-test machine from test::MachineTest: folders chosen by the
 * storefront and drm texts, XDG-based known folders, the install path read from registry.json in
 * the machine folder, temp-folder probing, case-free comparison, file checks and text-mode reads.
 * PathsTest gives the expected default folders under home() and writes one registry value per
 * call, so each test picks its own registration.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "foundation/paths.h"
#include "foundation/process_facts.h"
#include "support/test_machine.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;

// A stand-in machine per test, with the storefront and drm texts restored.
class PathsTest : public test::MachineTest {
 protected:
  // PatcherPlatform and DrmStartOption are process-wide, so they are saved here and put back in
  // the destructor; without that, a test's Set calls would change the folders every later test
  // sees.
  PathsTest() : savedPlatform_(PatcherPlatform()), savedDrm_(DrmStartOption()) {}
  ~PathsTest() override {
    SetPatcherPlatform(savedPlatform_);
    SetDrmStartOption(savedDrm_);
  }
  fs::path roaming() const { return home() / ".config"; }
  fs::path local() const { return home() / ".local/share"; }
  // Each call rewrites the whole registry.json, so only the latest value exists; valueJson goes
  // into the JSON as it stands and must already be a complete value object.
  void RegisterInstallPath(const std::string& valueJson) {
    test::WriteFile(machine() / "registry.json",
                    R"({"HKLM\\Software\\KX\\RAVO Launcher": {"InstallPath": )" + valueJson + "}}");
  }

 private:
  std::string savedPlatform_;
  std::string savedDrm_;
};

TEST_F(PathsTest, FoldersPerStorefront) {
  const fs::path installed = temp() / "Program Files" / "RAVO Launcher";
  RegisterInstallPath(R"({"type": "REG_SZ", "data": ")" + installed.string() + R"("})");
  struct Case {
    std::string platform;
    fs::path userData;
    fs::path installRoot;
  };
  // Steam and Epic get their own user-data subfolder and the local folder as install root; the own
  // store gets the bare roaming folder and the registered path.
  const Case cases[] = {
      {"Steam", roaming() / "RAVO Launcher" / "Steam", local() / "RAVO Launcher"},
      {"Epic", roaming() / "RAVO Launcher" / "Epic", local() / "RAVO Launcher"},
      {"Tarvi Launcher", roaming() / "RAVO Launcher", installed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    SetPatcherPlatform(c.platform);
    EXPECT_EQ(UserDataFolder("RAVO Launcher"), c.userData);
    EXPECT_TRUE(fs::is_directory(c.userData));
    EXPECT_EQ(InstallRootFolder(false), c.installRoot);
    // Passing true gives the local folder in each case and creates it, whatever the storefront.
    EXPECT_EQ(InstallRootFolder(true), local() / "RAVO Launcher");
    EXPECT_TRUE(fs::is_directory(local() / "RAVO Launcher"));
  }
  EXPECT_FALSE(fs::exists(installed)) << "the registered folder is never created";
}

TEST_F(PathsTest, NewUserDataFoldersArePrivate) {
  // The log, ".args" and saved reports live here and can hold login codes.
  fs::remove_all(roaming());
  SetPatcherPlatform("Epic");
  // The storefront and drm texts differ so that UserDataFolder and GetAppDataFolder each create a
  // separate subfolder.
  SetDrmStartOption("Steam");
  ASSERT_EQ(UserDataFolder("RAVO Launcher"), roaming() / "RAVO Launcher" / "Epic");
  ASSERT_EQ(GetAppDataFolder(), roaming() / "RAVO Launcher" / "Steam");
  for (const fs::path& folder : {roaming(), roaming() / "RAVO Launcher", roaming() / "RAVO Launcher" / "Epic",
                                 roaming() / "RAVO Launcher" / "Steam"}) {
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all) << folder;
  }
}

TEST_F(PathsTest, NoStorefrontYet) {
  SetPatcherPlatform("");
  EXPECT_EQ(UserDataFolder("RAVO Launcher"), roaming() / "RAVO Launcher");
  // try/catch rather than EXPECT_THROW, so that the message text can be checked as well.
  try {
    InstallRootFolder(true);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "DRM not defined");
  }
}

TEST_F(PathsTest, OwnStoreWithoutRegistrationHasNoInstallRoot) {
  SetPatcherPlatform("Tarvi Launcher");
  // With no registry file, the own store has no install root and nothing is created; only true
  // yields and creates the local folder.
  EXPECT_EQ(InstallRootFolder(false), fs::path());
  EXPECT_FALSE(fs::exists(local() / "RAVO Launcher"));
  EXPECT_EQ(InstallRootFolder(true), local() / "RAVO Launcher");
}

// GetAppDataFolder follows the drm option, not the storefront text: empty throws, Steam adds a
// subfolder, the own store uses the bare launcher folder.
TEST_F(PathsTest, ServicesFolderFollowsTheDrmStartOption) {
  SetDrmStartOption("");
  EXPECT_THROW(GetAppDataFolder(), std::runtime_error);
  SetDrmStartOption("Steam");
  EXPECT_EQ(GetAppDataFolder(), roaming() / "RAVO Launcher" / "Steam");
  SetDrmStartOption("Tarvi Launcher");
  EXPECT_EQ(GetAppDataFolder(), roaming() / "RAVO Launcher");
  // The Steam folder made by the earlier call is left in place when the option changes.
  EXPECT_TRUE(fs::is_directory(roaming() / "RAVO Launcher" / "Steam"));
}

TEST_F(PathsTest, KnownFoldersFollowXdgAndIgnoreRelativeValues) {
  EXPECT_EQ(RoamingAppDataFolder(), roaming());
  EXPECT_EQ(LocalAppDataFolder(), local());
  // A relative XDG value is ignored like an unset one, so both folders fall back to their defaults
  // under home.
  env_.Set("XDG_CONFIG_HOME", "relative/config");
  env_.Set("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(RoamingAppDataFolder(), home() / ".config");
  EXPECT_EQ(LocalAppDataFolder(), home() / ".local" / "share");
  env_.Set("XDG_CONFIG_HOME", (temp() / "cfg").string());
  EXPECT_EQ(RoamingAppDataFolder(), temp() / "cfg");
}

TEST_F(PathsTest, RegisteredInstallPathIsReadOnlyAsTextWithData) {
  EXPECT_EQ(RegisteredInstallPath(), fs::path());  // no registry file
  RegisterInstallPath(R"({"type": "REG_SZ", "data": "/opt/Ravo Launcher"})");
  EXPECT_EQ(RegisteredInstallPath(), fs::path("/opt/Ravo Launcher"));
  // Only a REG_SZ value with a data field gives a path; another type or missing data gives an
  // empty path.
  RegisterInstallPath(R"({"type": "REG_DWORD", "data": 7})");
  EXPECT_EQ(RegisteredInstallPath(), fs::path());
  RegisterInstallPath(R"({"type": "REG_SZ"})");
  EXPECT_EQ(RegisteredInstallPath(), fs::path());
  // Key and value names match without case, as in the registry.
  test::WriteFile(machine() / "registry.json",
                  R"({"hkey_local_machine\\SOFTWARE\\kx\\ravo launcher": {"installpath": {"type": "REG_SZ", "data": "/x"}}})");
  EXPECT_EQ(RegisteredInstallPath(), fs::path("/x"));
}

TEST_F(PathsTest, RegisteredFolderComparesWithoutCaseButWithoutNormalising) {
  EXPECT_FALSE(IsRegisteredInstallPath(fs::path()));
  RegisterInstallPath(R"({"type": "REG_SZ", "data": "/Games/RAVO Launcher"})");
  // Case is ignored, but a trailing or doubled slash makes the paths differ, since neither side is
  // normalised.
  EXPECT_TRUE(IsRegisteredInstallPath("/games/ravo launcher"));
  EXPECT_FALSE(IsRegisteredInstallPath("/Games/RAVO Launcher/"));
  EXPECT_FALSE(IsRegisteredInstallPath("/Games//RAVO Launcher"));
}

TEST_F(PathsTest, TempFolderIsPerUserAndLeftEmpty) {
  const fs::path temp = WritableTempFolder();
  EXPECT_EQ(temp, local() / "Temp");
  EXPECT_TRUE(fs::is_empty(temp)) << "the probe file is removed";
  // Masking with perms::all drops the special bits, so only the 0700 mode is compared.
  EXPECT_EQ(fs::status(temp).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(PathsTest, TempFolderFallsBackToRoamingItself) {
  test::WriteFile(local() / "Temp", "a file where the folder should be");
  // A file where the Temp folder belongs gives the roaming folder itself, not a subfolder of it,
  // and the file is left alone.
  EXPECT_EQ(WritableTempFolder(), roaming());
  EXPECT_EQ(test::ReadFile(local() / "Temp"), "a file where the folder should be");
}

TEST_F(PathsTest, TempProbeNeverTouchesAnExistingFile) {
  const fs::path folder = temp() / "probe";
  test::WriteFile(folder / "tmp12345.678", "someone else's data");
  // The probe name already exists, so the probe fails rather than overwrite or remove that file.
  EXPECT_FALSE(ProbeFolderWritable(folder, "tmp12345.678"));
  EXPECT_EQ(test::ReadFile(folder / "tmp12345.678"), "someone else's data");
  // A link planted under the probe name is not followed either.
  fs::create_symlink(folder / "tmp12345.678", folder / "tmp22222.222");
  EXPECT_FALSE(ProbeFolderWritable(folder, "tmp22222.222"));
  EXPECT_EQ(test::ReadFile(folder / "tmp12345.678"), "someone else's data");
  // A fresh name succeeds and the probe file is removed afterwards.
  EXPECT_TRUE(ProbeFolderWritable(folder, "tmp33333.333"));
  EXPECT_FALSE(fs::exists(folder / "tmp33333.333"));
  EXPECT_FALSE(ProbeFolderWritable(temp() / "missing", "tmp33333.333"));
}

TEST(CompareIgnoreCaseTest, OrdersLikeLowerCaseText) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    int sign;
  };
  const Case cases[] = {
      {u"RAVO Launcher", u"ravo launcher", 0}, {u"", u"", 0},         {u"abc", u"abcd", -1},
      {u"ABCD", u"abc", 1},                    {u"a", u"B", -1},      {u"Z", u"a", 1},
      {u"[", u"a", -1},  // lower-casing first puts '[' (0x5B) before 'a'
  };
  for (const auto& c : cases) {
    int r = CompareIgnoreCase(c.a, c.b);
    // (r > 0) - (r < 0) maps any result to -1, 0 or 1; for example r = -32 gives 0 - 1 = -1.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << platform::WString(c.a).size();
  }
  EXPECT_EQ(ToLowerCopy(u"Tidewell.EXE"), u"tidewell.exe");
}

// IsRegularFile follows links; PathExists makes a missing folder (and is
// false for a file, which is no folder); PlainPathExists only looks.
TEST_F(PathsTest, FileChecksFollowLinksAndOnlyPathExistsCreatesFolders) {
  const fs::path file = temp() / "f.txt";
  test::WriteFile(file, "x");
  fs::create_symlink(file, temp() / "link");
  EXPECT_TRUE(IsRegularFile(file));
  EXPECT_TRUE(IsRegularFile(temp() / "link"));
  EXPECT_FALSE(IsRegularFile(temp()));
  EXPECT_FALSE(IsRegularFile(temp() / "missing"));

  EXPECT_TRUE(PathExists(temp()));
  EXPECT_TRUE(PathExists(temp() / "new" / "deeper"));
  EXPECT_TRUE(fs::is_directory(temp() / "new" / "deeper"));
  // A file is not a folder, and no folder can be made in its place, so the answer is false.
  EXPECT_FALSE(PathExists(file));

  // The plain test only looks.
  EXPECT_TRUE(PlainPathExists(file));
  EXPECT_TRUE(PlainPathExists(temp()));
  EXPECT_FALSE(PlainPathExists(temp() / "plain" / "missing"));
  // The failed plain check left no "plain" folder behind.
  EXPECT_FALSE(fs::exists(temp() / "plain"));
}

TEST_F(PathsTest, ReadsFilesInTextMode) {
  std::error_code ec;
  // The literal is split after \x1A so that the hex escape does not take in the 'a' of "after".
  test::WriteFile(temp() / "a.txt", std::string("one\r\ntwo\rthree\r\n\r\nfour\x1A" "after", 26));
  // CR LF becomes LF, a lone CR stays, and the 0x1A byte ends the read.
  EXPECT_EQ(ReadFileToString(temp() / "a.txt", ec), "one\ntwo\rthree\n\nfour");
  EXPECT_EQ(ec.value(), 0);
  EXPECT_EQ(ec.category(), std::system_category());

  // ec is set beforehand to show that a failed read overwrites it; a folder and a missing file
  // give the same code.
  ec = std::make_error_code(std::errc::io_error);
  EXPECT_EQ(ReadFileToString(temp(), ec), "");
  EXPECT_EQ(ec, std::error_code(2, std::generic_category()));
  EXPECT_EQ(ReadFileToString(temp() / "missing", ec), "");
  EXPECT_EQ(ec, std::error_code(2, std::generic_category()));

  test::WriteFile(temp() / "empty", "");
  EXPECT_EQ(ReadFileToString(temp() / "empty", ec), "");
  // A successful read of an empty file clears ec.
  EXPECT_FALSE(ec);
}

// The working folder follows the process's current folder while the
// program's own path stays put; a current folder that was removed (it can no
// longer be read) gives the program's folder instead.
TEST_F(PathsTest, WorkingFolderFollowsTheCurrentFolderAndFallsBackToTheProgramsFolder) {
  // The saved folder is restored below so that later tests run from the original folder.
  const fs::path saved = fs::current_path();
  const fs::path moved = temp() / "elsewhere";
  fs::create_directories(moved);
  fs::current_path(moved);
  EXPECT_EQ(WorkingFolder(), fs::canonical(moved));
  EXPECT_EQ(ExecutablePath(), fs::canonical(RAVO_BIN_DIR) / "tests_foundation");
  EXPECT_EQ(ExecutableFolder(), fs::canonical(RAVO_BIN_DIR));
  // Removing the current folder makes it unreadable, so WorkingFolder falls back to the program's
  // folder.
  fs::remove(moved);
  EXPECT_EQ(WorkingFolder(), fs::canonical(RAVO_BIN_DIR));
  fs::current_path(saved);
  // A missing file has no version and gives an empty string.
  EXPECT_EQ(FileVersionOf(temp() / "missing"), u"");
}

}  // namespace
}  // namespace ravo
