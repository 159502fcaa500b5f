// JSON texts that come from outside (files anyone with the user's access can
// write, answers of servers) pass one check before any parser sees them.
//
// Both JSON libraries the program uses copy, compare and write documents by
// recursion, one stack frame or more per level: a document nested 100,000
// deep parses and then overflows the stack the first time it is copied or
// written. No real document is nested more than a few levels, so a text
// nested deeper than kMaxJsonDepth is refused before parsing, as is a text
// that is not UTF-8 (nlohmann-json refuses it inside strings anyway, jsoncpp
// would take it into values the program then uses). The check is one linear
// pass without recursion; comments (jsoncpp takes them) and strings are
// skipped, so brackets inside them count for nothing.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ravo::platform {

// Far beyond any real document, far below what the recursion of either
// library can take on a thread's stack (also with sanitizers).
inline constexpr std::size_t kMaxJsonDepth = 512;

enum class JsonTextStatus {
  kOk,
  kEmpty,     // nothing but white space
  kNotUtf8,   // a byte sequence that is not UTF-8
  kTooDeep,   // arrays and objects nested deeper than the limit
  kNotJson,   // passed the check, refused by the parser
};

// The check alone: kOk, kEmpty, kNotUtf8 or kTooDeep; it does not parse, so
// a text it passes may still be no JSON. Never throws. Thread-safe.
JsonTextStatus CheckJsonText(std::string_view text, std::size_t maxDepth = kMaxJsonDepth);

// CheckJsonText, then nlohmann-json's parse without exceptions or comments:
// the value, or a discarded one with `*status` (when given) saying why.
// Never throws but for lack of memory.
nlohmann::json ParseJsonText(std::string_view text, JsonTextStatus* status = nullptr);

// Short text for log lines: "empty", "not UTF-8 text", "nested more than 512
// levels deep", "not JSON"; "" for kOk.
std::string DescribeJsonText(JsonTextStatus status);

// Notes a file whose text was refused, as NoteDamagedFile does:
// "Ignoring damaged file "<path>": <description>". Does nothing for kOk.
void NoteDamagedJsonFile(const std::filesystem::path& path, JsonTextStatus status);

}  // namespace ravo::platform
