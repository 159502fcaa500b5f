/*
 * Fixture that runs installer::BackgroundUpdater on its own thread, driven by three events:
 * update, quit and manual. Callbacks append to results_ and messages_ under mutex_.
 * hooks_.checkEnded counts checks in checks_ and notifies changed_, which lets Check and
 * WaitForChecks block until the loop finishes a check. The other helpers lay out installed
 * launchers, version-stamped and optionally signed programs, zipped packages and manifests served
 * by server_. UpdaterProbe drives a separate probe process through a line protocol instead. hooks_
 * and the environment must be set before Start, and Stop must run before the updater is destroyed.
 */
#include "updater/background_fixture.h"

#include "foundation/paths.h"
#include "foundation/process_facts.h"
#include "foundation/sha256.h"
#include "platform/event.h"
#include "platform/fault_injection.h"
#include "platform/signature.h"
#include "support/main_log_reader.h"
#include "support/test_time.h"
#include "support/zip_peers.h"
#include "updater/launcher_notifications.h"


namespace ravo::test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace platform;

std::int64_t ServerNow() {
  // This is the real wall clock in seconds since the epoch, unlike the hooks_.now that tests pin.
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::vector<json> LauncherMessages(const FakeLauncher& launcher) {
  std::vector<json> out;
  for (const json& line : launcher.Lines()) {
    if (line.value("event", "") != "message") continue;
    const auto msg = line["msg"].get<UINT>();
    // Only "message" events whose msg lies in the inclusive range
    // kLauncherMsgUpdateReady..kLauncherMsgUpdateFailed are kept. Any other message the launcher
    // logs is dropped.
    if (msg >= kLauncherMsgUpdateReady && msg <= kLauncherMsgUpdateFailed) out.push_back(line);
  }
  return out;
}

UpdaterProbe::UpdaterProbe(const std::string& storefront, const fs::path& log, std::uint64_t fileSizeLimit) {
  std::vector<std::string> args = {"updater_probe", storefront, log.string()};
  // A limit of zero passes no fourth argument at all.
  if (fileSizeLimit != 0) args.push_back(std::to_string(fileSizeLimit));
  process_ = std::make_unique<SpawnedProcess>(BinPath("updater_probe"), args);
}

std::vector<std::string> UpdaterProbe::Check() {
  std::vector<std::string> lines;
  EXPECT_TRUE(process_->WriteLine("manual"));
  for (std::string line = process_->ReadLine(); line != "checked"; line = process_->ReadLine()) {
    // An empty read is taken to mean the probe ended. The test is failed and the lines read so far
    // are returned, instead of waiting forever for "checked".
    if (line.empty()) {
      ADD_FAILURE() << "the probe ended during its check";
      break;
    }
    lines.push_back(line);
  }
  return lines;
}

int UpdaterProbe::End() {
  // Closing stdin lets the probe see end of input and exit, and Wait returns its exit code.
  process_->CloseInput();
  return process_->Wait();
}

void UpdaterProbe::Kill() {
  process_->Kill();
  // Waiting after the kill reaps the process.
  process_->Wait();
}

BackgroundUpdaterTest::BackgroundUpdaterTest(const std::string& storefront)
    : storefront_(storefront),
      userData_(temp() / "userdata"),
      codeCa_(temp() / "pki", "Builds"),
      signer_(codeCa_.MakeSigner("builds")),
      logPath_(temp() / "tidewell.log"),
      mainLog_(logPath_),
      updateEvent_(CreateEventW(nullptr, 1, 0, nullptr)),
      quitEvent_(CreateEventW(nullptr, 1, 0, nullptr)),
      manualEvent_(CreateEventW(nullptr, 1, 0, nullptr)) {
  // One trust file for both the download service and the code signer.
  const fs::path trust = temp() / "trust.pem";
  // A single PEM file concatenates the download service's CA and the code-signing CA.
  WriteFile(trust, ReadFile(caFile_) + ReadFile(codeCa_.caFile()));
  env_.Set("RAVO_EXTRA_CA_FILE", trust.string());
  env_.Set("RAVO_SIGNER_THUMBPRINTS", signer_.thumbprint);
  // These variables are cleared so values from the shell that runs the tests cannot change the
  // host, URL or interval.
  for (const char* name : {"RAVO_DOWNLOAD_HOST", "tarvilauncherupdateurl", "KXUPDATEINTERVAL"}) env_.Set(name, std::nullopt);
  fs::create_directories(UserData());
  SetPatcherPlatform(storefront_);
  SetPatcherAlreadyRunning(false);
  SetStartedLauncherFolder({});

  hooks_.startDelay = std::chrono::milliseconds(0);
  hooks_.intervalUnit = std::chrono::milliseconds(1);
  hooks_.renamePause = std::chrono::milliseconds(0);
  hooks_.downloader.hasDefaultRoute = [] { return true; };
  // A no-op sleep makes download retries run without pauses.
  hooks_.downloader.sleep = [](std::chrono::seconds) {};
  hooks_.downloader.limits.lowSpeedSeconds = 30;  // generous for transfers that must succeed
  hooks_.checkEnded = [this] {
    std::lock_guard lock(mutex_);
    // The events are manual-reset, so a background check set by Check stays signalled. Resetting
    // it here, unless periodic_ is set, stops one Check from starting endless checks. The reset is
    // done under the lock so it pairs with the count.
    if (!periodic_) ResetEvent(updateEvent_.get());
    ++checks_;
    changed_.notify_all();
  };
}

BackgroundUpdaterTest::~BackgroundUpdaterTest() {
  // Stop joins the loop thread first, because that thread uses updater_, the events and this
  // fixture's members.
  Stop();
  ClearFaultRules();
  updater_.reset();
  SetStartedLauncherFolder({});
  SetPatcherPlatform("");
}

fs::path BackgroundUpdaterTest::InstallRoot() const { return InstallRootFolder(true); }

fs::path BackgroundUpdaterTest::UpdateFolder() const {
  return OwnStore() ? WritableTempFolder() / "KXUPD" : InstallRoot() / "upd";
}

std::string BackgroundUpdaterTest::LauncherProgram(const std::string& fileVersion, bool signedProgram) {
  // Stamps a FileVersion string into a copy of /bin/true and returns its bytes. When asked, it
  // signs the copy with signer_, whose thumbprint is the one trusted through
  // RAVO_SIGNER_THUMBPRINTS.
  const fs::path stamped = temp() / "program.stamped";
  const fs::path tool = BinPath("stamp_version");
  EXPECT_EQ(RunProgram(tool, {tool.string(), "/bin/true", stamped.string(), "--string", "040904B0", "FileVersion",
                              fileVersion, "--translation", "0409:04B0"})
                .exitCode,
            0);
  if (!signedProgram) return ReadFile(stamped);
  const fs::path signedFile = temp() / "program.signed";
  std::string error;
  EXPECT_TRUE(SignFileCopy(stamped, signedFile, signer_.keyFile, signer_.certFile, {}, &error)) << error;
  return ReadFile(signedFile);
}

fs::path BackgroundUpdaterTest::InstallLauncher(const std::string& version, bool complete) {
  fs::path folder;
  if (OwnStore()) {
    // In the OwnStore case the folder is not named by version. It is found through the InstallPath
    // value written to registry.json.
    folder = temp() / "registered";
    json registry = {
        {"HKLM\\Software\\KX\\RAVO Launcher", {{"InstallPath", {{"type", "REG_SZ"}, {"data", folder.string()}}}}}};
    WriteFile(machine() / "registry.json", registry.dump());
  } else {
    folder = InstallRoot() / ("app-" + version);
  }
  WriteFile(folder / "launcher.exe", LauncherProgram(version));
  WriteFile(folder / ".install", version);
  // ".install" is always written, ".complete" only when asked for.
  if (complete) WriteFile(folder / ".complete", version);
  return folder;
}

TestPackage BackgroundUpdaterTest::MakePackage(const std::string& name, const std::string& fileVersion,
                                               const std::map<std::string, std::string>& extraFiles,
                                               bool signedLauncher) {
  const fs::path source = temp() / ("package-" + name);
  WriteFile(source / "launcher.exe", LauncherProgram(fileVersion, signedLauncher));
  for (const auto& [path, bytes] : extraFiles) WriteFile(source / path, bytes);
  const fs::path zip = temp() / name;
  const auto result = RunPython(temp(), R"PY(
import os, sys, zipfile
root, out = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
    for folder, _, files in sorted(os.walk(root)):
        for f in sorted(files):
            path = os.path.join(folder, f)
            z.write(path, os.path.relpath(path, root))
)PY",
                                {source.string(), zip.string()});
  EXPECT_EQ(result.exit_code, 0) << result.output;
  TestPackage package{name, ReadFile(zip), ""};
  package.sha256 = HashTextSha256(package.bytes);
  return package;
}

