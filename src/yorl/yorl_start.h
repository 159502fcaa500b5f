// Start and stop of the online-services layer, as the start-up sequence sees
// them: the start options built from the app configuration, InitYorl, and the
// telemetry manager, which runs YorlManager on a thread of its own with a
// ticker and shuts it down at exit.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/checked_mutex.h"
#include "yorl/yorl_manager.h"

namespace ravo {

// {"drm": storefront, "discovery_host": block["host"], "app_id": block[key]}
// with key "telK" for "Tarvi Launcher", "epic" for "Epic", "steam" for
// "Steam". A null JSON value for any other storefront, for a block that is not
// an object, and when "host" or the app id is missing or not a text. Reads
// only `block`; never throws.
nlohmann::json BuildYorlStartOptions(const nlohmann::json& block, const std::string& storefront);

// Starts the online-services layer with `options`. False at once, keeping and
// creating nothing, unless "drm", "discovery_host" and "app_id" are all texts.
// Otherwise keeps the options for the process (the first non-empty ones
// stay) and runs SetupYorlLogging; false for an empty "drm" text, which names
// no data folder. Called once, on the main thread. Never throws.
bool InitYorl(const nlohmann::json& options);

// Sets the "drm" start option, opens "vorda.log" in the layer's data folder
// for the category "vorda" (minimum level INFO), hands the library the
// program's hooks with the deployment's trust and connect-to settings, then
// starts the telemetry manager: its result.
bool SetupYorlLogging(const std::string& discoveryHost, const std::string& appId, const std::string& drm);

// The options kept by InitYorl (null before).
nlohmann::json YorlStartOptions();

// Runs a YorlManagerBase on a manager thread of its own: the manager thread
// starts it and then waits for Stop; a ticker thread calls its Tick every
// tick period (measured from the end of the previous tick) until Stop, after
// which the manager thread shuts it down. Start and Stop come from one
// thread (the program's main thread).
class TelemetryManager {
 public:
  // The process's manager over YorlManager::Instance with the process's waits.
  static TelemetryManager& Instance();

  TelemetryManager(std::shared_ptr<YorlManagerBase> manager, YorlWaits waits);
  // Stops a manager thread that is still there, so none outlives the object.
  ~TelemetryManager();
  TelemetryManager(const TelemetryManager&) = delete;
  TelemetryManager& operator=(const TelemetryManager&) = delete;

  // Starts the manager thread and waits up to the start wait for its start.
  // False with ERROR "Could not start thread" when it did not report in time
  // (it may still start; Stop ends it either way), "Error starting telemetry"
  // when the start failed, and when a thread cannot be created. A second
  // Start while a manager thread exists starts nothing and answers Running.
  bool Start(const std::string& discoveryHost, const std::string& appId);
  // Whenever a manager thread was created: asks it to stop (the ticker
  // stops, then Shutdown runs), waits up to the stop wait for it to finish,
  // then joins it without limit; also a start still under way is waited for
  // and ended. Nothing otherwise.
  void Stop();
  // The manager started and has not been shut down.
  bool Running() const { return running_.load(); }
  // A Stop has asked the manager thread to end and waits for it. For tests,
  // which act on the manager while its Stop is under way.
  bool Stopping() const { return stopping_.load(); }

 private:
  void Run(std::string discoveryHost, std::string appId, std::promise<bool> started, std::future<void> stop,
           std::promise<void> done);

  std::shared_ptr<YorlManagerBase> manager_;
  const YorlWaits waits_;
  platform::CheckedMutex mutex_{"telemetry manager"};  // guards the thread and the hand-overs below
  std::thread thread_;
  std::promise<void> stop_;
  std::future<void> done_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
};

}  // namespace ravo
