/*
 * Screens JSON text before it is parsed. CheckJsonText first checks the whole text for strict
 * UTF-8, then makes one scan that counts bracket depth outside strings and comments and stops at
 * the limit. ParseJsonText runs that check and then nlohmann-json without exceptions, so a parser
 * refusal becomes kNotJson. DescribeJsonText turns a status into log text, and NoteDamagedJsonFile
 * passes that text on to NoteDamagedFile.
 */
#include "platform/json_text.h"

#include "platform/file_io.h"

namespace ravo::platform {

namespace {

// A continuation byte has the form 10xxxxxx.
bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above
// U+10FFFF.
bool IsUtf8(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;  // the range of the second byte
    // C0 and C1 are left out because they could only encode overlong two-byte forms.
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      // For example, E0 80 80 would be an overlong form of U+0000.
      if (c == 0xE0) low = 0xA0;   // overlong below U+0800
      if (c == 0xED) high = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;   // overlong below U+10000
      // For example, F4 90 80 80 would be U+110000.
      if (c == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // A sequence cut short by the end of the text fails.
    if (n - i < length) return false;
    const auto second = static_cast<unsigned char>(text[i + 1]);
    if (second < low || second > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if (!IsContinuation(static_cast<unsigned char>(text[i + k]))) return false;
    }
    i += length;
  }
  return true;
}

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

JsonTextStatus CheckJsonText(std::string_view text, std::size_t maxDepth) {
  if (!IsUtf8(text)) return JsonTextStatus::kNotUtf8;
  enum class At { kValue, kString, kLineComment, kBlockComment } at = At::kValue;
  const std::size_t n = text.size();
  std::size_t depth = 0;
  // Any character other than white space in the value state sets this, a comment's slash included,
  // so a text holding only a comment passes the check; the parser then refuses it.
  bool content = false;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[i];
    switch (at) {
      case At::kValue:
        if (!IsJsonSpace(c)) content = true;
        if (c == '"') {
          at = At::kString;
        } else if (c == '[' || c == '{') {
          // With the default limit of 512, the 513th open level still enclosing returns kTooDeep.
          if (++depth > maxDepth) return JsonTextStatus::kTooDeep;
        } else if (c == ']' || c == '}') {
          // A closer without its opener only makes the parser fail earlier.
          if (depth > 0) --depth;
        } else if (c == '/' && i + 1 < n && (text[i + 1] == '/' || text[i + 1] == '*')) {
          at = text[i + 1] == '/' ? At::kLineComment : At::kBlockComment;
          ++i;
        }
        break;
      case At::kString:
        if (c == '\\') {
          // The escaped character is skipped so that \" does not end the string; a backslash at
          // the very end moves i past n and ends the loop.
          ++i;  // the escaped character, a quote included
        } else if (c == '"') {
          at = At::kValue;
        }
        break;
      case At::kLineComment:
        if (c == '\n' || c == '\r') at = At::kValue;
        break;
      case At::kBlockComment:
        if (c == '*' && i + 1 < n && text[i + 1] == '/') {
          at = At::kValue;
          ++i;
        }
        break;
    }
  }
  // An unclosed string or comment still yields kOk here; the parser decides.
  return content ? JsonTextStatus::kOk : JsonTextStatus::kEmpty;
}

nlohmann::json ParseJsonText(std::string_view text, JsonTextStatus* status) {
  JsonTextStatus checked = CheckJsonText(text);
  // The value starts as discarded, so a text that fails the check comes back discarded.
  nlohmann::json value(nlohmann::json::value_t::discarded);
  if (checked == JsonTextStatus::kOk) {
    // Comments are not allowed here, so text with comments passes the check but becomes kNotJson.
    value = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false,
                                  /*ignore_comments=*/false);
    if (value.is_discarded()) checked = JsonTextStatus::kNotJson;
  }
  if (status) *status = checked;
  return value;
}

std::string DescribeJsonText(JsonTextStatus status) {
  switch (status) {
    case JsonTextStatus::kOk:
      return {};
    case JsonTextStatus::kEmpty:
      return "empty";
    case JsonTextStatus::kNotUtf8:
      return "not UTF-8 text";
    case JsonTextStatus::kTooDeep:
      // The text always names kMaxJsonDepth, even when CheckJsonText was called with another
      // limit.
      return "nested more than " + std::to_string(kMaxJsonDepth) + " levels deep";
    case JsonTextStatus::kNotJson:
      break;
  }
  return "not JSON";
}

void NoteDamagedJsonFile(const std::filesystem::path& path, JsonTextStatus status) {
  if (status == JsonTextStatus::kOk) return;
  NoteDamagedFile(path, DescribeJsonText(status));
}

}  // namespace ravo::platform
