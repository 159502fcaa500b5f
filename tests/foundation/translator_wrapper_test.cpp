/*
 * Tests how the interface language is chosen and its texts are found. GetLocale returns a locale
 * remembered in the storefront's locale.json or derives one from the locale environment variables
 * and saves it, even when empty. LoadStrings then loads the translation table from an embedded
 * resource into the Translator singleton, whose Translate falls back from the full locale to its
 * language, to English and finally to the key. The fixture isolates the environment, storefront
 * and logger and undoes them afterwards, so tests do not share a choice or a table. Further tests
 * check the lookup order on a small table and the contents of the shipped table.
 */
#include "foundation/translator_wrapper.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/logger.h"
#include "foundation/process_facts.h"
#include "foundation/settings_file.h"
#include "platform/fault_injection.h"
#include "platform/resources.h"
#include "support/test_machine.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::WriteFile;

// A machine with no locale variables but the ones a test sets, the
// storefront "Steam" and the main log open in the test's folder.
class LocaleTest : public test::MachineTest {
 protected:
  LocaleTest() {
    // Each test starts with every locale variable unset and sees only those it sets itself.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LC_CTYPE", "LANG", "LANGUAGE"}) env_.Set(name, std::nullopt);
    // Saved so the destructor can restore it, since the locale file's path contains the storefront
    // name.
    previousPlatform_ = PatcherPlatform();
    SetPatcherPlatform("Steam");
    // Log() reads this file, so the logger must point here before any code under test writes to
    // it.
    Logger::Instance().SetPath(temp() / "tidewell.log");
    Logger::Instance().Open(true);
    // Drops a table or locale that an earlier test loaded into the singleton.
    Translator::Instance().Reset();
  }
  ~LocaleTest() override {
    // Detaches the logger from the test's folder before that folder goes away.
    Logger::Instance().SetPath({});
    Logger::Instance().Open(true);
    SetPatcherPlatform(previousPlatform_);
    Translator::Instance().Reset();
  }
  // The storefront part of the path matches the "Steam" set in the constructor.
  fs::path LocaleFile() const { return home() / ".config" / "RAVO Launcher" / "Steam" / "locale.json"; }
  std::string Log() const { return ReadFile(temp() / "tidewell.log"); }

  std::string previousPlatform_;
};

TEST_F(LocaleTest, FirstStartRemembersTheSystemLanguageAndTranslatesToIt) {
  env_.Set("LANG", "pt_BR.UTF-8");
  SettingsFile settings;
  std::string locale = GetLocale(settings);
  EXPECT_EQ(locale, "pt-BR");
  // The saved choice is pretty-printed with a three-space indent and a final newline.
  EXPECT_EQ(ReadFile(LocaleFile()), "{\n   \"locale\" : \"pt-BR\"\n}\n");

  LoadStrings(locale);
  EXPECT_EQ(Translator::Instance().Translate("downloading-update"), u"Baixando atualização...");
  EXPECT_EQ(Translator::Instance().Translate("error"), u"Erro");
  // LoadStrings logs an info line that carries the source file name and the loaded locale.
  EXPECT_NE(Log().find("[INFO    ]"), std::string::npos);
  EXPECT_NE(Log().find("translator_wrapper.cpp:"), std::string::npos);
  EXPECT_NE(Log().find("Strings loaded. Locale: pt-BR"), std::string::npos);

  // A later start keeps the remembered language although the system's changed.
  env_.Set("LANG", "es_ES.UTF-8");
  SettingsFile again;
  // The remembered choice wins over the changed LANG because the file now exists.
  EXPECT_EQ(GetLocale(again), "pt-BR");
}

