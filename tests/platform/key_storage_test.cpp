#include "platform/key_storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/file_io.h"
#include "platform/unicode.h"
#include "support/fifo_release.h"
#include "support/odd_entries.h"
#include "support/platform_notes.h"
#include "support/test_machine.h"

namespace ravo::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char16_t* kName = u"Test Store Key";

class KeyStorageTest : public test::MachineTest {
 protected:
  KeyStorageTest() { EXPECT_EQ(NCryptOpenStorageProvider(&provider_, MS_KEY_STORAGE_PROVIDER, 0), 0); }
  ~KeyStorageTest() override {
    for (NCRYPT_KEY_HANDLE key : keys_) NCryptFreeObject(key);
    if (provider_) NCryptFreeObject(provider_);
  }

  // Creates and finalises `name` as the vault's cipher does; null on failure.
  NCRYPT_KEY_HANDLE Create(const char16_t* name = kName) {
    NCRYPT_KEY_HANDLE key = nullptr;
    if (NCryptCreatePersistedKey(provider_, &key, NCRYPT_RSA_ALGORITHM, name, 0, NCRYPT_OVERWRITE_KEY_FLAG) != 0)
      return nullptr;
    keys_.push_back(key);
    return NCryptFinalizeKey(key, NCRYPT_SILENT_FLAG) == 0 ? key : nullptr;
  }
  NCRYPT_KEY_HANDLE Open(const char16_t* name = kName, SECURITY_STATUS* status = nullptr) {
    NCRYPT_KEY_HANDLE key = nullptr;
    SECURITY_STATUS result = NCryptOpenKey(provider_, &key, name, 0, NCRYPT_SILENT_FLAG);
    if (status) *status = result;
    if (key) keys_.push_back(key);
    return key;
  }

  static std::string Encrypt(NCRYPT_KEY_HANDLE key, const std::string& plain) {
    std::string out(256, '\0');
    DWORD written = 0;
    EXPECT_EQ(NCryptEncrypt(key, plain.data(), static_cast<DWORD>(plain.size()), nullptr, out.data(), 256, &written,
                            NCRYPT_PAD_PKCS1_FLAG),
              0);
    out.resize(written);
    return out;
  }
  static SECURITY_STATUS Decrypt(NCRYPT_KEY_HANDLE key, const std::string& cipher, std::string& plain) {
    plain.assign(256, '\0');
    DWORD written = 0;
    SECURITY_STATUS status = NCryptDecrypt(key, cipher.data(), static_cast<DWORD>(cipher.size()), nullptr,
                                           plain.data(), 256, &written, NCRYPT_PAD_PKCS1_FLAG);
    plain.resize(status == 0 ? written : 0);
    return status;
  }

  NCRYPT_PROV_HANDLE provider_ = nullptr;
  std::vector<NCRYPT_KEY_HANDLE> keys_;
};

TEST_F(KeyStorageTest, AKeyIsCreatedOncePrivatelyAndOpenedLater) {
  SECURITY_STATUS status = 0;
  EXPECT_EQ(Open(kName, &status), nullptr);
  EXPECT_EQ(status, NTE_BAD_KEYSET);

  NCRYPT_KEY_HANDLE created = Create();
  ASSERT_NE(created, nullptr);
  const fs::path file = PersistedKeyPath(kName);
  ASSERT_TRUE(fs::is_regular_file(file));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(test::ReadFile(file).find("-----BEGIN PRIVATE KEY-----"), std::string::npos) << "PKCS#8 PEM";

  NCRYPT_KEY_HANDLE opened = Open();
  ASSERT_NE(opened, nullptr);
  DWORD length = 0;
  DWORD size = 0;
  EXPECT_EQ(NCryptGetProperty(opened, NCRYPT_BLOCK_LENGTH_PROPERTY, &length, sizeof length, &size, 0), 0);
  EXPECT_EQ(length, 256u);
  EXPECT_EQ(size, 4u);

  std::string plain;
  ASSERT_EQ(Decrypt(opened, Encrypt(created, "secret"), plain), 0);
  EXPECT_EQ(plain, "secret");
}

