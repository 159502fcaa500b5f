/*
 * Answers Windows' UI-language and locale-name queries from POSIX locale variables, and the system
 * locale from a machine fact. Every query turns a POSIX value such as "en_US.UTF-8" into "en-US"
 * with LanguageNameFromPosixLocale. The two locale-name getters fall back to "en-US", while the
 * preferred-language list reports zero languages instead.
 */
#include "platform/ui_language.h"

#include <initializer_list>

#include "platform/environment.h"
#include "platform/machine.h"

namespace ravo::platform {

namespace {

// The value of the first of `names` that is set and not empty.
std::optional<std::string> FirstLocaleVariable(std::initializer_list<std::string_view> names) {
  // The order of names sets precedence, and a variable set to empty text is passed over: LC_ALL=""
  // falls through to the next name.
  for (auto name : names) {
    auto value = GetEnvironmentVariable(name);
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

// Byte-by-byte widening, which holds because parsed names contain only ASCII letters, digits and
// '-'.
WString Widen(const std::string& ascii) { return WString(ascii.begin(), ascii.end()); }

int CopyLocaleName(const std::string& name, char16_t* buffer, int length) {
  // The count includes the terminator: "en-US" needs 6. A null buffer fails like a short one, so
  // there is no size query.
  const int needed = static_cast<int>(name.size()) + 1;
  if (buffer == nullptr || length < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  for (std::size_t i = 0; i < name.size(); ++i) buffer[i] = static_cast<char16_t>(name[i]);
  buffer[name.size()] = u'\0';
  return needed;
}

}  // namespace

std::optional<std::string> LanguageNameFromPosixLocale(std::string_view value) {
  // Drops the codeset and modifier: "de_DE.UTF-8@euro" becomes "de_DE".
  auto cut = value.find_first_of(".@");
  if (cut != std::string_view::npos) value = value.substr(0, cut);
  if (value.empty() || value == "C" || value == "POSIX") return std::nullopt;
  std::string name;
  for (char c : value) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool digit = c >= '0' && c <= '9';
    if (c == '_' || c == '-') {
      name += '-';
    } else if (letter || digit) {
      name += c;
    } else {
      return std::nullopt;
    }
  }
  // A language name starts with letters and has no empty part.
  bool startsWithLetter = (name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z');
  // The name is non-empty here, since every character was kept or the call returned; "en_",
  // "en__US" and "1en" are rejected.
  if (!startsWithLetter || name.back() == '-' || name.find("--") != std::string::npos) return std::nullopt;
  if (name.size() >= static_cast<std::size_t>(LOCALE_NAME_MAX_LENGTH)) return std::nullopt;
  return name;
}

BOOL GetUserPreferredUILanguages(DWORD flags, ULONG* languageCount, char16_t* buffer, ULONG* bufferLength) {
  if (flags != MUI_LANGUAGE_NAME || languageCount == nullptr || bufferLength == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (DWORD injected = MachineFact<DWORD>("/failures/GetUserPreferredUILanguages", 0); injected != 0) {
    SetLastError(injected);
    return 0;
  }
  std::optional<std::string> language;
  // An unparsable value such as "C" yields no language; the next variable is not tried.
  if (auto value = FirstLocaleVariable({"LC_ALL", "LC_MESSAGES", "LANG"})) language = LanguageNameFromPosixLocale(*value);

  WString list;
  if (language) {
    list = Widen(*language);
    list += u'\0';
  }
  // The list ends with an extra NUL: "en-US" needs 7 units, and an empty list needs 1.
  list += u'\0';
  const auto needed = static_cast<ULONG>(list.size());
  // A null buffer is a size query that succeeds.
  if (buffer == nullptr) {
    *languageCount = language ? 1 : 0;
    *bufferLength = needed;
    return 1;
  }
  if (*bufferLength < needed) {
    *bufferLength = needed;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  list.copy(buffer, list.size());
  *languageCount = language ? 1 : 0;
  *bufferLength = needed;
  return 1;
}

int GetUserDefaultLocaleName(char16_t* buffer, int length) {
  std::optional<std::string> name;
  // Uses LC_CTYPE where the UI-language query uses LC_MESSAGES.
  if (auto value = FirstLocaleVariable({"LC_ALL", "LC_CTYPE", "LANG"})) name = LanguageNameFromPosixLocale(*value);
  return CopyLocaleName(name.value_or("en-US"), buffer, length);
}

int GetSystemDefaultLocaleName(char16_t* buffer, int length) {
  auto name = LanguageNameFromPosixLocale(MachineFact<std::string>("/locale/system", "en-US"));
  return CopyLocaleName(name.value_or("en-US"), buffer, length);
}

UINT GetACP() { return CP_UTF8; }

}  // namespace ravo::platform