TEST_F(LocaleTest, VariablesAreReadInTheirPriorityOrder) {
  struct Case {
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    const char* expected;
  } cases[] = {
      {"es_MX.UTF-8", "fr_FR.UTF-8", "de_DE.UTF-8", "es-MX"},
      {"", "fr_FR@euro", "de_DE.UTF-8", "fr-FR"},
      {nullptr, nullptr, "de_DE.UTF-8", "de-DE"},
      {nullptr, nullptr, "C.UTF-8", ""},
      {nullptr, nullptr, "POSIX", ""},
      {nullptr, nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    auto set = [&](const char* name, const char* value) {
      env_.Set(name, value ? std::optional<std::string>(value) : std::nullopt);
    };
    set("LC_ALL", c.lcAll);
    set("LC_MESSAGES", c.lcMessages);
    set("LANG", c.lang);
    // Removing the file makes each case choose afresh instead of reading the previous case's saved
    // choice.
    fs::remove(LocaleFile());
    SettingsFile settings;
    EXPECT_EQ(GetLocale(settings), c.expected) << (c.lang ? c.lang : "(unset)");
    EXPECT_EQ(ReadFile(LocaleFile()), std::string("{\n   \"locale\" : \"") + c.expected + "\"\n}\n");
  }
}

TEST_F(LocaleTest, RememberedEmptyLanguageStaysEnglishWithoutAskingAgain) {
  env_.Set("LANG", "pt_BR.UTF-8");
  WriteFile(LocaleFile(), "{\"locale\": \"\"}");
  SettingsFile settings;
  std::string locale = GetLocale(settings);
  EXPECT_EQ(locale, "");
  // An empty remembered value is a valid choice: it is returned and the file is left byte for byte
  // as written.
  EXPECT_EQ(ReadFile(LocaleFile()), "{\"locale\": \"\"}");  // not rewritten
  LoadStrings(locale);
  EXPECT_EQ(Translator::Instance().Translate("downloading-update"), u"Downloading update...");
}

TEST_F(LocaleTest, DamagedOrForeignFilesAreChosenAgainAndRewritten) {
  env_.Set("LANG", "es_ES.UTF-8");
  // Text that is not JSON, not an object, or an object whose "locale" is not a string counts as no
  // choice, so the locale comes from LANG and is written back.
  for (const char* content : {"not json", "", "[\"pt-BR\"]", "\"pt-BR\"", "{\"other\": 1}", "{\"locale\": {\"a\": 1}}",
                              "{\"locale\": [\"pt-BR\"]}"}) {
    WriteFile(LocaleFile(), content);
    SettingsFile settings;
    EXPECT_EQ(GetLocale(settings), "es-ES") << content;
    std::string expected = "{\n   \"locale\" : \"es-ES\"\n}\n";
    // Only an object keeps its other members on rewrite, and the keys come out sorted, so "locale"
    // precedes "other".
    if (std::string(content) == "{\"other\": 1}") expected = "{\n   \"locale\" : \"es-ES\",\n   \"other\" : 1\n}\n";
    EXPECT_EQ(ReadFile(LocaleFile()), expected) << content;
  }
}

TEST_F(LocaleTest, UnwritableLocaleFileIsLoggedAndTheLanguageStillUsed) {
  env_.Set("LANG", "pt_PT.UTF-8");
  // A folder in the file's place cannot be replaced by a file, even by root.
  fs::create_directories(LocaleFile());
  SettingsFile settings;
  std::string locale;
  EXPECT_NO_THROW(locale = GetLocale(settings));
  EXPECT_EQ(locale, "pt-PT");
  EXPECT_NE(Log().find("[ERROR   ]"), std::string::npos);
  EXPECT_NE(Log().find("Ignoring settings file \"" + LocaleFile().string() + "\": it is a folder"), std::string::npos);
  EXPECT_NE(Log().find("Could not save locale.json: Could not write file: Is a directory"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(LocaleFile()));
  LoadStrings(locale);
  EXPECT_EQ(Translator::Instance().Translate("downloading-update"), u"A transferir a atualização...");
}

TEST_F(LocaleTest, AFailedSaveIsLoggedKeepsTheOldFileAndStillUsesTheLanguage) {
  env_.Set("LANG", "fr_FR.UTF-8");
  WriteFile(LocaleFile(), "{\"other\": \"kept\"}");
  // Each rule makes one step of the save fail on locale.json: the write, the flush or the rename.
  // In every case the old file keeps its content and the chosen language is still returned.
  for (platform::FaultOp op : {platform::FaultOp::kWrite, platform::FaultOp::kFlush, platform::FaultOp::kRename}) {
    platform::FaultRule rule;
    rule.op = op;
    rule.path = "locale.json";
    platform::SetFaultRules({rule});
    SettingsFile settings;
    std::string locale;
    EXPECT_NO_THROW(locale = GetLocale(settings));
    // Cleared right after the call so the rule cannot affect the reads and log checks that follow.
    platform::ClearFaultRules();
    EXPECT_EQ(locale, "fr-FR");
    EXPECT_EQ(ReadFile(LocaleFile()), "{\"other\": \"kept\"}");
  }
  for (const char* reason : {"No space left on device", "Input/output error", "Permission denied"}) {
    EXPECT_NE(Log().find(std::string("Could not save locale.json: Could not write file: ") + reason), std::string::npos)
        << reason;
  }
}

TEST_F(LocaleTest, UnavailableLanguageListChoosesEmpty) {
  env_.Set("LANG", "pt_BR.UTF-8");
  // The machine facts make the system's preferred-language query fail. The choice is then empty
  // despite LANG, and that empty choice is saved like any other.
  WriteMachineFacts(R"({"failures": {"GetUserPreferredUILanguages": 87}})");
  SettingsFile settings;
  EXPECT_EQ(GetLocale(settings), "");
  EXPECT_EQ(ReadFile(LocaleFile()), "{\n   \"locale\" : \"\"\n}\n");
}

TEST_F(LocaleTest, MissingResourceKeepsTheFallbacks) {
  // With the resource hidden, nothing is loaded: the locale stays "en", keys translate to
  // themselves, and only the loading caption keeps its built-in English text.
  platform::ScopedResourceOverride hidden(platform::RT_RCDATA, kTranslationResourceId, std::nullopt);
  LoadStrings("pt-BR");
  const auto& t = Translator::Instance();
  EXPECT_EQ(t.Locale(), "en");
  EXPECT_EQ(t.Translate("loading-tarvi-launcher"), u"Loading Tarvi Launcher...");
  EXPECT_EQ(t.Translate("downloading-update"), u"downloading-update");
  EXPECT_NE(Log().find("Could not load strings resource"), std::string::npos);
}

TEST_F(LocaleTest, UnusableResourceLogsAndKeepsEnglish) {
  // The cases are an empty resource, broken JSON, JSON without "model", and a "model" without a
  // string table. Each leaves the locale at "en" and keys untranslated.
  for (const char* bytes : {"", "{not json", R"({"other": {}})", R"({"model": {}})"}) {
    Translator::Instance().Reset();
    platform::ScopedResourceOverride replaced(platform::RT_RCDATA, kTranslationResourceId, std::string(bytes));
    LoadStrings("pt-BR");
    EXPECT_EQ(Translator::Instance().Locale(), "en") << bytes;
    EXPECT_EQ(Translator::Instance().Translate("error"), u"error") << bytes;
  }
  EXPECT_NE(Log().find("Could not load strings resource"), std::string::npos);  // the empty one
  // Only the empty resource gives the "resource" message. The others log "Could not load strings",
  // whose log line ends in CRLF.
  EXPECT_NE(Log().find("Could not load strings\r\n"), std::string::npos);
}

// The lookup order on a small table of our own.
TEST(TranslatorTest, FallbackChain) {
  Translator t;
  t.SetTable(R"({
    "k": {"en": "EN", "pt": "PT", "pt-BR": "PTBR", "es": "ES", "es-419": "ES419", "zh-CN": "ZHCN", "pseudo": "[EN]"},
    "only-en": {"en": "ONLY", "pseudo": "[ONLY]"},
    "no-en": {"fr": "FR"},
    "odd": {"en": 5, "de": "DE"},
    "loading-tarvi-launcher": {"fr": "Chargement"}
  })");
  struct Case {
    const char* locale;
    const char* key;
    std::u16string expected;
  } cases[] = {
      {"pt-BR", "k", u"PTBR"},     {"pt-PT", "k", u"PT"},        {"pt", "k", u"PT"},
      {"es-MX", "k", u"ES"},       {"es-419", "k", u"ES419"},    {"zh-TW", "k", u"EN"},
      {"zh-Hant-TW", "k", u"EN"},  {"en-GB", "k", u"EN"},        {"", "k", u"EN"},
      {"pt-BR", "only-en", u"ONLY"}, {"ja", "only-en", u"ONLY"},   {"fr-CA", "no-en", u"FR"},
      {"de", "no-en", u"no-en"},   {"pt-BR", "absent", u"absent"}, {"pt-BR", "odd", u"odd"},
      {"de-AT", "odd", u"DE"},     {"de", "loading-tarvi-launcher", u"Loading Tarvi Launcher..."},
      {"fr", "loading-tarvi-launcher", u"Chargement"},
      {"pt-BR", "d\xc3\xa9j\xc3\xa0", u"d\u00e9j\u00e0"},
  };
  for (const auto& c : cases) {
    t.SetLocale(c.locale);
    EXPECT_EQ(t.Translate(c.key), c.expected) << c.locale << " " << c.key;
  }
  // Lookup alone has no English or key fallback: it tries the locale and its language only, and
  // gives empty text when neither is present.
  EXPECT_EQ(t.Lookup("k", "es-MX"), u"ES");
  EXPECT_EQ(t.Lookup("only-en", "pt-BR"), u"");

  // A table that fails to parse leaves the previous table in place.
  t.SetTable("{broken");  // a parse failure keeps the table
  t.SetLocale("pt-BR");
  EXPECT_EQ(t.Translate("k"), u"PTBR");
}

TEST(TranslatorTest, WithoutATableEveryKeyIsItsOwnText) {
  Translator t;
  // A new Translator starts in "en" with no table.
  EXPECT_EQ(t.Locale(), "en");
  EXPECT_EQ(t.Translate("error"), u"error");
  EXPECT_EQ(t.Translate("loading-tarvi-launcher"), u"Loading Tarvi Launcher...");
}

// Our own table: every key the program shows has an English text, no text is
// empty, and the languages that the fallback rules need are there.
TEST(TranslationTableTest, HoldsEveryKeyTheProgramShows) {
  // The shipped table lives under model.launcher_strings in this resource.
  auto bytes = platform::ResourceBytes(platform::RT_RCDATA, kTranslationResourceId);
  ASSERT_TRUE(bytes);
  auto table = nlohmann::json::parse(*bytes).at("model").at("launcher_strings");
  for (const char* key :
       {"error", "warning", "tarvi-launcher", "loading-tarvi-launcher", "cannot-continue", "cannot-create-mutex",
        "another-instance-is-already-running", "launcher-process-is-still-running",
        "invalid-program-file-restart-the-game", "could-not-create-downloader", "could-not-open-output-file",
        "could-not-parse-local-installer-information", "user-approval-is-required",
        "you-must-accept-the-file-copy-operation", "do-you-want-to-try-again", "timeout-while-copying-files",
        "optional-update-available", "apply-it-now", "could-not-download-installer-information",
        "could-not-complete-the-operation", "the-downloaded-file-is-corrupt", "please-try-again-and-contact-us",
        "could-not-install-update", "downloading-update", "installing-update",
        "could-not-start-microsoft-vc-runtime-installer", "the-installer-did-not-complete-in-a-timely-fashion",
        "could-not-download-vc-runtime-update", "Play"}) {
    ASSERT_TRUE(table.contains(key)) << key;
    EXPECT_TRUE(table[key].contains("en")) << key;
    // Every shown key also carries a "pseudo-BIDI" text.
    EXPECT_TRUE(table[key].contains("pseudo-BIDI")) << key;
  }
  // The optional-update caption shows its key: the table has no such entry.
  EXPECT_FALSE(table.contains("update-available"));
  EXPECT_EQ(table["error"]["en"], "Error");
  EXPECT_EQ(table["user-approval-is-required"]["en"], "User permissions required...");
  EXPECT_EQ(table["timeout-while-copying-files"]["en"], "Timeout while copying files");
  // These counts check that the "pt" and "es" fallbacks and their regional forms cover a good
  // share of the keys. The limits are lower bounds only.
  int withPt = 0, withPtBr = 0, withEs = 0, withEs419 = 0;
  for (auto& [key, texts] : table.items()) {
    for (auto& [language, text] : texts.items()) {
      // A non-string text stops the test here, because get<std::string> on the next line would
      // throw.
      ASSERT_TRUE(text.is_string()) << key << " " << language;
      EXPECT_FALSE(text.get<std::string>().empty()) << key << " " << language;
    }
    withPt += texts.contains("pt");
    withPtBr += texts.contains("pt-BR");
    withEs += texts.contains("es");
    withEs419 += texts.contains("es-419");
  }
  EXPECT_GE(withPt, 10);
  EXPECT_GE(withPtBr, 20);
  EXPECT_GE(withEs, 20);
  EXPECT_GE(withEs419, 10);
}

}  // namespace
}  // namespace ravo
