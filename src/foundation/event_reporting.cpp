/*
 * Routes launcher events to the error-report client. ReportEvent writes a log line and hands the
 * event to a singleton. On the first Report, the singleton runs its start provider once and tries
 * to start the client. Each later capture applies the stored context facts as tags and the
 * caller's tags as extras for that one event. Scope edits and the capture all happen under
 * contextMutex_, so the extras of concurrent reports never mix.
 */
#include "foundation/event_reporting.h"

#include <atomic>
#include <string>

#include "foundation/deployment_settings.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/process_facts.h"
#include "foundation/system_info.h"
#include "foundation/text.h"
#include "foundation/uuid.h"
#include "platform/file_io.h"

#ifndef RAVO_BUILD_VERSION
#define RAVO_BUILD_VERSION "0.0.0.0"
#endif
#ifndef RAVO_SOURCE_REVISION
#define RAVO_SOURCE_REVISION "local"
#endif

namespace ravo {

namespace fs = std::filesystem;

namespace {

// Event lines name the shared updater unit as their source.
void WriteEventLine(const std::string& text, int line) {
  // Every event line is written at error level, whatever the event's own level.
  Logger::Instance().Write(kLogError, "updater_shared.cpp", line, text);
}

// nullptr for levels without a name, so ReportEvent writes the bare message.
const char* LevelName(int level) {
  switch (level) {
    case kEventInfo: return "Info";
    case kEventWarning: return "Warning";
    case kEventError: return "Error";
    case kEventFatal: return "Fatal";
    default: return nullptr;
  }
}

// Read only when the reporter starts; a later change does not reach a client already running.
std::atomic<double> g_sampleRate{1.0};

// The endpoint with its public key: the key setting fills in the user part
// when the endpoint does not carry one.
std::string DeploymentDsn() {
  DeploymentSettings settings = DeploymentSettings::Current();
  std::string dsn = settings.errorReportEndpoint;
  if (dsn.empty() || settings.errorReportKey.empty() || dsn.find('@') != std::string::npos) return dsn;
  auto scheme = dsn.find("://");
  if (scheme == std::string::npos) return dsn;
  return dsn.substr(0, scheme + 3) + settings.errorReportKey + "@" + dsn.substr(scheme + 3);
}

EventReporterStart DeploymentStart() {
  EventReporterStart start;
  start.dsn = DeploymentDsn();
  start.releaseName = ReleaseName();
  start.environment = "prod";
  start.sampleRate = EventSampleRate();
  fs::path userData = UserDataFolder(fs::path(std::string(ProductFolderName)));
  // Without a user data folder the database folder stays empty, and InitEventReporting then does
  // not start the client.
  if (!userData.empty()) start.databaseFolder = userData / "sdata" / "prod";
  start.contextFacts = SystemInfo();
  start.contextFacts["drm"] = PatcherPlatform();
  start.contextFacts["patcher.version"] = Utf16ToUtf8(GetFileVersionString(ExecutablePath()));
  return start;
}

// A fact member as the text of a tag; nullopt for members that are no tag.
std::optional<std::string> TagText(const nlohmann::json& value) {
  // Floats go through std::to_string, so 1.5 becomes "1.500000"; arrays, objects and null yield
  // nullopt and are skipped.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number_integer()) return value.dump();
  if (value.is_number_float()) return std::to_string(value.get<double>());
  return std::nullopt;
}

// A non-empty JSON object keeps only its string, boolean and float members, with integers narrowed
// to 32 bits, and drops arrays, nested objects and nulls; anything else, "{}" included, stays
// plain text.
nlohmann::json ExtraValue(const std::string& text) {
  nlohmann::json parsed = ParseJsonObjectOrNull(text);
  if (!parsed.is_object() || parsed.empty()) return text;
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : parsed.items()) {
    if (value.is_string() || value.is_boolean() || value.is_number_float()) {
      object[key] = value;
    } else if (value.is_number_integer()) {
      object[key] = static_cast<std::int32_t>(value.get<std::int64_t>());
    }
  }
  return object;
}

}  // namespace

void SetEventSampleRate(double rate) { g_sampleRate = rate; }
double EventSampleRate() { return g_sampleRate.load(); }

std::string ReleaseName() { return std::string("ravo-launcher@") + RAVO_BUILD_VERSION + "-" + RAVO_SOURCE_REVISION; }

nlohmann::json ParseJsonObjectOrNull(const std::string& text) {
  // Only text that starts with { is parsed, so the result is either an object or null.
  if (text.empty() || text.front() != '{') return nullptr;
  try {
    return nlohmann::json::parse(text);
  } catch (...) {
    return nullptr;
  }
}

EventReporter::EventReporter(StartProvider start, std::function<bool()> underWine, TransferLimits limits)
    : start_(std::move(start)), underWine_(std::move(underWine)), limits_(limits) {}

EventReporter::~EventReporter() { client_.Close(); }

EventReporter& EventReporter::Instance() {
  // The deployment start provider is not called here but on the first report.
  static EventReporter instance(&DeploymentStart, &IsRunningUnderWine);
  return instance;
}

