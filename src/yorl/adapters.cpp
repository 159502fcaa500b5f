#include "yorl/adapters.h"

#include <atomic>
#include <cmath>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "foundation/paths.h"
#include "platform/file_io.h"
#include "platform/json_text.h"
#include "platform/notes.h"
#include "yorl/vorda_log.h"

namespace ravo {

namespace fs = std::filesystem;
using nlohmann::json;

// ---- log hooks -------------------------------------------------------------

namespace {

std::atomic<bool> g_sdkLoggingMuted{false};

}  // namespace

void MuteSdkLogging() { g_sdkLoggingMuted.exchange(true); }

bool SdkLogLevelWritten(int level) {
  return !g_sdkLoggingMuted.load() && (level == kSdkLogWarning || level == kSdkLogError || level == kSdkLogCritical);
}

void SdkLogAdapter(int level, const char* text) {
  if (g_sdkLoggingMuted.load()) return;
  int mapped = kCategoryInfo;
  switch (level) {
    case kSdkLogWarning: mapped = kCategoryWarning; break;
    case kSdkLogError: mapped = kCategoryError; break;
    case kSdkLogCritical: mapped = kCategoryCritical; break;
    default: return;
  }
  if (text == nullptr) return;
  try {
    // The library's text is an argument, never a format: its '%' and braces stay.
    VORDA_LOG(mapped, "YORL : {}", text);
  } catch (...) {
    // Nothing reaches the library from its log hook.
  }
}

// ---- persisted telemetry file ------------------------------------------------

namespace {

constexpr const char* kReadFailure = "Unable to read from guranteed telemetry file";
constexpr const char* kWriteFailure = "Unable to write guranteed telemetry file";

std::recursive_mutex g_fileMutex;  // one load-change-save of the file at a time
// The file at the path failed to load: keep a copy before a save replaces it.
// Guarded by g_fileMutex.
bool g_fileDamaged = false;
// Odd entries in the file's place told in the log already ("<path>: <what>").
// Guarded by g_fileMutex.
std::set<std::string> g_toldOddEntries;

// Any JSON number as the 64-bit pattern the event keeps (a negative integer
// is the pattern of a value of 2^63 or more).
std::uint64_t NumberBits(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (d > -9223372036854775808.0 && d < 0) return static_cast<std::uint64_t>(static_cast<std::int64_t>(d));
    if (d >= 0 && d < 18446744073709551616.0) return static_cast<std::uint64_t>(d);
  }
  throw std::invalid_argument("not a number of 64 bits");
}

std::string Text(const json& event, const char* key) { return event.at(key).get<std::string>(); }

vorda::PersistedTelemetryEvent ReadEvent(const json& element) {
  vorda::PersistedTelemetryEvent event;
  event.eventId = Text(element, "eventId").c_str();
  event.eventName = Text(element, "eventName").c_str();
  event.sequenceNumber = NumberBits(element.at("sequenceNumber"));
  event.occurredOn = NumberBits(element.at("occurredOn"));
  event.eventData = Text(element, "eventData").c_str();
  const json& priority = element.at("priority");
  event.priority = priority.is_boolean() ? (priority.get<bool>() ? 1 : 0)
                                         : static_cast<std::int32_t>(static_cast<std::uint32_t>(NumberBits(priority)));
  event.queueId = Text(element, "queueId").c_str();
  return event;
}

json WriteEvent(const vorda::PersistedTelemetryEvent& event) {
  // The object keeps its keys in byte order, which is the file's order.
  return {{"eventData", event.eventData.c_str()},
          {"eventId", event.eventId.c_str()},
          {"eventName", event.eventName.c_str()},
          {"occurredOn", static_cast<std::int64_t>(event.occurredOn)},
          {"priority", static_cast<std::uint32_t>(event.priority)},
          {"queueId", event.queueId.c_str()},
          {"sequenceNumber", static_cast<std::int64_t>(event.sequenceNumber)}};
}

}  // namespace

std::unique_lock<std::recursive_mutex> LockGuaranteedTelemetry() { return std::unique_lock(g_fileMutex); }

