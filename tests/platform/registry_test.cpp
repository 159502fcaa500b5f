/*
 * Tests the registry emulation, which answers RegGetValueW and RegGetValueA from a JSON file
 * mapping full key paths to named values with a type and data, plus some built-in keys. The tests
 * show that key and value names match regardless of case, the root may be written as "HKLM" or
 * "HKEY_LOCAL_MACHINE", RegGetValueA accepts '/' separators, and a damaged or unusable file reads
 * as no file while the built-in keys still answer. Unused or unresolvable home settings are also
 * checked for the temp folder and local app data.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/file_io.h"
#include "platform/known_folders.h"
#include "platform/registry.h"
#include "support/platform_notes.h"
#include "support/test_machine.h"

namespace ravo::platform {
namespace {

namespace fs = std::filesystem;

class RegistryTest : public test::MachineTest {
 protected:
  // This is the default location, which RegistryFilePath returns while RAVO_REGISTRY_FILE is
  // unset.
  void WriteRegistry(const std::string& text) { test::WriteFile(machine() / "registry.json", text); }
};

// RAVO_REGISTRY_FILE wins; with it and RAVO_PLATFORM_ROOT both unset, the file falls back under
// the home's .config folder.
TEST_F(RegistryTest, FileLivesInTheMachineFolderUnlessSet) {
  EXPECT_EQ(RegistryFilePath(), machine() / "registry.json");
  env_.Set("RAVO_REGISTRY_FILE", (temp() / "other.json").string());
  EXPECT_EQ(RegistryFilePath(), temp() / "other.json");
  env_.Set("RAVO_REGISTRY_FILE", std::nullopt);
  env_.Set("RAVO_PLATFORM_ROOT", std::nullopt);
  EXPECT_EQ(RegistryFilePath(), home() / ".config" / "ravo-platform" / "registry.json");
}

TEST_F(RegistryTest, ReadsTypedValuesInTwoCalls) {
  WriteRegistry(R"({"HKLM\\Software\\Test": {"Name": {"type": "REG_SZ", "data": "h\u00e9"}, "Count": {"type": "REG_DWORD", "data": 3010}}})");
  DWORD type = 0, size = 0;
  // A null buffer returns only the size in bytes: "hé" is two UTF-16 units plus the NUL, 2 × 3 =
  // 6.
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, u"software\\test", u"NAME", RRF_RT_REG_SZ, &type, nullptr, &size), 0);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 6u);  // two characters and the NUL, UTF-16
  std::vector<char16_t> text(3);
  // A 2-byte buffer is too small: the call fails with ERROR_MORE_DATA and writes the needed 6
  // back.
  DWORD small = 2;
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, u"Software\\Test", u"Name", RRF_RT_REG_SZ, nullptr, text.data(), &small),
            ERROR_MORE_DATA);
  EXPECT_EQ(small, 6u);
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, u"Software\\Test", u"Name", RRF_RT_REG_SZ, nullptr, text.data(), &size), 0);
  EXPECT_EQ(std::u16string(text.data()), u"h\u00e9");

  DWORD value = 0, bytes = sizeof value;
  ASSERT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, "Software/Test", "count", RRF_RT_REG_DWORD, &type, &value, &bytes), 0);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(value, 3010u);
  char narrow[8] = {};
  bytes = sizeof narrow;
  // The narrow call returns UTF-8: 'h', two bytes for é and the NUL make 4 bytes.
  ASSERT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, "Software\\Test", "Name", RRF_RT_ANY, &type, narrow, &bytes), 0);
  EXPECT_EQ(bytes, 4u);
  EXPECT_STREQ(narrow, "h\xC3\xA9");
}

TEST_F(RegistryTest, RefusesOtherTypesMissingValuesAndOtherRoots) {
  WriteRegistry(R"({"HKEY_LOCAL_MACHINE\\K": {"N": {"type": "REG_DWORD", "data": 1}, "Bad": {"type": "REG_BINARY"}}})");
  DWORD size = 0;
  // A type filter that excludes the stored type gives ERROR_UNSUPPORTED_TYPE, whereas a REG_BINARY
  // value without data, a missing key, any root but HKEY_LOCAL_MACHINE, or an unparsable file all
  // read as not found.
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, u"K", u"N", RRF_RT_REG_SZ, nullptr, nullptr, &size), ERROR_UNSUPPORTED_TYPE);
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, u"K", u"Missing", RRF_RT_ANY, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, u"K", u"Bad", RRF_RT_ANY, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, u"Missing", u"N", RRF_RT_ANY, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegGetValueW(0x80000001u, u"K", u"N", RRF_RT_ANY, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  WriteRegistry("not json");
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, u"K", u"N", RRF_RT_ANY, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, AnythingButARegularFileReadsAsNoFileAndIsNoted) {
  test::NotesCollector notes;
  const fs::path file = machine() / "registry.json";
  const char16_t* vc = u"SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64";
  struct Case {
    const char* what;
    void (*make)(const fs::path& file, const fs::path& elsewhere);
    const char* damage;
  } const cases[] = {
      {"folder", [](const fs::path& f, const fs::path&) { fs::create_directory(f); }, "not a regular file"},
      {"dangling link", [](const fs::path& f, const fs::path& e) { fs::create_symlink(e, f); }, "a link to nothing"},
      {"oversized file",
       [](const fs::path& f, const fs::path&) { test::WriteFile(f, std::string(kMaxDocumentBytes + 1, ' ')); },
       "too large"},
  };
  // Each case removes the file and puts one kind of damage in its place; lookups into the file
  // fail, the built-in key still answers, and each damage is noted exactly once despite two
  // lookups.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(file);
    c.make(file, temp() / "nowhere");
    DWORD size = 0;
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, u"Software\\KX\\RAVO Launcher", u"InstallPath", RRF_RT_ANY, nullptr,
                           nullptr, &size),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, vc, u"Version", RRF_RT_REG_SZ, nullptr, nullptr, &size), 0)
        << "the built-in keys still answer";
    EXPECT_EQ(notes.Count("Ignoring damaged file \"" + file.string() + "\": " + c.damage), 1u) << "noted once";
  }
}

TEST_F(RegistryTest, BuiltInKeysStandForACurrentMachineUntilTheFileNamesThem) {
  const char16_t* vc = u"SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64";
  char16_t text[32] = {};
  DWORD size = sizeof text;
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, vc, u"Version", RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, text, &size), 0);
  EXPECT_EQ(std::u16string(text), u"v14.40.33810.00");
  // Once the file names the key, even empty and spelled with different case, it hides the built-in
  // value.
  WriteRegistry(R"({"HKLM\\SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\X64": {}})");
  size = sizeof text;
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, vc, u"Version", RRF_RT_REG_SZ, nullptr, text, &size), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, TempFolderIsPrivateAndUnderLocalAppData) {
  fs::path temp;
  ASSERT_GT(GetTempPathW(temp), 0u);
  EXPECT_EQ(temp, home() / ".local/share/Temp/");
  // The temp folder is mode owner_all only, 0700.
  EXPECT_EQ(fs::status(temp).permissions() & fs::perms::all, fs::perms::owner_all);
  env_.Set("XDG_DATA_HOME", std::nullopt);
  // With XDG_DATA_HOME unset and a relative HOME, the path is checked only when the call succeeds.
  env_.Set("HOME", "relative");
  // No absolute home in the environment: the account database decides.
  fs::path local;
  if (SHGetKnownFolderPath(KnownFolder::LocalAppData, local)) {
    EXPECT_TRUE(local.is_absolute());
  }
}

}  // namespace
}  // namespace ravo::platform
