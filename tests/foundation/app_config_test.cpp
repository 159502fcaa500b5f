/*
 * Checks how AppConfig builds one launcher configuration from a built-in default, a cached copy, a
 * remote document and a local file, and how the process-wide loader keeps that result in the
 * vault. A table of LoadCase rows drives one parameterised test. Each row gives AppConfig a cache
 * reader, a fetcher and a local file, then compares the combined "launcher" section, whether a
 * fetch happened, and the key and expiry of any save. The process tests go through LoadAppConfig
 * with a real vault and main log, and read back vault entries and log lines to check what was
 * stored and reported.
 */
#include "foundation/app_config.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "foundation/event_reporting.h"
#include "foundation/vault.h"
#include "platform/file_io.h"
#include "support/fifo_release.h"
#include "support/main_log_reader.h"
#include "support/odd_entries.h"
#include "support/scoped_main_log.h"
#include "support/test_machine.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The fixed clock that every AppConfig in the table reads; each expiry below is an offset from it.
constexpr std::int64_t kNow = 1'700'000'000;
// The key each save for the patcher module must use, in the table and in the vault; the vault
// keeps the expiry under the same key with "ts" appended.
constexpr const char* kKey = "patcher_configpatcher";

// The combined configuration for each mix of sources, and whether the
// remote document was asked for and the result cached (with which expiry).
struct LoadCase {
  const char* name;
  std::optional<json> cached;  // the cached configuration (nullopt: no copy at all)
  // Compared against kNow: kNow + 1 is fresh and used without a fetch, kNow itself is already
  // stale, and kNow + 86401 counts as too far ahead to trust.
  std::int64_t cachedExpiry;
  // The body the fetcher returns; nullopt means the fetch gave nothing.
  std::optional<std::string> remote;
  std::string local;  // "app.config"; empty: none
  json expected;      // merge patch over the default's "launcher"
  // Whether the fetcher was called at all during Load.
  bool fetched;
  std::optional<std::int64_t> savedExpiry;  // nullopt: not saved
};

// Only the "launcher" member takes part: the expected results are built from kDefault["launcher"],
// so "ignored" never shows up. Its configCacheExpiry of 3600 gives the kNow + 3600 expiries in the
// table.
const json kDefault = json::parse(R"({"launcher": {"shared": {"configCacheExpiry": 3600}, "keep": "default",
                                     "legacyConfig": []}, "ignored": 1})");

// Wraps a launcher object in the remote document's shape, settings.launcher, as compact JSON text.
std::string Remote(const json& launcher) { return json{{"settings", {{"launcher", launcher}}}}.dump(); }

