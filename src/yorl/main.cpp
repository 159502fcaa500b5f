// The online-services layer's start-up: start options, InitYorl and the
// telemetry manager. Until the services client exists, the manager only
// records that it runs; YorlManager keeps the events in memory meanwhile.
#include <atomic>
#include <mutex>

#include "foundation/process_globals.h"
#include "yorl/yorl_start.h"

namespace ravo {

namespace {

std::mutex g_optionsMutex;  // guards the kept start options
nlohmann::json g_startOptions;
std::atomic<bool> g_managerRunning{false};

bool HasText(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string();
}

}  // namespace

nlohmann::json BuildYorlStartOptions(const nlohmann::json& block, const std::string& storefront) {
  const char* appIdKey = nullptr;
  if (storefront == "Tarvi Launcher") {
    appIdKey = "telK";
  } else if (storefront == "Epic") {
    appIdKey = "epic";
  } else if (storefront == "Steam") {
    appIdKey = "steam";
  } else {
    return nullptr;
  }
  if (!block.is_object() || !HasText(block, "host") || !HasText(block, appIdKey)) return nullptr;
  nlohmann::json options = nlohmann::json::object();
  options["drm"] = storefront;
  options["discovery_host"] = block["host"];
  options["app_id"] = block[appIdKey];
  return options;
}

bool InitYorl(const nlohmann::json& options) {
  if (!options.is_object() || !HasText(options, "drm") || !HasText(options, "discovery_host") ||
      !HasText(options, "app_id")) {
    return false;
  }
  {
    std::lock_guard lock(g_optionsMutex);
    if (g_startOptions.is_null() || g_startOptions.empty()) g_startOptions = options;
  }
  SetDrmStartOption(options["drm"].get<std::string>());
  return TelemetryManager::Start(options);
}

nlohmann::json YorlStartOptions() {
  std::lock_guard lock(g_optionsMutex);
  return g_startOptions;
}

bool TelemetryManager::Start(const nlohmann::json& /*options*/) {
  g_managerRunning = true;
  return true;
}

void TelemetryManager::Stop() { g_managerRunning = false; }

bool TelemetryManager::Running() { return g_managerRunning; }

}  // namespace ravo
