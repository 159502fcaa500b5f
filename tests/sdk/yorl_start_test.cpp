#include "yorl/yorl_start.h"

#include <gtest/gtest.h>

#include "foundation/category_logger.h"
#include "foundation/process_globals.h"
#include "support/main_log_reader.h"
#include "support/test_machine.h"
#include "vorda_sdk/core/json.h"
#include "vorda_sdk/core/persisted_telemetry_event.h"
#include "vorda_sdk/core/sdk_hooks.h"
#include "vorda_sdk/core/sdk_utils.h"
#include "vorda_sdk/core/web_request.h"
#include "vorda_sdk/core/web_request_curl.h"
#include "yorl/adapters.h"
#include "yorl/vorda_log.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(YorlStartTest, BuildsOptionsPerStorefront) {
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
  for (const auto& c : cases) EXPECT_EQ(BuildYorlStartOptions(block, c.storefront), c.expected) << c.storefront;
}

TEST(YorlStartTest, AMissingOrNonTextMemberGivesNullWithoutThrowing) {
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

// InitYorl opens "vorda.log" in the data folder: the stand-in machine keeps it
// inside the test's own folder.
class InitYorlTest : public test::MachineTest {
 protected:
  ~InitYorlTest() override {
    CategoryLogger::Instance()->RemoveFileSink(kVordaLogCategory);
    SetDrmStartOption("");
  }
};

TEST_F(InitYorlTest, RefusesIncompleteOptionsAndKeepsNothing) {
  const json refused[] = {
      nullptr,
      json::object(),
      {{"drm", "Steam"}, {"discovery_host", "h"}},
      {{"drm", "Steam"}, {"app_id", "a"}},
      {{"discovery_host", "h"}, {"app_id", "a"}},
      {{"drm", 1}, {"discovery_host", "h"}, {"app_id", "a"}},
      {{"drm", "Steam"}, {"discovery_host", "h"}, {"app_id", 5}},
  };
  for (const auto& options : refused) EXPECT_FALSE(InitYorl(options)) << options.dump();
  EXPECT_TRUE(YorlStartOptions().is_null());
  EXPECT_EQ(DrmStartOption(), "");
  EXPECT_FALSE(TelemetryManager::Running());
  EXPECT_FALSE(fs::exists(home() / ".config" / "RAVO Launcher")) << "no vorda.log for refused options";

  // Accepted options are kept and the layer's log opened; the manager that
  // would run on them is not built yet, so the start says so and never
  // reports success.
  const json first = {{"drm", "Epic"}, {"discovery_host", "h"}, {"app_id", "a"}};
  EXPECT_FALSE(InitYorl(first));
  EXPECT_EQ(DrmStartOption(), "Epic");
  EXPECT_FALSE(TelemetryManager::Running());
  SdkLogAdapter(kSdkLogError, "m_handle == -1");
  const auto entries = test::ReadCategoryLog(home() / ".config" / "RAVO Launcher" / "Epic" / "vorda.log");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].level, "INFO");
  EXPECT_EQ(entries[0].message, "Telemetry manager not built yet: nothing was started and no event is sent");
  EXPECT_EQ(entries[1].level, "ERROR");
  EXPECT_EQ(entries[1].message, "YORL : m_handle == -1");
  EXPECT_FALSE(InitYorl({{"drm", "Steam"}, {"discovery_host", "h2"}, {"app_id", "b"}}));
  EXPECT_EQ(YorlStartOptions(), first) << "the first accepted options stay";
}

TEST_F(InitYorlTest, ConnectsTheOnlineServicesLibraryToTheProgram) {
  const vorda::SdkHooks original = vorda::InstalledSdkHooks();
  InitYorl({{"drm", "Epic"}, {"discovery_host", "h"}, {"app_id", "a"}});  // false: no manager to start yet

  vorda::SdkLogPrintf(vorda::kSdkLogError, "%s", "m_handle == -1");
  vorda::SdkLogAdapter(vorda::kSdkLogDebug, "never written");
  const auto entries = test::ReadCategoryLog(home() / ".config" / "RAVO Launcher" / "Epic" / "vorda.log");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].message, "YORL : m_handle == -1");

  vorda::JsonDocument* document = vorda::CreateJsonDocument();
  EXPECT_TRUE(document && document->Parse("[1]"));
  vorda::DestroyJsonDocument(document);
  vorda::WebRequest* request = vorda::CreateWebRequest();
  EXPECT_NE(request, nullptr);
  vorda::SdkDelete(request);

  EXPECT_FALSE(vorda::GuaranteedTelemetryExists());
  vorda::PersistedTelemetryList events;
  events.push_back({vorda::SdkString("e-1"), vorda::SdkString("patcher:launcher_launched"), 1, 2, vorda::SdkString("{}"), 1,
                    vorda::SdkString("q")});
  EXPECT_TRUE(vorda::SaveGuaranteedTelemetry(events));
  EXPECT_TRUE(vorda::GuaranteedTelemetryExists());
  vorda::PersistedTelemetryList loaded;
  ASSERT_TRUE(vorda::LoadGuaranteedTelemetry(loaded));
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_STREQ(loaded[0].eventId.c_str(), "e-1");

  vorda::InstallSdkHooks(original);
  vorda::SetWebTransportSettings(vorda::WebTransportSettings{});
  TelemetryManager::Stop();
}

}  // namespace
}  // namespace ravo
