// The online-services layer's start-up: start options, InitYorl with its
// "vorda.log", the telemetry manager, and the library's formatting log hook.
// Until the services client exists, the manager starts nothing and says so;
// YorlManager keeps the events in memory meanwhile.
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "foundation/deployment_settings.h"
#include "foundation/json_keys.h"
#include "foundation/paths.h"
#include "foundation/process_globals.h"
#include "yorl/adapters.h"
#include "yorl/library_hooks.h"
#include "yorl/vorda_log.h"
#include "yorl/yorl_start.h"

namespace ravo {

namespace {

std::mutex g_optionsMutex;  // guards the kept start options
nlohmann::json g_startOptions;

// Opens "vorda.log" in the layer's data folder for its category. False when
// there is no drm start option to name the folder.
bool SetupYorlLogging() {
  try {
    const auto folder = GetAppDataFolder();
    auto logger = CategoryLogger::Instance();
    // Without a data folder the bare name would land in the working folder.
    if (!folder.empty()) logger->AddFileSink(kVordaLogCategory, folder / kVordaLogFileName);
    logger->SetLevel(kCategoryInfo);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void SdkLogPrintf(int level, const char* format, ...) {
  if (format == nullptr) return;
  // A stack buffer: formatting needs no heap, and a longer text is cut.
  char buffer[4096];
  va_list args;
  va_start(args, format);
  if (std::vsnprintf(buffer, sizeof buffer - 1, format, args) < 0) buffer[0] = '\0';
  va_end(args);
  SdkLogAdapter(level, buffer);
}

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
  if (!JsonHasStringKey(block, "host") || !JsonHasStringKey(block, appIdKey)) return nullptr;
  nlohmann::json options = nlohmann::json::object();
  options["drm"] = storefront;
  options["discovery_host"] = block["host"];
  options["app_id"] = block[appIdKey];
  return options;
}

bool InitYorl(const nlohmann::json& options) {
  if (!JsonHasStringKey(options, "drm") || !JsonHasStringKey(options, "discovery_host") ||
      !JsonHasStringKey(options, "app_id")) {
    return false;
  }
  {
    std::lock_guard lock(g_optionsMutex);
    if (g_startOptions.is_null() || g_startOptions.empty()) g_startOptions = options;
  }
  SetDrmStartOption(options["drm"].get<std::string>());
  if (!SetupYorlLogging()) return false;
  InstallYorlHooks(DeploymentSettings::Current());
  return TelemetryManager::Start(options);
}

nlohmann::json YorlStartOptions() {
  std::lock_guard lock(g_optionsMutex);
  return g_startOptions;
}

bool TelemetryManager::Start(const nlohmann::json& /*options*/) {
  VORDA_LOG(kCategoryInfo, "Telemetry manager not built yet: nothing was started and no event is sent");
  return false;
}

// Nothing runs that could be stopped.
void TelemetryManager::Stop() {}

bool TelemetryManager::Running() { return false; }

}  // namespace ravo