fs::path GetGuaranteedTelemetryPath() {
  const fs::path folder = GetAppDataFolder();
  // Without a data folder the name alone would land in the working folder.
  if (folder.empty()) return {};
  return folder / "GuaranteedTelemetry.json";
}

bool GuaranteedTelemetryExists() {
  try {
    const fs::path path = GetGuaranteedTelemetryPath();
    return !path.empty() && PlainPathExists(path);
  } catch (...) {
    return false;  // no drm start option: no folder, no file
  }
}

namespace {

// The work of load and save under the file's lock. What they would log is
// left in `failure`, for the log once the lock is released.

bool LoadLocked(vorda::PersistedTelemetryList& events, std::string& failure) {
  bool read = false;
  try {
    events.clear();
    const fs::path path = GetGuaranteedTelemetryPath();
    if (path.empty()) return false;
    // Only the file the hooks saved: anything else at the path (a FIFO, a
    // folder, a link, another user's file) holds no events of this program;
    // it is told once and the next save replaces it.
    auto file = platform::ReadOwnFile(path);
    if (!file.oddEntry.empty()) {
      if (g_toldOddEntries.insert(path.string() + ": " + file.oddEntry).second) {
        failure = fmt::format("Ignoring guaranteed telemetry file \"{}\": it is {}", path.string(), file.oddEntry);
      }
      return false;
    }
    if (file.status != platform::ReadFileStatus::kOk && file.status != platform::ReadFileStatus::kTooLarge) {
      return false;  // cannot be opened: nothing to read, nothing to keep
    }
    read = true;
    if (file.status == platform::ReadFileStatus::kTooLarge) throw std::length_error("file too large");
    const json root = platform::ParseJsonText(file.bytes);
    if (root.is_discarded()) throw std::invalid_argument("not a usable JSON text");
    if (root.is_array()) {
      for (const json& element : root) events.push_back(ReadEvent(element));
    }
    g_fileDamaged = false;
    return true;
  } catch (...) {
    g_fileDamaged = g_fileDamaged || read;
    failure = kReadFailure;
    return false;
  }
}

bool SaveLocked(const vorda::PersistedTelemetryList& events, std::string& failure) {
  try {
    const fs::path path = GetGuaranteedTelemetryPath();
    if (path.empty() || !PlainPathExists(path.parent_path())) return false;
    json root = json::array();
    for (const auto& event : events) root.push_back(WriteEvent(event));
    // A payload with bytes that are not UTF-8 must not make every later save
    // fail and so lose the events queued after it: such bytes are replaced.
    const std::string text = root.dump(-1, ' ', false, json::error_handler_t::replace);
    if (g_fileDamaged && PlainPathExists(path)) {
      // What could not be read is kept for a person to look at, not
      // overwritten. The copy replaces whatever stands at the copy's name
      // whole, never writing through a link there.
      fs::path aside = path;
      aside += ".bad";
      if (!platform::CopyFileAtomically(path, aside)) {
        failure = kWriteFailure;
        return false;
      }
    }
    g_fileDamaged = false;
    if (!platform::WriteFileAtomically(path, text)) {
      failure = kWriteFailure;
      return false;
    }
    return true;
  } catch (...) {
    failure = kWriteFailure;
    return false;
  }
}

// Runs `locked` on the file under its lock. The failure it reports, and the
// notes the platform makes on the way (a write that meets an odd entry), are
// logged once the lock is released.
template <typename Events>
bool UnderTheFileLock(Events& events, bool (*locked)(Events&, std::string&)) {
  platform::DeferNotes notesAfterTheLock;
  std::string failure;
  bool done = false;
  {
    auto lock = LockGuaranteedTelemetry();
    done = locked(events, failure);
  }
  if (!failure.empty()) VORDA_LOG(kCategoryError, "{}", failure);
  return done;
}

}  // namespace

bool LoadGuaranteedTelemetry(vorda::PersistedTelemetryList& events) { return UnderTheFileLock(events, LoadLocked); }

bool SaveGuaranteedTelemetry(const vorda::PersistedTelemetryList& events) {
  return UnderTheFileLock(events, SaveLocked);
}

}  // namespace ravo
