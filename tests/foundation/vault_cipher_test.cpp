/*
 * Tests the two VaultCipher implementations. KspRsaCipher opens a named RSA key that persists for
 * the user and turns each piece of up to 128 bytes into a 256-byte block. AesEcbCipher takes a
 * 32-character key and pads its output to 16-byte blocks. Both report failures through a false
 * result and LastStatus. The tests cover round trips, refusal of truncated, damaged or foreign
 * cipher text, sharing of the persisted key with the separate vault_tool program (four creators at
 * once included), and the reserved operations that throw.
 */
#include "foundation/vault_cipher.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/spawned_process.h"
#include "support/test_machine.h"
#include "support/zip_peers.h"

namespace ravo {
namespace {

// The same name is opened by several tests and by vault_tool, which finds the key this process
// persisted.
constexpr const char16_t* kKeyName = u"Cipher Test Key";
// Thirty-two characters, the length AesEcbCipher accepts.
constexpr const char16_t* kAesKey = u"0123456789abcdef0123456789ABCDEF";

// Copies each char of the text as one byte.
CipherBytes Bytes(const std::string& text) { return CipherBytes(text.begin(), text.end()); }

// Hex text is the form in which vault_tool takes cipher text on its command line.
std::string Hex(const CipherBytes& bytes) { return test::HexOf(std::string(bytes.begin(), bytes.end())); }

class VaultCipherTest : public test::MachineTest {};

// Each piece of up to 128 bytes becomes one 256-byte block; decryption gives
// the input back whatever its size.
TEST_F(VaultCipherTest, RsaRoundTripsAcrossSizes) {
  KspRsaCipher cipher;
  ASSERT_TRUE(cipher.Open(kKeyName, false)) << cipher.LastStatus();
  EXPECT_EQ(cipher.BlockLength(), 256u);
  EXPECT_EQ(cipher.Name(), kKeyName);
  for (std::size_t size : {0u, 1u, 128u, 129u, 300u, 1000u}) {
    // The size seeds the random bytes, so each case is repeatable.
    const CipherBytes plain = Bytes(test::RandomBytes(size, static_cast<unsigned>(size)));
    CipherBytes encrypted;
    ASSERT_TRUE(cipher.EncryptBytes(plain, encrypted)) << size;
    // The output grows by whole blocks: 0 gives 0 bytes, 128 gives 256, 129 gives 512, and 1000
    // gives 8 blocks, or 2048 bytes.
    EXPECT_EQ(encrypted.size(), (size + 127) / 128 * 256) << size;
    CipherBytes decrypted;
    ASSERT_TRUE(cipher.DecryptBytes(encrypted, decrypted)) << size;
    EXPECT_EQ(decrypted, plain) << size;
    EXPECT_EQ(cipher.LastStatus(), 0);
  }
  std::string text;
  std::string back;
  ASSERT_TRUE(cipher.EncryptString("through the text forms", text));
  ASSERT_TRUE(cipher.DecryptString(text, back));
  EXPECT_EQ(back, "through the text forms");
}

TEST_F(VaultCipherTest, RsaRefusesDamagedTruncatedAndForeignCipherText) {
  KspRsaCipher cipher;
  KspRsaCipher foreign;
  ASSERT_TRUE(cipher.Open(kKeyName, false));
  ASSERT_TRUE(foreign.Open(u"Someone Else's Key", false));
  CipherBytes encrypted;
  ASSERT_TRUE(cipher.EncryptBytes(Bytes(test::RandomBytes(300)), encrypted));
  CipherBytes out;

  // 257 bytes is one whole block plus one byte, a length that cannot be whole blocks.
  CipherBytes truncated(encrypted.begin(), encrypted.begin() + 257);
  EXPECT_FALSE(cipher.DecryptBytes(truncated, out));
  EXPECT_EQ(cipher.LastStatus(), 0) << "a length that is not whole blocks fails before any block";

  // One flipped bit per block: a block that still passed its padding check
  // by chance (about 1 in 65536) could not hide the others.
  CipherBytes damaged = encrypted;
  // The 300-byte input gave three blocks (768 bytes), and these offsets fall in the first, second
  // and third.
  for (std::size_t at : {100u, 356u, 612u}) damaged[at] ^= 0x01;
  EXPECT_FALSE(cipher.DecryptBytes(damaged, out));
  EXPECT_EQ(cipher.LastStatus(), platform::NTE_BAD_DATA);

  // A key that did not encrypt the text fails the same check as damage and gives the same status.
  EXPECT_FALSE(foreign.DecryptBytes(encrypted, out));
  EXPECT_EQ(foreign.LastStatus(), platform::NTE_BAD_DATA);

  // Never opened, so both directions return false.
  KspRsaCipher unopened;
  EXPECT_FALSE(unopened.EncryptBytes(Bytes("x"), out));
  EXPECT_FALSE(unopened.DecryptBytes(encrypted, out));
}

// The key persists for the user: another process (a later run) opens the
// same key and reads what this one wrote, and it writes what this one reads.
TEST_F(VaultCipherTest, ASecondProcessUsesTheSamePersistedKey) {
  KspRsaCipher cipher;
  ASSERT_TRUE(cipher.Open(kKeyName, false));
  CipherBytes encrypted;
  ASSERT_TRUE(cipher.EncryptBytes(Bytes("written by the first process"), encrypted));
  test::RunResult decrypted =
      test::RunProgram(test::BinPath("vault_tool"), {"vault_tool", "decrypt", "Cipher Test Key", Hex(encrypted)});
  EXPECT_EQ(decrypted.exitCode, 0);
  EXPECT_EQ(decrypted.output, "written by the first process\n");
}

// Several processes opening a key that does not exist yet all create it at
// once; they must still end up with one key that reads everything.
TEST_F(VaultCipherTest, ProcessesCreatingTheKeyAtOnceShareOneKey) {
  std::vector<std::unique_ptr<test::SpawnedProcess>> creators;
  for (int i = 0; i < 4; ++i) {
    // With --wait, each tool prints "ready" and then waits until its input is closed, so all four
    // are started before any goes on.
    creators.push_back(std::make_unique<test::SpawnedProcess>(
        test::BinPath("vault_tool"),
        std::vector<std::string>{"vault_tool", "--wait", "encrypt", "Race Key", "text " + std::to_string(i)}));
    ASSERT_EQ(creators.back()->ReadLine(), "ready");
  }
  // Closing every input in one pass releases the four at nearly the same time.
  for (auto& creator : creators) creator->CloseInput();
  std::vector<std::string> outputs;
  for (auto& creator : creators) {
    // Each creator prints its cipher text as one line of hex.
    outputs.push_back(creator->ReadLine());
    ASSERT_EQ(creator->Wait(), 0);
  }
  KspRsaCipher reader;
  ASSERT_TRUE(reader.Open(u"Race Key", false));
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    CipherBytes encrypted;
    // Turns each pair of hex digits into one byte, and an odd last character is ignored.
    for (std::size_t at = 0; at + 1 < outputs[i].size(); at += 2) {
      encrypted.push_back(static_cast<std::uint8_t>(std::stoi(outputs[i].substr(at, 2), nullptr, 16)));
    }
    CipherBytes plain;
    // All four texts decrypt with the one key opened afterwards, so the creators ended up sharing
    // a single key.
    ASSERT_TRUE(reader.DecryptBytes(encrypted, plain)) << "process " << i;
    EXPECT_EQ(std::string(plain.begin(), plain.end()), "text " + std::to_string(i));
  }
}

TEST_F(VaultCipherTest, AesPadsToWholeBlocksAndRoundTrips) {
  AesEcbCipher cipher;
  ASSERT_TRUE(cipher.Open(kAesKey, true));
  EXPECT_EQ(cipher.BlockLength(), 1u);
  struct Case {
    std::size_t plain;
    std::size_t encrypted;
  } cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {1000, 1008}};
  for (const Case& c : cases) {
    const CipherBytes plain = Bytes(test::RandomBytes(c.plain, 7));
    CipherBytes encrypted;
    ASSERT_TRUE(cipher.EncryptBytes(plain, encrypted));
    EXPECT_EQ(encrypted.size(), c.encrypted) << c.plain;
    CipherBytes decrypted;
    ASSERT_TRUE(cipher.DecryptBytes(encrypted, decrypted));
    EXPECT_EQ(decrypted, plain);
  }
}