// Returns one vector, built on the first call and kept for the process.
const std::vector<LoadCase>& LoadCases() {
  // The cached copy shared by several rows; its "cachedOnly" key shows whether a result kept the
  // cache underneath or replaced it.
  static const json cachedCopy = {{"keep", "cached"}, {"cachedOnly", 1}};
  // Rules the rows fix: with the module's own remote section the cached copy is dropped
  // (cachedOnly disappears), while the remote common section is laid over the cache (cachedOnly
  // stays) and the remote "app" section is ignored. A lifetime of 100000 is cut to 86400 and -5 is
  // kept as is. A fractional or text lifetime falls back to the lifetime given to the constructor,
  // hence kNow + 300.
  static const std::vector<LoadCase> cases = {
      {"NoSourcesGiveTheDefaultCachedForItsLifetime", json(), 0, std::nullopt, "", json::object(), true, kNow + 3600},
      {"AFreshCacheIsUsedWithoutFetchOrSave", cachedCopy, kNow + 1, Remote({{"patcher", {{"keep", "remote"}}}}), "",
       cachedCopy, false, std::nullopt},
      {"ACacheExpiringNowIsStaleButServesAsFallback", cachedCopy, kNow, std::nullopt, "", cachedCopy, true, kNow + 3600},
      {"ACacheFurtherAheadThanADayWasSavedBeforeTheClockWentBack", cachedCopy, kNow + 86401, std::nullopt, "",
       cachedCopy, true, kNow + 3600},
      {"TheRemoteModuleSectionReplacesAnExpiredCache", cachedCopy, kNow - 1, Remote({{"patcher", {{"keep", "remote"}}}}),
       "", {{"keep", "remote"}}, true, kNow + 3600},
      {"TheRemoteCommonSectionGoesOverTheExpiredCache", cachedCopy, kNow - 1,
       Remote({{"common", {{"keep", "common"}, {"common", 1}}}, {"app", {{"keep", "not this module"}}}}), "",
       {{"keep", "common"}, {"cachedOnly", 1}, {"common", 1}}, true, kNow + 3600},
      {"ANullInTheRemoteSectionDeletesTheKey", json(), 0, Remote({{"patcher", {{"keep", nullptr}}}}), "",
       {{"keep", nullptr}}, true, kNow + 3600},
      {"TheLifetimeIsCappedAtADay", json(), 0,
       Remote({{"patcher", {{"shared", {{"configCacheExpiry", 100000}}}}}}), "",
       {{"shared", {{"configCacheExpiry", 100000}}}}, true, kNow + 86400},
      {"ANegativeLifetimeIsKept", json(), 0, Remote({{"patcher", {{"shared", {{"configCacheExpiry", -5}}}}}}), "",
       {{"shared", {{"configCacheExpiry", -5}}}}, true, kNow - 5},
      {"AFractionalLifetimeGivesTheDefaultLifetime", json(), 0,
       Remote({{"patcher", {{"shared", {{"configCacheExpiry", 3600.5}}}}}}), "",
       {{"shared", {{"configCacheExpiry", 3600.5}}}}, true, kNow + 300},
      {"ATextLifetimeGivesTheDefaultLifetime", json(), 0,
       Remote({{"patcher", {{"shared", {{"configCacheExpiry", "3600"}}}}}}), "",
       {{"shared", {{"configCacheExpiry", "3600"}}}}, true, kNow + 300},
      {"AnAnswerThatIsNotJsonIsSkipped", cachedCopy, kNow - 1, "<html>busy</html>", "", cachedCopy, true, kNow + 3600},
      {"SectionsThatAreNotObjectsAreSkipped", json(), 0,
       R"({"settings": {"launcher": {"patcher": "x", "common": [1]}}})", "", json::object(), true, kNow + 3600},
      {"ACachedCopyThatIsNotAnObjectIsNoCache", json("just text"), kNow + 60, std::nullopt, "", json::object(), true,
       kNow + 3600},
      {"TheLocalFileGoesOverEverythingPatcherLast", json(), 0, Remote({{"patcher", {{"keep", "remote"}}}}),
       R"({"launcher": {"patcher": {"keep": "local patcher"}, "app": {"keep": "local app", "app": 1},
                        "common": {"keep": "local common", "common": 1}}})",
       {{"keep", "local patcher"}, {"app", 1}, {"common", 1}}, true, kNow + 3600},
      {"ALocalFileThatIsNotJsonIsSkipped", json(), 0, std::nullopt, "{\"launcher\": ", json::object(), true,
       kNow + 3600},
  };
  return cases;
}

// Parameterised over LoadCase; each row runs in its own temporary folder.
class AppConfigLoadTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(AppConfigLoadTest, CombinesItsSources) {
  const LoadCase& c = GetParam();
  // Owns the folder for app.config, so each row sees only its own local file.
  test::TempDir dir;
  fs::path local;
  // With no file in the row an empty path is passed, which Load must treat as no local source.
  if (!c.local.empty()) {
    local = dir.path() / "app.config";
    test::WriteFile(local, c.local);
  }
  // The cache reader is called with the module name and answers with the row's cached copy under
  // kKey. The last argument is the clock, fixed at kNow.
  AppConfig config("content.ravo.example", kAppConfigPath, kDefault, kDefaultCacheLifetimeSeconds,
                   [&](const std::string& module) -> std::optional<CachedAppConfig> {
                     EXPECT_EQ(module, kPatcherKey);
                     if (!c.cached) return std::nullopt;
                     return CachedAppConfig{*c.cached, kKey, c.cachedExpiry};
                   },
                   [] { return kNow; });
  // Records the fetch and every save, so rows can check that a fresh cache suppresses both.
  bool fetched = false;
  std::vector<std::pair<std::string, std::int64_t>> saves;
  config.Load(
      [&](const std::string& host, const std::string& path) {
        // The fetcher receives the constructor's host and kAppConfigPath, which together must
        // format to the configuration endpoint.
        EXPECT_EQ(FormatHttpsUrl(host, path), "https://content.ravo.example/en/api/getApplicationConfiguration");
        fetched = true;
        return c.remote;
      },
      kPatcherKey,
      [&](const std::string& key, std::int64_t expiry, const json& saved) {
        // When the save happens, the saved document must already equal the final combined section,
        // so the cache holds exactly what GetSection returns.
        EXPECT_EQ(saved, config.GetSection(""));
        saves.emplace_back(key, expiry);
      },
      local);

