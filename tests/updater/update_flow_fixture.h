// What the tests of the start-up check, the foreground update and the VC
// runtime step share: a stand-in machine on the Steam storefront, the
// loopback HTTPS server as the download service, a launcher signer the
// machine trusts, the process-wide downloader without pauses, a scripted
// hand-over, the splash window stand-in and the main log in the test folder.
#pragma once

#include <atomic>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/process_facts.h"
#include "foundation/process_state.h"
#include "foundation/settings_file.h"
#include "foundation/sha256.h"
#include "foundation/translator_wrapper.h"
#include "support/https_fixture.h"
#include "support/main_log_reader.h"
#include "support/scoped_main_log.h"
#include "support/splash_stand_in.h"
#include "support/test_launcher.h"
#include "support/test_time.h"
#include "support/zip_peers.h"
#include "updater/background_updater.h"
#include "updater/downloader.h"
#include "updater/startup_hooks.h"
#include "updater/update_manifest.h"
#include "yorl/yorl_manager.h"

namespace ravo::test {

inline constexpr char kManifestPath[] = "/launcher/release/ravo_installer_shared.json";
inline constexpr char kOwnStoreManifestPath[] = "/launcher/release/ravo_installer.json";

class UpdateFlowTest : public HttpsTest {
 protected:
  UpdateFlowTest() {
    for (const char* name : {"tarvilauncherupdateurl", "SteamAppId", "KXUPDATEINTERVAL", "RAVO_VC_RUNTIME_SHA256"}) {
      env_.Set(name, std::nullopt);
    }
    TrustAlso(signers_.caFile());
    RemoteManifest() = UpdateManifest{};
    SetPatcherPlatform("Steam");
    LoadStrings("en");
    UpdateSettings().Remove("skip_remote_version");
    {
      std::lock_guard lock(ReadyState.mutex);
      ReadyState.flag = false;
    }
    QuitEvent = nullptr;
    // The background updater a check starts ends at once: without the run's
    // events its first wait fails, which ends its loop as a quit does.
    BackgroundUpdaterHookSettings().startDelay = std::chrono::milliseconds(0);
    DownloaderHooks hooks;
    hooks.sleep = [](std::chrono::seconds) {};
    hooks.hasDefaultRoute = [this] { return routeAvailable_; };
    hooks.defaultFolder = [this] { return tempFolder(); };
    Downloader::Instance().SetHooks(hooks);
    StartupHooks startup;
    startup.handOverToLauncher = [this] {
      handOverSawReady_.push_back(ReadyFlag());
      if (handOverResults_.empty()) return false;
      const bool result = handOverResults_.front();
      handOverResults_.pop_front();
      return result;
    };
    SetStartupHooks(std::move(startup));
    eventsBefore_ = YorlManager::Instance()->PendingEvents().size();
  }
  ~UpdateFlowTest() override {
    EndUpdaterThread();
    BackgroundUpdaterHookSettings() = BackgroundUpdaterHooks{};
    splash_.reset();
    SetStartupHooks({});
    Downloader::Instance().SetHooks({});
    SetPatcherPlatform("");
    RemoteManifest() = UpdateManifest{};
  }

  // Waits for the background updater a check started (it ends at once) and
  // closes its handle.
  static void EndUpdaterThread() {
    if (platform::HANDLE updater = UpdateThreadHandle.exchange(nullptr)) {
      platform::WaitForSingleObject(updater, test::LimitMilliseconds(std::chrono::seconds(10)));
      platform::CloseHandle(updater);
    }
  }

  static bool ReadyFlag() {
    std::lock_guard lock(ReadyState.mutex);
    return ReadyState.flag;
  }

  std::filesystem::path tempFolder() const { return home() / "tmp"; }
  std::filesystem::path installRoot() const { return home() / ".local" / "share" / "RAVO Launcher"; }

  // A signed, stamped launcher installed in "app-<version>" of the install root.
  InstalledTestLauncher InstallLauncher(const std::string& version) {
    TestLauncherOptions options;
    options.signer = &signers_.listed();
    options.fileVersion = version;
    return InstallTestLauncher(installRoot() / ("app-" + version), options);
  }

  // Serves `manifest` at the storefront's manifest URL, with the response's
  // "Date" as `dateMode` and `dateText` give it.
  void ServeManifest(const nlohmann::json& manifest,
                     ScriptedResponse::DateMode dateMode = ScriptedResponse::DateMode::kNow,
                     const std::string& dateText = "") {
    ScriptedResponse response;
    response.body = manifest.dump();
    response.dateMode = dateMode;
    response.dateText = dateText;
    server_->Script(PatcherPlatform() == "Tarvi Launcher" ? kOwnStoreManifestPath : kManifestPath, response);
  }

  // A manifest for a package served at /packages/<name>, with its real hash.
  nlohmann::json PackageManifest(const std::string& version, const std::string& packageBytes,
                                 const std::string& name = "launcher.zip") {
    server_->Script("/packages/" + name, ScriptedResponse{200, {}, packageBytes});
    return {{"version", version},
            {"installer_uri", DownloadUrl("/packages/" + name)},
            {"installer_sha256_hash", HashTextSha256(packageBytes)}};
  }

  std::size_t RequestsFor(const std::string& path) const { return server_->RequestsFor(path).size(); }

  std::vector<std::string> LogMessages() const { return MainLogMessagesContaining(log_.path(), ""); }
  bool LogHas(const std::string& message) const {
    for (const auto& m : LogMessages()) {
      if (m == message) return true;
    }
    return false;
  }

  std::vector<nlohmann::json> MessageBoxes() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(ReadFile(machine() / "message_boxes.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // Events sent through the telemetry manager since the fixture started.
  std::vector<PendingTelemetryEvent> EventsSent(int index) const {
    std::vector<PendingTelemetryEvent> out;
    auto all = YorlManager::Instance()->PendingEvents();
    for (std::size_t i = eventsBefore_; i < all.size(); ++i) {
      if (all[i].index == index) out.push_back(all[i]);
    }
    return out;
  }

  // A fresh stand-in (one at a time: the old one goes first).
  void ShowSplash(std::function<void()> onClose = {}) {
    splash_.reset();
    splash_ = std::make_unique<SplashStandIn>(std::move(onClose));
  }

  LauncherSigners signers_{temp() / "pki"};
  ScopedMainLog log_{temp() / "tidewell.log"};
  bool routeAvailable_ = true;
  std::deque<bool> handOverResults_;   // what each hand-over returns; false once used up
  std::vector<bool> handOverSawReady_;  // ReadyState at each hand-over
  std::unique_ptr<SplashStandIn> splash_;
  std::size_t eventsBefore_ = 0;
};

}  // namespace ravo::test
