/*
 * Tests the self-update path: reading the published manifest, comparing its patcher entry with the
 * newest signed copy under the install root, downloading the package, checking its SHA-256,
 * extracting it into a "zov-<version>" folder and pruning older copies. The fixture installs hooks
 * on the shared Downloader and resets the global RemoteManifest and platform name, in both
 * constructor and destructor, so no test sees another's state. Package builds a zip of a test
 * program, and Publish scripts both the manifest and the package on the server. Tests either run
 * the whole CheckPatcherUpdate or call FetchUpdateManifest and then DownloadPatcherUpdate in that
 * order.
 */
#include "updater/self_update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/process_facts.h"
#include "foundation/sha256.h"
#include "support/https_fixture.h"
#include "support/main_log_reader.h"
#include "support/scoped_main_log.h"
#include "support/test_launcher.h"
#include "updater/downloader.h"
#include "updater/update_manifest.h"
#include "updater/version_folders.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ScriptedResponse;
using ::testing::Contains;
using ::testing::ElementsAre;

constexpr char kManifestPath[] = "/launcher/release/ravo_installer_shared.json";
// The manifest's uri points here through DownloadUrl, and PackageRequests counts requests to it.
constexpr char kPackagePath[] = "/patcher/zov.zip";

// The download service publishes a build of this program; copies of it live
// in "zov-" folders of the install root, signed by the listed signer.
class SelfUpdateTest : public test::HttpsTest {
 protected:
  SelfUpdateTest() {
    env_.Set("tarvilauncherupdateurl", std::nullopt);
    // Lets copies signed by signers_.listed() be checked against the test CA.
    TrustAlso(signers_.caFile());
    RemoteManifest() = UpdateManifest{};
    SetPatcherPlatform("Steam");
    DownloaderHooks hooks;
    hooks.sleep = [](std::chrono::seconds) {};
    hooks.hasDefaultRoute = [this] { return route_; };
    // Downloads land in temp()/tmp, which the failure test expects empty after every attempt.
    hooks.defaultFolder = [this] { return temp() / "tmp"; };
    // The Downloader is a single shared instance, so the destructor puts empty hooks back.
    Downloader::Instance().SetHooks(hooks);
  }
  ~SelfUpdateTest() override {
    Downloader::Instance().SetHooks({});
    SetPatcherPlatform("");
    RemoteManifest() = UpdateManifest{};
  }

  fs::path installRoot() const { return home() / ".local" / "share" / "RAVO Launcher"; }
  fs::path copy(const std::string& version) const { return installRoot() / ("zov-" + version); }

  // A copy of this program (argv_echo stands in) in its "zov-" folder.
  void InstallCopy(const std::string& version, bool signed_ = true) {
    test::InstallTestProgram(test::BinPath("argv_echo"), copy(version) / "Tidewell.exe", version,
                             signed_ ? &signers_.listed() : nullptr);
  }

  enum class Program { kSigned, kUnsigned, kNone };

  // The package of a build: its Tidewell.exe of `version` and a data file.
  std::string Package(const std::string& version, Program program = Program::kSigned) {
    const fs::path folder = temp() / ("build-" + version);
    // Emptied first, because one test builds three packages of the same version and an earlier
    // Tidewell.exe must not remain in a build without a program.
    fs::remove_all(folder);
    if (program != Program::kNone) {
      test::InstallTestProgram(test::BinPath("argv_echo"), folder / "Tidewell.exe", version,
                               program == Program::kSigned ? &signers_.listed() : nullptr);
    }
    test::WriteFile(folder / "data" / "strings.txt", "text");
    test::ZipFolder(folder, temp() / "package.zip");
    // Every call reuses package.zip, so its bytes are read out now before a later call overwrites
    // it.
    return test::ReadFile(temp() / "package.zip");
  }

