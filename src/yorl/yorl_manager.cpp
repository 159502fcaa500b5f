#include "yorl/yorl_manager.h"

#include <chrono>
#include <random>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "yorl/adapters.h"
#include "yorl/telemetry_interface.h"
#include "yorl/vorda_log.h"

namespace ravo {

std::shared_ptr<YorlManager> YorlManager::Instance() {
  static std::shared_ptr<YorlManager> instance(new YorlManager);
  return instance;
}

void YorlManager::SendTelemetry(int index, const std::string& payload) {
  launcher::TelemetryInterface::Report(static_cast<std::uint32_t>(index));
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::lock_guard lock(pendingMutex_);
  pending_.push_back(PendingTelemetry{index, payload, nextSequence_++, static_cast<std::int64_t>(seconds) * 1000});
}

std::vector<PendingTelemetry> YorlManager::PendingEvents() const {
  std::lock_guard lock(pendingMutex_);
  return pending_;
}

void YorlManager::MuteLogging() { MuteSdkLogging(); }

// ---- payload sanitising -------------------------------------------------------

namespace {

// White space and digits as the "C" locale classifies them.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool EndsValue(char c) { return c == ',' || c == ']' || c == '}'; }

struct ScrubMatch {
  std::size_t begin = std::string::npos;
  std::size_t end = 0;
  bool quoted = false;  // the value began with a double quote
};

// The leftmost `"key":` at or after `from` that is followed by a value, with
// the extent a backtracking engine gives `"key":\s*(\d+|[^,\]\}]+)`: the
// blanks, then a digit run, or else the longest run without ',', ']' and '}'.
// When the blanks run into such a character (or the end), the last blank
// alone is the value; with no blank at all that occurrence is no match.
ScrubMatch FindScrubKey(const std::string& text, const std::string& quotedKey, std::size_t from) {
  for (std::size_t pos = text.find(quotedKey, from); pos != std::string::npos; pos = text.find(quotedKey, pos + 1)) {
    const std::size_t valueFrom = pos + quotedKey.size();
    std::size_t cursor = valueFrom;
    while (cursor < text.size() && IsSpace(text[cursor])) ++cursor;
    ScrubMatch match;
    match.begin = pos;
    if (cursor < text.size() && IsDigit(text[cursor])) {
      while (cursor < text.size() && IsDigit(text[cursor])) ++cursor;
      match.end = cursor;
      return match;
    }
    if (cursor < text.size() && !EndsValue(text[cursor])) {
      match.quoted = text[cursor] == '"';
      while (cursor < text.size() && !EndsValue(text[cursor])) ++cursor;
      match.end = cursor;
      return match;
    }
    if (cursor > valueFrom) {
      match.end = cursor;
      return match;
    }
  }
  return {};
}

unsigned RandomSeed() {
  try {
    return std::random_device{}();
  } catch (...) {
    return static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
}

// Keeps the payload but makes every scrubbed key and value unreadable.
std::string SanitizeAsText(const std::string& payload) {
  std::mt19937 generator(RandomSeed());
  std::uniform_int_distribution<int> distribution(10, 99);
  std::string text = payload;
  for (const auto& key : PayloadScrubKeys()) {
    text = ReplaceScrubKeyInText(text, key, [&] { return distribution(generator); });
  }
  return text;
}

}  // namespace

const std::vector<std::string>& PayloadScrubKeys() {
  static const std::vector<std::string> keys{"ageCategory"};
  return keys;
}

std::string ReplaceScrubKeyInText(const std::string& text, std::string_view key, const std::function<int()>& draw) {
  const std::string quotedKey = "\"" + std::string(key) + "\":";
  std::string out;
  std::size_t copied = 0;
  // A replacement holds no `"key":` and cannot complete one with the text
  // around it, and every start before it failed on characters it leaves in
  // place; so the next search goes on after it instead of from the start.
  for (ScrubMatch match = FindScrubKey(text, quotedKey, 0); match.begin != std::string::npos;
       match = FindScrubKey(text, quotedKey, match.end)) {
    const std::string number = std::to_string(draw());
    out.append(text, copied, match.begin - copied);
    out += "\"fld" + number + "\":";
    out += match.quoted ? "\"" + number + "\"" : number;
    copied = match.end;
  }
  out.append(text, copied, std::string::npos);
  return out;
}

std::string SanitizeTelemetryPayload(const std::string& payload) {
  try {
    nlohmann::json value = nlohmann::json::parse(payload);
    if (value.is_object()) {
      for (const auto& key : PayloadScrubKeys()) value.erase(key);
    } else if (!value.is_null() && !(value.is_array() && value.empty())) {
      // Array elements and plain values have no member keys to look at.
      throw std::domain_error("payload is not an object");
    }
    return value.dump();
  } catch (...) {
    VORDA_LOG(kCategoryError, "Could not parse payload. Returning original data with random value");
    return SanitizeAsText(payload);
  }
}

}  // namespace ravo
