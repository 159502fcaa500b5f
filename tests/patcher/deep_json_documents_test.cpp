// Every reader of JSON from disk or the network, given a document nested a
// hundred thousand levels deep: both JSON libraries copy, compare and write
// by recursion, so such a document must be refused before it is parsed, and
// each reader takes its damaged-file road instead of overflowing the stack.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/app_config.h"
#include "foundation/process_facts.h"
#include "foundation/settings_file.h"
#include "foundation/vault.h"
#include "foundation/vault_cipher.h"
#include "patcher/game_mode.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/task_scheduler.h"
#include "support/main_log_reader.h"
#include "support/platform_notes.h"
#include "support/scoped_main_log.h"
#include "support/test_machine.h"
#include "updater/local_packages.h"
#include "updater/update_manifest.h"
#include "vorda_sdk/core/json.h"
#include "yorl/adapters.h"
#include "yorl/json_adapters.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Objects nested 100,000 deep: well under a megabyte of text.
std::string Deep() {
  // The text is 100,000 copies of `{"a":`, then `1`, then 100,000 closing braces: 500,000 + 1 +
  // 100,000 = 600,001 characters, with each object holding the next under the key "a".
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "{\"a\":";
  return deep + "1" + std::string(100000, '}');
}

// The fixture forces the DRM start option to "Steam" for the test's length. It also clears the
// process vault on teardown, because the app configuration reader below installs one.
class DeepJsonDocumentsTest : public test::MachineTest {
 protected:
  // savedDrm_ is initialised before the constructor body runs, so it holds the option as it was
  // before "Steam" is set, and the destructor can restore it.
  DeepJsonDocumentsTest() : savedDrm_(DrmStartOption()) { SetDrmStartOption("Steam"); }
  ~DeepJsonDocumentsTest() override {
    SetDrmStartOption(savedDrm_);
    SetProcessVault(nullptr);
  }

  // Each call rereads the whole log file, so later readers also see earlier readers' lines. The
  // checks stay apart because each expected message names its own file or source.
  std::string Log() const { return test::ReadFile(log_.path()); }

  std::string savedDrm_;
  test::ScopedMainLog log_{temp() / "tidewell.log"};
};

