#include "platform/signature.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <tuple>
#include <mutex>
#include <vector>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/checked_mutex.h"
#include "platform/file_io.h"
#include "platform/root_certificates.h"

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

// Far above any real signature (a certificate chain and one signer); a
// damaged trailer cannot make a check allocate gigabytes.
constexpr std::uint64_t kMaxSignatureBytes = 1u << 20;
// Content bytes read per refill while the content is digested.
constexpr std::size_t kContentReadBytes = 1u << 20;
// Files of at most this size are signed in memory (the signature's content
// length is an int for OpenSSL's memory buffer).
constexpr std::uint64_t kMaxSignedContentBytes = INT_MAX;

std::uint32_t ReadLe32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

// Where the signature lies in a file of `fileSize` bytes that ends with
// `trailer` (its last kSignatureTrailerBytes bytes, or all of a shorter file).
std::optional<SignatureLayout> LayoutOf(std::uint64_t fileSize, std::string_view trailer) {
  if (fileSize < kSignatureTrailerBytes || trailer.size() != kSignatureTrailerBytes) return std::nullopt;
  if (trailer.substr(4) != kSignatureMagic) return std::nullopt;
  const std::uint64_t length = ReadLe32(trailer.data());
  const std::uint64_t before = fileSize - kSignatureTrailerBytes;
  if (length == 0 || length > before) return std::nullopt;
  return SignatureLayout{before - length, length};
}

// The detached SignedData in `der`, which must be exactly one object; null
// when it is anything else.
CmsPtr ParseSignatureObject(std::string_view der) {
  if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) return nullptr;
  const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
  const auto* at = begin;
  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &at, static_cast<long>(der.size())));
  ERR_clear_error();
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return nullptr;
  // The signature area is exactly one object: bytes slipped in after it (with
  // the trailer's length widened to cover them) are covered by nothing.
  if (at != begin + der.size()) return nullptr;
  return cms;
}

// The detached SignedData trailing `bytes`, or null when there is none.
CmsPtr ParseSignature(std::string_view bytes, SignatureLayout* layout) {
  auto found = LocateSignature(bytes);
  if (!found) return nullptr;
  CmsPtr cms = ParseSignatureObject(bytes.substr(found->contentBytes, found->signatureBytes));
  if (cms && layout) *layout = *found;
  return cms;
}

// The signature of an open file: only its trailer and the signature object
// are read. Null when it has none (or a read fails).
CmsPtr ReadSignature(const InputFile& file, SignatureLayout* layout) {
  if (file.size() < kSignatureTrailerBytes) return nullptr;
  char trailer[kSignatureTrailerBytes];
  if (file.ReadAt(file.size() - kSignatureTrailerBytes, trailer, sizeof trailer) !=
      static_cast<long long>(sizeof trailer)) {
    return nullptr;
  }
  const auto found = LayoutOf(file.size(), std::string_view(trailer, sizeof trailer));
  if (!found || found->signatureBytes > kMaxSignatureBytes) return nullptr;
  std::string der(static_cast<std::size_t>(found->signatureBytes), '\0');
  if (file.ReadAt(found->contentBytes, der.data(), der.size()) != static_cast<long long>(der.size())) return nullptr;
  CmsPtr cms = ParseSignatureObject(der);
  if (cms && layout) *layout = *found;
  return cms;
}

std::atomic<std::uint64_t> g_digestedBytes{0};

// A source BIO over the first `length` bytes of an open file, read with
// positioned reads in large pieces: the content is digested as it streams
// and never held whole. `failed` tells a read error or a file that shrank
// apart from a content that does not match its signature.
class ContentSource {
 public:
  ContentSource(const InputFile& file, std::uint64_t length) : file_(file), end_(length) {}

  // The BIO reading this source; null when OpenSSL cannot make one. The
  // source must outlive it.
  BioPtr MakeBio() {
    BIO* bio = BIO_new(Method());
    if (bio != nullptr) {
      BIO_set_data(bio, this);
      BIO_set_init(bio, 1);
    }
    return BioPtr(bio);
  }
  bool failed() const { return failed_; }

