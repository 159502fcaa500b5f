#include "foundation/vault.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/deployment_settings.h"
#include "foundation/process_facts.h"
#include "foundation/text.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/key_storage.h"
#include "support/fifo_release.h"
#include "support/file_size_limit.h"
#include "support/main_log_reader.h"
#include "support/odd_entries.h"
#include "support/scoped_main_log.h"
#include "support/spawned_process.h"
#include "support/test_machine.h"
#include "support/zip_peers.h"
#include "ziparchive/compression_method.h"
#include "ziparchive/zip_archive.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char16_t* kContainerKey = u"0123456789abcdef0123456789ABCDEF";
const std::string kMask("bvx2\x01", 5);

class VaultTest : public test::MachineTest {
 protected:
  VaultTest() { UseAes(); }

  // Most cases test the container, not the cipher: the AES cipher keeps them fast.
  void UseAes() {
    vault_.SetCipher(std::make_shared<AesEcbCipher>());
    vault_.SetLocation(folder_, kContainerKey);
  }
  // The production set-up: the user's persisted RSA key of the key name setting.
  void UseKeyStorage() {
    vault_.SetCipher(nullptr);
    vault_.SetLocation(folder_, Utf8ToUtf16(DeploymentSettings::Current().vaultKeyName));
  }

  bool Write(const std::string& key, const std::string& text) { return vault_.WriteEntry(kVaultContainerName, key, text); }
  std::optional<std::string> Read(const std::string& key) {
    std::string text;
    if (!vault_.ReadEntry(kVaultContainerName, key, text)) return std::nullopt;
    return text;
  }

  // A copy of the container with its zip header restored, for other tools.
  fs::path UnmaskedCopy() {
    const fs::path copy = temp() / "copy.zip";
    fs::copy_file(container_, copy, fs::copy_options::overwrite_existing);
    EXPECT_TRUE(UnmaskVaultHeader(copy));
    return copy;
  }
  json Entries() {
    std::string info = test::ZipInfoJson(UnmaskedCopy());
    return info.empty() ? json::array() : json::parse(info)["entries"];
  }
  // The decrypted record of `key`, read with the zip library and the AES key.
  std::string Record(const std::string& key) {
    auto archive = ziparchive::open_zip_file(UnmaskedCopy().u16string());
    auto entry = archive->FindEntry(key);
    if (!entry) return "(missing)";
    std::string data(entry->UncompressedSize(), '\0');
    entry->OpenDataStream()->read(data.data(), static_cast<std::streamsize>(data.size()));
    AesEcbCipher cipher;
    std::string plain;
    EXPECT_TRUE(cipher.Open(kContainerKey, false));
    EXPECT_TRUE(cipher.DecryptString(data, plain));
    return plain;
  }
  // Puts raw entry data into the container, as damage or another writer would.
  void PutRawEntry(const std::string& key, const std::string& data) {
    ASSERT_TRUE(UnmaskVaultHeader(container_));
    auto archive = ziparchive::open_zip_file(container_.u16string());
    archive->DeleteEntry(key);
    std::istringstream source(data);
    archive->AddNewEntry(key)->AttachSource(&source, std::make_shared<ziparchive::StoreMethod>(), ziparchive::kEncodeNow);
    ziparchive::save_zip_file(archive, container_.u16string());
    MaskVaultHeader(container_);
  }
  std::string AesEncrypted(const std::string& plain) {
    AesEcbCipher cipher;
    std::string out;
    EXPECT_TRUE(cipher.Open(kContainerKey, false));
    EXPECT_TRUE(cipher.EncryptString(plain, out));
    return out;
  }
  std::vector<std::string> LogLines(const std::string& fragment) {
    return test::MainLogMessagesContaining(log_.path(), fragment);
  }

  fs::path folder_ = temp() / "data" / "prod";
  fs::path container_ = folder_ / kVaultContainerName;
  test::ScopedMainLog log_{temp() / "tidewell.log"};
  Vault vault_;
};

TEST_F(VaultTest, AFirstReadCreatesAnEmptyMaskedContainer) {
  EXPECT_EQ(Read("patcher_configpatcher"), std::nullopt);
  EXPECT_EQ(test::ReadFile(container_), kMask);
  EXPECT_TRUE(LogLines("Vault").empty()) << "an absent entry is no failure";
}

