/*
 * Converts between UTF-8 and UTF-16 through the platform layer, forms short paths, packs and
 * prints four-part versions, and reads the FileVersion string of a file. GetShortPath shortens the
 * folder part and falls back to ShortPathOfExistingPrefix, which walks up to the nearest ancestor
 * that resolves. ShortPathUtf8 wraps GetShortPath. ParseVersion and FormatPackedVersion reverse
 * each other for parts from 0 to 65535.
 */
#include "foundation/text.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/path_names.h"
#include "platform/unicode.h"
#include "platform/version_resource.h"

namespace ravo {

namespace fs = std::filesystem;
using platform::WString;
using platform::WStringView;

std::string Utf16ToUtf8(WStringView text) { return platform::ToUtf8(text); }

WString Utf8ToUtf16(std::string_view text) { return platform::ToUtf16(text); }

std::string Utf16ToAnsi(WStringView text) { return Utf16ToUtf8(text); }

fs::path GetShortPath(const fs::path& path) {
  if (path.empty()) return {};
  fs::path folder = path;
  // remove_filename keeps the trailing separator, so "C:/a/b.txt" becomes "C:/a/". That is why the
  // name can be appended below by plain string concatenation.
  folder.remove_filename();
  if (!folder.empty()) {
    fs::path shortFolder;
    // A zero return means the folder could not be resolved, and control drops to the prefix walk.
    // A success that gives an empty result throws instead.
    if (platform::GetShortPathNameW(folder, shortFolder) != 0) {
      if (shortFolder.empty()) throw std::runtime_error("Could not get short path string");
      // The folder part keeps its trailing separator, so the name follows directly.
      return fs::path(shortFolder.native() + path.filename().native());
    }
  }
  // Also reached for a bare file name, whose folder part is empty.
  return ShortPathOfExistingPrefix(path);
}

fs::path ShortPathOfExistingPrefix(const fs::path& path) {
  if (path.empty()) return {};
  fs::path prefix = path;
  fs::path tail;
  fs::path unused;
  // Moves one trailing component per pass into `tail` until `prefix` resolves. For "C:/a/b/c"
  // where only "C:/a" exists, the loop ends with prefix "C:/a" and tail "b/c".
  while (!prefix.empty() && platform::GetShortPathNameW(prefix, unused) == 0) {
    if (prefix.relative_path().empty()) {  // only a root is left, and it does not exist
      prefix.clear();
      break;
    }
    fs::path name = prefix.filename();
    if (!name.empty()) tail = tail.empty() ? name : name / tail;
    prefix = prefix.parent_path();
  }
  fs::path shortPrefix;
  // An empty prefix means nothing resolved, as for a relative path none of whose ancestors exist.
  if (prefix.empty() || platform::GetShortPathNameW(prefix, shortPrefix) == 0) {
    throw std::runtime_error("Could not get short path size");
  }
  if (shortPrefix.empty()) throw std::runtime_error("Could not get short path string");
  return tail.empty() ? shortPrefix : shortPrefix / tail;
}

std::string ShortPathUtf8(const fs::path& path) {
  if (path.empty()) return {};
  return GetShortPath(path).string();
}

std::uint64_t ParseVersion(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> parts;
  std::string part;
  while (parts.size() < 4 && std::getline(in, part, '.')) parts.push_back(part);
  if (parts.size() < 4) return 0;
  std::uint64_t packed = 0;
  for (const auto& p : parts) {
    long long value = 0;
    try {
      value = std::stoll(p, nullptr, 10);
    } catch (const std::invalid_argument&) {
      throw std::invalid_argument("invalid stoll argument");
    } catch (const std::out_of_range&) {
      throw std::out_of_range("stoll argument out of range");
    }
    // Parts are added in full in unsigned (wrapping) arithmetic, so a part
    // above 65535 or below 0 spills into its neighbour.
    packed = packed * 65536u + static_cast<std::uint64_t>(value);
  }
  return packed;
}

std::string FormatVersion(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d) {
  return fmt::format("{}.{}.{}.{}", a, b, c, d);
}

std::optional<std::int64_t> ParseLeadingInteger(const std::string& text) {
  const char* start = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(start, &end, 10);
  // errno is cleared first because strtoll only sets it on overflow. An end equal to start means
  // no digits were read, as for "abc", while "42px" gives 42.
  if (end == start || errno == ERANGE) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

std::string FormatPackedVersion(std::uint64_t packed) {
  return FormatVersion(static_cast<std::int32_t>((packed >> 48) & 0xFFFF), static_cast<std::int32_t>((packed >> 32) & 0xFFFF),
                       static_cast<std::int32_t>((packed >> 16) & 0xFFFF), static_cast<std::int32_t>(packed & 0xFFFF));
}

WString GetFileVersionString(const fs::path& path) {
  constexpr platform::DWORD kMaxBlock = 2048;
  platform::DWORD size = platform::GetFileVersionInfoSizeW(path);
  // Larger blocks are refused, so the fixed buffer always holds the whole resource.
  if (size == 0 || size > kMaxBlock) return {};
  std::vector<unsigned char> block(kMaxBlock, 0);
  if (!platform::GetFileVersionInfoW(path, kMaxBlock, block.data())) return {};

  const void* translations = nullptr;
  platform::UINT translationBytes = 0;
  if (!platform::VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &translations, &translationBytes)) return {};
  const auto* pairs = static_cast<const unsigned char*>(translations);
  for (platform::UINT off = 0; off + 4 <= translationBytes; off += 4) {
    unsigned language = pairs[off] | (pairs[off + 1] << 8);
    unsigned codePage = pairs[off + 2] | (pairs[off + 3] << 8);
    // Language and code page are read low byte first and printed as four upper-case hex digits
    // each, which together name the string block.
    std::string key = fmt::format("\\StringFileInfo\\{:04X}{:04X}\\FileVersion", language, codePage);
    const void* value = nullptr;
    platform::UINT chars = 0;  // counts the terminating NUL
    // chars includes the NUL, so chars > 6 requires at least six characters. A shorter value moves
    // on to the next translation.
    if (platform::VerQueryValueW(block.data(), Utf8ToUtf16(key), &value, &chars) && chars > 6) {
      const auto* text = static_cast<const unsigned char*>(value);
      WString out;
      for (platform::UINT i = 0; i + 1 < chars; ++i) out.push_back(static_cast<char16_t>(text[2 * i] | (text[2 * i + 1] << 8)));
      return out;
    }
  }
  return {};
}

}  // namespace ravo
