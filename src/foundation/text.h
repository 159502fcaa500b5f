// Text and version functions: UTF-8 (narrow, used inside the program) to and
// from UTF-16 (wide, paths and Windows-shaped calls), short path forms, the
// packed four-part version and the FileVersion text of a program file.
// Free functions without state; only the path and version functions throw.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace ravo {

// UTF-16 to UTF-8. The input ends at its first NUL; an unpaired surrogate
// becomes U+FFFD. Never fails other than by an empty result.
std::string Utf16ToUtf8(platform::WStringView text);

// UTF-8 to UTF-16. The input ends at its first NUL; every maximal invalid
// sequence (bad lead, truncated, overlong, surrogate, above U+10FFFF)
// becomes one U+FFFD.
platform::WString Utf8ToUtf16(std::string_view text);

// UTF-16 to the active ANSI code page, which on this platform is UTF-8.
std::string Utf16ToAnsi(platform::WStringView text);

// Short (8.3) form of a path: the short form of its folder part followed by
// its own file name; when the folder does not exist, ShortPathOfExistingPrefix.
// This platform has no 8.3 aliases, so a short form is the existing path itself.
// Throws std::runtime_error "Could not get short path string"/"... size".
std::filesystem::path GetShortPath(const std::filesystem::path& path);

// Short form of the longest existing prefix of `path`, joined with the
// components that do not exist yet (in path order). Throws
// std::runtime_error "Could not get short path size" when no prefix exists.
std::filesystem::path ShortPathOfExistingPrefix(const std::filesystem::path& path);

// GetShortPath as UTF-8 text; empty for an empty path. Throws as GetShortPath.
std::string ShortPathUtf8(const std::filesystem::path& path);

// "a.b.c.d" packed as ((a*65536+b)*65536+c)*65536+d in wrapping 64-bit
// arithmetic (parts are added, not masked). Fewer than four parts give 0;
// text after the fourth part is ignored. Each part is read like std::stoll:
// no number at its start throws std::invalid_argument, a number beyond
// 64 bits std::out_of_range.
std::uint64_t ParseVersion(const std::string& text);

// "a.b.c.d" with the four numbers as signed decimals.
std::string FormatVersion(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d);

// The four 16-bit fields of a packed version, most significant first, as text.
std::string FormatPackedVersion(std::uint64_t packed);

// A number read the way the C library's strtoll reads it: leading white
// space and a sign accepted, decimal digits up to the first other character.
// nullopt without digits or beyond 64 bits.
std::optional<std::int64_t> ParseLeadingInteger(const std::string& text);

// The "FileVersion" string of the file's version resource: the first
// translation (in the order the resource lists them) whose value has at least
// six characters. Empty when there is no usable resource (including one larger
// than 2048 bytes) or on any failure.
platform::WString GetFileVersionString(const std::filesystem::path& path);

}  // namespace ravo