bool EventReporter::Started() const {
  std::lock_guard lock(contextMutex_);
  return started_;
}

void EventReporter::Report(int level, const std::string& message, const std::string& category, const EventTags& tags) {
  try {
    // If start_ throws, call_once is not marked done and the next report tries again; a start that
    // fails without throwing is never retried.
    std::call_once(initOnce_, [&] {
      settings_ = start_();
      InitEventReporting(settings_.databaseFolder, settings_.releaseName, settings_.contextFacts);
    });
    if (!CaptureReportEvent(level, category, message, tags)) WriteEventLine("Could not capture event", __LINE__);
  } catch (...) {
    // A report is never worth a failure of its caller.
    WriteEventLine("Could not capture event", __LINE__);
  }
}

void EventReporter::InitEventReporting(const fs::path& databaseFolder, const std::string& releaseName,
                                       const std::map<std::string, std::string>& contextFacts) {
  bool started = false;
  if (!settings_.dsn.empty() && !releaseName.empty() && !settings_.environment.empty() && !Started()) {
    // Saved reports are private to the user, as the main log is.
    bool folderReady = !databaseFolder.empty() && platform::CreatePrivateFolders(databaseFolder);
    if (folderReady) {
      // The same folder in the narrow forms a path can take; on this platform
      // they agree, so the first normally succeeds.
      std::function<std::string()> forms[] = {
          [&] { return ShortPathUtf8(databaseFolder); },
          [&] { return Utf16ToAnsi(databaseFolder.u16string()); },
          [&] { return databaseFolder.string(); },
      };
      // The first form whose Init returns 0 wins; a form that fails or throws moves on to the
      // next.
      for (auto& form : forms) {
        try {
          ErrorReportOptions options;
          options.databaseFolder = fs::path(form());
          options.dsn = settings_.dsn;
          options.release = releaseName;
          options.environment = settings_.environment;
          options.sampleRate = settings_.sampleRate;
          options.limits = limits_;
          if (client_.Init(std::move(options)) == 0) {
            started = true;
            break;
          }
          client_.Close();
        } catch (...) {
          // This form failed; the next one is tried.
        }
      }
    }
  }
  if (!started) {
    Logger::Instance().Write(kLogInfo, "updater_shared.cpp", __LINE__,
                             "Initialization failed; certain features won't be available");
    return;
  }
  {
    std::lock_guard lock(contextMutex_);
    started_ = true;
  }
  MergeEventContext(contextFacts);
  std::lock_guard lock(contextMutex_);
  // Each start gives the report user a new id from MakeUuid, so the id differs from run to run.
  client_.SetUser({{"id", MakeUuid()}});
}

void EventReporter::MergeEventContext(const std::map<std::string, std::string>& facts) {
  std::lock_guard lock(contextMutex_);
  for (const auto& [name, text] : facts) {
    // Empty names or values are skipped. Text that parses as a JSON object is stored as an object,
    // and text that fails to parse is stored as text. Valid JSON of any other kind is dropped.
    if (name.empty() || text.empty()) continue;
    try {
      nlohmann::json value = nlohmann::json::parse(text);
      if (value.is_object()) context_[name] = std::move(value);
    } catch (...) {
      context_[name] = text;  // plain text facts ("drm", "patcher.version")
    }
  }
}

bool EventReporter::CaptureReportEvent(int level, const std::string& category, const std::string& message,
                                       const EventTags& tags) {
  // The caller's function runs before the lock: it could take locks or log.
  const bool underWine = underWine_ && underWine_();
  std::lock_guard lock(contextMutex_);
  // No event is captured before a start or while running under Wine.
  if (!started_ || underWine) return false;
  // Context is applied as tags again on every capture: string facts by their name, and object
  // facts by each member that TagText can render.
  for (const auto& [name, value] : context_.items()) {
    if (value.is_string()) {
      client_.SetTag(name, value.get<std::string>());
    } else if (value.is_object()) {
      for (const auto& [key, member] : value.items()) {
        if (auto text = TagText(member)) client_.SetTag(key, *text);
      }
    }
  }
  std::vector<std::string> extras;
  for (const auto& [key, value] : tags) {
    if (key.empty()) continue;
    // Extras set here are removed after the capture, while tags set from the context stay in the
    // client's scope.
    client_.SetExtra(key, ExtraValue(value));
    extras.push_back(key);
  }
  bool captured = client_.CaptureMessage(level, category, message);
  // The caller's details belong to this one event only.
  for (const auto& key : extras) client_.RemoveExtra(key);
  return captured;
}

void ReportEvent(int level, const std::string& message, const std::string& category, const EventTags& tags) {
  // An event at level -1 is still reported, but it is not written to the log.
  if (level != -1) {
    const char* name = LevelName(level);
    WriteEventLine(name ? std::string(name) + ": " + message : message, __LINE__);
  }
  EventReporter::Instance().Report(level, message, category, tags);
}

}  // namespace ravo
