#include "platform/signature.h"

#include <climits>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace ravo::platform {

namespace fs = std::filesystem;

namespace {

// Owners for the OpenSSL objects used here, so every path frees them.
struct CmsFree { void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); } };
struct BioFree { void operator()(BIO* p) const { BIO_free(p); } };
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
struct X509StackFree { void operator()(STACK_OF(X509)* p) const { sk_X509_pop_free(p, X509_free); } };
// For stacks whose certificates are borrowed (CMS_get0_signers): frees the stack only.
struct X509StackShallowFree { void operator()(STACK_OF(X509)* p) const { sk_X509_free(p); } };
struct StoreFree { void operator()(X509_STORE* p) const { X509_STORE_free(p); } };
struct StoreCtxFree { void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); } };
struct KeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, StoreCtxFree>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

std::optional<std::string> ReadWholeFile(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return bytes.str();
}

std::uint32_t ReadLe32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

// The detached SignedData trailing `bytes`, or null when there is none.
CmsPtr ParseSignature(std::string_view bytes, SignatureLayout* layout) {
  auto found = LocateSignature(bytes);
  if (!found) return nullptr;
  if (found->signatureBytes > static_cast<std::uint64_t>(LONG_MAX)) return nullptr;
  const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data() + found->contentBytes);
  const auto* der = begin;
  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &der, static_cast<long>(found->signatureBytes)));
  ERR_clear_error();
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return nullptr;
  // The signature area is exactly one object: bytes slipped in after it (with
  // the trailer's length widened to cover them) are covered by nothing.
  if (der != begin + found->signatureBytes) return nullptr;
  if (layout) *layout = *found;
  return cms;
}

// The DER bytes of an object by its i2d_ encoder; empty when it cannot be encoded.
template <class T>
std::vector<unsigned char> ToDer(const T* object, int (*encode)(const T*, unsigned char**)) {
  unsigned char* out = nullptr;
  int n = encode(object, &out);
  std::vector<unsigned char> der;
  if (n > 0) der.assign(out, out + n);
  OPENSSL_free(out);
  return der;
}

std::vector<unsigned char> NameDer(const X509_NAME* name) { return ToDer(name, &i2d_X509_NAME); }

// Building the anchors parses every root of the system's bundle, which costs
// far more than a verification. The store of the anchors last asked for is
// kept and shared (a built store serves concurrent verifications); another
// extra CA file, or the same file changed since, builds a fresh one.
class AnchorStoreCache {
 public:
  StorePtr Acquire(const TrustAnchors& anchors) {
    Key key{anchors.systemRoots, anchors.extraCaFile, {}, 0};
    if (!key.file.empty()) {
      std::error_code ec;
      key.written = fs::last_write_time(key.file, ec);
      key.size = ec ? 0 : fs::file_size(key.file, ec);
    }
    std::lock_guard lock(mutex_);
    if (!store_ || !(key == key_)) {
      StorePtr store(X509_STORE_new());
      if (!store) return nullptr;
      if (key.systemRoots) X509_STORE_set_default_paths(store.get());
      if (!key.file.empty()) X509_STORE_load_file(store.get(), key.file.c_str());
      ERR_clear_error();
      store_ = std::move(store);
      key_ = std::move(key);
    }
    X509_STORE_up_ref(store_.get());
    return StorePtr(store_.get());
  }

 private:
  struct Key {
    bool systemRoots = true;
    fs::path file;
    fs::file_time_type written;
    std::uintmax_t size = 0;
    bool operator==(const Key&) const = default;
  };
  std::mutex mutex_;  // guards the store and its key
  StorePtr store_;
  Key key_;
};

AnchorStoreCache& AnchorStores() {
  static AnchorStoreCache cache;
  return cache;
}

std::vector<unsigned char> SerialDer(const ASN1_INTEGER* serial) { return ToDer(serial, &i2d_ASN1_INTEGER); }

LONG ChainError(int error) {
  switch (error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return CERT_E_UNTRUSTEDROOT;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return CERT_E_EXPIRED;
    default:
      return CERT_E_CHAINING;
  }
}

// The certificate may sign code: its extended key usage names code signing
// (a certificate without the extension is refused), and a key usage, when
// present, allows digital signatures.
bool AllowsCodeSigning(X509* cert) {
  if (!(X509_get_extension_flags(cert) & EXFLAG_XKUSAGE)) return false;
  if (!(X509_get_extended_key_usage(cert) & XKU_CODE_SIGN)) return false;
  return (X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE) != 0;
}

std::string OpenSslError(const std::string& what) {
  char text[256] = {};
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code) ERR_error_string_n(code, text, sizeof text);
  return code ? what + ": " + text : what;
}

}  // namespace

