// The install half of the foreground update with real packages: the direct
// install into the version folder with its ".install", event 50 and the
// launcher start; the elevated installer for a folder this process cannot
// write; the own store's registered folder; a local package; a package that
// cannot be installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/text.h"
#include "platform/event.h"
#include "platform/fault_injection.h"
#include "support/fifo_release.h"
#include "support/json_lines.h"
#include "support/odd_entries.h"
#include "update_flow_fixture.h"
#include "updater/foreground_update.h"
#include "updater/update_check.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;

class ForegroundInstallTest : public test::UpdateFlowTest {
 protected:
  ForegroundInstallTest() { ShowSplash(); }

  // A launcher package as a release carries it: the stamped, signed launcher
  // and its script, zipped by python3's zipfile.
  std::string LauncherPackage(const std::string& fileVersion) {
    const fs::path staging = temp() / ("package-" + fileVersion);
    test::TestLauncherOptions options;
    options.signer = &signers_.listed();
    options.fileVersion = fileVersion;
    options.crcMap = false;
    test::InstallTestLauncher(staging, options);
    const fs::path zip = temp() / ("package-" + fileVersion + ".zip");
    auto result = test::RunPython(temp(), R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED) as z:
    for name in ('launcher.exe', 'fake_launcher.json'):
        z.write(sys.argv[1] + '/' + name, name)
)PY",
                                  {staging.string(), zip.string()});
    EXPECT_EQ(result.exit_code, 0) << result.output;
    return test::ReadFile(zip);
  }

  // Fetches a manifest of `version` whose package holds a launcher of `fileVersion`.
  void FetchRelease(const std::string& version, const std::string& fileVersion) {
    ServeManifest(PackageManifest(version, LauncherPackage(fileVersion)));
    ASSERT_TRUE(FetchUpdateManifest());
  }

  json LastInstalledEvent() const {
    auto events = EventsSent(kTelemetryLauncherInstalled);
    return events.empty() ? json() : json::parse(events.back().payload);
  }
};

TEST_F(ForegroundInstallTest, ADownloadedPackageIsInstalledIntoItsVersionFolderAndStarted) {
  // The same version crashed at its last start: its folder is skipped, so it
  // is downloaded again, and the fresh install is no longer marked crashed.
  const fs::path folder = installRoot() / "app-1.2.3.4";
  test::WriteFile(folder / ".start", "");
  FetchRelease("1.2.3.4-beta", "1.2.3.4");
  handOverResults_ = {true};
  EXPECT_TRUE(CheckLauncherUpdate(false));

  EXPECT_FALSE(fs::exists(folder / ".start"));
  EXPECT_TRUE(fs::exists(folder / "launcher.exe"));
  EXPECT_EQ(test::ReadFile(folder / ".install"), "1.2.3.4");
  EXPECT_TRUE(fs::exists(folder / ".crcmap"));
  EXPECT_FALSE(fs::exists(tempFolder() / "launcher.zip")) << "a downloaded package is deleted";
  EXPECT_EQ(handOverSawReady_.size(), 1u) << "the new launcher is started";
  EXPECT_FALSE(splash_->WindowVisible());
  EXPECT_THAT(splash_->StatusTexts(), ElementsAre("Downloading update...", "Installing update..."));
  std::string version;
  EXPECT_TRUE(UpdateSettings().GetString("version", version));
  EXPECT_EQ(version, "1.2.3.4-beta");

  auto events = EventsSent(kTelemetryLauncherInstalled);
  ASSERT_EQ(events.size(), 1u);
  const json payload = json::parse(events[0].payload);
  EXPECT_EQ(payload["drm"], "Steam");
  EXPECT_EQ(payload["launcherVersion"], "app-1.2.3.4");
  EXPECT_TRUE(payload.contains("locale"));
  EXPECT_GT(payload.value("downloadSpeedBytesPerSec", 0), 0);
  EXPECT_EQ(payload.size(), 4u);
  EXPECT_EQ(events[0].payload, payload.dump()) << "compact, keys in order";
}

TEST_F(ForegroundInstallTest, AFolderThisProcessCannotWriteGoesToTheElevatedInstaller) {
  FetchRelease("1.2.3.4", "1.2.3.4");
  // The probe file cannot be written (a read-only folder, as root sees
  // none): only the helper may install here.
  const fs::path folder = installRoot() / "app-1.2.3.4";
  platform::FaultRule readOnly;
  readOnly.op = platform::FaultOp::kWrite;
  readOnly.count = 0;
  readOnly.path = (folder / ".test").string();
  readOnly.error = EROFS;
  platform::SetFaultRules({readOnly});
  fs::create_directories(folder);
  const fs::path installer = folder / "RAVO_Installer.exe";
  ASSERT_TRUE(test::SignWithTool(test::BinPath("RAVO_Installer.exe"), installer, signers_.listed()));
  const fs::path record = temp() / "installer.jsonl";
  env_.Set("RAVO_INSTALLER_RECORD", record.string());
  env_.Set("RAVO_INSTALLER_EXIT", "0");  // reports success, installs nothing
  handOverResults_ = {true};

  EXPECT_TRUE(CheckLauncherUpdate(false));
  platform::ClearFaultRules();
  EXPECT_FALSE(fs::exists(folder / ".test")) << "the probe is removed";
  auto runs = test::ReadJsonLines(record);
  ASSERT_EQ(runs.size(), 1u);
  // The package is this download's own file: "launcher.<pid>-<n>.zip".
  const std::string zip = runs[0]["argv"][1];
  EXPECT_EQ(fs::path(zip).parent_path(), tempFolder());
  EXPECT_THAT(fs::path(zip).filename().string(), ::testing::MatchesRegex("launcher\\.[0-9]+-[0-9]+\\.zip"));
  EXPECT_FALSE(fs::exists(zip)) << "removed after the install";
  EXPECT_TRUE(LogHas("Installing with helper using source: " + zip + " dest: " + folder.string()));
  EXPECT_EQ(runs[0]["argv"], json({installer.string(), zip, fs::canonical(folder).string(), "0"}));
  EXPECT_EQ(runs[0]["elevated"], true);
  EXPECT_FALSE(fs::exists(folder / ".install")) << "the program writes no marker for the helper's install";
  EXPECT_EQ(LastInstalledEvent()["launcherVersion"], "app-1.2.3.4");
}

