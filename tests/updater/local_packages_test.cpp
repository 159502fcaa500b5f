/*
 * Tests how a launcher package that lies beside a storefront install is found and passed on to the
 * installer. The fixture runs as Steam, writes a zip and its "launcher.json" description with
 * Publish, installs launchers into "app-<version>" folders under installRoot, and records each
 * call of ResolveSourceDirectoryIn's callback through Resolve. A package is passed on only when
 * its zip lies inside the folder, its version is a valid number, it is newer than the installed
 * signed launcher, and its bytes match the published hash. Other tests follow the "steam.dir"
 * marker from a versioned copy to the storefront folder, and check the warning shown for a
 * description that cannot be read.
 */
#include "updater/local_packages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/process_facts.h"
#include "foundation/sha256.h"
#include "foundation/text.h"
#include "foundation/translator_wrapper.h"
#include "platform/window.h"
#include "support/json_lines.h"
#include "support/main_log_reader.h"
#include "support/scoped_main_log.h"
#include "support/test_launcher.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::Contains;

// One call of the hand-over callback, kept as the zip path, the version and the hash it was given.
struct Handed {
  fs::path zip;
  std::string version;
  std::string hash;
};

// A Steam install: the program in the storefront's folder ("game"), a
// launcher package and its "launcher.json" beside it, and perhaps a launcher
// already installed in its version folder.
class LocalPackageTest : public test::MachineTest {
 protected:
  // The platform is set before any resolution, and the English strings are loaded so that the
  // warning box reads "Warning" and its English text.
  LocalPackageTest() {
    SetPatcherPlatform("Steam");
    LoadStrings("en");
    fs::create_directories(game_);
  }
  // Clears the platform so that Steam does not carry over into later tests.
  ~LocalPackageTest() override { SetPatcherPlatform(""); }

  // Installed launchers go into "app-<version>" folders here, and the resolver compares the
  // package against them.
  fs::path installRoot() const { return home() / ".local" / "share" / "RAVO Launcher"; }

  // With signed_ false the launcher has no signer, and the resolver then counts it as no launcher
  // at all.
  void InstallLauncher(const std::string& version, bool signed_ = true) {
    test::TestLauncherOptions options;
    options.fileVersion = version;
    options.signer = signed_ ? &signers_.listed() : nullptr;
    test::InstallTestLauncher(installRoot() / ("app-" + version), options);
  }

  // "launcher.json" for `file` (written with `bytes` when given) in `folder`.
  std::string Publish(const fs::path& folder, const std::string& version, const std::string& file = "launcher.zip",
                      std::optional<std::string> bytes = "package bytes") {
    // With bytes unset no zip is written, and the hash is taken of empty text, so the description
    // names a file that is not there.
    if (bytes) test::WriteFile(folder / file, *bytes);
    const std::string hash = HashTextSha256(bytes.value_or(""));
    test::WriteFile(folder / "launcher.json",
                    json{{"file", file}, {"sha256_hash", hash}, {"version", version}, {"vc_runtime", "14.0"}}.dump());
    // The tests compare this hash with the one the callback receives.
    return hash;
  }

  // An empty result means nothing was passed to the installer.
  std::vector<Handed> Resolve(const fs::path& programFolder) {
    std::vector<Handed> handed;
    ResolveSourceDirectoryIn(programFolder, [&](const platform::WString& zip, const std::string& version,
                                                const std::string& hash) {
      handed.push_back({fs::path(zip), version, hash});
    });
    return handed;
  }

  // The empty filter matches every message.
  std::vector<std::string> Log() const { return test::MainLogMessagesContaining(log_.path(), ""); }

  test::LauncherSigners signers_{temp() / "pki"};
  test::ScopedMainLog log_{temp() / "tidewell.log"};
  fs::path game_ = temp() / "game";
};

