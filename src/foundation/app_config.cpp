/*
 * Builds the process's app configuration and keeps it in one shared pointer that every reader
 * copies under a mutex. AppConfig::Load starts from the default document's "launcher" member and
 * applies merge patches from the vault cache, the fetched document and the local file. It then
 * saves the merged result back through the save callback when the cache was stale. LoadAppConfig
 * wires Load to the built-in resource and the vault reader and writer, then swaps the finished
 * object into g_config. The vault helpers store the configuration under a key and its expiry time
 * under that key plus "ts".
 */
#include "foundation/app_config.h"

#include <charconv>
#include <chrono>
#include <mutex>
#include <sstream>

#include "foundation/deployment_settings.h"
#include "foundation/event_reporting.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/timing.h"
#include "foundation/vault.h"
#include "platform/file_io.h"
#include "platform/json_text.h"
#include "platform/resources.h"

namespace ravo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// With the module appended, "patcher" gives the key "patcher_configpatcher" and the expiry key
// "patcher_configpatcherts".
constexpr const char* kCacheKeyPrefix = "patcher_config";

// An empty object {} counts as unusable, so it is neither merged nor accepted as a fresh cache.
bool UsableObject(const json& value) { return value.is_object() && !value.empty(); }

// The member `key` of an object, or null.
json MemberOrNull(const json& value, const std::string& key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  // Returns a copy, so callers may move from the result without touching the source document.
  return it == value.end() ? json() : *it;
}

// The whole text must be one number: "12x", " 12", "+12" and values beyond int64 all give nullopt.
std::optional<std::int64_t> ParseInt64(const std::string& text) {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The lifetime of the next cached copy: the configuration's own when it is
// an integer, capped at a day (a negative one is kept: the copy is stale at once).
std::int64_t CacheLifetime(const json& configuration, std::int64_t fallback) {
  json shared = MemberOrNull(configuration, "shared");
  json expiry = UsableObject(shared) ? MemberOrNull(shared, "configCacheExpiry") : json();
  // Non-negative JSON integers are stored unsigned, so this branch caps them before conversion and
  // a huge value cannot wrap: 90000 gives 86400. A negative value such as -5 takes the next branch
  // unchanged, and a float such as 3.5 falls back.
  if (expiry.is_number_unsigned()) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(expiry.get<std::uint64_t>(), kMaxCacheLifetimeSeconds));
  }
  if (expiry.is_number_integer()) return std::min<std::int64_t>(expiry.get<std::int64_t>(), kMaxCacheLifetimeSeconds);
  return fallback;
}

// The local file's "launcher" object; null when the file is missing, too
// large, not JSON or holds no such object, or when anything but a regular
// file of the user stands at the path (logged once).
json LocalLauncherSection(const fs::path& path) {
  // An unknown user data folder yields an empty path, which skips the file system entirely.
  if (path.empty()) return nullptr;
  platform::ReadFileResult read = platform::ReadOwnFile(path);
  // The odd entry is reported whatever the read status, but only once per process.
  if (!read.oddEntry.empty()) {
    RAVO_LOG_ONCE(kLogError, "Ignoring app config file \"{}\": it is {}", path.string(), read.oddEntry);
  }
  if (read.status != platform::ReadFileStatus::kOk) return nullptr;
  platform::JsonTextStatus status = platform::JsonTextStatus::kOk;
  json document = platform::ParseJsonText(read.bytes, &status);
  // The failure is only logged; the result still depends solely on whether the document holds a
  // "launcher" object.
  if (status != platform::JsonTextStatus::kOk) {
    RAVO_LOG(kLogError, "Ignoring damaged file \"{}\": {}", path.string(), platform::DescribeJsonText(status));
  }
  return HasObjectMember(document, "launcher") ? document["launcher"] : json();
}

// Readers copy the pointer, so a reload that swaps g_config never frees a configuration a reader
// still holds.
std::mutex g_configMutex;  // guards g_config
std::shared_ptr<const AppConfig> g_config;

void LogLoadTime(const std::string& label, double milliseconds) {
  std::ostringstream text;
  text << label << " took " << milliseconds << " ms";
  RAVO_LOG(kLogInfo, "{}", text.str());
}

}  // namespace