// The vault is the program's private store: the user's alone, as the logs.
TEST_F(VaultTest, TheContainerIsTheUsersAloneInFoldersOfTheirOwn) {
  constexpr auto kPrivateFile = fs::perms::owner_read | fs::perms::owner_write;
  const mode_t umask = ::umask(022);
  EXPECT_EQ(Read("k"), std::nullopt);
  EXPECT_EQ(fs::status(container_).permissions(), kPrivateFile) << "created by a first read";
  ASSERT_TRUE(Write("k", "abc"));
  EXPECT_EQ(fs::status(container_).permissions(), kPrivateFile) << "kept by a save";
  for (const fs::path& folder : {temp() / "data", folder_}) {
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all) << folder;
  }
  // A container of an older run that others may read is narrowed at its next access.
  fs::permissions(container_, kPrivateFile | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(Read("k"), "abc");
  EXPECT_EQ(fs::status(container_).permissions(), kPrivateFile);
  ::umask(umask);
}

// The container keeps its format: masked on disk, and with the zip header
// restored an archive that other tools list, one stored entry per key.
TEST_F(VaultTest, EntriesAreStoredZipEntriesThatOtherToolsList) {
  ASSERT_TRUE(Write("k", "abc"));
  ASSERT_TRUE(Write("other", "second"));
  ASSERT_TRUE(Write("k", "abcd"));
  EXPECT_EQ(Read("k"), "abcd");
  EXPECT_EQ(Read("other"), "second");
  EXPECT_EQ(test::ReadFile(container_).substr(0, 5), kMask);

  json entries = Entries();
  ASSERT_EQ(entries.size(), 2u) << "two writes of one key leave one entry";
  for (const json& entry : entries) {
    EXPECT_EQ(entry["method"], 0);
    EXPECT_EQ(entry["version_needed"], 10);
    EXPECT_EQ(entry["flags"].get<int>() & 1, 0) << "not zip-encrypted";
  }
  EXPECT_EQ(entries[0]["name"], test::HexOf("other"));
  EXPECT_EQ(entries[1]["name"], test::HexOf("k"));
  EXPECT_EQ(Record("k"), std::string("\x04\x00\x00\x00" "abcd", 8));

  const std::string copy = test::ShellQuote(UnmaskedCopy().string());
  EXPECT_EQ(test::RunCommand("python3 -m zipfile -t " + copy).exit_code, 0);
  test::CommandResult listed = test::RunCommand("unzip -l " + copy);
  EXPECT_EQ(listed.exit_code, 0) << listed.output;
  EXPECT_NE(listed.output.find("2 files"), std::string::npos) << listed.output;
}

// A blob goes into the archive byte for byte: NUL bytes and a size beyond
// one stream buffer included, as a stored entry; the save spends the archive.
TEST_F(VaultTest, AVaultBlobIsStoredByteForByte) {
  const fs::path zip = temp() / "blob.zip";
  std::shared_ptr<ziparchive::ZipArchive> archive = ziparchive::open_zip_file(zip.u16string());
  std::string random = test::RandomBytes(70000);
  random[10] = '\0';
  ASSERT_TRUE(WriteVaultBlob(zip, archive, "blob", CipherBytes(random.begin(), random.end())));
  EXPECT_EQ(archive, nullptr);

  archive = ziparchive::open_zip_file(zip.u16string());
  auto entry = archive->FindEntry("blob");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->UncompressedSize(), random.size());
  EXPECT_EQ(entry->CentralRecord().method, 0);
  EXPECT_EQ(entry->CentralRecord().compressed_size, random.size());
  std::string data(entry->UncompressedSize(), '\0');
  entry->OpenDataStream()->read(data.data(), static_cast<std::streamsize>(data.size()));
  EXPECT_EQ(data, random);

  const std::string before = test::ReadFile(zip);
  EXPECT_FALSE(WriteVaultBlob(zip, archive, "", CipherBytes{1, 2, 3}));
  EXPECT_EQ(LogLines("Vault entry name is not usable").size(), 1u);
  EXPECT_EQ(test::ReadFile(zip), before);
}

TEST_F(VaultTest, TheEmptyTextIsARecordOfFourZeroBytes) {
  ASSERT_TRUE(Write("empty", ""));
  EXPECT_EQ(Read("empty"), "");
  EXPECT_EQ(Record("empty"), std::string(4, '\0'));
}