void BackgroundUpdaterTest::ServePackage(const TestPackage& package) {
  server_->Script("/launcher/release/" + package.name, ScriptedResponse{.body = package.bytes, .serveRanges = true});
}

json BackgroundUpdaterTest::Manifest(const std::string& version, const TestPackage& package) {
  return json{{"version", version}, {"installer_uri", package.Url()}, {"installer_sha256_hash", package.sha256}};
}

std::string BackgroundUpdaterTest::ManifestPath() const {
  // The path depends on OwnStore, so manifests and scripted failures must be set after the store
  // is known.
  return OwnStore() ? "/launcher/release/ravo_installer.json" : "/launcher/release/ravo_installer_shared.json";
}

void BackgroundUpdaterTest::ServeManifest(const json& manifest) { ServeManifestText(manifest.dump()); }

void BackgroundUpdaterTest::ServeManifestText(const std::string& text) {
  server_->Script(ManifestPath(), ScriptedResponse{.body = text});
}

void BackgroundUpdaterTest::Start(std::int32_t intervalSeconds, const fs::path& launcherFolder, bool realLauncher) {
  // Every Start builds a new updater from the current hooks_, so hooks changed after this point
  // are not seen by this run.
  updater_ = std::make_unique<installer::BackgroundUpdater>(OwnStore(), hooks_);
  UpdateResultCallback onResult = [this](const std::string& version) {
    std::lock_guard lock(mutex_);
    results_.push_back(version);
  };
  LauncherMessageCallback onMessage = [this](int message) {
    std::lock_guard lock(mutex_);
    messages_.push_back(message);
  };
  if (realLauncher) {
    // With realLauncher the real callbacks send to a launcher process. Nothing then goes to
    // results_ or messages_.
    onResult = OnUpdateCheckResult;
    onMessage = SendLauncherMessage;
  }
  // The thread captures copies of the arguments and callbacks, because it outlives this call.
  loop_ = std::thread([this, intervalSeconds, launcherFolder, onResult, onMessage] {
    EXPECT_TRUE(updater_->Run(updateEvent_.get(), quitEvent_.get(), manualEvent_.get(), intervalSeconds, UserData(),
                              launcherFolder, onResult, onMessage));
  });
}

