/*
 * Implements the two vault ciphers behind one interface. The string wrappers copy text into byte
 * vectors and back around the virtual byte operations. KspRsaCipher keeps a provider and key
 * handle that Open acquires (creating the key when it cannot be opened) and Close releases; it
 * encrypts in half-block pieces and decrypts whole blocks spread over threads. AesEcbCipher keeps
 * the key bytes taken in Open and builds a fresh OpenSSL context for each call. Every operation
 * records its outcome in lastStatus_, and encryption or decryption needs a successful Open first.
 */
#include "foundation/vault_cipher.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "foundation/text.h"

namespace ravo {

namespace p = platform;

namespace {

CipherBytes BytesOf(const std::string& text) { return CipherBytes(text.begin(), text.end()); }
std::string TextOf(const CipherBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The crypto library's next error as a status; never 0 for a failure.
std::int32_t CryptoErrorStatus() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  // Takes the oldest queued error and empties the rest of the queue, so the next operation starts
  // clean. The mask keeps the value non-negative as int32, and an empty queue yields -1 so that a
  // failure does not report 0.
  return code == 0 ? -1 : static_cast<std::int32_t>(code & 0x7FFFFFFF);
}

// Each RSA block is a private-key operation (about a quarter of a millisecond),
// which makes decryption the cost of every vault read. The blocks are
// independent: up to seven threads help the calling one, each taking the
// next block not yet taken, so a helper that starts late (or not at all)
// leaves its blocks to the others. All are joined before this returns.
void ShareAmongThreads(std::size_t count, const std::function<void(std::size_t index)>& work) {
  std::atomic<std::size_t> next{0};
  auto drain = [&] {
    // next++ is atomic, so each index goes to exactly one thread; a thread stops at its first
    // index that is at or past count.
    for (std::size_t index = next++; index < count; index = next++) work(index);
  };
  const std::size_t hardware = std::max(1u, std::thread::hardware_concurrency());
  // Counts the calling thread as one worker. For example, count 3 on 16 cores gives 2 helpers, and
  // 20 blocks on 4 cores gives 3. A count of 0 starts no helper, and drain returns at once.
  const std::size_t helpers = std::min({count, hardware, std::size_t{8}}) - (count > 0 ? 1 : 0);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < helpers; ++i) {
    try {
      threads.emplace_back(drain);
    } catch (const std::system_error&) {
      break;  // the threads there are, and this one, take every block
    }
  }
  drain();
  for (std::thread& thread : threads) thread.join();
}

}  // namespace

// Each reserved slot throws when called.
void VaultCipher::Reserved1() { throw std::runtime_error("Not implemented"); }
void VaultCipher::Reserved2() { throw std::runtime_error("Not implemented"); }
void VaultCipher::Reserved3() { throw std::runtime_error("Not implemented"); }

bool VaultCipher::EncryptString(const std::string& in, std::string& out) {
  CipherBytes result;
  bool done = EncryptBytes(BytesOf(in), result);
  // `out` is replaced with whatever EncryptBytes produced, even when it failed.
  out = TextOf(result);
  return done;
}

bool VaultCipher::DecryptString(const std::string& in, std::string& out) {
  CipherBytes result;
  bool done = DecryptBytes(BytesOf(in), result);
  out = TextOf(result);
  return done;
}

KspRsaCipher::~KspRsaCipher() { Close(); }

bool KspRsaCipher::Open(const p::WString& keyName, bool machineKey) {
  // Releases the handles of any earlier Open before reacquiring them.
  Close();
  if (p::SECURITY_STATUS status = p::NCryptOpenStorageProvider(&provider_, p::MS_KEY_STORAGE_PROVIDER, 0); status != 0) {
    lastStatus_ = status;
    return false;
  }
  keyName_ = keyName;
  // Any failure to open, not only a missing key, leads to creating the key with the overwrite
  // flag.
  if (p::NCryptOpenKey(provider_, &key_, keyName_.c_str(), 0, p::NCRYPT_SILENT_FLAG) != 0) {
    // No key yet: this user's first use creates it, with the store's default size.
    p::DWORD flags = p::NCRYPT_OVERWRITE_KEY_FLAG | (machineKey ? p::NCRYPT_MACHINE_KEY_FLAG : 0);
    p::SECURITY_STATUS status =
        p::NCryptCreatePersistedKey(provider_, &key_, p::NCRYPT_RSA_ALGORITHM, keyName_.c_str(), 0, flags);
    if (status == 0) status = p::NCryptFinalizeKey(key_, p::NCRYPT_SILENT_FLAG);
    if (status != 0) {
      lastStatus_ = status;
      return false;
    }
  }
  lastStatus_ = 0;
  opened_ = true;
  return true;
}

void KspRsaCipher::Close() {
  opened_ = false;
  if (key_ != nullptr) p::NCryptFreeObject(key_);
  if (provider_ != nullptr) p::NCryptFreeObject(provider_);
  key_ = nullptr;
  provider_ = nullptr;
}

unsigned KspRsaCipher::BlockLength() {
  p::DWORD length = 0;
  p::DWORD size = 0;
  p::SECURITY_STATUS status =
      p::NCryptGetProperty(key_, p::NCRYPT_BLOCK_LENGTH_PROPERTY, &length, sizeof length, &size, 0);
  lastStatus_ = status;
  return status == 0 ? length : 128;
}

