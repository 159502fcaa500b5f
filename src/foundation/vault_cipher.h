// The ciphers of the protected local store. KspRsaCipher encrypts with the
// user's persisted RSA key in the key storage (created on first use, never
// leaving the store); AesEcbCipher, used where that store is not usable,
// encrypts with AES-256-ECB and a 32-character key (ECB stays: it is the
// format of stored containers).
//
// Every operation reports success as bool and keeps its status in
// LastStatus(): 0 after success, a negative key-storage status, 130 for an
// AES key of the wrong length, or an OpenSSL error code. Nothing logs. A
// cipher has no lock: one thread at a time (the vault holds its lock).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/key_storage.h"
#include "platform/types.h"

namespace ravo {

using CipherBytes = std::vector<std::uint8_t>;

class VaultCipher {
 public:
  virtual ~VaultCipher() = default;
  VaultCipher(const VaultCipher&) = delete;
  VaultCipher& operator=(const VaultCipher&) = delete;

  // Prepares the key `keyName` (user store unless `machineKey`).
  virtual bool Open(const platform::WString& keyName, bool machineKey) = 0;
  virtual void Close() = 0;
  // Places the interface keeps for operations no cipher offers: each raises
  // std::runtime_error "Not implemented", in every cipher. Nothing calls them.
  virtual void Reserved1();
  // Bytes of one cipher block as the encryption pads it.
  virtual unsigned BlockLength() = 0;
  virtual bool EncryptBytes(const CipherBytes& in, CipherBytes& out) = 0;
  virtual bool DecryptBytes(const CipherBytes& in, CipherBytes& out) = 0;
  // Raise "Not implemented", as Reserved1.
  virtual void Reserved2();
  virtual void Reserved3();

  // The byte forms over text; `out` holds what was produced also on failure.
  bool EncryptString(const std::string& in, std::string& out);
  bool DecryptString(const std::string& in, std::string& out);

  platform::WString Name() const { return keyName_; }
  // Set by no operation: always false.
  bool Flag() const { return false; }
  std::int32_t LastStatus() const { return lastStatus_; }

 protected:
  VaultCipher() = default;

  platform::WString keyName_;
  std::int32_t lastStatus_ = 0;
};

// PKCS#1 v1.5 in blocks: each piece of up to BlockLength()/2 bytes becomes one
// block of BlockLength() bytes (256 for the store's 2048-bit keys).
class KspRsaCipher : public VaultCipher {
 public:
  KspRsaCipher() = default;
  ~KspRsaCipher() override;

  // Opens the persisted key, creating it when there is none.
  bool Open(const platform::WString& keyName, bool machineKey) override;
  void Close() override;
  // The key's "Block Length"; 128 when it cannot be read.
  unsigned BlockLength() override;
  // False when not opened.
  bool EncryptBytes(const CipherBytes& in, CipherBytes& out) override;
  // False when not opened or `in` is not whole blocks (status untouched then).
  // Up to four threads share the blocks; all have ended when it returns.
  bool DecryptBytes(const CipherBytes& in, CipherBytes& out) override;

 private:
  bool opened_ = false;
  platform::NCRYPT_PROV_HANDLE provider_ = nullptr;
  platform::NCRYPT_KEY_HANDLE key_ = nullptr;
};

// AES-256-ECB with PKCS#7 padding: the output is the input rounded up to the
// next multiple of 16 (a whole extra block when it already is one). A wrong
// key or damaged data fails at the padding check.
class AesEcbCipher : public VaultCipher {
 public:
  AesEcbCipher() = default;
  ~AesEcbCipher() override;

  // Takes `keyName` as the key: it must be 32 characters whose UTF-8 form is
  // 32 bytes (else status 130). The machine-key flag is ignored.
  bool Open(const platform::WString& keyName, bool machineKey) override;
  void Close() override {}
  unsigned BlockLength() override { return 1; }
  bool EncryptBytes(const CipherBytes& in, CipherBytes& out) override;
  bool DecryptBytes(const CipherBytes& in, CipherBytes& out) override;

  // Status of an AES key that is not 32 characters long.
  static constexpr std::int32_t kBadKeyLength = 130;

 private:
  bool Run(bool encrypt, const CipherBytes& in, CipherBytes& out);

  std::string key_;  // the 32 key bytes; empty until opened
};

}  // namespace ravo