std::int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// An empty clock is replaced by UnixSeconds, so now_() is always callable.
AppConfig::AppConfig(std::string host, std::string path, json defaultConfiguration, std::int64_t defaultCacheLifetime,
                     AppConfigCacheReader cacheReader, SecondsClock now)
    : host_(std::move(host)),
      path_(std::move(path)),
      defaultConfiguration_(std::move(defaultConfiguration)),
      defaultCacheLifetime_(defaultCacheLifetime),
      cacheReader_(std::move(cacheReader)),
      now_(now ? std::move(now) : SecondsClock(UnixSeconds)) {}

void AppConfig::Load(const AppConfigFetch& fetch, const std::string& module, const AppConfigSave& save,
                     const fs::path& localPath) {
  // When the default is null, the first object patch turns the result into an object, per JSON
  // merge patch.
  json result = MemberOrNull(defaultConfiguration_, "launcher");
  const std::int64_t now = now_();

  json cached;
  std::string cacheKey;
  bool cacheFresh = false;
  if (cacheReader_) {
    if (std::optional<CachedAppConfig> copy = cacheReader_(module)) {
      cacheKey = copy->cacheKey;
      // Only an object can be merged without replacing the whole document.
      if (copy->configuration.is_object()) cached = std::move(copy->configuration);
      // An expiry further ahead than any lifetime means the clock was set
      // back since the save: the copy is due again.
      cacheFresh = UsableObject(cached) && copy->expiryTime > now && copy->expiryTime - now <= kMaxCacheLifetimeSeconds;
    }
  }

  bool remoteUsed = false;
  json common;
  if (!cacheFresh && fetch) {
    if (std::optional<std::string> text = fetch(host_, path_)) {
      platform::JsonTextStatus status = platform::JsonTextStatus::kOk;
      json document = platform::ParseJsonText(*text, &status);
      if (status != platform::JsonTextStatus::kOk) {
        RAVO_LOG(kLogError, "Remote app config unusable: {}", platform::DescribeJsonText(status));
      }
      // remoteUsed is set only by the module section; a reply with just "common" still lets the
      // expired cache apply.
      if (HasObjectMember(document, "settings") && HasObjectMember(document["settings"], "launcher")) {
        const json& launcher = document["settings"]["launcher"];
        if (json section = MemberOrNull(launcher, module); section.is_object()) {
          result.merge_patch(section);
          remoteUsed = true;
        }
        if (json section = MemberOrNull(launcher, "common"); section.is_object()) common = std::move(section);
      }
    }
  }
  // A fresh copy, or the expired one when the service sent no module section.
  if (!remoteUsed && UsableObject(cached)) result.merge_patch(cached);
  // Common is only fetched when the cache is stale; a fresh cached copy already holds the common,
  // default and local sections of the run that saved it.
  if (UsableObject(common)) result.merge_patch(common);

  if (json local = LocalLauncherSection(localPath); local.is_object()) {
    // Later sections win, so a key in "patcher" overrides the same key in "common".
    for (const char* name : {"common", kAppKey, kPatcherKey}) {
      if (json section = MemberOrNull(local, name); section.is_object()) result.merge_patch(section);
    }
  }
  configuration_ = std::move(result);

  // Expiry example: now=1000 with configCacheExpiry 600 gives 1600; without it, 1300. The key is
  // empty when no reader gave one, and StoreAppConfig then writes nothing.
  if (!cacheFresh && save) save(cacheKey, now + CacheLifetime(configuration_, defaultCacheLifetime_), configuration_);
}

json AppConfig::GetSection(const std::string& name) const {
  // An empty name returns a copy of the whole document.
  return name.empty() ? configuration_ : MemberOrNull(configuration_, name);
}

void LoadAppConfigOnce(bool devEnvironment, const AppConfigFetch& fetch) {
  static std::once_flag once;
  // LoadAppConfig catches std::exception, so a failed load still completes the once flag and is
  // never retried.
  std::call_once(once, [&] { LoadAppConfig(devEnvironment, fetch); });
}

void LoadAppConfig(bool devEnvironment, const AppConfigFetch& fetch) {
  ScopedTimer timer("Load configuration", &LogLoadTime);
  try {
    auto config = std::make_shared<AppConfig>(DeploymentSettings::Current().contentHost, kAppConfigPath,
                                              DefaultAppConfigDocument(devEnvironment), kDefaultCacheLifetimeSeconds,
                                              &ReadCachedAppConfig);
    config->Load(fetch, kPatcherKey, &StoreAppConfig, LocalAppConfigPath());
    // "sampleRate" is only accepted when numeric, so an integer 1 is passed as 1.0 and a string is
    // ignored.
    json environment = MemberOrNull(config->GetSection("shared"), devEnvironment ? "dev" : "prod");
    if (json rate = MemberOrNull(environment, "sampleRate"); rate.is_number()) SetEventSampleRate(rate.get<double>());
    // The swap happens only after a successful load; a throw keeps the previous configuration in
    // place.
    std::lock_guard lock(g_configMutex);
    g_config = std::move(config);
  } catch (const std::exception& e) {
    // The start-up goes on with what it had; sections read as null.
    RAVO_LOG(kLogError, "Could not load app config: {}", e.what());
  }
}