bool KspRsaCipher::EncryptBytes(const CipherBytes& in, CipherBytes& out) {
  if (!opened_) return false;
  // Each piece is half a block, so a 256-byte block takes 128-byte pieces.
  const std::size_t chunk = BlockLength() / 2;
  if (chunk == 0) return false;
  // This is only a first size guess: 300 bytes in 128-byte pieces reserve 384 but need 3 × 256 =
  // 768, which the resize below supplies. Empty input runs no loop and returns true with empty
  // `out`.
  out.assign(chunk + in.size() / chunk * chunk, 0);
  std::size_t total = 0;
  for (std::size_t offset = 0; offset < in.size(); offset += chunk) {
    const auto piece = static_cast<p::DWORD>(std::min(chunk, in.size() - offset));
    p::DWORD needed = 0;
    // The first call passes no output buffer and only asks how many bytes this piece encrypts to.
    p::SECURITY_STATUS status =
        p::NCryptEncrypt(key_, in.data() + offset, piece, nullptr, nullptr, 0, &needed, p::NCRYPT_PAD_PKCS1_FLAG);
    if (status == 0) {
      if (out.size() < total + needed) out.resize(total + needed);
      status = p::NCryptEncrypt(key_, in.data() + offset, piece, nullptr, out.data() + total, needed, &needed,
                                p::NCRYPT_PAD_PKCS1_FLAG);
    }
    if (status != 0) {
      lastStatus_ = status;
      return false;
    }
    total += needed;
  }
  out.resize(total);
  lastStatus_ = 0;
  return true;
}

bool KspRsaCipher::DecryptBytes(const CipherBytes& in, CipherBytes& out) {
  if (!opened_) return false;
  const std::size_t block = BlockLength();
  // Returns false without setting lastStatus_. For example, 512 bytes with 256-byte blocks give 2
  // pieces, while 500 bytes are refused.
  if (block == 0 || in.size() % block != 0) return false;
  // A block decrypts to at most its own length, so each gets a block-sized
  // piece; the pieces join in order.
  const std::size_t count = in.size() / block;
  std::vector<CipherBytes> pieces(count, CipherBytes(block));
  std::vector<p::SECURITY_STATUS> statuses(count, 0);
  ShareAmongThreads(count, [&](std::size_t i) {
    p::DWORD written = 0;
    statuses[i] = p::NCryptDecrypt(key_, in.data() + i * block, static_cast<p::DWORD>(block), nullptr,
                                   pieces[i].data(), static_cast<p::DWORD>(block), &written, p::NCRYPT_PAD_PKCS1_FLAG);
    // Trims each piece to its true plaintext length, or empties it if that block failed.
    pieces[i].resize(statuses[i] == 0 ? written : 0);
  });
  out.clear();
  for (std::size_t i = 0; i < count; ++i) {
    // Blocks are checked in order, so the first failing block sets the status. `out` then keeps
    // the plaintext of the blocks before it.
    if (statuses[i] != 0) {
      lastStatus_ = statuses[i];
      return false;
    }
    out.insert(out.end(), pieces[i].begin(), pieces[i].end());
  }
  lastStatus_ = 0;
  return true;
}

// Overwrites the key bytes before the string's memory is released.
AesEcbCipher::~AesEcbCipher() { std::fill(key_.begin(), key_.end(), '\0'); }

bool AesEcbCipher::Open(const p::WString& keyName, bool /*machineKey*/) {
  ERR_clear_error();
  // Every UTF-16 unit becomes at least one UTF-8 byte, so both lengths being 32 admits only keys
  // of 32 one-byte (ASCII) characters.
  std::string key = Utf16ToUtf8(keyName);
  // AES-256 reads exactly 32 key bytes: a longer UTF-8 form would be cut.
  if (keyName.size() != 32 || key.size() != 32) {
    lastStatus_ = kBadKeyLength;
    return false;
  }
  // Fails here when the loaded OpenSSL does not offer the algorithm.
  if (EVP_get_cipherbyname("AES-256-ECB") == nullptr) {
    lastStatus_ = CryptoErrorStatus();
    return false;
  }
  keyName_ = keyName;
  key_ = std::move(key);
  lastStatus_ = 0;
  return true;
}

bool AesEcbCipher::EncryptBytes(const CipherBytes& in, CipherBytes& out) { return Run(true, in, out); }

bool AesEcbCipher::DecryptBytes(const CipherBytes& in, CipherBytes& out) { return Run(false, in, out); }

bool AesEcbCipher::Run(bool encrypt, const CipherBytes& in, CipherBytes& out) {
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
  };
  if (key_.size() != 32) {
    lastStatus_ = kBadKeyLength;
    return false;
  }
  // Keeps in.size() + 32 within int, the length type of the EVP calls.
  if (in.size() > static_cast<std::size_t>(INT32_MAX - 32)) {
    lastStatus_ = -1;
    return false;
  }
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  // Padding adds at most one 16-byte block, so 32 spare bytes always cover the final output.
  out.assign(in.size() + 32, 0);
  const auto* key = reinterpret_cast<const unsigned char*>(key_.data());
  int updated = 0;
  int finished = 0;
  // Short-circuits at the first failing step, so every failure ends in the same status path below.
  bool done = ctx != nullptr &&
              EVP_CipherInit_ex2(ctx.get(), EVP_aes_256_ecb(), key, nullptr, encrypt ? 1 : 0, nullptr) == 1 &&
              EVP_CipherUpdate(ctx.get(), out.data(), &updated, in.data(), static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(ctx.get(), out.data() + updated, &finished) == 1;
  if (!done) {
    lastStatus_ = CryptoErrorStatus();
    out.clear();
    return false;
  }
  // Trims to the bytes actually written: encrypting 20 bytes yields 32, and decrypting those 32
  // yields 20.
  out.resize(static_cast<std::size_t>(updated + finished));
  lastStatus_ = 0;
  return true;
}

}  // namespace ravo
