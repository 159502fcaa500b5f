// The online-services layer's start-up: start options, InitYorl with its
// "vorda.log", the telemetry manager with its manager and ticker threads, and
// the library's formatting log hook. Its "vorda.log" lines print the unit
// name "main.cpp", as the log's readers know them.
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "foundation/debug_hook.h"
#include "foundation/deployment_settings.h"
#include "foundation/json_keys.h"
#include "foundation/paths.h"
#include "foundation/process_facts.h"
#include "foundation/timing.h"
#include "platform/checked_mutex.h"
#include "vorda_sdk/core/web_request_curl.h"
#include "yorl/adapters.h"
#include "yorl/library_hooks.h"
#include "yorl/vorda_log.h"
#include "yorl/yorl_start.h"

namespace ravo {

namespace {

std::mutex g_optionsMutex;  // guards the kept start options
nlohmann::json g_startOptions;

// Calls the manager's Tick every period, counted from the end of the previous
// tick, until stopped. A tick runs without the ticker's mutex (the library's
// listeners and hooks log and write files); Stop waits for one under way by
// joining the thread.
class TelemetryTicker {
 public:
  TelemetryTicker(YorlManagerBase& manager, std::chrono::milliseconds period)
      : manager_(manager), period_(period), next_(std::chrono::steady_clock::now() + period),
        thread_([this] { Loop(); }) {}
  ~TelemetryTicker() { Stop(); }
  TelemetryTicker(const TelemetryTicker&) = delete;
  TelemetryTicker& operator=(const TelemetryTicker&) = delete;

  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait_until(lock, next_, [this] { return stop_; });
      if (stop_) return;
      if (std::chrono::steady_clock::now() < next_) continue;
      lock.unlock();
      manager_.Tick();
      lock.lock();
      next_ = std::chrono::steady_clock::now() + period_;
    }
  }

  YorlManagerBase& manager_;
  const std::chrono::milliseconds period_;
  platform::CheckedMutex mutex_{"telemetry ticker"};  // guards stop_ and next_
  std::condition_variable_any wake_;
  bool stop_ = false;
  std::chrono::steady_clock::time_point next_;
  std::thread thread_;  // last: it starts running in the constructor
};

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
  return SetupYorlLogging(options["discovery_host"].get<std::string>(), options["app_id"].get<std::string>(),
                          options["drm"].get<std::string>());
}

bool SetupYorlLogging(const std::string& discoveryHost, const std::string& appId, const std::string& drm) {
  SetDrmStartOption(drm);
  std::filesystem::path folder;
  try {
    folder = GetAppDataFolder();
  } catch (const std::exception&) {
    return false;  // no drm text names no data folder
  }
  auto logger = CategoryLogger::Instance();
  // Without a data folder the bare name would land in the working folder.
  if (!folder.empty()) logger->AddFileSink(kVordaLogCategory, folder / kVordaLogFileName);
  logger->SetLevel(kCategoryInfo);
  // The trust and the routes reach the library before its job system starts.
  InstallYorlHooks(DeploymentSettings::Current());
  return TelemetryManager::Instance().Start(discoveryHost, appId);
}

nlohmann::json YorlStartOptions() {
  std::lock_guard lock(g_optionsMutex);
  return g_startOptions;
}

// ---- telemetry manager ----------------------------------------------------------

TelemetryManager& TelemetryManager::Instance() {
  // A process that ends without Stop stops the manager in its exit-time
  // destructor. Statics are destroyed, and exit handlers run, in the reverse
  // order of their construction and registration, so what the manager's
  // shutdown uses is set up first: the TLS library of its last requests, the
  // category log, the manager and its waits. The library's own tables are
  // never destroyed.
  vorda::PrepareWebTransportForExit();
  CategoryLogger::Instance();
  static TelemetryManager manager(YorlManager::Instance(), YorlWaitSettings());
  return manager;
}

TelemetryManager::TelemetryManager(std::shared_ptr<YorlManagerBase> manager, YorlWaits waits)
    : manager_(std::move(manager)), waits_(waits) {}

TelemetryManager::~TelemetryManager() { Stop(); }

bool TelemetryManager::Start(const std::string& discoveryHost, const std::string& appId) {
  std::future<bool> started;
  {
    // Released before either line is logged.
    std::unique_lock lock(mutex_);
    if (thread_.joinable()) {
      lock.unlock();
      VORDA_LOG_AS(kYorlStartUnit, kCategoryWarning, "Telemetry manager already started");
      return running_.load();
    }
    std::promise<bool> startedPromise;
    started = startedPromise.get_future();
    stop_ = std::promise<void>();
    std::promise<void> donePromise;
    done_ = donePromise.get_future();
    try {
      thread_ = std::thread(&TelemetryManager::Run, this, discoveryHost, appId, std::move(startedPromise),
                            stop_.get_future(), std::move(donePromise));
    } catch (const std::system_error& e) {
      lock.unlock();
      VORDA_LOG_AS(kYorlStartUnit, kCategoryError, "Could not create the telemetry manager thread: {}", e.what());
      return false;
    }
  }
  if (started.wait_for(waits_.startWait) != std::future_status::ready) {
    VORDA_LOG_AS(kYorlStartUnit, kCategoryError, "Could not start thread");
    return false;
  }
  if (started.get()) return true;
  VORDA_LOG_AS(kYorlStartUnit, kCategoryError, "Error starting telemetry");
  return false;
}

void TelemetryManager::Run(std::string discoveryHost, std::string appId, std::promise<bool> started,
                           std::future<void> stop, std::promise<void> done) {
  const bool ok = manager_->Start(discoveryHost, appId);
  running_ = ok;
  if (!ok) {
    VORDA_LOG_AS(kYorlStartUnit, kCategoryError, "Could not start VORDA");
    started.set_value(false);
    done.set_value();
    return;
  }
  std::unique_ptr<TelemetryTicker> ticker;
  try {
    ticker = std::make_unique<TelemetryTicker>(*manager_, waits_.tickPeriod);
  } catch (const std::system_error& e) {
    VORDA_LOG_AS(kYorlStartUnit, kCategoryError, "Could not start the telemetry ticker: {}", e.what());
  }
  started.set_value(ticker != nullptr);
  // Without a ticker nothing runs the library: it is shut down at once.
  if (ticker) stop.wait();

  const Stopwatch cleanup;
  if (ticker) ticker->Stop();
  VORDA_LOG_AS(kYorlStartUnit, kCategoryInfo, "Shutting down TelemetryManager");
  manager_->Shutdown();
  running_ = false;
  done.set_value();
  RunIfDebugHookActive([elapsed = cleanup.ElapsedMilliseconds()] {
    static double total = 0;
    total += elapsed;
    char text[128];
    std::snprintf(text, sizeof text, "TelemetryManager cleanup complete. Took %.3f ms", total);
    VORDA_LOG_AS(kYorlStartUnit, kCategoryDebug, "{}", text);
  });
}

void TelemetryManager::Stop() {
  // Held through the wait and the join, so a Start meanwhile answers for the
  // thread that is ending instead of starting a second one. Only the wait and
  // the join run under it, and the manager thread never takes it.
  std::lock_guard lock(mutex_);
  if (!thread_.joinable()) return;
  stop_.set_value();
  stopping_ = true;
  done_.wait_for(waits_.stopWait);
  thread_.join();
  stopping_ = false;
}

}  // namespace ravo