 private:
  static BIO_METHOD* Method() {
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ravo file content");
      if (m != nullptr) {
        BIO_meth_set_read_ex(m, &ReadEx);
        BIO_meth_set_ctrl(m, &Ctrl);
      }
      return m;
    }();
    return method;
  }

  static int ReadEx(BIO* bio, char* out, std::size_t size, std::size_t* done) {
    auto* self = static_cast<ContentSource*>(BIO_get_data(bio));
    *done = self->Read(out, size);
    return *done > 0 ? 1 : 0;
  }

  static long Ctrl(BIO* bio, int command, long, void*) {
    auto* self = static_cast<ContentSource*>(BIO_get_data(bio));
    switch (command) {
      case BIO_CTRL_EOF: return self->next_ >= self->end_ && self->used_ == self->buffer_.size() ? 1 : 0;
      case BIO_CTRL_FLUSH: return 1;
      default: return 0;
    }
  }

  std::size_t Read(char* out, std::size_t size) {
    if (used_ == buffer_.size()) {
      if (next_ >= end_) return 0;
      buffer_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kContentReadBytes, end_ - next_)));
      const long long got = file_.ReadAt(next_, buffer_.data(), buffer_.size());
      if (got != static_cast<long long>(buffer_.size())) {
        failed_ = true;
        buffer_.clear();
        used_ = 0;
        next_ = end_;
        return 0;
      }
      next_ += buffer_.size();
      used_ = 0;
      g_digestedBytes += buffer_.size();
    }
    const std::size_t n = std::min(size, buffer_.size() - used_);
    std::memcpy(out, buffer_.data() + used_, n);
    used_ += n;
    return n;
  }

  const InputFile& file_;
  std::uint64_t next_ = 0;  // file offset of the next refill
  std::uint64_t end_;
  std::vector<char> buffer_;
  std::size_t used_ = 0;  // bytes of buffer_ handed out
  bool failed_ = false;
};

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

// Building the anchors indexes the machine's root file (its roots are parsed
// only when a chain names them) and reads the extra CA file. The store of the anchors last asked for is
// kept and shared (a built store serves concurrent verifications); another
// extra CA file, or the same file changed since, builds a fresh one.
class AnchorStoreCache {
 public:
  // `generation` (when given) tells which build of the store this is: it
  // changes whenever the store is built again.
  StorePtr Acquire(const TrustAnchors& anchors, std::uint64_t* generation = nullptr) {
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
      if (key.systemRoots) AddMachineRootsOnDemand(store.get());
      if (!key.file.empty()) X509_STORE_load_file(store.get(), key.file.c_str());
      ERR_clear_error();
      store_ = std::move(store);
      key_ = std::move(key);
      ++generation_;
    }
    if (generation) *generation = generation_;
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
  CheckedMutex mutex_{"trust store"};  // guards the store, its key and its generation
  StorePtr store_;
  Key key_;
  std::uint64_t generation_ = 0;
};

// The outcome of files verified in this process, so that a file checked
// again (the start-up road checks a program several times) costs nothing as
// long as it is the same file: same device and inode, size, modification
// and change times, verified against the same build of the anchors. Only
// outcomes the file's bytes decide are kept, and only for files whose
// times lie clearly before the check began: a change within the file
// system's timestamp granularity could otherwise keep every field. Bounded;
// the oldest outcome goes first. Thread-safe.
class VerifiedFiles {
 public:
  struct Key {
    FileIdentity file;
    std::uint64_t anchors = 0;
    bool operator<(const Key& other) const {
      return std::tie(file.device, file.inode, file.size, file.modifiedNs, file.changedNs, anchors) <
             std::tie(other.file.device, other.file.inode, other.file.size, other.file.modifiedNs,
                      other.file.changedNs, other.anchors);
    }
  };

  std::optional<LONG> Find(const Key& key) {
    std::lock_guard lock(mutex_);
    const auto it = outcomes_.find(key);
    if (it == outcomes_.end()) return std::nullopt;
    return it->second;
  }

  void Keep(const Key& key, LONG outcome, std::int64_t checkStartNs) {
    if (!Settled(key.file, checkStartNs)) return;
    std::lock_guard lock(mutex_);
    if (!outcomes_.emplace(key, outcome).second) return;
    order_.push_back(key);
    if (order_.size() > kMaxFiles) {
      outcomes_.erase(order_.front());
      order_.pop_front();
    }
  }

 private:
  static constexpr std::size_t kMaxFiles = 256;

  // True when a later change of the file must show in its times. Times
  // with whole seconds only come from a coarse file system (1 or 2 s steps);
  // finer ones advance at least once per clock tick, far below the margin.
  static bool Settled(const FileIdentity& file, std::int64_t checkStartNs) {
    const bool coarse = file.modifiedNs % 1000000000 == 0 && file.changedNs % 1000000000 == 0;
    const std::int64_t margin = coarse ? 3'000'000'000LL : 100'000'000LL;
    return std::max(file.modifiedNs, file.changedNs) < checkStartNs - margin;
  }

