/*
 * Tests how POSIX locale values become language names, and the language and locale queries built
 * on that mapping. A table of cases shows that the codeset and modifier are dropped and "_"
 * becomes "-". The same table shows that C, POSIX, empty and malformed values give no language.
 * The machine tests clear every locale variable first, so the host's settings cannot leak in. They
 * then set a variable or a machine fact and check the count, the length, the text and the
 * buffer-size failures.
 */
#include "platform/ui_language.h"

#include <gtest/gtest.h>

#include "support/test_machine.h"

namespace ravo::platform {
namespace {

TEST(UiLanguageTest, PosixLocaleValuesBecomeLanguageNames) {
  struct Case {
    const char* value;
    const char* expected;  // null: no language
  } cases[] = {
      {"pt_BR.UTF-8", "pt-BR"}, {"pt_BR", "pt-BR"},       {"de_DE@euro", "de-DE"}, {"sr_RS.UTF-8@latin", "sr-RS"},
      {"en", "en"},             {"es-419", "es-419"},      {"C", nullptr},          {"C.UTF-8", nullptr},
      {"POSIX", nullptr},       {"", nullptr},             {".UTF-8", nullptr},     {"../../x", nullptr},
      {"pt BR", nullptr},       {"pt_", nullptr},          {"1x", nullptr},         {"a\"b", nullptr},
  };
  for (const auto& c : cases) {
    auto name = LanguageNameFromPosixLocale(c.value);
    if (c.expected) {
      EXPECT_EQ(name.value_or("<none>"), c.expected) << c.value;
    } else {
      EXPECT_FALSE(name) << c.value << " gave " << name.value_or("");
    }
  }
}

class UiLanguageMachineTest : public test::MachineTest {
 protected:
  UiLanguageMachineTest() {
    // Setting a variable to nullopt removes it, so each test starts with none of the four locale
    // variables set.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LC_CTYPE", "LANG"}) env_.Set(name, std::nullopt);
  }
};

TEST_F(UiLanguageMachineTest, PreferredLanguagesAsADoubleNulList) {
  env_.Set("LANG", "pt_BR.UTF-8");
  // count starts at 9 so the check below shows that the call overwrites it.
  ULONG count = 9, length = 0;
  // A null buffer only asks for the length needed.
  ASSERT_TRUE(GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &length));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(length, 7u);  // "pt-BR" NUL NUL
  char16_t small[3];
  ULONG smallLength = 3;
  // A 3-character buffer is shorter than the 7 needed, so the call fails and sets
  // ERROR_INSUFFICIENT_BUFFER.
  EXPECT_FALSE(GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, small, &smallLength));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  char16_t buffer[7];
  ASSERT_TRUE(GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, buffer, &length));
  // The length is given explicitly because the embedded NULs would otherwise end both strings at
  // "pt-BR".
  EXPECT_EQ(std::u16string(buffer, 7), std::u16string(u"pt-BR\0\0", 7));

  env_.Set("LANG", "C");
  // "C" names no language: count 0 and length 1, which is just the list's closing NUL.
  ASSERT_TRUE(GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &length));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(length, 1u);
  // Flags of 0 are refused.
  EXPECT_FALSE(GetUserPreferredUILanguages(0, &count, nullptr, &length));
}

TEST_F(UiLanguageMachineTest, DefaultLocaleNames) {
  char16_t buffer[LOCALE_NAME_MAX_LENGTH];
  // With no locale variables set, the result is en-US; 6 counts the five characters and the NUL.
  EXPECT_EQ(GetUserDefaultLocaleName(buffer, LOCALE_NAME_MAX_LENGTH), 6);
  EXPECT_EQ(std::u16string(buffer), u"en-US");
  env_.Set("LC_CTYPE", "fr_CA.UTF-8");
  EXPECT_EQ(GetUserDefaultLocaleName(buffer, LOCALE_NAME_MAX_LENGTH), 6);
  EXPECT_EQ(std::u16string(buffer), u"fr-CA");
  // A 3-character buffer cannot hold "fr-CA" and its NUL, so the call returns 0.
  EXPECT_EQ(GetUserDefaultLocaleName(buffer, 3), 0);
  // The system default comes from the machine facts file, not from the environment.
  WriteMachineFacts(R"({"locale": {"system": "de_AT"}})");
  EXPECT_EQ(GetSystemDefaultLocaleName(buffer, LOCALE_NAME_MAX_LENGTH), 6);
  EXPECT_EQ(std::u16string(buffer), u"de-AT");
  // 65001 is the UTF-8 code page.
  EXPECT_EQ(GetACP(), 65001u);
}

}  // namespace
}  // namespace ravo::platform