TEST_F(VaultCipherTest, AesRefusesABadKeyAndCipherTextThatIsNotItsOwn) {
  AesEcbCipher cipher;
  // Thirty-one and thirty-three characters are refused. So is a 32-unit key with a non-ASCII last
  // character, which gets the same bad-length status.
  for (const char16_t* key : {u"0123456789abcdef0123456789ABCDE", u"0123456789abcdef0123456789ABCDEF0",
                              u"0123456789abcdef0123456789ABCDE\u00e9"}) {
    EXPECT_FALSE(cipher.Open(key, false));
    EXPECT_EQ(cipher.LastStatus(), AesEcbCipher::kBadKeyLength);
  }
  ASSERT_TRUE(cipher.Open(kAesKey, false));
  CipherBytes encrypted;
  ASSERT_TRUE(cipher.EncryptBytes(Bytes("sixteen bytes!!!"), encrypted));
  CipherBytes out;
  // One byte short of a whole block is refused with a non-zero status.
  EXPECT_FALSE(cipher.DecryptBytes(CipherBytes(encrypted.begin(), encrypted.end() - 1), out));
  EXPECT_NE(cipher.LastStatus(), 0);

  AesEcbCipher other;
  ASSERT_TRUE(other.Open(u"fedcba9876543210FEDCBA9876543210", false));
  // Text made under a different key is refused by the other cipher.
  EXPECT_FALSE(other.DecryptBytes(encrypted, out));
  EXPECT_NE(other.LastStatus(), 0);
}

// The three operations the interface keeps without a cipher behind them raise
// "Not implemented" in both ciphers, opened or not, and leave the cipher usable.
TEST_F(VaultCipherTest, TheReservedOperationsRaiseNotImplemented) {
  auto rsa = std::make_shared<KspRsaCipher>();
  auto aes = std::make_shared<AesEcbCipher>();
  ASSERT_TRUE(aes->Open(kAesKey, false));
  for (const std::shared_ptr<VaultCipher>& cipher : std::vector<std::shared_ptr<VaultCipher>>{rsa, aes}) {
    // Each reserved operation is called through the base class on both ciphers. The RSA cipher is
    // never opened, while the AES one is.
    for (void (VaultCipher::*operation)() : {&VaultCipher::Reserved1, &VaultCipher::Reserved2, &VaultCipher::Reserved3}) {
      try {
        ((*cipher).*operation)();
        ADD_FAILURE() << "a reserved operation returned";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Not implemented");
      }
    }
  }
  CipherBytes encrypted;
  // After the three exceptions the AES cipher still encrypts.
  EXPECT_TRUE(aes->EncryptBytes(Bytes("still usable"), encrypted));
}

}  // namespace
}  // namespace ravo
