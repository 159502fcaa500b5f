/*
 * Checks how storefront start options are built from a configuration block and how InitYorl uses
 * them. BuildYorlStartOptions is run as a plain function on JSON values. The InitYorlTest fixture
 * then runs InitYorl against a local fake of the online services, which is reached through an
 * extra CA file and a connect-to route set in the environment. InitYorl changes process-wide
 * singletons: the telemetry manager, the category logger, the DRM option, the SDK hooks and the
 * web transport settings. The fixture's destructor puts each of these back so that later tests
 * start from the same state.
 */
#include "yorl/yorl_start.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/category_logger.h"
#include "foundation/process_facts.h"
#include "support/fake_online_services.h"
#include "support/main_log_reader.h"
#include "support/test_machine.h"
#include "vorda_sdk/core/json.h"
#include "vorda_sdk/core/persisted_telemetry_event.h"
#include "vorda_sdk/core/sdk_hooks.h"
#include "vorda_sdk/core/sdk_utils.h"
#include "vorda_sdk/core/web_request_curl.h"
#include "yorl/adapters.h"
#include "yorl/vorda_log.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(YorlStartTest, BuildsOptionsPerStorefront) {
  // The block holds one app id per storefront key and one host shared by all of them. "legacy" is
  // an extra member that no case picks, so unknown members are ignored rather than refused.
  const json block = {{"host", "discovery.example"}, {"telK", "tel-app"}, {"epic", "epic-app"}, {"steam", "steam-app"},
                      {"legacy", "x"}};
  struct Case {
    const char* storefront;
    json expected;
  } cases[] = {
      {"Tarvi Launcher", {{"drm", "Tarvi Launcher"}, {"discovery_host", "discovery.example"}, {"app_id", "tel-app"}}},
      {"Epic", {{"drm", "Epic"}, {"discovery_host", "discovery.example"}, {"app_id", "epic-app"}}},
      {"Steam", {{"drm", "Steam"}, {"discovery_host", "discovery.example"}, {"app_id", "steam-app"}}},
      {"steam", nullptr},  // the storefront is compared exactly
      {"", nullptr},
      {"legacy", nullptr},
  };
  // For "Epic" the code reads block["epic"] and pairs it with block["host"], giving app_id
  // "epic-app". An unknown, empty or differently cased storefront gives null instead of an object.
  for (const auto& c : cases) EXPECT_EQ(BuildYorlStartOptions(block, c.storefront), c.expected) << c.storefront;
}

TEST(YorlStartTest, AMissingOrNonTextMemberGivesNullWithoutThrowing) {
  // Each block fails exactly one check: it is not an object, its host is missing or not a text, or
  // its "Tarvi Launcher" app id (telK) is missing or not a text. Every one must give null, not an
  // exception.
  const json blocks[] = {
      nullptr,
      json::array({1, 2}),
      json("text"),
      {{"telK", "app"}},                   // no host
      {{"host", 5}, {"telK", "app"}},      // host not a text
      {{"host", "h"}},                     // no app id
      {{"host", "h"}, {"telK", nullptr}},  // app id not a text
      {{"host", "h"}, {"telK", {{"id", "x"}}}},
  };
  for (const auto& block : blocks) {
    json result;
    EXPECT_NO_THROW(result = BuildYorlStartOptions(block, "Tarvi Launcher")) << block.dump();
    EXPECT_TRUE(result.is_null()) << block.dump();
  }
}

// InitYorl opens "vorda.log" in the data folder (the stand-in machine keeps
// it inside the test's own folder) and starts the layer against the loopback
// fake, which the program's hooks reach through the deployment settings.
class InitYorlTest : public test::MachineTest {
 protected:
  // The PEM written here lets the SDK's web layer trust the fake's certificate. RAVO_CONNECT_TO
  // sends the discovery host to the fake. Both must be set before any test calls InitYorl.
  InitYorlTest() {
    caFile_ = temp() / "services-ca.pem";
    test::WriteFile(caFile_, ca_.CertificatePem());
    env_.Set("RAVO_EXTRA_CA_FILE", caFile_.string());
    env_.Set("RAVO_CONNECT_TO", services_.ConnectTo());
  }
  // Undoes InitYorl's process-wide effects. The manager is stopped first, so its shutdown lines
  // can still reach vorda.log before the file sink is removed. Then the DRM option, the hooks
  // captured in original_ and the default transport settings are restored.
  ~InitYorlTest() override {
    TelemetryManager::Instance().Stop();
    CategoryLogger::Instance()->RemoveFileSink(kVordaLogCategory);
    SetDrmStartOption("");
    vorda::InstallSdkHooks(original_);
    vorda::SetWebTransportSettings(vorda::WebTransportSettings{});
  }
  // Builds complete options whose members are all texts, the only form InitYorl accepts. The
  // discovery host is the fake's, so discovery requests land on it.
  static json Options(const std::string& drm) {
    return {{"drm", drm}, {"discovery_host", test::FakeOnlineServices::kDiscoveryHost}, {"app_id", "app"}};
  }
  // The log lives under the home folder's .config/RAVO Launcher, one subfolder per DRM name. For
  // example, Options("Steam") logs to .../RAVO Launcher/Steam/vorda.log.
  fs::path VordaLog(const std::string& drm) const { return home() / ".config" / "RAVO Launcher" / drm / "vorda.log"; }
  std::vector<std::string> Messages(const std::string& drm) const {
    std::vector<std::string> messages;
    for (const auto& entry : test::ReadCategoryLog(VordaLog(drm))) messages.push_back(entry.message);
    return messages;
  }