void BackgroundUpdaterTest::Check(bool manual) {
  std::unique_lock lock(mutex_);
  // checks_ is read and the event set while the lock is held. checkEnded needs that lock, so a
  // check that ends quickly cannot be counted before wait_for starts and get missed.
  const int before = checks_;
  SetEvent(manual ? manualEvent_.get() : updateEvent_.get());
  ASSERT_TRUE(changed_.wait_for(lock, test::Limit(std::chrono::seconds(60)), [&] { return checks_ > before; }))
      << "the check did not end";
}

void BackgroundUpdaterTest::WaitForChecks(int count) {
  std::unique_lock lock(mutex_);
  // count is a total since the fixture began, not a number of further checks.
  ASSERT_TRUE(changed_.wait_for(lock, test::Limit(std::chrono::seconds(60)), [&] { return checks_ >= count; }))
      << "only " << checks_ << " checks ended";
}

void BackgroundUpdaterTest::Stop() {
  // Returns at once when no loop runs or it was already joined, so the destructor can call it
  // again.
  if (!loop_.joinable()) return;
  SetEvent(quitEvent_.get());
  loop_.join();
}

std::vector<int> BackgroundUpdaterTest::Messages() {
  std::lock_guard lock(mutex_);
  // Copies are returned under the lock because the loop thread appends while tests read.
  return messages_;
}

std::vector<std::string> BackgroundUpdaterTest::Results() {
  std::lock_guard lock(mutex_);
  return results_;
}

void BackgroundUpdaterTest::ClearRecords() {
  std::lock_guard lock(mutex_);
  // checks_ is left as it is, so Check and WaitForChecks keep counting across a clear.
  messages_.clear();
  results_.clear();
}

std::vector<std::string> BackgroundUpdaterTest::Log(const std::string& fragment) const {
  return MainLogMessagesContaining(logPath_, fragment);
}

bool BackgroundUpdaterTest::LockFileExists() const {
  std::error_code ec;
  // The error_code form gives false, not an exception, when the folder cannot be reached.
  return fs::exists(UpdateFolder() / ".lock", ec);
}

}  // namespace ravo::test