  // Rows are merge patches over the default's launcher: a null removes that key. For example,
  // ANullInTheRemoteSectionDeletesTheKey expects no "keep" at all.
  json expected = kDefault["launcher"];
  expected.merge_patch(c.expected);
  EXPECT_EQ(config.GetSection(""), expected);
  EXPECT_EQ(fetched, c.fetched);
  if (c.savedExpiry) {
    // Exactly one save per Load, always under kKey, even in rows where no cached copy supplied a
    // key.
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves[0].first, kKey);
    EXPECT_EQ(saves[0].second, *c.savedExpiry);
  } else {
    EXPECT_TRUE(saves.empty());
  }
}

// The row's name becomes the test name, so names must be unique and identifier-safe.
INSTANTIATE_TEST_SUITE_P(Sources, AppConfigLoadTest, ::testing::ValuesIn(LoadCases()),
                         [](const auto& test) { return std::string(test.param.name); });

// GetSection("") is the whole launcher object, a name picks one member, and an absent member gives
// null.
TEST(AppConfigTest, SectionsAreCopiesOfMembersOrNull) {
  AppConfig config("host", "/path", kDefault, 300, nullptr);
  EXPECT_TRUE(config.GetSection("").is_null()) << "nothing before Load";
  // With no cache reader, fetcher, saver or local path, Load still ends with the default's
  // launcher section.
  config.Load(nullptr, kPatcherKey, nullptr, {});
  EXPECT_EQ(config.GetSection(""), kDefault["launcher"]);
  EXPECT_EQ(config.GetSection("keep"), "default");
  EXPECT_TRUE(config.GetSection("missing").is_null());
}

// This build is named "develop" and reads the "prod" blocks; the "dev" blocks
// are read only by a build named "dev", never by one named "prod".
TEST(AppConfigTest, TheBuildsEnvironmentNameChoosesTheBlocksItReads) {
  EXPECT_EQ(BuildEnvironmentName(), u"develop");
  EXPECT_FALSE(UsesDevEnvironment(BuildEnvironmentName()));
  EXPECT_FALSE(UsesDevEnvironment(u"prod"));
  EXPECT_TRUE(UsesDevEnvironment(u"dev"));
  EXPECT_FALSE(UsesDevEnvironment(u""));
}

// The process's configuration with the vault as its cache, as the start-up
// sequence loads it.
class ProcessAppConfigTest : public test::MachineTest {
 protected:
  // Points the process at a vault in this test's temporary folder and resets the sample rate, so
  // each test starts from 1.0 and can see whether a load changed it.
  ProcessAppConfigTest() {
    vault_->SetLocation(temp() / "vault", u"App Config Test Key");
    SetProcessVault(vault_);
    SetEventSampleRate(1.0);
  }
  // Detaches the vault and restores the rate, so later tests do not inherit this one's state.
  ~ProcessAppConfigTest() override {
    SetProcessVault(nullptr);
    SetEventSampleRate(1.0);
  }

  // Loads with a remote document that counts its fetches.
  void Load(std::optional<std::string> remote = std::nullopt) {
    // The fetcher ignores host and path, counts each call and returns the given body; nullopt
    // means no answer.
    LoadAppConfig(false, [this, remote](const std::string&, const std::string&) {
      ++fetches_;
      return remote;
    });
  }
  std::string Cached(const std::string& key) {
    std::string text;
    // Gives "(none)" when the entry cannot be read, so a failed comparison shows that plainly.
    return vault_->ReadEntry(kVaultContainerName, key, text) ? text : "(none)";
  }
  std::size_t LogCount(const std::string& fragment) {
    // Counts main log lines that contain the fragment; tests use it to prove a message was logged
    // exactly once.
    return test::MainLogMessagesContaining(log_.path(), fragment).size();
  }

  std::shared_ptr<Vault> vault_ = std::make_shared<Vault>();
  // The main log goes to a file in the temporary folder, so LogCount can read it back.
  test::ScopedMainLog log_{temp() / "tidewell.log"};
  int fetches_ = 0;
};

