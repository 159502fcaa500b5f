// A stand-in machine for the background updater: a storefront, a loopback
// download service whose CA the program trusts, a code-signing CA whose
// signer is on the signer list, installed launchers and packages made at
// test time, and the updater's loop on a thread of its own with shortened
// waits, driven one check at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/handle.h"
#include "support/code_signing_ca.h"
#include "support/fake_launcher.h"
#include "support/https_fixture.h"
#include "support/scoped_main_log.h"
#include "support/spawned_process.h"
#include "updater/background_updater.h"

namespace ravo::test {

// A launcher package as the download service serves it.
struct TestPackage {
  std::string name;    // file name, the last part of its URL
  std::string bytes;   // the zip
  std::string sha256;  // lower-case hex
  std::string Url() const { return "https://download.ravo.example/launcher/release/" + name; }
};

// The service's clock, for times that must lie before or after its "Date".
std::int64_t ServerNow();

// The launcher messages (WM_APP+11 .. WM_APP+108) a fake launcher recorded, in order.
std::vector<nlohmann::json> LauncherMessages(const FakeLauncher& launcher);

// tools/updater_probe: a background updater in another process on the same
// stand-in machine, its main log in `log`, its files bounded by
// `fileSizeLimit` bytes when that is not 0.
class UpdaterProbe {
 public:
  UpdaterProbe(const std::string& storefront, const std::filesystem::path& log, std::uint64_t fileSizeLimit = 0);
  // One manual check: the lines it printed ("message N", "result V").
  std::vector<std::string> Check();
  // Quits the loop; the exit code.
  int End();
  // Ends the process as a crash would.
  void Kill();

 private:
  std::unique_ptr<SpawnedProcess> process_;
};

class BackgroundUpdaterTest : public HttpsTest {
 protected:
  explicit BackgroundUpdaterTest(const std::string& storefront = "Steam");
  ~BackgroundUpdaterTest() override;

  bool OwnStore() const { return storefront_ == "Tarvi Launcher"; }
  // Where the updater keeps its files: "upd" under the install root, or
  // "KXUPD" in the temporary folder for the own store.
  std::filesystem::path UpdateFolder() const;
  std::filesystem::path InstallRoot() const;
  // The user data folder handed to the loop (created; a test may point it elsewhere before Start).
  const std::filesystem::path& UserData() const { return userData_; }

  // The bytes of a small program stamped with `fileVersion` and signed by
  // the listed signer (or left unsigned).
  std::string LauncherProgram(const std::string& fileVersion, bool signedProgram = true);
  // An installed launcher: "app-<version>" with ".install" (and ".complete"
  // when asked) under the install root, or the registered folder for the own store.
  std::filesystem::path InstallLauncher(const std::string& version, bool complete = false);
  // A zip (made by python3's zipfile) holding launcher.exe of `fileVersion`
  // (signed unless asked otherwise) and the extra files.
  TestPackage MakePackage(const std::string& name, const std::string& fileVersion,
                          const std::map<std::string, std::string>& extraFiles = {{"data/readme.txt", "hello"}},
                          bool signedLauncher = true);
  // Serves the package with byte ranges.
  void ServePackage(const TestPackage& package);
  // A manifest naming `version` and the package.
  static nlohmann::json Manifest(const std::string& version, const TestPackage& package);
  // Serves the manifest at the storefront's default URL (one answer for every request).
  void ServeManifest(const nlohmann::json& manifest);
  void ServeManifestText(const std::string& text);
  std::string ManifestPath() const;

  // Starts the loop; messages and results are recorded unless `realLauncher`,
  // which sends them to the launcher window of this storefront.
  void Start(std::int32_t intervalSeconds = 7200, const std::filesystem::path& launcherFolder = {},
             bool realLauncher = false);
  // One check, waited for. A background check turns periodic checks off
  // again once it has ended, so the loop then waits for the next request.
  void Check(bool manual);
  // Waits until `count` checks have ended in all.
  void WaitForChecks(int count);
  void Stop();

  std::vector<int> Messages();
  std::vector<std::string> Results();
  void ClearRecords();
  std::vector<std::string> Log(const std::string& fragment) const;
  bool LockFileExists() const;

  std::string storefront_;
  std::filesystem::path userData_;
  CodeSigningCa codeCa_;
  TestSigner signer_;
  std::filesystem::path logPath_;
  ScopedMainLog mainLog_;
  BackgroundUpdaterHooks hooks_;
  platform::UniqueHandle updateEvent_;
  platform::UniqueHandle quitEvent_;
  platform::UniqueHandle manualEvent_;
  std::unique_ptr<installer::BackgroundUpdater> updater_;
  std::thread loop_;

  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  int checks_ = 0;
  bool periodic_ = false;  // keep UpdateCheckEvent set after a background check
  std::vector<int> messages_;
  std::vector<std::string> results_;
};

}  // namespace ravo::test
