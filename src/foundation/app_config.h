// The app configuration: one JSON document that says where the services are
// and how they behave, combined by JSON merge patch from, weakest first, the
// default built into the program, the copy cached in the vault (while fresh)
// or else the content service's module section (or, without one, the expired
// copy), the content service's "common" section, and the local "app.config".
// A fresh cache means no fetch and no rewrite of the cache; otherwise the
// result is cached with its expiry time, so the program behaves the same
// offline and online.
//
// Built once on the main thread during start-up (LoadAppConfigOnce), read-only
// afterwards; every reader gets a copy. Nothing here throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ravo {

// Module names: this program loads "patcher"; "app" is the launcher's own and
// comes from the local file only.
inline constexpr const char* kAppKey = "app";
inline constexpr const char* kPatcherKey = "patcher";
inline constexpr const char* kAppConfigPath = "/en/api/getApplicationConfiguration";
// RCDATA id of the built-in default document.
inline constexpr unsigned kDefaultAppConfigResourceId = 10001;
inline constexpr std::int64_t kDefaultCacheLifetimeSeconds = 300;
// No cached copy stays fresh longer than a day.
inline constexpr std::int64_t kMaxCacheLifetimeSeconds = 86400;

struct CachedAppConfig {
  nlohmann::json configuration;  // null when there is no usable copy
  std::string cacheKey;
  std::int64_t expiryTime = 0;  // seconds since 1970; 0 when unknown
};

// (module) -> the cached copy; nullopt when not even its key is known.
using AppConfigCacheReader = std::function<std::optional<CachedAppConfig>(const std::string& module)>;
// (host, path) -> the remote document's text; nullopt when there is none.
using AppConfigFetch = std::function<std::optional<std::string>(const std::string& host, const std::string& path)>;
// (cache key, expiry time, configuration).
using AppConfigSave = std::function<void(const std::string&, std::int64_t, const nlohmann::json&)>;
// Seconds since 1970.
using SecondsClock = std::function<std::int64_t()>;
std::int64_t UnixSeconds();

class AppConfig {
 public:
  // `defaultConfiguration` is the whole built-in document; its "launcher"
  // member is the base of every load.
  AppConfig(std::string host, std::string path, nlohmann::json defaultConfiguration, std::int64_t defaultCacheLifetime,
            AppConfigCacheReader cacheReader, SecondsClock now = UnixSeconds);
  virtual ~AppConfig() = default;

  // Builds the configuration. Any callable may be empty and `localPath` may
  // be empty; unusable sources (no answer, text that is not JSON, members that
  // are not objects) are skipped.
  void Load(const AppConfigFetch& fetch, const std::string& module, const AppConfigSave& save,
            const std::filesystem::path& localPath);

  // The whole configuration for an empty name, else its member `name`; null
  // when there is none.
  nlohmann::json GetSection(const std::string& name) const;

 private:
  std::string host_;
  std::string path_;
  nlohmann::json defaultConfiguration_;
  std::int64_t defaultCacheLifetime_;
  AppConfigCacheReader cacheReader_;
  SecondsClock now_;
  nlohmann::json configuration_;
};

// Loads the process's configuration the first time it is called; later
// calls do nothing. `fetch` gets the remote document (may be empty).
void LoadAppConfigOnce(bool devEnvironment, const AppConfigFetch& fetch);

// Replaces the process's configuration: the built-in default, the vault's
// cache, `fetch` and the local "app.config", cached again when the cache was
// not fresh; then hands the environment's "sampleRate" to event reporting
// ("dev" when `devEnvironment`, else "prod"; a missing or non-numeric value
// leaves it at 1.0). Logs "Load configuration took <ms> ms".
void LoadAppConfig(bool devEnvironment, const AppConfigFetch& fetch);

// GetSection of the process's configuration; null before it is loaded.
nlohmann::json AppConfigSection(const std::string& name);
// The "legacyConfig" section when it is an array, else an empty array.
nlohmann::json GetLegacyConfig();

// The built-in default document with the discovery host setting in the
// chosen environment's online-services block; null if it cannot be read.
nlohmann::json DefaultAppConfigDocument(bool devEnvironment);

// The cache in the process's vault: "patcher_config" + module holds the
// configuration (compact JSON), that key + "ts" its expiry time. A copy that
// is missing, not a JSON object, or unreadable (the vault cannot be opened)
// counts as no cache: {null, key, 0}.
std::optional<CachedAppConfig> ReadCachedAppConfig(const std::string& module);
// Writes the expiry time, then the configuration; logs "App config saved to
// cache" or, on any failure, "Could not store app config".
void StoreAppConfig(const std::string& cacheKey, std::int64_t expiryTime, const nlohmann::json& configuration);

// The environment name this build carries: "develop".
std::u16string BuildEnvironmentName();
// Whether a build of `environmentName` reads the "dev" blocks of the
// configuration: only a build named "dev" does, so this build ("develop")
// reads "prod", and a build named "prod" never reads the "dev" blocks.
bool UsesDevEnvironment(std::u16string_view environmentName);

// "app.config" in the parent of the user data folder; empty when unknown.
std::filesystem::path LocalAppConfigPath();

// "https://" + host + path.
std::string FormatHttpsUrl(const std::string& host, const std::string& path);

// `value` is a non-empty object whose member `key` is an object.
bool HasObjectMember(const nlohmann::json& value, const std::string& key);

}  // namespace ravo