// Whatever stands at the write probe's name and is no file of this user says
// nothing about the folder: it is removed with a line naming it and the
// folder is installed directly, never by the elevated installer (a FIFO
// there used to hang the probe, a folder sent every install to the helper).
TEST_F(ForegroundInstallTest, AnOddEntryAtTheWriteProbesNameGoesAndTheInstallIsDirect) {
  FetchRelease("1.2.3.4", "1.2.3.4");
  const fs::path folder = installRoot() / "app-1.2.3.4";
  const fs::path probe = folder / ".test";
  for (const test::OddEntry kind : test::OddEntryKinds()) {
    SCOPED_TRACE(test::OddEntryTrace(kind));
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path outside = temp() / "outside" / test::OddEntryTrace(kind);
    test::MakeOddEntry(probe, kind, outside);
    handOverResults_ = {true};
    bool checked = false;
    const auto check = [&] { checked = CheckLauncherUpdate(false); };
    if (kind == test::OddEntry::kFifo) {
      EXPECT_TRUE(test::EndsWithoutAReader(probe, check)) << "the probe waited on the FIFO";
    } else {
      check();
    }
    EXPECT_TRUE(checked);
    EXPECT_TRUE(LogHas("Removing " + probe.string() + ": " + test::OddEntryDescription(kind) +
                       " in place of a marker file"));
    EXPECT_FALSE(LogHas("Installing with helper"));
    EXPECT_EQ(test::ReadFile(folder / ".install"), "1.2.3.4") << "installed by this process";
    EXPECT_FALSE(fs::exists(fs::symlink_status(probe)));
    if (kind == test::OddEntry::kLink) {
      EXPECT_EQ(test::ReadFile(outside / ".test.linked"), test::LinkedFileText());
    }
  }
}

TEST_F(ForegroundInstallTest, TheOwnStoreInstallsIntoItsRegisteredFolder) {
  SetPatcherPlatform("Tarvi Launcher");
  const fs::path own = temp() / "own";
  json registry = {
      {"HKLM\\Software\\KX\\RAVO Launcher", {{"InstallPath", {{"type", "REG_SZ"}, {"data", own.string()}}}}}};
  test::WriteFile(machine() / "registry.json", registry.dump());
  FetchRelease("2.0.0.0", "2.0.0.0");
  handOverResults_ = {true};

  EXPECT_TRUE(CheckLauncherUpdate(false));
  EXPECT_EQ(test::ReadFile(own / ".install"), "2.0.0.0");
  EXPECT_FALSE(fs::exists(tempFolder() / "KXUPD" / "launcher.zip"));
  EXPECT_EQ(LastInstalledEvent()["launcherVersion"], "");
}

TEST_F(ForegroundInstallTest, ALocalPackageIsInstalledKeptAndLeftToTheCheckToStart) {
  const fs::path zip = temp() / "local" / "launcher.zip";
  test::WriteFile(zip, LauncherPackage("1.6.0.0"));
  InstallLocalPackage(zip.u16string(), "1.6.0.0", "unused");
  EXPECT_EQ(test::ReadFile(installRoot() / "app-1.6.0.0" / ".install"), "1.6.0.0");
  EXPECT_TRUE(fs::exists(zip));
  EXPECT_TRUE(handOverSawReady_.empty()) << "the start-up check starts the launcher afterwards";
  EXPECT_EQ(LastInstalledEvent()["launcherVersion"], "app-1.6.0.0");
}

TEST_F(ForegroundInstallTest, APackageThatCannotBeInstalledTriesTheOldLauncherThenEndsTheRun) {
  InstallLauncher("1.0.0.0");
  ServeManifest(PackageManifest("2.0.0.0", "not a zip archive"));
  ASSERT_TRUE(FetchUpdateManifest());
  QuitEvent = platform::CreateEventW(nullptr, 1, 0, nullptr);

  EXPECT_TRUE(CheckLauncherUpdate(false));
  EXPECT_EQ(handOverSawReady_.size(), 1u);
  auto boxes = MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]["text"],
            "Could not install the update\n\nPlease try again, and contact us if the problem persists.");
  EXPECT_TRUE(LogHas("Fatal: Update installation failure"));
  EXPECT_EQ(platform::WaitForSingleObject(QuitEvent, 0), platform::WAIT_OBJECT_0);
  EXPECT_TRUE(EventsSent(kTelemetryLauncherInstalled).empty());
  EXPECT_FALSE(fs::exists(tempFolder() / "launcher.zip"));
  platform::CloseHandle(QuitEvent);
  QuitEvent = nullptr;
}

}  // namespace
}  // namespace ravo