std::optional<SignatureLayout> LocateSignature(std::string_view fileBytes) {
  if (fileBytes.size() < kSignatureTrailerBytes) return std::nullopt;
  if (fileBytes.substr(fileBytes.size() - kSignatureMagic.size()) != kSignatureMagic) return std::nullopt;
  std::uint64_t length = ReadLe32(fileBytes.data() + fileBytes.size() - kSignatureTrailerBytes);
  std::uint64_t before = fileBytes.size() - kSignatureTrailerBytes;
  if (length == 0 || length > before) return std::nullopt;
  return SignatureLayout{before - length, length};
}

// Holds the message with a deleter that is not file-local, so the class's
// definition does not depend on this file's private types.
struct SignedMessage::Impl {
  std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms{nullptr, &CMS_ContentInfo_free};
};

SignedMessage::SignedMessage(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SignedMessage::SignedMessage(SignedMessage&&) noexcept = default;
SignedMessage& SignedMessage::operator=(SignedMessage&&) noexcept = default;
SignedMessage::~SignedMessage() = default;

std::optional<SignerId> SignedMessage::SignerInfo(DWORD index) const {
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(impl_->cms.get());
  if (!signers || index >= static_cast<DWORD>(sk_CMS_SignerInfo_num(signers))) {
    SetLastError(CRYPT_E_NOT_FOUND);
    return std::nullopt;
  }
  ASN1_OCTET_STRING* keyId = nullptr;
  X509_NAME* issuer = nullptr;
  ASN1_INTEGER* serial = nullptr;
  CMS_SignerInfo* info = sk_CMS_SignerInfo_value(signers, static_cast<int>(index));
  // Only signers named by issuer and serial number carry what Windows reads here.
  if (CMS_SignerInfo_get0_signer_id(info, &keyId, &issuer, &serial) != 1 || !issuer || !serial) {
    ERR_clear_error();
    SetLastError(CRYPT_E_NOT_FOUND);
    return std::nullopt;
  }
  return SignerId{NameDer(issuer), SerialDer(serial)};
}

std::optional<std::vector<unsigned char>> SignedMessage::FindSubjectCertificate(const SignerId& signer) const {
  X509StackPtr certs(CMS_get1_certs(impl_->cms.get()));
  for (int i = 0; certs && i < sk_X509_num(certs.get()); ++i) {
    X509* cert = sk_X509_value(certs.get(), i);
    if (NameDer(X509_get_issuer_name(cert)) != signer.issuerDer) continue;
    if (SerialDer(X509_get_serialNumber(cert)) != signer.serialDer) continue;
    unsigned char* out = nullptr;
    int n = i2d_X509(cert, &out);
    if (n <= 0) break;
    std::vector<unsigned char> der(out, out + n);
    OPENSSL_free(out);
    return der;
  }
  SetLastError(CRYPT_E_NOT_FOUND);
  return std::nullopt;
}

std::optional<SignedMessage> CryptQueryObject(const fs::path& file) {
  try {
    auto bytes = ReadWholeFile(file);
    CmsPtr cms = bytes ? ParseSignature(*bytes, nullptr) : nullptr;
    if (!cms) {
      SetLastError(CRYPT_E_NO_MATCH);
      return std::nullopt;
    }
    auto impl = std::make_unique<SignedMessage::Impl>();
    impl->cms.reset(cms.release());
    return SignedMessage(std::move(impl));
  } catch (...) {
    SetLastError(CRYPT_E_NO_MATCH);
    return std::nullopt;
  }
}

LONG WinVerifyTrust(const fs::path& file, const TrustAnchors& anchors) {
  try {
    auto bytes = ReadWholeFile(file);
    if (!bytes) return TRUST_E_NOSIGNATURE;
    SignatureLayout layout;
    CmsPtr cms = ParseSignature(*bytes, &layout);
    // An attached-content signature would vouch for other bytes than the file's.
    if (!cms || CMS_is_detached(cms.get()) != 1) return TRUST_E_NOSIGNATURE;

    if (layout.contentBytes > static_cast<std::uint64_t>(INT_MAX)) return TRUST_E_FAIL;
    BioPtr content(BIO_new_mem_buf(bytes->data(), static_cast<int>(layout.contentBytes)));
    if (!content) return TRUST_E_FAIL;
    // The signature over the content first; the chains are checked below with
    // the code-signing rules, which CMS's own (e-mail) purpose would not apply.
    if (CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
      ERR_clear_error();
      return TRUST_E_BAD_DIGEST;
    }
    std::unique_ptr<STACK_OF(X509), X509StackShallowFree> signerStack(CMS_get0_signers(cms.get()));
    STACK_OF(X509)* signers = signerStack.get();
    if (!signers || sk_X509_num(signers) == 0) {
      ERR_clear_error();
      return TRUST_E_NOSIGNATURE;
    }

    StorePtr store = AnchorStores().Acquire(anchors);
    if (!store) return TRUST_E_FAIL;
    X509StackPtr untrusted(CMS_get1_certs(cms.get()));

    LONG result = TRUST_SUCCESS;
    // Chain building fills caches inside the shared store's certificates
    // without a lock of its own, so concurrent verifications take turns
    // there; reading and digesting the file above stays parallel.
    static std::mutex chainMutex;
    std::lock_guard chainLock(chainMutex);
    for (int i = 0; i < sk_X509_num(signers) && result == TRUST_SUCCESS; ++i) {
      X509* signer = sk_X509_value(signers, i);
      StoreCtxPtr ctx(X509_STORE_CTX_new());
      if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), signer, untrusted.get()) != 1) {
        result = TRUST_E_FAIL;
      } else if (X509_verify_cert(ctx.get()) != 1) {
        result = ChainError(X509_STORE_CTX_get_error(ctx.get()));
      } else if (!AllowsCodeSigning(signer)) {
        result = CERT_E_WRONG_USAGE;
      }
    }
    ERR_clear_error();
    return result;
  } catch (...) {
    return TRUST_E_FAIL;
  }
}