json AppConfigSection(const std::string& name) {
  std::shared_ptr<const AppConfig> config;
  {
    std::lock_guard lock(g_configMutex);
    config = g_config;
  }
  // GetSection copies JSON outside the lock, so a large section never holds up other readers.
  return config ? config->GetSection(name) : json();
}

std::u16string BuildEnvironmentName() { return u"develop"; }

bool UsesDevEnvironment(std::u16string_view environmentName) { return environmentName == u"dev"; }

json GetLegacyConfig() {
  json section = AppConfigSection("legacyConfig");
  return section.is_array() ? section : json::array();
}

json DefaultAppConfigDocument(bool devEnvironment) {
  std::optional<std::string_view> bytes = platform::ResourceBytes(platform::RT_RCDATA, kDefaultAppConfigResourceId);
  // A missing or unparsable resource gives null, which Load then uses as an empty base.
  if (!bytes) return nullptr;
  json document = platform::ParseJsonText(*bytes);
  if (document.is_discarded()) return nullptr;
  // The discovery host is a deployment setting; the document keeps its default.
  const json::json_pointer host("/launcher/shared/" + std::string(devEnvironment ? "dev" : "prod") + "/yorl/host");
  if (document.contains(host)) document[host] = DeploymentSettings::Current().discoveryHost;
  return document;
}

std::optional<CachedAppConfig> ReadCachedAppConfig(const std::string& module) {
  CachedAppConfig copy;
  copy.cacheKey = kCacheKeyPrefix + module;
  std::shared_ptr<Vault> vault = ProcessVault();
  // Without a vault the copy still carries its key, so Load can pass that key to the save.
  if (!vault) return copy;
  try {
    std::string text;
    std::int64_t expiry = 0;
    if (vault->ReadEntry(kVaultContainerName, copy.cacheKey + "ts", text) && !text.empty()) {
      // An unparsable timestamp becomes 0, which Load always treats as stale.
      expiry = ParseInt64(text).value_or(0);
    }
    // The same buffer is reused; a missing or empty entry means no cached configuration.
    if (!vault->ReadEntry(kVaultContainerName, copy.cacheKey, text) || text.empty()) return copy;
    json configuration = platform::ParseJsonText(text);
    if (!configuration.is_object()) {
      RAVO_LOG(kLogError, "Cached app config is not a JSON object; it is not used");
      return copy;
    }
    copy.configuration = std::move(configuration);
    copy.expiryTime = expiry;
  } catch (const std::exception&) {
    // The vault logged why it cannot be opened: there is no cache this time.
  }
  return copy;
}

void StoreAppConfig(const std::string& cacheKey, std::int64_t expiryTime, const json& configuration) {
  bool stored = false;
  std::shared_ptr<Vault> vault = ProcessVault();
  if (vault && !cacheKey.empty()) {
    try {
      // The && short-circuits, so the configuration is written only after its timestamp was.
      stored = vault->WriteEntry(kVaultContainerName, cacheKey + "ts", std::to_string(expiryTime)) &&
               vault->WriteEntry(kVaultContainerName, cacheKey,
                                 configuration.dump(-1, ' ', false, json::error_handler_t::replace));
    } catch (const std::exception&) {
      stored = false;  // the vault logged why
    }
  }
  if (stored) {
    RAVO_LOG(kLogInfo, "App config saved to cache");
  } else {
    RAVO_LOG(kLogError, "Could not store app config");
  }
}

fs::path LocalAppConfigPath() {
  fs::path data = UserDataFolder(fs::path(std::string(ProductFolderName)));
  // The file sits beside the product's data folder, in its parent, not inside it.
  return data.empty() ? fs::path() : data.parent_path() / "app.config";
}

std::string FormatHttpsUrl(const std::string& host, const std::string& path) { return "https://" + host + path; }

bool HasObjectMember(const json& value, const std::string& key) {
  // An empty member object still passes, since only the outer value must be non-empty.
  return UsableObject(value) && MemberOrNull(value, key).is_object();
}

}  // namespace ravo
