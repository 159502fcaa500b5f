/*
 * Writes a persisted telemetry event as JSON text, either the fields that follow its id or the
 * whole object, and measures that text without building it. The same templated writers feed two
 * sinks: TextBuffer, which grows in 128-byte steps and ignores appends after a failed allocation,
 * and LengthCounter, which only sums lengths. The size functions therefore report exactly the
 * bytes the matching write functions produce, capped at 32 bits. eventData is written unquoted
 * when IsJsonText accepts it, else as an escaped string.
 */
#include "vorda_sdk/core/telemetry_event_text.h"

#include <charconv>
#include <new>

#include "vorda_sdk/core/json_util.h"
#include "vorda_sdk/core/sdk_hooks.h"
#include "vorda_sdk/core/sdk_utils.h"

namespace vorda {

namespace {

// What the writer below writes into: the body, or a count of its length.
struct LengthCounter {
  // Kept 64-bit so a very long event cannot wrap before Clamp caps the result at 0xFFFFFFFF.
  std::uint64_t length = 0;
  void Append(const char*, std::uint32_t n) { length += n; }
};

template <typename Sink>
void AppendText(Sink& sink, const char* text) {
  sink.Append(text, SdkStrNLen(text, kSdkWholeText));
}

// The inside of a JSON string: quote, backslash and control characters
// escaped, every other byte (UTF-8 included) as it is.
template <typename Sink>
void AppendEscaped(Sink& sink, const char* text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* run = text;
  const char* p = text;
  // Plain bytes are not appended one at a time: run marks the pending stretch, written in one
  // Append before each escape and once after the loop, so a"b gives a, then \", then b.
  for (; *p; ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    const char* escape = nullptr;
    char control[7] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF], '\0'};
    switch (byte) {
      case '"': escape = "\\\""; break;
      case '\\': escape = "\\\\"; break;
      case '\b': escape = "\\b"; break;
      case '\f': escape = "\\f"; break;
      case '\n': escape = "\\n"; break;
      case '\r': escape = "\\r"; break;
      case '\t': escape = "\\t"; break;
      default:
        if (byte < 0x20) escape = control;
        break;
    }
    if (!escape) continue;
    sink.Append(run, static_cast<std::uint32_t>(p - run));
    AppendText(sink, escape);
    run = p + 1;
  }
  sink.Append(run, static_cast<std::uint32_t>(p - run));
}

template <typename Sink, typename Number>
void AppendNumber(Sink& sink, Number value) {
  // 24 chars hold any 64-bit integer, whose longest form is 20 digits plus a sign.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  sink.Append(digits, static_cast<std::uint32_t>(end - digits));
}

template <typename Sink>
void WriteFields(const PersistedTelemetryEvent& event, Sink& sink) {
  // Begins by closing the eventId string, so the caller must already have written the opening
  // quote and the id.
  AppendText(sink, "\", \"name\" : \"");
  AppendEscaped(sink, event.eventName.c_str());
  AppendText(sink, "\",\"sequenceNumber\":");
  AppendNumber(sink, event.sequenceNumber);
  AppendText(sink, ", \"occurredOn\":");
  AppendNumber(sink, event.occurredOn);
  AppendText(sink, ", \"priority\":");
  AppendNumber(sink, event.priority);
  AppendText(sink, ", \"eventData\":");
  const char* data = event.eventData.c_str();
  if (IsJsonText(data)) {
    sink.Append(data, event.eventData.length());
  } else {
    sink.Append("\"", 1);
    AppendEscaped(sink, data);
    sink.Append("\"", 1);
  }
}

template <typename Sink>
void WriteWholeEvent(const PersistedTelemetryEvent& event, Sink& sink) {
  AppendText(sink, "{\"eventId\":\"");
  AppendEscaped(sink, event.eventId.c_str());
  WriteFields(event, sink);
  sink.Append("}", 1);
}

std::uint32_t Clamp(std::uint64_t length) { return length > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(length); }

}  // namespace

TextBuffer::TextBuffer(std::uint32_t initialCapacity) {
  // Asks for one byte less than the capacity given, as Append does, since Append counts one extra
  // byte in needed.
  if (initialCapacity > 0) text_.reserve(initialCapacity - 1);
}

void TextBuffer::Clear() {
  text_ = "";
  failed_ = false;
}

void TextBuffer::Append(const char* text, std::uint32_t length) {
  if (failed_ || !text || length == 0) return;
  const std::uint64_t needed = static_cast<std::uint64_t>(text_.length()) + length + 1;
  if (needed > text_.capacity()) {
    // Whole steps of 128 bytes, so a growing body reallocates rarely.
    const std::uint64_t bytes = (needed & ~std::uint64_t{127}) + 128;
    try {
      if (bytes > 0xFFFFFFFFu) throw std::bad_alloc();
      text_.reserve(static_cast<std::uint32_t>(bytes - 1));
    } catch (const std::bad_alloc&) {
      // Once failed_ is set, every later Append returns at once until Clear resets it.
      text_.release();
      failed_ = true;
      SdkLogPrintf(kSdkLogError, "%s", "Unable to allocate the text buffer");
      return;
    }
  }
  text_.append(text, length);
}

void TextBuffer::Append(const char* text) {
  if (text) Append(text, SdkStrNLen(text, kSdkWholeText));
}

void WriteEventFields(const PersistedTelemetryEvent& event, TextBuffer& text) { WriteFields(event, text); }

std::uint32_t GetEventTextSize(const PersistedTelemetryEvent& event) {
  LengthCounter counter;
  WriteFields(event, counter);
  return Clamp(counter.length);
}

void WriteEvent(const PersistedTelemetryEvent& event, TextBuffer& text) { WriteWholeEvent(event, text); }

std::uint32_t GetEventTextLength(const PersistedTelemetryEvent& event) {
  LengthCounter counter;
  WriteWholeEvent(event, counter);
  return Clamp(counter.length);
}

}  // namespace vorda