// Each reader is a named lambda run in turn; SCOPED_TRACE labels any failure with the reader's
// name.
TEST_F(DeepJsonDocumentsTest, EveryReaderRefusesADocumentNestedTooDeep) {
  // Platform-layer readers report damage as notes gathered here, while the others write to the
  // main log read by Log().
  test::NotesCollector notes;
  const std::string deep = Deep();
  // Every reader is expected to give this same reason, since Deep's 100,000 levels far exceed the
  // 512 it names.
  const std::string damage = "nested more than 512 levels deep";
  struct Reader {
    const char* name;
    std::function<void()> check;
  } const readers[] = {
      {"machine facts",
       [&] {
         const fs::path file = machine() / "platform.json";
         // The valid "display" entry beside the deep one is lost too: the whole file is dropped,
         // so the facts are an empty object and the lookup falls back to its default of 96, not
         // 120.
         test::WriteFile(file, R"({"display": {"dpi": 120}, "deep": )" + deep + "}");
         EXPECT_EQ(platform::MachineFacts(), json::object());
         EXPECT_EQ(platform::MachineFact<int>("/display/dpi", 96), 96);
         EXPECT_TRUE(notes.Has("Ignoring damaged file \"" + file.string() + "\": " + damage));
         // The damaged facts file is deleted once checked, so the readers that follow run without
         // it.
         fs::remove(file);
       }},
      {"registry file",
       [&] {
         const fs::path file = machine() / "registry.json";
         test::WriteFile(file, R"({"HKLM\\Software\\Deep": {"Value": )" + deep + "}}");
         platform::DWORD size = 0;
         // The type and data pointers are null and only the size is asked for.
         // ERROR_FILE_NOT_FOUND shows the key from the ignored file was never loaded.
         EXPECT_EQ(platform::RegGetValueW(platform::HKEY_LOCAL_MACHINE, u"Software\\Deep", u"Value", platform::RRF_RT_ANY,
                                          nullptr, nullptr, &size),
                   platform::ERROR_FILE_NOT_FOUND);
         EXPECT_TRUE(notes.Has("Ignoring damaged file \"" + file.string() + "\": " + damage));
       }},
      {"task record",
       [&] {
         platform::TaskService service;
         // The service must connect before its tasks can be read. The damaged record is then
         // neither found by name nor listed.
         ASSERT_EQ(service.Connect(), platform::S_OK);
         const fs::path file = platform::MachineFolder("tasks") / "deep.json";
         test::WriteFile(file, R"({"name": "deep", "registrationInfo": )" + deep + "}");
         EXPECT_EQ(service.GetTask(u"Deep"), std::nullopt);
         EXPECT_TRUE(service.TaskNames().empty());
         EXPECT_TRUE(notes.Has("Ignoring damaged file \"" + file.string() + "\": " + damage));
       }},
      {"settings file (locale.json)",
       [&] {
         const fs::path file = temp() / "locale.json";
         test::WriteFile(file, R"({"locale": "fr-FR", "deep": )" + deep + "}");
         SettingsFile settings;
         settings.Load(file);
         std::string locale;
         // Even the well-formed "locale" entry is unavailable, so the settings were not partly
         // loaded.
         EXPECT_FALSE(settings.GetString("locale", locale));
         EXPECT_NE(Log().find("Ignoring damaged settings file \"" + file.string() + "\": " + damage), std::string::npos);
       }},
      {"update manifest",
       [&] {
         const fs::path file = temp() / "ravo_installer_shared.json";
         test::WriteFile(file, R"({"version": "1.0.0.2", "update_groups": )" + deep + "}");
         UpdateManifest manifest;
         EXPECT_FALSE(ParseManifest(file, manifest));
         // The version stays empty, so nothing from the refused manifest reached the output
         // struct.
         EXPECT_EQ(manifest.version, "");
         EXPECT_NE(Log().find("Could not read " + file.string() + ": " + damage), std::string::npos);
       }},
      {"local package (launcher.json)",
       [&] {
         const fs::path file = temp() / "launcher.json";
         test::WriteFile(file, R"({"version": "1.0.0.2", "file": )" + deep + "}");
         EXPECT_EQ(ReadLocalInstallerInfo(file).version, "");
         EXPECT_NE(Log().find("Could not read " + file.string() + ": " + damage), std::string::npos);
       }},
      {"app configuration, its answer, local file and cache",
       [&] {
         // All three sources below are deep: the vault cache, the local file and the remote
         // answer. The expected result is the defaults' "launcher" section alone.
         const json defaults = {{"launcher", {{"patcher", {{"kept", true}}}}}};
         // The cached copy lives in the vault.
         auto vault = std::make_shared<Vault>();
         vault->SetCipher(std::make_shared<AesEcbCipher>());
         // The vault needs a cipher and a location before an entry can be written.
         vault->SetLocation(temp() / "vault", u"0123456789abcdef0123456789ABCDEF");
         ASSERT_TRUE(vault->WriteEntry(kVaultContainerName, "patcher_configpatcher", R"({"deep": )" + deep + "}"));
         // The vault is installed before AppConfig is built so that ReadCachedAppConfig finds the
         // deep cached entry.
         SetProcessVault(vault);
         const fs::path local = temp() / "app.config";
         test::WriteFile(local, R"({"launcher": {"patcher": {"deep": )" + deep + "}}}");
         AppConfig config("content.ravo.example", kAppConfigPath, defaults, kDefaultCacheLifetimeSeconds,
                          &ReadCachedAppConfig, [] { return std::int64_t{1700000000}; });
         const std::string answer = R"({"settings": {"launcher": {"patcher": {"deep": )" + deep + "}}}}";
         // The fetch callback ignores both arguments and always returns the deep answer.
         config.Load([&](const std::string&, const std::string&) { return answer; }, kPatcherKey, nullptr, local);
         EXPECT_EQ(config.GetSection(""), defaults["launcher"]);
         EXPECT_NE(Log().find("Remote app config unusable: " + damage), std::string::npos);
         EXPECT_NE(Log().find("Ignoring damaged file \"" + local.string() + "\": " + damage), std::string::npos);
         // Each source logs its own message: the remote answer and the local file give the depth
         // reason, and the cache is reported as not being an object.
         EXPECT_NE(Log().find("Cached app config is not a JSON object; it is not used"), std::string::npos);
       }},
      {"persisted telemetry file",
       [&] {
         const fs::path file = GetGuaranteedTelemetryPath();
         test::WriteFile(file, deep);
         vorda::PersistedTelemetryList events;
         // Here the file is the bare deep document. The loader reports failure and adds no events.
         EXPECT_FALSE(ravo::LoadGuaranteedTelemetry(events));
         EXPECT_TRUE(events.empty());
       }},
      {"discovery and service answers (JSON adapters)",
       [&] {
         vorda::JsonDocument* document = ravo::CreateJsonDocument();
         EXPECT_FALSE(document->Parse(deep.c_str()));
         EXPECT_FALSE(document->Parse((R"({"accessToken": "t", "deep": )" + deep + "}").c_str()));
         // After both refusals the document is left invalid. It is released through
         // DestroyJsonDocument, the counterpart of CreateJsonDocument.
         EXPECT_FALSE(document->IsValid());
         ravo::DestroyJsonDocument(document);
       }},
      {"launch options",
       [&] {
         test::WriteFile(temp() / "launch_options.json", deep);
         json descriptors = json::array({"kept"});
         LoadLaunchOptions(temp(), descriptors);
         // A launch options file that parses replaces the list, so an unchanged list shows this
         // file was refused.
         EXPECT_EQ(descriptors, json::array({"kept"}));
       }},
  };
  for (const Reader& reader : readers) {
    SCOPED_TRACE(reader.name);
    reader.check();
  }
}

}  // namespace
}  // namespace ravo
