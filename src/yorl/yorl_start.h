// Start and stop of the online-services layer, as the start-up sequence sees
// them: the start options built from the app configuration, InitYorl and the
// telemetry manager's stop. Called on the main thread only.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace ravo {

// {"drm": storefront, "discovery_host": block["host"], "app_id": block[key]}
// with key "telK" for "Tarvi Launcher", "epic" for "Epic", "steam" for
// "Steam". A null JSON value for any other storefront, for a block that is not
// an object, and when "host" or the app id is missing or not a text. Reads
// only `block`; never throws.
nlohmann::json BuildYorlStartOptions(const nlohmann::json& block, const std::string& storefront);

// Starts the online-services layer with `options`. False at once, keeping
// nothing, unless "drm", "discovery_host" and "app_id" are all texts.
// Otherwise keeps the options for the process (the first non-empty ones stay),
// sets the "drm" start option, opens "vorda.log" in the layer's data folder
// for the category "vorda" (minimum level INFO), installs the program's hooks
// into the online-services library and starts the telemetry manager; the
// result is that start's result, false while the manager is not built. False
// for an empty "drm" text, which names no data folder. Never throws.
bool InitYorl(const nlohmann::json& options);

// The options kept by InitYorl (null before).
nlohmann::json YorlStartOptions();

// The telemetry manager: started by InitYorl, stopped once at the very end of
// the run (only when InitYorl returned true). Not built yet: Start starts
// nothing, says so in "vorda.log" and returns false; events stay in
// YorlManager's memory.
class TelemetryManager {
 public:
  static bool Start(const nlohmann::json& options);
  // Stops the manager and waits for its end; harmless when not running.
  static void Stop();
  static bool Running();
};

}  // namespace ravo
