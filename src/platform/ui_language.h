// The user's languages and locales (GetUserPreferredUILanguages,
// GetUserDefaultLocaleName, GetSystemDefaultLocaleName, GetACP).
//
// On Linux the user's language comes from the standard locale variables, the
// first one set and not empty of LC_ALL, LC_MESSAGES, LANG (for the user
// default locale: LC_ALL, LC_CTYPE, LANG). "pt_BR.UTF-8" is reported as
// "pt-BR": the codeset and any "@modifier" are dropped and '_' becomes '-'.
// "C", "POSIX" and values that are no language name report no language. The
// system locale is the machine fact "/locale/system" (default "en-US"); the
// ANSI code page is UTF-8 (65001). A failure of GetUserPreferredUILanguages can
// be injected with the fact "/failures/GetUserPreferredUILanguages" (an error
// code).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace ravo::platform {

using ULONG = std::uint32_t;
inline constexpr DWORD MUI_LANGUAGE_NAME = 0x8;
inline constexpr int LOCALE_NAME_MAX_LENGTH = 85;
inline constexpr UINT CP_UTF8 = 65001;

// Writes the preferred languages as a list of NUL-terminated names followed by
// one more NUL into `buffer` (`*bufferLength` UTF-16 units). With a null
// buffer, or one too short (then FALSE and ERROR_INSUFFICIENT_BUFFER), only
// reports the length needed. With no language the list is just the final NUL.
// Only MUI_LANGUAGE_NAME is supported (else FALSE, ERROR_INVALID_PARAMETER).
BOOL GetUserPreferredUILanguages(DWORD flags, ULONG* languageCount, char16_t* buffer, ULONG* bufferLength);

// The locale name with its NUL in `buffer` of `length` units; the count of
// units written including the NUL, or 0 (ERROR_INSUFFICIENT_BUFFER) when it
// does not fit. The user's default is "en-US" when no variable names one.
int GetUserDefaultLocaleName(char16_t* buffer, int length);
int GetSystemDefaultLocaleName(char16_t* buffer, int length);

// The active ANSI code page: always UTF-8 here.
UINT GetACP();

// The language name of one POSIX locale value ("pt_BR.UTF-8" -> "pt-BR"), or
// nullopt for "C", "POSIX", an empty value or one that is no language name.
std::optional<std::string> LanguageNameFromPosixLocale(std::string_view value);

}  // namespace ravo::platform