bool SignFileCopy(const fs::path& source, const fs::path& target, const fs::path& keyFile,
                  const fs::path& certFile, const fs::path& chainFile, std::string* error) {
  std::string ignored;
  std::string& why = error ? *error : ignored;
  try {
    auto bytes = ReadWholeFile(source);
    if (!bytes) {
      why = "cannot read " + source.string();
      return false;
    }
    SignatureLayout layout;
    std::string_view content = *bytes;
    if (ParseSignature(*bytes, &layout)) content = content.substr(0, layout.contentBytes);

    BioPtr keyBio(BIO_new_file(keyFile.c_str(), "rb"));
    KeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) {
      why = OpenSslError("cannot read key " + keyFile.string());
      return false;
    }
    BioPtr certBio(BIO_new_file(certFile.c_str(), "rb"));
    X509Ptr cert(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert) {
      why = OpenSslError("cannot read certificate " + certFile.string());
      return false;
    }
    X509StackPtr chain(sk_X509_new_null());
    if (!chainFile.empty()) {
      BioPtr chainBio(BIO_new_file(chainFile.c_str(), "rb"));
      if (!chainBio) {
        why = OpenSslError("cannot read chain " + chainFile.string());
        return false;
      }
      while (X509* extra = PEM_read_bio_X509(chainBio.get(), nullptr, nullptr, nullptr)) sk_X509_push(chain.get(), extra);
      ERR_clear_error();
    }

    if (content.size() > static_cast<std::size_t>(INT_MAX)) {
      why = "file too large to sign";
      return false;
    }
    BioPtr data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    CmsPtr cms(CMS_sign(cert.get(), key.get(), chain.get(), data.get(), CMS_BINARY | CMS_DETACHED));
    if (!cms) {
      why = OpenSslError("signing failed");
      return false;
    }
    unsigned char* der = nullptr;
    int derBytes = i2d_CMS_ContentInfo(cms.get(), &der);
    if (derBytes <= 0) {
      why = OpenSslError("cannot encode the signature");
      return false;
    }
    std::string signedBytes(content);
    signedBytes.append(reinterpret_cast<const char*>(der), static_cast<std::size_t>(derBytes));
    OPENSSL_free(der);
    for (int i = 0; i < 4; ++i) signedBytes += static_cast<char>((static_cast<std::uint32_t>(derBytes) >> (8 * i)) & 0xFF);
    signedBytes.append(kSignatureMagic);

    // Written beside the target and renamed, so a failed write never leaves half a program.
    fs::path partial = target;
    partial += ".signing";
    {
      std::ofstream out(partial, std::ios::binary | std::ios::trunc);
      out.write(signedBytes.data(), static_cast<std::streamsize>(signedBytes.size()));
      out.close();
      if (!out) {
        std::error_code ec;
        fs::remove(partial, ec);
        why = "cannot write " + partial.string();
        return false;
      }
    }
    std::error_code ec;
    fs::file_status sourceStatus = fs::status(source, ec);
    if (!ec) fs::permissions(partial, sourceStatus.permissions(), fs::perm_options::replace, ec);
    fs::rename(partial, target, ec);
    if (ec) {
      fs::remove(partial, ec);
      why = "cannot write " + target.string();
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    why = e.what();
    return false;
  }
}

}  // namespace ravo::platform