TEST_F(ProcessAppConfigTest, TheSecondStartUsesTheCacheTheFirstOneStored) {
  Load();
  EXPECT_EQ(fetches_, 1);
  EXPECT_EQ(LogCount("App config saved to cache"), 1u);
  EXPECT_EQ(Cached(kKey), AppConfigSection("").dump()) << "the configuration as compact JSON";
  // The expiry is stored as decimal seconds under kKey + "ts". With the default's 3600-second
  // lifetime it must lie within a minute of now + 3600.
  const std::int64_t expiry = std::stoll(Cached(std::string(kKey) + "ts"));
  EXPECT_NEAR(static_cast<double>(expiry), static_cast<double>(UnixSeconds() + 3600), 60);

  // This body would add "unused" if it were read; the fresh cache from the first load must win, so
  // it is neither fetched nor merged.
  Load(Remote({{"patcher", {{"unused", true}}}}));
  EXPECT_EQ(fetches_, 1) << "a fresh cache is not refetched";
  EXPECT_EQ(LogCount("App config saved to cache"), 1u);
  EXPECT_TRUE(AppConfigSection("unused").is_null());
  // Each load logs its duration once, so two loads give two timing lines; the number may be in any
  // floating-point notation.
  std::vector<std::string> timings = test::MainLogMessagesContaining(log_.path(), "Load configuration took ");
  ASSERT_EQ(timings.size(), 2u);
  EXPECT_TRUE(std::regex_match(timings[0], std::regex(R"(Load configuration took [0-9.e+-]+ ms)"))) << timings[0];
}

// An unusable cached copy counts as no cache, so the next save replaces it
// under its own key.
TEST_F(ProcessAppConfigTest, AnInvalidCachedCopyIsReplaced) {
  // Unparsable text with an expiry 600 s ahead: only the content makes the copy unusable, and a
  // fetch must happen anyway.
  ASSERT_TRUE(vault_->WriteEntry(kVaultContainerName, kKey, "{not json"));
  ASSERT_TRUE(vault_->WriteEntry(kVaultContainerName, std::string(kKey) + "ts", std::to_string(UnixSeconds() + 600)));
  Load(Remote({{"patcher", {{"fromRemote", 1}}}}));
  EXPECT_EQ(fetches_, 1);
  EXPECT_EQ(AppConfigSection("fromRemote"), 1);
  // The save overwrote the bad text with parsable JSON equal to the combined configuration.
  EXPECT_EQ(json::parse(Cached(kKey)), AppConfigSection(""));
  EXPECT_EQ(LogCount("Cached app config is not a JSON object"), 1u);
}

TEST_F(ProcessAppConfigTest, AVaultThatCannotOpenStillGivesAConfiguration) {
  // An empty location leaves the vault without a folder, so both the cache read and the save fail.
  vault_->SetLocation({}, u"App Config Test Key");
  Load();
  EXPECT_FALSE(AppConfigSection("shared").is_null());
  EXPECT_EQ(LogCount("Could not store app config"), 1u);
  EXPECT_EQ(LogCount("Cannot open vault: no folder is set"), 2u) << "the read and the write, each logged";
}

TEST_F(ProcessAppConfigTest, TheEnvironmentsSampleRateGoesToEventReporting) {
  Load();
  EXPECT_DOUBLE_EQ(EventSampleRate(), 0.001) << "the built-in prod rate";

  // Reset so the next check shows that the second load did not change the rate.
  SetEventSampleRate(1.0);
  // A local file in the user's config folder with a text sampleRate and an object legacyConfig,
  // both of the wrong type.
  test::WriteFile(home() / ".config" / "app.config",
                  R"({"launcher": {"common": {"shared": {"prod": {"sampleRate": "high"}}, "legacyConfig": {}}}})");
  LoadAppConfig(false, nullptr);
  EXPECT_DOUBLE_EQ(EventSampleRate(), 1.0) << "a rate that is no number leaves 1.0";
  EXPECT_EQ(GetLegacyConfig(), json::array()) << "legacyConfig that is no array";
}

