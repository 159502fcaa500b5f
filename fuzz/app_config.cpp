// The app configuration as the content service (or anyone between) answers
// it and as a local "app.config" holds it. The first byte picks the roads:
// bit 0 the answer, bit 1 the local file (both may carry the same text); the
// built-in document is the base. The result is read the ways the program
// reads it, and what would be cached is written out.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/app_config.h"
#include "support/fuzz_support.h"

namespace fs = std::filesystem;
using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned roads = data[0];
  const std::string text(ravo::fuzz::AsText(data + 1, size - 1));
  const fs::path local = ravo::fuzz::ScratchFolder() / "app.config";
  std::error_code ec;
  fs::remove(local, ec);
  if (roads & 2) ravo::fuzz::WriteWholeFile(local, text);

  static const json defaults = ravo::DefaultAppConfigDocument(false);
  ravo::AppConfig config("content.ravo.example", ravo::kAppConfigPath, defaults, ravo::kDefaultCacheLifetimeSeconds,
                         nullptr, [] { return std::int64_t{1700000000}; });
  ravo::AppConfigFetch fetch;
  if (roads & 1) fetch = [&text](const std::string&, const std::string&) { return std::optional<std::string>(text); };
  std::string cached;
  config.Load(fetch, ravo::kPatcherKey,
              [&cached](const std::string&, std::int64_t, const json& configuration) {
                cached = configuration.dump(-1, ' ', false, json::error_handler_t::replace);
              },
              local);
  for (const char* name : {"", "patcher", "shared", "legacyConfig", "common"}) (void)config.GetSection(name).dump();
  return 0;
}
