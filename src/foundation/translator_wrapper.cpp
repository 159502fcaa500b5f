/*
 * Holds the process-wide translation table and locale, and decides which locale to use.
 * LoadStrings takes a JSON document from the program's RCDATA resource, gives its
 * model.launcher_strings object to the Translator, and sets the locale. GetLocale reads the
 * remembered locale from locale.json in the user data folder. Otherwise it asks the system through
 * ChoosePreferredLocale, which stores the answer.
 */
#include "foundation/translator_wrapper.h"

#include <exception>
#include <vector>

#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "platform/resources.h"
#include "platform/ui_language.h"

namespace ravo {

namespace p = platform;

Translator& Translator::Instance() {
  static Translator instance;
  return instance;
}

void Translator::SetTable(const std::string& jsonText) {
  // Parsing with exceptions turned off yields a discarded value on bad input instead of throwing.
  auto parsed = nlohmann::json::parse(jsonText, nullptr, false);
  if (!parsed.is_discarded()) table_ = std::move(parsed);
}

void Translator::Reset() {
  table_ = nlohmann::json();
  locale_ = "en";
}

p::WString Translator::Lookup(const std::string& key, const std::string& language) const {
  if (!table_.is_object()) return {};
  auto entry = table_.find(key);
  if (entry == table_.end() || !entry->is_object()) return {};
  auto text = entry->find(language);
  if (text != entry->end() && text->is_string()) return Utf8ToUtf16(text->get_ref<const std::string&>());
  // Example: "pt-BR" with no text is retried as "pt". A two-letter language stops the recursion.
  if (language.size() > 2) return Lookup(key, language.substr(0, 2));
  return {};
}

p::WString Translator::Translate(const std::string& key) const {
  if (table_.is_object() && table_.contains(key)) {
    p::WString text = Lookup(key, locale_);
    if (text.empty()) text = Lookup(key, "en");
    if (!text.empty()) return text;
  }
  // The one key with built-in English text, used when the table has none for it.
  if (key == "loading-tarvi-launcher") return u"Loading Tarvi Launcher...";
  return Utf8ToUtf16(key);
}

std::string ChoosePreferredLocale(SettingsFile& settings) {
  std::string chosen;
  p::ULONG count = 0;
  p::ULONG length = 0;
  // The first call, with no buffer, only reports the needed length. The second fills a buffer that
  // is one unit longer and zeroed, so the text always ends in a NUL.
  if (p::GetUserPreferredUILanguages(p::MUI_LANGUAGE_NAME, &count, nullptr, &length)) {
    std::vector<char16_t> buffer(length + 1, u'\0');
    if (p::GetUserPreferredUILanguages(p::MUI_LANGUAGE_NAME, &count, buffer.data(), &length)) {
      chosen = Utf16ToUtf8(p::WStringView(buffer.data()));  // the first name, up to its NUL
    }
  }
  try {
    // The locale is stored and saved even when it is empty, so the next start reads "" rather than
    // asking the system again.
    settings.SetString("locale", chosen);
    settings.Save();
  } catch (const std::exception& e) {
    // A read-only data folder must not stop the start: the language is used
    // for this run and chosen again at the next.
    RAVO_LOG(kLogError, "Could not save locale.json: {}", e.what());
  }
  return chosen;
}

std::string GetLocale(SettingsFile& settings) {
  try {
    std::filesystem::path folder = UserDataFolder(ProductFolderName);
    // A load that throws means there is no usable file, so a new language is chosen and saved.
    settings.Load(folder.empty() ? std::filesystem::path() : folder / "locale.json");
  } catch (const std::exception&) {
    return ChoosePreferredLocale(settings);
  }
  try {
    std::string locale;
    if (settings.GetString("locale", locale)) return locale;
  } catch (const std::exception&) {
    // A "locale" that is an array or object has no text: chosen again.
  }
  return ChoosePreferredLocale(settings);
}

void LoadStrings(const std::string& locale) {
  Translator& translator = Translator::Instance();
  p::HRSRC found = p::FindResourceW(nullptr, kTranslationResourceId, p::RT_RCDATA);
  p::HGLOBAL loaded = found ? p::LoadResource(nullptr, found) : nullptr;
  const void* bytes = loaded ? p::LockResource(loaded) : nullptr;
  // Each step runs only when the one before it succeeded. A missing resource leaves the translator
  // unchanged.
  const p::DWORD size = found ? p::SizeofResource(nullptr, found) : 0;
  if (bytes == nullptr || size == 0) {
    RAVO_LOG(kLogError, "Could not load strings resource");
    return;
  }
  try {
    auto document = nlohmann::json::parse(std::string(static_cast<const char*>(bytes), size));
    // at() throws when either member is missing, and the catch below logs it. The sub-object is
    // dumped to text and parsed again by SetTable.
    translator.SetTable(document.at("model").at("launcher_strings").dump());
    translator.SetLocale(locale);
    RAVO_LOG(kLogInfo, "Strings loaded. Locale: {}", locale);
  } catch (...) {
    RAVO_LOG(kLogError, "Could not load strings");
  }
}

}  // namespace ravo