// Two creators of one name (two processes starting at once) end with one
// key: the later one adopts the key that was published first.
TEST_F(KeyStorageTest, ALaterCreatorAdoptsThePublishedKeyInsteadOfReplacingIt) {
  NCRYPT_KEY_HANDLE first = nullptr;
  NCRYPT_KEY_HANDLE second = nullptr;
  ASSERT_EQ(NCryptCreatePersistedKey(provider_, &first, NCRYPT_RSA_ALGORITHM, kName, 0, NCRYPT_OVERWRITE_KEY_FLAG), 0);
  ASSERT_EQ(NCryptCreatePersistedKey(provider_, &second, NCRYPT_RSA_ALGORITHM, kName, 0, NCRYPT_OVERWRITE_KEY_FLAG), 0);
  keys_ = {first, second};
  ASSERT_EQ(NCryptFinalizeKey(first, 0), 0);
  const std::string published = test::ReadFile(PersistedKeyPath(kName));
  ASSERT_EQ(NCryptFinalizeKey(second, 0), 0);
  EXPECT_EQ(test::ReadFile(PersistedKeyPath(kName)), published);

  std::string plain;
  ASSERT_EQ(Decrypt(second, Encrypt(first, "one key"), plain), 0);
  EXPECT_EQ(plain, "one key");
  EXPECT_EQ(std::distance(fs::directory_iterator(PersistedKeyPath(kName).parent_path()), fs::directory_iterator()), 1)
      << "no temporary file stays";
}

TEST_F(KeyStorageTest, AWrongKeyOrDamagedBlockFailsInsteadOfGivingGarbage) {
  NCRYPT_KEY_HANDLE mine = Create();
  NCRYPT_KEY_HANDLE other = Create(u"Another Key");
  ASSERT_TRUE(mine && other);
  const std::string cipher = Encrypt(mine, "payload");
  std::string plain;
  EXPECT_EQ(Decrypt(other, cipher, plain), NTE_BAD_DATA);
  std::string damaged = cipher;
  damaged[100] ^= 0x40;
  EXPECT_EQ(Decrypt(mine, damaged, plain), NTE_BAD_DATA);
  EXPECT_EQ(Decrypt(mine, cipher.substr(0, 255), plain), NTE_BAD_DATA) << "decryption takes whole blocks";
}

// A damaged key file is refused and never silently replaced: the data it
// protects would become unreadable for good.
TEST_F(KeyStorageTest, ADamagedKeyFileIsRefusedAndKept) {
  ASSERT_NE(Create(), nullptr);
  test::WriteFile(PersistedKeyPath(kName), "-----BEGIN PRIVATE KEY-----\nnot a key\n");
  SECURITY_STATUS status = 0;
  EXPECT_EQ(Open(kName, &status), nullptr);
  EXPECT_EQ(status, NTE_BAD_DATA);
  EXPECT_EQ(Create(), nullptr);
  EXPECT_EQ(test::ReadFile(PersistedKeyPath(kName)), "-----BEGIN PRIVATE KEY-----\nnot a key\n");
}