// "app.config" is read only when it is a regular file of the user: a FIFO is
// never waited on, a link never read through, and each odd entry is named
// once in the log; the configuration is built as without the file.
TEST_F(ProcessAppConfigTest, AnOddEntryAsTheLocalFileIsIgnoredWithOneLogLine) {
  // The local file LoadAppConfig reads is home()/.config/app.config.
  const fs::path local = home() / ".config" / "app.config";
  for (const test::OddEntry kind : test::OddEntryKinds()) {
    SCOPED_TRACE(test::OddEntryTrace(kind));
    // Puts this kind of odd entry at the path; some kinds point into temp()/outside.
    test::MakeOddEntry(local, kind, temp() / "outside");
    if (kind == test::OddEntry::kLink) {
      // Gives the link a readable target whose rate of 0.5 would show through if the link were
      // followed.
      test::WriteFile(temp() / "outside" / "app.config.linked",
                      R"({"launcher": {"common": {"shared": {"prod": {"sampleRate": 0.5}}}}})");
    }
    SetEventSampleRate(1.0);
    // The load must return within ten seconds while no writer ever attaches to the entry, which a
    // load that opened a FIFO would not do.
    EXPECT_TRUE(test::EndsWithoutAWriter(local, [] { LoadAppConfig(false, nullptr); }, std::chrono::seconds(10)));
    // A second load checks that the rate is still the built-in one and that the entry is not
    // logged a second time.
    LoadAppConfig(false, nullptr);
    EXPECT_DOUBLE_EQ(EventSampleRate(), 0.001) << "the built-in rate: nothing read from the entry";
    // Once per process: the kinds of links share one line.
    EXPECT_EQ(LogCount("Ignoring app config file \"" + local.string() + "\": it is " + test::OddEntryDescription(kind)),
              1u);
    // The entry itself must be left as it was made.
    EXPECT_EQ(platform::OddEntryAt(local), test::OddEntryDescription(kind));
    std::error_code ec;
    // Errors go into ec and are ignored, so a kind that left nothing to remove does not end the
    // loop.
    platform::RemoveOddEntry(local, ec);
    fs::remove(local.string() + ".loop", ec);
  }
}

// The project's own default document carries every key the program reads,
// with the deployment's discovery host.
TEST_F(ProcessAppConfigTest, TheBuiltInDefaultHasTheDocumentedShape) {
  // The discovery host is read from the environment when the default document is built, so it must
  // be set first.
  env_.Set("RAVO_DISCOVERY_HOST", "discovery.test.example");
  const json launcher = DefaultAppConfigDocument(false)["launcher"];
  ASSERT_TRUE(launcher.is_object());
  EXPECT_EQ(launcher["shared"]["configCacheExpiry"], 3600);
  EXPECT_EQ(launcher["shared"]["prod"]["yorl"]["host"], "discovery.test.example");
  EXPECT_EQ(launcher["shared"]["dev"]["sampleRate"], 1);
  EXPECT_EQ(launcher["shared"]["prod"]["sampleRate"], 0.001);
  // App ids must be 32 lowercase hex characters.
  const std::regex appId("[0-9a-f]{32}");
  for (const char* environment : {"dev", "prod"}) {
    const json& block = launcher["shared"][environment];
    for (const char* id : {"telK", "legacy", "epic", "steam"}) {
      EXPECT_TRUE(std::regex_match(block["yorl"][id].get<std::string>(), appId)) << environment << " " << id;
    }
    for (const char* id : {"epic", "steam"}) {
      EXPECT_TRUE(std::regex_match(block["identity"][id].get<std::string>(), appId)) << environment << " " << id;
    }
    EXPECT_EQ(block["identity"]["clientId"], "notused");
    for (const json& host : {block["yorl"]["host"], block["identity"]["host"], block["identity"]["portalHost"],
                             block["errorReporter"]}) {
      // Every host in both blocks must end in ".example".
      EXPECT_TRUE(host.get<std::string>().ends_with(".example")) << host;
    }
  }
  // Fifteen descriptors, each for Steam or Epic, with non-empty ids and launch options.
  ASSERT_EQ(launcher["legacyConfig"].size(), 15u);
  for (const json& descriptor : launcher["legacyConfig"]) {
    EXPECT_TRUE(descriptor["drm"] == "Steam" || descriptor["drm"] == "Epic") << descriptor;
    EXPECT_FALSE(descriptor["ids"].empty());
    EXPECT_FALSE(descriptor["launchOptions"].empty());
  }
}

}  // namespace
}  // namespace ravo
