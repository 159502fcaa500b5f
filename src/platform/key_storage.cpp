#include "platform/key_storage.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/checked_mutex.h"
#include "platform/file_io.h"
#include "platform/known_folders.h"
#include "platform/notes.h"
#include "platform/unicode.h"

namespace ravo::platform {

struct NCryptObject {
  virtual ~NCryptObject() = default;
};

namespace {

namespace fs = std::filesystem;

constexpr int kKeyBits = 2048;
constexpr std::size_t kPkcs1Overhead = 11;        // PKCS#1 v1.5 padding takes 11 bytes of each block
constexpr std::uint64_t kMaxKeyFileBytes = 65536;  // a 2048-bit PEM key is under 2 KiB

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

struct Provider : NCryptObject {
  fs::path folder;
};

struct Key : NCryptObject {
  fs::path file;
  Pkey pkey;  // null until opened or finalised
};

bool Empty(const char16_t* text) { return text == nullptr || *text == u'\0'; }

fs::path KeyFolder() {
  fs::path roaming;
  if (!SHGetKnownFolderPath(KnownFolder::RoamingAppData, roaming)) return {};
  return roaming / "ravo-key-storage";
}

// Key names can hold any character; the file is named by their hash, as the
// Windows store names its files.
fs::path KeyFile(const fs::path& folder, const char16_t* name) {
  std::string utf8 = ToUtf8(name);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size(), digest);
  static const char kHex[] = "0123456789abcdef";
  std::string file;
  for (unsigned char b : digest) {
    file += kHex[b >> 4];
    file += kHex[b & 15];
  }
  return folder / (file + ".pem");
}

// Never prompts: a key file with a password is not one of ours.
int NoPassword(char* /*buffer*/, int /*size*/, int /*writing*/, void* /*data*/) { return 0; }

// Parsed keys by file. Every vault access opens its key again; parsing the
// PEM and OpenSSL's per-key set-up for private operations would cost more
// than the decryption of a small entry. An entry serves only while the file
// is still the same file.
class ParsedKeyCache {
 public:
  // A new reference to the key parsed from `file` as `identity` shows it.
  Pkey Find(const fs::path& file, const struct stat& identity) {
    std::lock_guard lock(mutex_);
    auto it = keys_.find(file);
    if (it == keys_.end() || !Same(it->second.identity, identity) || EVP_PKEY_up_ref(it->second.key.get()) != 1) {
      return nullptr;
    }
    return Pkey(it->second.key.get());
  }
  void Keep(const fs::path& file, const struct stat& identity, EVP_PKEY* key) {
    if (EVP_PKEY_up_ref(key) != 1) return;
    std::lock_guard lock(mutex_);
    keys_[file] = Entry{identity, Pkey(key)};
  }

 private:
  struct Entry {
    struct stat identity;
    Pkey key;
  };
  static bool Same(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
  }

  CheckedMutex mutex_{"key storage"};  // guards keys_
  std::map<fs::path, Entry> keys_;
};

// Never destroyed: a thread still running at exit may open a key.
ParsedKeyCache& ParsedKeys() {
  static auto* cache = new ParsedKeyCache;
  return *cache;
}

// The private key in `file`: NTE_BAD_KEYSET when there is no file,
// NTE_BAD_DATA when it is not a readable private RSA key.
// Anything at the path but a regular file of the user (a FIFO, a folder, a
// link, another user's file) holds no key of the store: NTE_BAD_KEYSET with a
// note naming it, and NCryptFinalizeKey puts the key in its place.
SECURITY_STATUS LoadKey(const fs::path& file, Pkey& out) {
  if (const std::string odd = OddEntryAt(file); !odd.empty()) {
    NotePlatformProblem("Ignoring key file \"" + file.string() + "\": it is " + odd);
    return NTE_BAD_KEYSET;
  }
  struct stat identity {};
  if (::lstat(file.c_str(), &identity) != 0) return errno == ENOENT ? NTE_BAD_KEYSET : NTE_BAD_DATA;
  if (Pkey cached = ParsedKeys().Find(file, identity)) {
    out = std::move(cached);
    return 0;
  }
  ReadFileResult read = ReadOwnFile(file, kMaxKeyFileBytes);
  if (read.status == ReadFileStatus::kMissing) return NTE_BAD_KEYSET;
  if (!read.oddEntry.empty()) {
    NotePlatformProblem("Ignoring key file \"" + file.string() + "\": it is " + read.oddEntry);
    return NTE_BAD_KEYSET;
  }
  if (read.status != ReadFileStatus::kOk) return NTE_BAD_DATA;
  Bio bio(BIO_new_mem_buf(read.bytes.data(), static_cast<int>(read.bytes.size())));
  if (!bio) return NTE_NO_MEMORY;
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, &NoPassword, nullptr));
  ERR_clear_error();
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return NTE_BAD_DATA;
  ParsedKeys().Keep(file, identity, key.get());
  out = std::move(key);
  return 0;
}