TEST_F(LocalPackageTest, ThePackageGoesToTheInstallerOnlyWhenNewerAndItsHashMatches) {
  struct Case {
    const char* name;
    std::optional<std::string> installed;  // a signed launcher of this version
    std::string version;                   // of the local package
    bool tamper;                           // the zip's bytes differ from the published hash
    bool handed;
  } cases[] = {
      {"newer than installed", "1.9.0.0", "2.0.0.0", false, true},
      {"as new as installed", "2.0.0.0", "2.0.0.0", false, false},
      {"older than installed", "2.0.0.1", "2.0.0.0", false, false},
      {"nothing installed", std::nullopt, "1.0.0.0", false, true},
      {"numeric order, not text", "1.2.0.10", "1.10.0.0", false, true},
      {"hash does not match", "1.9.0.0", "2.0.0.0", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no installed launcher, so an earlier case's version folder cannot
    // change the result.
    fs::remove_all(installRoot());
    if (c.installed) InstallLauncher(*c.installed);
    const std::string hash = Publish(game_, c.version);
    // The zip is overwritten after Publish, so the description still holds the hash of the first
    // bytes.
    if (c.tamper) test::WriteFile(game_ / "launcher.zip", "other bytes");
    auto handed = Resolve(game_);
    ASSERT_EQ(handed.size(), c.handed ? 1u : 0u);
    if (c.handed) {
      EXPECT_EQ(handed[0].zip, game_ / "launcher.zip");
      EXPECT_EQ(handed[0].version, c.version);
      EXPECT_EQ(handed[0].hash, hash);
    }
  }
  EXPECT_THAT(Log(), Contains("Using " + game_.string() + " as source directory"));
}

TEST_F(LocalPackageTest, AnUnsignedInstalledLauncherCountsAsNone) {
  InstallLauncher("3.0.0.0", false);
  Publish(game_, "2.0.0.0");
  EXPECT_EQ(Resolve(game_).size(), 1u);
}

TEST_F(LocalPackageTest, APackageThatCouldLeaveItsFolderIsRefused) {
  InstallLauncher("1.0.0.0");
  struct Case {
    const char* name;
    std::string file;
    std::string version;
    std::string line;
  } cases[] = {
      {"zip outside the folder", "../elsewhere.zip", "2.0.0.0",
       "Ignoring the local package: ../elsewhere.zip is not inside " + game_.string()},
      {"absolute zip path", (temp() / "elsewhere.zip").string(), "2.0.0.0",
       "Ignoring the local package: " + (temp() / "elsewhere.zip").string() + " is not inside " + game_.string()},
      {"version naming another folder", "launcher.zip", "../../2.0.0.0",
       "Ignoring the local package: ../../2.0.0.0 is not a valid version"},
      {"version that is no number", "launcher.zip", "2.0.x.0", "Ignoring the local package: 2.0.x.0 is not a valid version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both zips exist with the published bytes, so each refusal comes from the path or version
    // check and not from a missing file or a wrong hash.
    test::WriteFile(temp() / "elsewhere.zip", "package bytes");
    test::WriteFile(game_ / "launcher.json", json{{"file", c.file},
                                                  {"sha256_hash", HashTextSha256("package bytes")},
                                                  {"version", c.version}}
                                                 .dump());
    test::WriteFile(game_ / "launcher.zip", "package bytes");
    EXPECT_TRUE(Resolve(game_).empty());
    EXPECT_THAT(Log(), Contains(c.line));
  }
}

TEST_F(LocalPackageTest, AVersionedCopyFindsTheStorefrontFolderThroughItsMarker) {
  // A versioned copy of the program; its "steam.dir" names the storefront folder that holds the
  // package.
  const fs::path copy = installRoot() / "zov-1.0.0.1";
  Publish(game_, "2.0.0.0");
  test::WriteFile(copy / "steam.dir", game_.string());
  test::WriteFile(copy / "epic.dir", (temp() / "epic").string());
  EXPECT_EQ(LocalSourceDirectoryIn(copy).Folder, game_);
  EXPECT_EQ(LocalSourceDirectoryIn(copy).Manifest, game_ / "launcher.json");
  auto handed = Resolve(copy);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].zip, game_ / "launcher.zip");

  // Another storefront reads only its own marker.
  SetPatcherPlatform("Epic");
  // "epic.dir" names a folder that is never created, so the copy's own folder is used.
  EXPECT_EQ(LocalSourceDirectoryIn(copy).Folder, copy);
  // A marker naming a folder that is gone leaves the copy's own folder, which has no description.
  SetPatcherPlatform("Steam");
  test::WriteFile(copy / "steam.dir", (temp() / "uninstalled").string());
  EXPECT_TRUE(Resolve(copy).empty());
  auto log = Log();
  EXPECT_THAT(log, Contains("Using " + copy.string() + " as source directory"));
  // The copy has no "launcher.json", so resolution ends with this line and passes nothing on.
  EXPECT_EQ(log.back(), "No manifest file");
}

TEST_F(LocalPackageTest, AnUnreadableDescriptionShowsItsWarningAndInstallsNothing) {
  InstallLauncher("1.0.0.0");
  // JSON cut off after the first key cannot be parsed.
  test::WriteFile(game_ / "launcher.json", "{\"file\": ");
  EXPECT_TRUE(Resolve(game_).empty());
  auto boxes = test::ReadJsonLines(machine() / "message_boxes.jsonl");
  ASSERT_EQ(boxes.size(), 1u);
  // The box is owned by the desktop window and uses type 0.
  EXPECT_EQ(boxes[0]["owner"], reinterpret_cast<std::uintptr_t>(platform::GetDesktopWindow()));
  EXPECT_EQ(boxes[0]["caption"], "Warning");
  EXPECT_EQ(boxes[0]["text"], "Could not parse local installer information");
  EXPECT_EQ(boxes[0]["type"], 0);

  // Members of other types read as their text; one that has none gives the empty record.
  test::WriteFile(game_ / "launcher.json", R"({"file": "launcher.zip", "version": 2, "sha256_hash": true})");
  // A number member reads as its text "2", and a boolean reads as "true".
  EXPECT_EQ(ReadLocalInstallerInfo(game_ / "launcher.json").version, "2");
  EXPECT_EQ(ReadLocalInstallerInfo(game_ / "launcher.json").sha256_hash, "true");
  // A member with no text form (the array) empties the whole record, even though "version" itself
  // is a valid string.
  test::WriteFile(game_ / "launcher.json", R"({"file": ["launcher.zip"], "version": "2.0.0.0"})");
  EXPECT_EQ(ReadLocalInstallerInfo(game_ / "launcher.json").version, "");
}

}  // namespace
}  // namespace ravo