TEST_F(VaultTest, ARecordWhoseLengthDisagreesIsRefused) {
  ASSERT_TRUE(Write("good", "kept"));
  PutRawEntry("long", AesEncrypted(std::string("\x0a\x00\x00\x00", 4) + "123456789"));
  PutRawEntry("short", AesEncrypted("abc"));
  EXPECT_EQ(Read("long"), std::nullopt);
  EXPECT_EQ(Read("short"), std::nullopt);
  EXPECT_EQ(LogLines("its length does not match").size(), 2u);
  EXPECT_EQ(Read("good"), "kept");
}

// Damage to one entry costs that entry only: reads of the others and later
// writes go on, and the damaged bytes are not thrown away by a write.
TEST_F(VaultTest, ADamagedEntryLeavesTheOthersAlone) {
  ASSERT_TRUE(Write("a", "first"));
  PutRawEntry("b", test::RandomBytes(48));
  EXPECT_EQ(Read("b"), std::nullopt);
  EXPECT_EQ(LogLines("Vault entry cannot be decrypted").size(), 1u);
  ASSERT_TRUE(Write("c", "third"));
  EXPECT_EQ(Read("a"), "first");
  EXPECT_EQ(Read("c"), "third");
  EXPECT_EQ(Entries().size(), 3u);
}

// A container that lost its directory (random bytes, or a copy cut short)
// reads as empty; its bytes are kept beside it for recovery, and writes start
// a new container.
TEST_F(VaultTest, AContainerWithoutItsDirectoryIsKeptAsideAndTheVaultStartsAgain) {
  ASSERT_TRUE(Write("a", "first"));
  ASSERT_TRUE(Write("b", "second"));
  const std::string whole = test::ReadFile(container_);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {{"random bytes", test::RandomBytes(1000, 3)}, {"cut short", whole.substr(0, whole.size() - 10)}};
  fs::path kept = container_;
  kept += ".bad";
  for (const Case& c : cases) {
    test::WriteFile(container_, c.bytes);
    EXPECT_EQ(Read("a"), std::nullopt) << c.name;
    EXPECT_EQ(test::ReadFile(kept).substr(5), c.bytes.substr(5)) << c.name;
    ASSERT_TRUE(Write("c", "fresh")) << c.name;
    EXPECT_EQ(Read("c"), "fresh") << c.name;
    EXPECT_EQ(Entries().size(), 1u) << c.name;
  }
  EXPECT_EQ(LogLines("was unreadable; kept as").size(), 2u);
}

// Anything where the container belongs but a regular file of the user (a
// FIFO no writer will ever open, a folder, a link of any kind, another user's
// file) is not the vault: a read neither waits on it nor writes into it (the
// header is never put through a link), the vault reads as empty with one log
// line naming it, and the next write's save takes its place; a folder fails
// the save and stays.
TEST_F(VaultTest, AnOddEntryInPlaceOfTheContainerReadsAsEmptyAndASaveReplacesIt) {
  for (const test::OddEntry kind : test::OddEntryKinds()) {
    SCOPED_TRACE(test::OddEntryTrace(kind));
    const fs::path folder = temp() / ("vault-" + std::to_string(static_cast<int>(kind))) / "data" / "prod";
    const fs::path container = folder / kVaultContainerName;
    vault_.SetLocation(folder, kContainerKey);
    fs::create_directories(folder);
    test::MakeOddEntry(container, kind, temp() / "outside");
    const std::string before = kind == test::OddEntry::kOtherUsersFile ? test::ReadFile(container) : "";
    std::optional<std::string> read = "unset";
    EXPECT_TRUE(test::EndsWithoutAWriter(container, [&] { read = Read("a"); }, std::chrono::seconds(10)));
    EXPECT_EQ(read, std::nullopt);
    EXPECT_EQ(Read("a"), std::nullopt);
    const std::string line = "Ignoring vault container \"" + container.string() + "\": it is " +
                             test::OddEntryDescription(kind);
    EXPECT_EQ(LogLines(line), std::vector<std::string>{line}) << "told once";
    EXPECT_EQ(platform::OddEntryAt(container), test::OddEntryDescription(kind)) << "left alone by a read";
    if (kind == test::OddEntry::kOtherUsersFile) {
      EXPECT_EQ(test::ReadFile(container), before);
    }
    if (kind == test::OddEntry::kFolder) {
      EXPECT_FALSE(Write("a", "first"));
      EXPECT_EQ(test::ReadFile(container / "inside"), "a file of the folder");
      continue;
    }
    ASSERT_TRUE(Write("a", "first"));
    EXPECT_EQ(Read("a"), "first");
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(container)));
    EXPECT_EQ(test::ReadFile(container).substr(0, 5), kMask);
    EXPECT_EQ(fs::status(container).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    if (kind == test::OddEntry::kLink) {
      EXPECT_EQ(test::ReadFile(temp() / "outside" / "user.dat.linked"), test::LinkedFileText());
    }
  }
}