  // Captured while the fixture is being built, before any test installs hooks of its own, so the
  // destructor can restore these.
  const vorda::SdkHooks original_ = vorda::InstalledSdkHooks();
  test::TestCertificateAuthority ca_;
  test::FakeOnlineServices services_{ca_};
  fs::path caFile_;
};

TEST_F(InitYorlTest, RefusesIncompleteOptionsWithoutCreatingTheLog) {
  // Each entry lacks one of drm, discovery_host and app_id, or gives it a value that is not a
  // text. None of them may leave stored options, a DRM name, a running manager or the log folder
  // behind.
  const json refused[] = {
      nullptr,
      json::object(),
      {{"drm", "Steam"}, {"discovery_host", "h"}},
      {{"drm", "Steam"}, {"app_id", "a"}},
      {{"discovery_host", "h"}, {"app_id", "a"}},
      {{"drm", 1}, {"discovery_host", "h"}, {"app_id", "a"}},
      {{"drm", "Steam"}, {"discovery_host", "h"}, {"app_id", 5}},
      {{"drm", "Steam"}, {"discovery_host", "h"}, {"app_id", nullptr}},
  };
  for (const auto& options : refused) EXPECT_FALSE(InitYorl(options)) << options.dump();
  EXPECT_TRUE(YorlStartOptions().is_null());
  EXPECT_EQ(DrmStartOption(), "");
  EXPECT_FALSE(TelemetryManager::Instance().Running());
  EXPECT_FALSE(fs::exists(home() / ".config" / "RAVO Launcher")) << "no vorda.log for refused options";
}

// Muting at the stop lasts for the process, so the library's log hook is
// checked before the layer stops.
TEST_F(InitYorlTest, StartsTheLayerConnectedToTheProgramWithItsLogInTheStorefrontsFolder) {
  const json first = Options("Steam");
  ASSERT_TRUE(InitYorl(first));
  EXPECT_EQ(DrmStartOption(), "Steam");
  EXPECT_TRUE(TelemetryManager::Instance().Running());
  EXPECT_TRUE(fs::is_regular_file(VordaLog("Steam")));
  // Waits up to 30 seconds for the first request. Its path must be the fake's discovery path,
  // which shows that the CA file and the connect-to route are both in use.
  EXPECT_TRUE(services_.Server().WaitForRequests(1, std::chrono::seconds(30)))
      << "discovery reaches the fake through the deployment's trust and route";
  EXPECT_EQ(services_.Server().Requests()[0].Path(), test::FakeOnlineServices::kDiscoveryPath);

  // The error-level message reaches vorda.log prefixed with "YORL : ". The debug-level one is
  // dropped, as the message checks after the stop show.
  vorda::SdkLogPrintf(vorda::kSdkLogError, "%s", "m_handle == -1");
  vorda::SdkLogAdapter(vorda::kSdkLogDebug, "never written");
  vorda::JsonDocument* document = vorda::CreateJsonDocument();
  EXPECT_TRUE(document && document->Parse("[1]"));
  vorda::DestroyJsonDocument(document);
  // No guaranteed telemetry is stored yet. Saving one event writes GuaranteedTelemetry.json beside
  // vorda.log, and loading it back yields that single event.
  EXPECT_FALSE(vorda::GuaranteedTelemetryExists());
  vorda::PersistedTelemetryList events;
  events.push_back({vorda::SdkString("e-1"), vorda::SdkString("patcher:launcher_launched"), 1, 2, vorda::SdkString("{}"), 1,
                    vorda::SdkString("q")});
  EXPECT_TRUE(vorda::SaveGuaranteedTelemetry(events));
  EXPECT_TRUE(fs::is_regular_file(VordaLog("Steam").parent_path() / "GuaranteedTelemetry.json"));
  vorda::PersistedTelemetryList loaded;
  ASSERT_TRUE(vorda::LoadGuaranteedTelemetry(loaded));
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_STREQ(loaded[0].eventId.c_str(), "e-1");

  json second = first;
  second["app_id"] = "other";
  // The second call returns true because the manager is already running. It logs "Telemetry
  // manager already started" and keeps the options of the first call.
  EXPECT_TRUE(InitYorl(second)) << "the manager already runs";
  EXPECT_EQ(YorlStartOptions(), first) << "the first accepted options stay";

  // The manager is stopped here, not in the destructor, so the shutdown lines can be read.
  // "Shutdown process completed" must be the last line written.
  TelemetryManager::Instance().Stop();
  EXPECT_FALSE(TelemetryManager::Instance().Running());
  const auto messages = Messages("Steam");
  for (const char* line : {"YORL : m_handle == -1", "Telemetry manager already started", "Shutting down TelemetryManager"}) {
    EXPECT_NE(std::find(messages.begin(), messages.end(), line), messages.end()) << line;
  }
  EXPECT_EQ(std::find(messages.begin(), messages.end(), "YORL : never written"), messages.end());
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "Shutdown process completed");
  // The start-up's own lines keep the unit name the log's readers know.
  for (const auto& entry : test::ReadCategoryLog(VordaLog("Steam"))) {
    if (entry.message == "Telemetry manager already started" || entry.message == "Shutting down TelemetryManager") {
      EXPECT_EQ(entry.source, "main.cpp") << entry.message;
    }
  }
}

}  // namespace
}  // namespace ravo