  CheckedMutex mutex_{"signature outcomes"};  // guards outcomes_ and order_
  std::map<Key, LONG> outcomes_;
  std::deque<Key> order_;
};

VerifiedFiles& Verified() {
  static VerifiedFiles files;
  return files;
}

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
  return LayoutOf(fileBytes.size(), fileBytes.substr(fileBytes.size() - kSignatureTrailerBytes));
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

std::optional<SignedMessage> CryptQueryObject(const InputFile& file) {
  try {
    CmsPtr cms = file.is_open() ? ReadSignature(file, nullptr) : nullptr;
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

std::optional<SignedMessage> CryptQueryObject(const fs::path& file) {
  InputFile opened;
  opened.Open(file);
  return CryptQueryObject(opened);
}

namespace {

// The whole check of one file, without the cache.
LONG VerifyFile(const InputFile& file, const StorePtr& store) {
  SignatureLayout layout;
  CmsPtr cms = ReadSignature(file, &layout);
  // An attached-content signature would vouch for other bytes than the file's.
  if (!cms || CMS_is_detached(cms.get()) != 1) return TRUST_E_NOSIGNATURE;

  // The signature over the content first, digested as the content streams
  // from the file; the chains are checked below with the code-signing
  // rules, which CMS's own (e-mail) purpose would not apply.
  ContentSource source(file, layout.contentBytes);
  BioPtr content = source.MakeBio();
  if (!content) return TRUST_E_FAIL;
  if (CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
    ERR_clear_error();
    return source.failed() ? TRUST_E_FAIL : TRUST_E_BAD_DIGEST;
  }
  if (source.failed()) return TRUST_E_FAIL;
  std::unique_ptr<STACK_OF(X509), X509StackShallowFree> signerStack(CMS_get0_signers(cms.get()));
  STACK_OF(X509)* signers = signerStack.get();
  if (!signers || sk_X509_num(signers) == 0) {
    ERR_clear_error();
    return TRUST_E_NOSIGNATURE;
  }

  X509StackPtr untrusted(CMS_get1_certs(cms.get()));
  LONG result = TRUST_SUCCESS;
  // Chain building fills caches inside the shared store's certificates
  // without a lock of its own, so concurrent verifications take turns
  // there; reading and digesting the file above stays parallel.
  static CheckedMutex chainMutex{"certificate chains"};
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
}

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

LONG WinVerifyTrust(const InputFile& file, const TrustAnchors& anchors) {
  try {
    if (!file.is_open()) return TRUST_E_NOSIGNATURE;
    const std::int64_t started = NowNs();
    std::uint64_t generation = 0;
    StorePtr store = AnchorStores().Acquire(anchors, &generation);
    if (!store) return TRUST_E_FAIL;
    const VerifiedFiles::Key key{file.identity(), generation};
    if (auto known = Verified().Find(key)) return *known;
    const LONG result = VerifyFile(file, store);
    // A failure of the check itself (a read error, no memory) says nothing
    // about the file and is not kept.
    if (result != TRUST_E_FAIL) Verified().Keep(key, result, started);
    return result;
  } catch (...) {
    return TRUST_E_FAIL;
  }
}

std::uint64_t DigestedContentBytes() { return g_digestedBytes.load(); }

LONG WinVerifyTrust(const fs::path& file, const TrustAnchors& anchors) {
  InputFile opened;
  if (opened.Open(file) != ReadFileStatus::kOk) return TRUST_E_NOSIGNATURE;
  return WinVerifyTrust(opened, anchors);
}

bool SignFileCopy(const fs::path& source, const fs::path& target, const fs::path& keyFile,
                  const fs::path& certFile, const fs::path& chainFile, std::string* error) {
  std::string ignored;
  std::string& why = error ? *error : ignored;
  try {
    InputFile input;
    std::optional<std::string> bytes(std::in_place);
    if (input.Open(source) != ReadFileStatus::kOk ||
        input.ReadAll(*bytes, kMaxSignedContentBytes + kMaxSignatureBytes) != ReadFileStatus::kOk) {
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

    if (content.size() > kMaxSignedContentBytes) {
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

    // Written beside the target and renamed, so a failed write never leaves
    // half a program; the copy keeps the source's permission bits.
    std::error_code ec;
    const fs::file_status sourceStatus = fs::status(source, ec);
    const mode_t mode = ec ? 0644 : static_cast<mode_t>(sourceStatus.permissions() & fs::perms::all);
    AtomicFileWriter out(target, mode);
    if (!out.Write(signedBytes) || !out.Commit()) {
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