// A container larger than any vault is damage: it is set aside without a
// byte of it being read (its header stays masked), so no start reads through
// a 2 GB file to find it holds no archive, and the vault starts again.
TEST_F(VaultTest, AContainerLargerThanAnyVaultIsSetAsideUnread) {
  ASSERT_TRUE(Write("a", "first"));
  constexpr std::uintmax_t kSparse = 2ull << 30;
  fs::resize_file(container_, kSparse);
  EXPECT_EQ(Read("a"), std::nullopt);
  const fs::path kept = container_.string() + ".bad";
  EXPECT_EQ(LogLines("Vault container " + container_.string() + " was larger than any vault (" +
                     std::to_string(kSparse) + " bytes); kept as " + kept.string()).size(),
            1u);
  EXPECT_EQ(fs::file_size(kept), kSparse);
  std::string head(5, '\0');
  std::ifstream(kept, std::ios::binary).read(head.data(), 5);
  EXPECT_EQ(head, kMask) << "never unmasked";
  ASSERT_TRUE(Write("b", "second"));
  EXPECT_EQ(Read("b"), "second");
  EXPECT_LT(fs::file_size(container_), 4096u);
}

// The vault's own folders ("data" and "prod" below the user data folder) are
// private to the user; an older install made them 0755, and their next access
// narrows them with the container. A folder above them is no folder of the
// vault and keeps its mode.
TEST_F(VaultTest, TheFoldersOfAnOlderInstallAreNarrowed) {
  const mode_t umask = ::umask(022);
  const fs::path base = temp() / "older";
  const fs::path data = base / "data";
  const fs::path folder = data / "prod";
  fs::create_directories(folder);
  test::WriteFile(folder / kVaultContainerName, "");
  fs::permissions(folder / kVaultContainerName, fs::perms::owner_read | fs::perms::owner_write |
                                                    fs::perms::group_read | fs::perms::others_read);
  ::umask(umask);
  for (const fs::path& f : {base, data, folder}) ASSERT_EQ(fs::status(f).permissions(), fs::perms(0755)) << f;
  vault_.SetLocation(folder, kContainerKey, data);
  EXPECT_EQ(Read("a"), std::nullopt);
  EXPECT_EQ(fs::status(data).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(folder / kVaultContainerName).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(base).permissions(), fs::perms(0755)) << "not the vault's";

  // The process vault owns "data" and below, not the storefront's folder.
  const std::string platform = PatcherPlatform();
  SetPatcherPlatform("Steam");
  const fs::path steam = home() / ".config" / "RAVO Launcher" / "Steam";
  const mode_t wide = ::umask(022);
  fs::create_directories(steam / "data" / "prod");
  ::umask(wide);
  std::shared_ptr<Vault> vault = CreateProcessVault();
  SetPatcherPlatform(platform);
  std::string text;
  EXPECT_FALSE(vault->ReadEntry(kVaultContainerName, "a", text));
  EXPECT_EQ(fs::status(steam / "data").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(steam / "data" / "prod").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(steam).permissions(), fs::perms(0755));
  SetProcessVault(nullptr);
}

// The vault uses the user's persisted key: without its file the old entries
// cannot be read any more, but they stay, and the vault goes on with a new key.
TEST_F(VaultTest, ALostKeyFileCostsOnlyWhatItProtected) {
  UseKeyStorage();
  ASSERT_TRUE(Write("a", "first"));
  ASSERT_TRUE(Write("b", "second"));
  ASSERT_TRUE(fs::remove(platform::PersistedKeyPath(Utf8ToUtf16(DeploymentSettings::Current().vaultKeyName).c_str())));
  EXPECT_EQ(Read("a"), std::nullopt);
  EXPECT_EQ(LogLines("Vault entry cannot be decrypted").size(), 1u);
  ASSERT_TRUE(Write("c", "third"));
  EXPECT_EQ(Read("c"), "third");
  EXPECT_EQ(Entries().size(), 3u);
}

