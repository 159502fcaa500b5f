// The translation table and the user's language. Every text shown to the user
// is a key of the table built into the program (RCDATA 10000), turned into the
// user's language when shown.
//
// LoadStrings fills the process-wide Translator once, on the main thread,
// before other threads start; afterwards any thread may Translate without a
// lock. GetLocale chooses the language and remembers it in "locale.json".
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "foundation/settings_file.h"
#include "platform/types.h"

namespace ravo {

inline constexpr unsigned kTranslationResourceId = 10000;

class Translator {
 public:
  // The process-wide translator: no table, locale "en" until LoadStrings.
  static Translator& Instance();
  Translator() = default;

  // Parses `jsonText` ({key: {language: text}}) into the table; a parse
  // failure is swallowed and keeps the previous table.
  void SetTable(const std::string& jsonText);

  // The text of `key` in `language`, else in its first two letters when the
  // language is longer; empty when neither has a text. Non-text values count
  // as no text.
  platform::WString Lookup(const std::string& key, const std::string& language) const;

  // The text in the current locale (or its two-letter language), else in
  // "en"; else "Loading Tarvi Launcher..." for "loading-tarvi-launcher" and
  // the key itself for any other key. Never empty for a non-empty key.
  platform::WString Translate(const std::string& key) const;

  void SetLocale(const std::string& locale) { locale_ = locale; }
  const std::string& Locale() const { return locale_; }

  // Back to the state at creation (no table, "en"). For tests.
  void Reset();

 private:
  nlohmann::json table_;
  std::string locale_ = "en";
};

// The language to use: the "locale" member of "locale.json" in the user data
// folder, whatever its text (also ""); when the file has none, is damaged or
// is no object, ChoosePreferredLocale. Never throws.
std::string GetLocale(SettingsFile& settings = LocaleSettings());

// The user's first preferred UI language ("" when the system gives none),
// stored as "locale" and saved to the settings' file; a failed save is
// logged and the language is still returned.
std::string ChoosePreferredLocale(SettingsFile& settings = LocaleSettings());

// Loads the table from the program's resource into Translator::Instance() and
// sets its locale to `locale`; logs the outcome. Never throws: on failure the
// texts fall back to "en" / the keys.
void LoadStrings(const std::string& locale);

}  // namespace ravo