// Anything under a key's name but a regular file of the user (a FIFO, a
// link, another user's file) was never written by the store and holds no key
// of it: it counts as no key, with a note naming it, and the new key takes
// its place (never writing through a link); a folder there fails the key.
TEST_F(KeyStorageTest, AnOddEntryUnderTheKeysNameHoldsNoKeyAndANewKeyTakesItsPlace) {
  test::NotesCollector notes;
  for (const test::OddEntry kind : test::OddEntryKinds()) {
    SCOPED_TRACE(test::OddEntryTrace(kind));
    const std::u16string name = u"Key over " + ToUtf16(test::OddEntryTrace(kind));
    const fs::path file = PersistedKeyPath(name.c_str());
    test::MakeOddEntry(file, kind, temp() / "outside");
    SECURITY_STATUS status = 0;
    EXPECT_TRUE(test::EndsWithoutAWriter(file, [&] { Open(name.c_str(), &status); }, std::chrono::seconds(10)));
    EXPECT_EQ(status, NTE_BAD_KEYSET);
    EXPECT_TRUE(notes.Has("Ignoring key file \"" + file.string() + "\": it is " + test::OddEntryDescription(kind)));
    NCRYPT_KEY_HANDLE created = Create(name.c_str());
    if (kind == test::OddEntry::kFolder) {
      EXPECT_EQ(created, nullptr);
      EXPECT_TRUE(notes.Has("Cannot replace \"" + file.string() + "\": it is a folder"));
      continue;
    }
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(OddEntryAt(file), "") << "the key's own file now";
    NCRYPT_KEY_HANDLE opened = Open(name.c_str());
    ASSERT_NE(opened, nullptr);
    std::string plain;
    ASSERT_EQ(Decrypt(opened, Encrypt(created, "the new key"), plain), 0);
    EXPECT_EQ(plain, "the new key");
    if (kind == test::OddEntry::kLink) {
      EXPECT_EQ(test::ReadFile(temp() / "outside" / (file.filename().string() + ".linked")), test::LinkedFileText());
    }
  }
}

TEST_F(KeyStorageTest, CallsOutsideWhatTheStoreOffersAreRefused) {
  NCRYPT_PROV_HANDLE other = nullptr;
  EXPECT_EQ(NCryptOpenStorageProvider(&other, u"Microsoft Smart Card Key Storage Provider", 0), NTE_PROV_DLL_NOT_FOUND);
  NCRYPT_KEY_HANDLE key = nullptr;
  EXPECT_EQ(NCryptCreatePersistedKey(provider_, &key, u"ECDSA_P256", kName, 0, 0), NTE_NOT_SUPPORTED);
  EXPECT_EQ(NCryptCreatePersistedKey(provider_, &key, NCRYPT_RSA_ALGORITHM, kName, 0, NCRYPT_MACHINE_KEY_FLAG),
            NTE_NOT_SUPPORTED);
  EXPECT_EQ(NCryptCreatePersistedKey(provider_, &key, NCRYPT_RSA_ALGORITHM, u"", 0, 0), NTE_INVALID_PARAMETER);
  EXPECT_EQ(NCryptOpenKey(nullptr, &key, kName, 0, 0), NTE_INVALID_HANDLE);

  NCRYPT_KEY_HANDLE created = Create();
  ASSERT_NE(created, nullptr);
  DWORD size = 0;
  const std::string tooLong(246, 'x');  // a 2048-bit block carries at most 245 bytes
  EXPECT_EQ(NCryptEncrypt(created, tooLong.data(), 246, nullptr, nullptr, 0, &size, NCRYPT_PAD_PKCS1_FLAG), NTE_BAD_DATA);
  EXPECT_EQ(NCryptEncrypt(created, "x", 1, nullptr, nullptr, 0, &size, 0), NTE_NOT_SUPPORTED) << "only PKCS#1";
  EXPECT_EQ(NCryptEncrypt(created, "x", 1, nullptr, nullptr, 0, &size, NCRYPT_PAD_PKCS1_FLAG), 0);
  EXPECT_EQ(size, 256u) << "a size query gives the block length";
  char small[16];
  EXPECT_EQ(NCryptEncrypt(created, "x", 1, nullptr, small, sizeof small, &size, NCRYPT_PAD_PKCS1_FLAG),
            NTE_BUFFER_TOO_SMALL);
  EXPECT_EQ(NCryptFreeObject(nullptr), NTE_INVALID_HANDLE);
}

TEST_F(KeyStorageTest, AFolderOfAnotherKindCannotServeAsTheStore) {
  NCryptFreeObject(provider_);
  provider_ = nullptr;
  const fs::path folder = PersistedKeyPath(kName).parent_path();
  fs::remove_all(folder);
  test::WriteFile(folder, "a file where the folder belongs");
  EXPECT_EQ(NCryptOpenStorageProvider(&provider_, nullptr, 0), NTE_FAIL);
  EXPECT_EQ(provider_, nullptr);
}

}  // namespace
}  // namespace ravo::platform