Pkey GenerateKey() {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* generated = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), kKeyBits) <= 0 ||
      EVP_PKEY_generate(ctx.get(), &generated) <= 0) {
    ERR_clear_error();
    return nullptr;
  }
  return Pkey(generated);
}

std::string PemOf(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return {};
  }
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

Key* AsKey(NCRYPT_HANDLE handle) { return dynamic_cast<Key*>(handle); }

// Checks the arguments shared by encrypt and decrypt; 0 when they are usable.
SECURITY_STATUS CheckCryptCall(Key* key, const void* paddingInfo, DWORD* result, DWORD flags) {
  if (key == nullptr) return NTE_INVALID_HANDLE;
  if (!key->pkey) return NTE_BAD_KEY_STATE;
  if (result == nullptr || paddingInfo != nullptr) return NTE_INVALID_PARAMETER;
  if ((flags & NCRYPT_PAD_PKCS1_FLAG) == 0) return NTE_NOT_SUPPORTED;
  return 0;
}

PkeyCtx CryptContext(EVP_PKEY* key, bool encrypt) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx) return nullptr;
  if ((encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
    return nullptr;
  }
  if (!encrypt) {
    // Newer OpenSSL answers a bad padding with made-up plaintext ("implicit
    // rejection"); a store must fail instead. Older versions ignore the
    // parameter and fail anyway.
    unsigned int implicitRejection = 0;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_uint("implicit-rejection", &implicitRejection), OSSL_PARAM_END};
    EVP_PKEY_CTX_set_params(ctx.get(), params);
  }
  return ctx;
}

SECURITY_STATUS Crypt(bool encrypt, NCRYPT_KEY_HANDLE handle, const void* input, DWORD inputSize,
                      const void* paddingInfo, void* output, DWORD outputSize, DWORD* result, DWORD flags) {
  Key* key = AsKey(handle);
  if (SECURITY_STATUS status = CheckCryptCall(key, paddingInfo, result, flags); status != 0) return status;
  const auto block = static_cast<std::size_t>(EVP_PKEY_get_size(key->pkey.get()));
  if (input == nullptr && inputSize != 0) return NTE_INVALID_PARAMETER;
  if (encrypt ? inputSize > block - kPkcs1Overhead : inputSize != block) return NTE_BAD_DATA;
  if (output == nullptr) {
    *result = static_cast<DWORD>(block);
    return 0;
  }
  PkeyCtx ctx = CryptContext(key->pkey.get(), encrypt);
  if (!ctx) {
    ERR_clear_error();
    return NTE_FAIL;
  }
  // OpenSSL wants room for a whole block either way; short buffers get the
  // result through a block-sized one.
  std::string buffer(block, '\0');
  std::size_t written = block;
  const auto* in = static_cast<const unsigned char*>(input);
  auto* out = reinterpret_cast<unsigned char*>(buffer.data());
  int done = encrypt ? EVP_PKEY_encrypt(ctx.get(), out, &written, in, inputSize)
                     : EVP_PKEY_decrypt(ctx.get(), out, &written, in, inputSize);
  ERR_clear_error();
  if (done <= 0) return encrypt ? NTE_FAIL : NTE_BAD_DATA;
  *result = static_cast<DWORD>(written);
  if (written > outputSize) return NTE_BUFFER_TOO_SMALL;
  std::memcpy(output, buffer.data(), written);
  return 0;
}

}  // namespace

SECURITY_STATUS NCryptOpenStorageProvider(NCRYPT_PROV_HANDLE* provider, const char16_t* name, DWORD /*flags*/) {
  if (provider == nullptr) return NTE_INVALID_PARAMETER;
  *provider = nullptr;
  if (!Empty(name) && WStringView(name) != MS_KEY_STORAGE_PROVIDER) return NTE_PROV_DLL_NOT_FOUND;
  fs::path folder = KeyFolder();
  if (folder.empty() || !EnsurePrivateFolder(folder)) return NTE_FAIL;
  auto* opened = new Provider;
  opened->folder = std::move(folder);
  *provider = opened;
  return 0;
}

SECURITY_STATUS NCryptOpenKey(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE* key, const char16_t* name,
                              DWORD /*legacyKeySpec*/, DWORD flags) {
  auto* store = dynamic_cast<Provider*>(provider);
  if (store == nullptr) return NTE_INVALID_HANDLE;
  if (key == nullptr || Empty(name)) return NTE_INVALID_PARAMETER;
  *key = nullptr;
  if (flags & NCRYPT_MACHINE_KEY_FLAG) return NTE_NOT_SUPPORTED;
  auto opened = std::make_unique<Key>();
  opened->file = KeyFile(store->folder, name);
  if (SECURITY_STATUS status = LoadKey(opened->file, opened->pkey); status != 0) return status;
  *key = opened.release();
  return 0;
}