  // Publishes the manifest with a patcher entry; the package is served with `bytes`.
  void Publish(const std::string& version, const std::string& bytes, const std::string& hash) {
    server_->Script(kPackagePath, ScriptedResponse{200, {}, bytes});
    // The top-level version is not the one compared; only patcher.version decides whether a copy
    // is newer.
    json manifest = {{"version", "2.0.0.0"},
                     {"patcher", {{"uri", DownloadUrl(kPackagePath)}, {"sha256_hash", hash}, {"version", version}}}};
    server_->Script(kManifestPath, ScriptedResponse{200, {}, manifest.dump()});
  }
  // Hashes the served bytes, so the hash matches; the three-argument form lets a test publish a
  // hash that does not.
  void Publish(const std::string& version, const std::string& bytes) { Publish(version, bytes, HashTextSha256(bytes)); }

  std::vector<std::string> Log() const { return test::MainLogMessagesContaining(log_.path(), ""); }
  std::size_t PackageRequests() const { return server_->RequestsFor(kPackagePath).size(); }
  std::vector<std::string> Copies() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(installRoot())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  test::LauncherSigners signers_{temp() / "pki"};
  test::ScopedMainLog log_{temp() / "tidewell.log"};
  bool route_ = true;
};

TEST_F(SelfUpdateTest, InstallsANewerBuildIntoItsOwnFolderAndKeepsTheNewestThree) {
  for (const char* version : {"1.0.0.1", "1.0.0.2", "1.0.0.3", "1.0.0.4"}) InstallCopy(version);
  Publish("1.0.0.10", Package("1.0.0.10"));

  EXPECT_TRUE(CheckPatcherUpdate());
  EXPECT_THAT(Copies(), ElementsAre("zov-1.0.0.10", "zov-1.0.0.3", "zov-1.0.0.4"));
  EXPECT_EQ(test::ReadFile(copy("1.0.0.10") / "data" / "strings.txt"), "text");
  EXPECT_TRUE(fs::exists(copy("1.0.0.10") / ".crcmap"));
  EXPECT_EQ(NewestPatcherCopy().Folder, copy("1.0.0.10").u16string()) << "the relaunch now starts it";
  EXPECT_FALSE(fs::exists(temp() / "tmp" / "zov.zip")) << "the package is removed";
  auto log = Log();
  EXPECT_THAT(log, Contains("Current version: 1.0.0.4 Remote version: 1.0.0.10"));
  EXPECT_THAT(log, Contains("Downloading patcher update"));
  EXPECT_THAT(log, Contains(::testing::StartsWith("Download took ")));
  // A Steam build needs its library beside the copy; none lies beside this program.
  EXPECT_THAT(log, Contains("File " + (fs::canonical(test::BinPath("")) / "steam_api.dll").string() + " does not exist"));
  EXPECT_THAT(log, Contains("Deleting " + copy("1.0.0.1").string()));
}

TEST_F(SelfUpdateTest, NothingIsDownloadedWhenTheNewestSignedCopyIsAsNew) {
  InstallCopy("1.15.0.1768");
  // Its version is higher than the signed copy's, yet the check still reports 1.15.0.1768 as
  // current.
  InstallCopy("2.0.0.0", false);  // unsigned: not a usable copy
  // Equal versions mean no download, so the package body is never requested.
  Publish("1.15.0.1768", "unused");
  EXPECT_TRUE(CheckPatcherUpdate());
  EXPECT_THAT(Log(), Contains("Current version: 1.15.0.1768 Remote version: 1.15.0.1768"));
  EXPECT_EQ(PackageRequests(), 0u);

  // Without any copy, the program beside this one (the build's Tidewell.exe) counts.
  fs::remove_all(installRoot());
  // RAVO_PROJECT_VERSION is the build's own version, matched so again nothing is downloaded.
  Publish(RAVO_PROJECT_VERSION, "unused");
  EXPECT_TRUE(CheckPatcherUpdate());
  EXPECT_THAT(Log(), Contains(std::string("Current version: ") + RAVO_PROJECT_VERSION + " Remote version: " +
                              RAVO_PROJECT_VERSION));
  EXPECT_EQ(PackageRequests(), 0u);
}

