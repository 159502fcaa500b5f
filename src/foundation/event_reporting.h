// Error events for support: ReportEvent writes the event to the main log and
// hands it to the error-reporting client, which sends it in the background
// with the machine's facts as tags and the caller's details as extra data of
// that one event. No reporting endpoint (the default) means no reporting.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/error_report_client.h"
#include "platform/checked_mutex.h"

namespace ravo {

// 0 "Info", 1 "Warning", 2 "Error", 3 "Fatal".
enum EventLevel : int { kEventInfo = 0, kEventWarning = 1, kEventError = 2, kEventFatal = 3 };

using EventTags = std::map<std::string, std::string>;

// Logs one ERROR line ("<Level>: <message>", the bare message for other
// levels; nothing for -1), starts the reporter on first use and captures the
// event. Any thread; never waits for the network; never throws.
void ReportEvent(int level, const std::string& message, const std::string& category, const EventTags& tags = {});

// The share of events sent (the app configuration's "sampleRate"); 1.0 until
// set. Read when the reporter starts.
void SetEventSampleRate(double rate);
double EventSampleRate();

// "ravo-launcher@" + the build version and a short source revision.
std::string ReleaseName();

// What the reporter starts with.
struct EventReporterStart {
  std::filesystem::path databaseFolder;  // user data folder "RAVO Launcher"/"sdata"/"prod"
  std::string dsn;                       // empty: the reporter never starts
  std::string releaseName;
  std::string environment = "prod";
  double sampleRate = 1.0;
  std::map<std::string, std::string> contextFacts;  // name -> JSON object text or plain text
};

// The reporter of one process: started once on the first report, never
// restarted; the facts of the start become tags of every event. Thread-safe.
class EventReporter {
 public:
  using StartProvider = std::function<EventReporterStart()>;
  EventReporter(StartProvider start, std::function<bool()> underWine, TransferLimits limits = {});
  ~EventReporter();

  // The process-wide reporter with the deployment's settings.
  static EventReporter& Instance();

  // ReportEvent without the log line.
  void Report(int level, const std::string& message, const std::string& category, const EventTags& tags);

  bool Started() const;
  ErrorReportClient& Client() { return client_; }

  // The steps of a report, public for their own tests.
  void InitEventReporting(const std::filesystem::path& databaseFolder, const std::string& releaseName,
                          const std::map<std::string, std::string>& contextFacts);
  bool CaptureReportEvent(int level, const std::string& category, const std::string& message, const EventTags& tags);
  void MergeEventContext(const std::map<std::string, std::string>& facts);

 private:
  StartProvider start_;
  std::function<bool()> underWine_;
  TransferLimits limits_;
  EventReporterStart settings_;
  std::once_flag initOnce_;
  // Guards started_, context_ and every capture; the client's scope and
  // queue locks are the only ones taken under it.
  mutable platform::CheckedMutex contextMutex_{"event reporting context"};
  bool started_ = false;
  nlohmann::json context_ = nlohmann::json::object();
  ErrorReportClient client_;
};

// The parsed value when `text` is not empty and starts with '{'; null
// otherwise and whenever parsing fails.
nlohmann::json ParseJsonObjectOrNull(const std::string& text);

}  // namespace ravo