// A full disk (a child's file-size limit) fails the save of a new text for
// "a": the old text and the container stay whole and masked, and no
// temporary file stays behind.
TEST_F(VaultTest, AFullDiskFailsTheWriteAndKeepsTheContainer) {
  UseKeyStorage();
  ASSERT_TRUE(Write("a", "first"));
  ASSERT_TRUE(Write("b", "second"));
  const std::string before = test::ReadFile(container_);
  EXPECT_EQ(test::RunWithFileSizeLimit(16384, [this] { return Write("a", std::string(50000, 'x')) ? 1 : 0; }), 0);
  EXPECT_EQ(LogLines("Could not save vault container").size(), 1u);
  EXPECT_EQ(test::ReadFile(container_), before);
  EXPECT_EQ(Read("a"), "first");
  EXPECT_EQ(Read("b"), "second");
  for (const auto& file : fs::directory_iterator(folder_)) {
    const std::string name = file.path().filename().string();
    EXPECT_TRUE(name == "user.dat" || name == "user.dat.lock") << name;
  }
}

// Processes (a launcher and this program, or two copies) write at the same
// time; the lock file serialises them, so no write loses another's entry.
TEST_F(VaultTest, ProcessesWritingAtOnceKeepEveryEntry) {
  UseKeyStorage();
  ASSERT_TRUE(Write("seed", "creates the key first"));
  std::vector<std::unique_ptr<test::SpawnedProcess>> writers;
  for (const char* prefix : {"first-", "second-"}) {
    writers.push_back(std::make_unique<test::SpawnedProcess>(
        test::BinPath("vault_tool"),
        std::vector<std::string>{"vault_tool", "--wait", "write-many", folder_.string(), prefix, "12"}));
    ASSERT_EQ(writers.back()->ReadLine(), "ready");
  }
  for (auto& writer : writers) writer->CloseInput();
  for (auto& writer : writers) EXPECT_EQ(writer->Wait(), 0);
  for (const char* prefix : {"first-", "second-"}) {
    for (int i = 0; i < 12; ++i) {
      const std::string key = prefix + std::to_string(i);
      EXPECT_EQ(Read(key), "value of " + key);
    }
  }
  EXPECT_EQ(Read("seed"), "creates the key first");
}

TEST_F(VaultTest, ThreadsWritingAtOnceKeepEveryEntry) {
  UseKeyStorage();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 4; ++i) {
        const std::string key = "t" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(Write(key, std::string(300, static_cast<char>('a' + t))));
        EXPECT_EQ(Read(key), std::string(300, static_cast<char>('a' + t)));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(Entries().size(), 16u);
}

// Whatever keeps the vault from opening, the access throws "Cannot open
// vault" with a log line, and leaves the container masked and unlocked.
TEST_F(VaultTest, AVaultThatCannotOpenThrowsAndReleasesTheContainer) {
  ASSERT_TRUE(Write("a", "first"));
  auto expectCannotOpen = [this](const std::string& logged) {
    try {
      Read("a");
      ADD_FAILURE() << "no exception for " << logged;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Cannot open vault");
    }
    EXPECT_EQ(LogLines("Cannot open vault: " + logged).size(), 1u) << logged;
    EXPECT_EQ(test::ReadFile(container_).substr(0, 5), kMask);
  };

  vault_.SetLocation(folder_, u"a key that is not 32 characters");
  expectCannotOpen("its key cannot be opened (status 0x00000082)");
  UseAes();
  {
    platform::ExclusiveFileLock other(folder_ / "user.dat.lock", 0);
    vault_.SetLockTimeout(20);
    expectCannotOpen("cannot lock");
  }
  vault_.SetLocation({}, kContainerKey);
  expectCannotOpen("no folder is set");
  UseAes();
  EXPECT_EQ(Read("a"), "first") << "nothing stayed locked";
}

TEST_F(VaultTest, TheProcessVaultLivesInTheStorefrontsDataFolder) {
  const std::string platform = PatcherPlatform();
  SetPatcherPlatform("Steam");
  std::shared_ptr<Vault> vault = CreateProcessVault();
  SetPatcherPlatform(platform);
  EXPECT_EQ(ProcessVault(), vault);
  EXPECT_EQ(vault->Folder(), home() / ".config" / "RAVO Launcher" / "Steam" / "data" / "prod");
  ASSERT_TRUE(vault->WriteEntry(kVaultContainerName, "k", "with the user's key"));
  EXPECT_TRUE(fs::exists(platform::PersistedKeyPath(Utf8ToUtf16(DeploymentSettings::Current().vaultKeyName).c_str())));
  SetProcessVault(nullptr);
}

}  // namespace
}  // namespace ravo