TEST_F(SelfUpdateTest, AnEntryThatCouldNotBeInstalledSafelyIsRefused) {
  // Well-formed 64 hex characters; each case breaks exactly one other rule, and the entry is
  // refused before any download or folder is made.
  const std::string hash(64, 'a');
  struct Case {
    const char* name;
    std::string uri;
    std::string hash;
    std::string version;
  } cases[] = {
      {"http URL", "http://download.ravo.example/patcher/zov.zip", hash, "1.0.0.9"},
      {"short hash", DownloadUrl(kPackagePath), hash.substr(1), "1.0.0.9"},
      {"no version", DownloadUrl(kPackagePath), hash, ""},
      {"version leaving the folder", DownloadUrl(kPackagePath), hash, "../../zov-1.0.0.9"},
      {"three parts", DownloadUrl(kPackagePath), hash, "1.0.9"},
      {"part above 65535", DownloadUrl(kPackagePath), hash, "1.0.0.65536"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json manifest = {{"version", "2.0.0.0"}, {"patcher", {{"uri", c.uri}, {"sha256_hash", c.hash}, {"version", c.version}}}};
    server_->Script(kManifestPath, ScriptedResponse{200, {}, manifest.dump()});
    EXPECT_FALSE(CheckPatcherUpdate());
    // The refusal is the last message each time, so no later step ran.
    EXPECT_EQ(Log().back(), "No valid Tidewell information found");
  }
  EXPECT_EQ(PackageRequests(), 0u);
  EXPECT_FALSE(fs::exists(installRoot())) << "no folder was made";
}

TEST_F(SelfUpdateTest, AFailedDownloadOrCheckInstallsNothing) {
  InstallCopy("1.0.0.1");
  const std::string good = Package("1.0.0.2");
  const std::string unsignedBuild = Package("1.0.0.2", Program::kUnsigned);
  const std::string withoutProgram = Package("1.0.0.2", Program::kNone);
  std::string upper = HashTextSha256(good);
  // An upper-case copy of the correct hash is refused as corrupted, so the comparison is
  // case-sensitive.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::function<void()> publish;
    bool route;
    std::string line;  // the failure's own line
    bool folderLeft;   // "zov-1.0.0.2" is left (unused: it holds no signed program)
  } cases[] = {
      {"no network route", [&] { Publish("1.0.0.2", good); }, false, "No internet connection; cannot download update",
       false},
      {"download fails", [&] { Publish("1.0.0.2", good); server_->Script(kPackagePath, ScriptedResponse{404}); }, true,
       "File download failure", false},
      {"hash in upper case", [&] { Publish("1.0.0.2", good, upper); }, true, "Downloaded file is corrupted", false},
      {"not a zip", [&] { Publish("1.0.0.2", "not a zip"); }, true, "Could not extract file", true},
      {"unsigned program", [&] { Publish("1.0.0.2", unsignedBuild); }, true, "Could not extract file", true},
      {"no program", [&] { Publish("1.0.0.2", withoutProgram); }, true, "Download corrupted. Update aborted", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.publish();
    // The manifest is always fetched with a route; only the download then sees the case's route.
    route_ = true;
    ASSERT_TRUE(FetchUpdateManifest());
    route_ = c.route;
    EXPECT_FALSE(DownloadPatcherUpdate());
    EXPECT_THAT(Log(), Contains(c.line));
    // Each start downloads into a file of its own, which goes with the attempt.
    EXPECT_TRUE(fs::is_empty(temp() / "tmp"));
    EXPECT_EQ(fs::exists(copy("1.0.0.2")), c.folderLeft);
    EXPECT_EQ(NewestPatcherCopy().Folder, copy("1.0.0.1").u16string()) << "the running copy stays the newest";
    // A folder left by extraction is removed, so the next case starts without one.
    fs::remove_all(copy("1.0.0.2"));
  }
}

TEST_F(SelfUpdateTest, TheWholeCheckReportsAFailedUpdate) {
  InstallCopy("1.0.0.1");
  Publish("1.0.0.2", "not a zip");
  EXPECT_FALSE(CheckPatcherUpdate());
  auto log = Log();
  ASSERT_GE(log.size(), 2u);
  // The extraction failure's own line comes just before the whole check's final line.
  EXPECT_EQ(log[log.size() - 2], "Could not extract file");
  EXPECT_EQ(log.back(), "Could not download update");
}

}  // namespace
}  // namespace ravo
