// One telemetry event as the telemetry endpoint receives it inside a batch:
//   {"eventId":"<id>", "name" : "<name>","sequenceNumber":<n>,
//    "occurredOn":<n>, "priority":<n>, "eventData":<payload>}
// written on one line with exactly the blanks shown. The id and the name are
// JSON-escaped (ordinary texts keep their bytes), and a payload that is not
// one JSON value goes in as a JSON string, so no event text can break the
// batch or add members to it.
//
// Thread-safe: the functions keep no state (the payload check parses through
// the JSON document hook).
#pragma once

#include <cstdint>

#include "vorda_sdk/core/persisted_telemetry_event.h"
#include "vorda_sdk/core/sdk_string.h"

namespace vorda {

// The body of a request: a text that grows in steps of 128 bytes. A growth
// that fails empties the text, logs "Unable to allocate the text buffer" and
// drops the rest of the text until Clear, so a body is cut short, never
// garbled. Not thread-safe.
class TextBuffer {
 public:
  explicit TextBuffer(std::uint32_t initialCapacity);
  void Clear();
  void Append(const char* text, std::uint32_t length);
  void Append(const char* text);
  const char* c_str() const { return text_.c_str(); }
  std::uint32_t length() const { return text_.length(); }
  std::uint32_t capacity() const { return text_.capacity(); }

 private:
  SdkString text_;
  bool failed_ = false;
};

// Everything of the event's text from ", "name" : "" to the payload (the
// fields after the id), and its length.
void WriteEventFields(const PersistedTelemetryEvent& event, TextBuffer& text);
std::uint32_t GetEventTextSize(const PersistedTelemetryEvent& event);

// The whole text of the event, and its length (what a queue counts as the
// bytes it holds).
void WriteEvent(const PersistedTelemetryEvent& event, TextBuffer& text);
std::uint32_t GetEventTextLength(const PersistedTelemetryEvent& event);

}  // namespace vorda