SECURITY_STATUS NCryptCreatePersistedKey(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE* key, const char16_t* algorithm,
                                         const char16_t* name, DWORD /*legacyKeySpec*/, DWORD flags) {
  auto* store = dynamic_cast<Provider*>(provider);
  if (store == nullptr) return NTE_INVALID_HANDLE;
  if (key == nullptr || Empty(name) || algorithm == nullptr) return NTE_INVALID_PARAMETER;
  *key = nullptr;
  if (WStringView(algorithm) != NCRYPT_RSA_ALGORITHM || (flags & NCRYPT_MACHINE_KEY_FLAG)) return NTE_NOT_SUPPORTED;
  auto created = new Key;
  created->file = KeyFile(store->folder, name);
  *key = created;
  return 0;
}

SECURITY_STATUS NCryptFinalizeKey(NCRYPT_KEY_HANDLE handle, DWORD /*flags*/) {
  Key* key = AsKey(handle);
  if (key == nullptr) return NTE_INVALID_HANDLE;
  if (key->pkey) return NTE_BAD_KEY_STATE;
  Pkey generated = GenerateKey();
  std::string pem = generated ? PemOf(generated.get()) : std::string();
  if (pem.empty()) return NTE_FAIL;
  int error = 0;
  {
    AtomicFileWriter writer(key->file, 0600);
    if (writer.Write(pem) && writer.CommitIfAbsent()) {
      key->pkey = std::move(generated);
      return 0;
    }
    error = writer.error();
  }
  if (error == EEXIST && !OddEntryAt(key->file).empty()) {
    // An odd entry under the key's name holds no key: the new key replaces
    // it. Under the folder's guard, so that of two processes meeting it at
    // once only the first one's key is published and the second adopts it.
    FolderGuard guard(key->file.parent_path());
    if (guard.ok() && !OddEntryAt(key->file).empty()) {
      AtomicFileWriter writer(key->file, 0600);
      if (writer.Write(pem) && writer.Commit()) {
        key->pkey = std::move(generated);
        return 0;
      }
      error = writer.error();
    }
  }
  // Another process published this key first: from now on there is only one.
  if (error == EEXIST) return LoadKey(key->file, key->pkey);
  return error == EACCES ? NTE_PERM : NTE_FAIL;
}

SECURITY_STATUS NCryptGetProperty(NCRYPT_HANDLE object, const char16_t* property, void* output, DWORD outputSize,
                                  DWORD* result, DWORD /*flags*/) {
  if (object == nullptr) return NTE_INVALID_HANDLE;
  if (property == nullptr || result == nullptr) return NTE_INVALID_PARAMETER;
  Key* key = AsKey(object);
  if (key == nullptr || WStringView(property) != NCRYPT_BLOCK_LENGTH_PROPERTY) return NTE_NOT_SUPPORTED;
  if (!key->pkey) return NTE_BAD_KEY_STATE;
  *result = sizeof(DWORD);
  if (output == nullptr) return 0;
  if (outputSize < sizeof(DWORD)) return NTE_BUFFER_TOO_SMALL;
  const auto length = static_cast<DWORD>(EVP_PKEY_get_size(key->pkey.get()));
  std::memcpy(output, &length, sizeof length);
  return 0;
}

SECURITY_STATUS NCryptEncrypt(NCRYPT_KEY_HANDLE key, const void* input, DWORD inputSize, const void* paddingInfo,
                              void* output, DWORD outputSize, DWORD* result, DWORD flags) {
  return Crypt(true, key, input, inputSize, paddingInfo, output, outputSize, result, flags);
}

SECURITY_STATUS NCryptDecrypt(NCRYPT_KEY_HANDLE key, const void* input, DWORD inputSize, const void* paddingInfo,
                              void* output, DWORD outputSize, DWORD* result, DWORD flags) {
  return Crypt(false, key, input, inputSize, paddingInfo, output, outputSize, result, flags);
}

SECURITY_STATUS NCryptFreeObject(NCRYPT_HANDLE object) {
  if (object == nullptr) return NTE_INVALID_HANDLE;
  delete object;
  return 0;
}

fs::path PersistedKeyPath(const char16_t* name) {
  fs::path folder = KeyFolder();
  return folder.empty() || Empty(name) ? fs::path() : KeyFile(folder, name);
}

}  // namespace ravo::platform
