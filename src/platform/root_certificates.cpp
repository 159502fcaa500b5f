#include "platform/root_certificates.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/checked_mutex.h"
#include "platform/file_io.h"

namespace ravo::platform {

namespace {

struct NameFree {
  void operator()(X509_NAME* name) const { X509_NAME_free(name); }
};
using NamePtr = std::unique_ptr<X509_NAME, NameFree>;

struct Root {
  NamePtr subject;
  std::string der;
  // A "TRUSTED CERTIFICATE" block: the certificate followed by the uses it
  // is trusted for or rejected for, which the check must keep (a root
  // rejected for every use trusts nothing).
  bool withTrust = false;
};

// One bundle split into its certificates; never changed once built, so
// every store that uses it may read it from any thread.
struct RootIndex {
  std::string source;
  std::vector<Root> roots;
};
using IndexRef = std::shared_ptr<const RootIndex>;

std::atomic<long> g_parsed{0};

// Far above any machine's root file (a few hundred KiB); what is larger is
// not read, so it trusts nothing rather than everything.
constexpr std::uint64_t kMaxMachineBundleBytes = 64u * 1024 * 1024;

// One DER element: where it starts, where its content starts and where it ends.
struct Element {
  unsigned char tag = 0;
  std::size_t start = 0;
  std::size_t content = 0;
  std::size_t end = 0;
};

// The element at `at`, which must end by `limit`; false for anything that is
// not a well-formed element with a one-byte tag and a length of at most 4 bytes.
bool ReadElement(std::string_view der, std::size_t at, std::size_t limit, Element& out) {
  if (limit > der.size() || at >= limit || limit - at < 2) return false;
  out.start = at;
  out.tag = static_cast<unsigned char>(der[at]);
  if ((out.tag & 0x1F) == 0x1F) return false;
  std::size_t pos = at + 1;
  std::size_t length = static_cast<unsigned char>(der[pos++]);
  if (length & 0x80) {
    const std::size_t bytes = length & 0x7F;
    if (bytes == 0 || bytes > 4 || bytes > limit - pos) return false;
    length = 0;
    for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | static_cast<unsigned char>(der[pos++]);
  }
  if (length > limit - pos) return false;
  out.content = pos;
  out.end = pos + length;
  return true;
}

// The encoded subject name of a certificate, found by walking its outer
// structure only; empty when the bytes do not have that structure.
std::string_view SubjectBytes(std::string_view der) {
  constexpr unsigned char kSequence = 0x30;
  constexpr unsigned char kVersionTag = 0xA0;
  Element certificate;
  Element body;
  Element field;
  if (!ReadElement(der, 0, der.size(), certificate) || certificate.tag != kSequence) return {};
  if (!ReadElement(der, certificate.content, certificate.end, body) || body.tag != kSequence) return {};
  if (!ReadElement(der, body.content, body.end, field)) return {};
  if (field.tag == kVersionTag && !ReadElement(der, field.end, body.end, field)) return {};
  // The serial number; after it come the signature algorithm, the issuer,
  // the validity and then the subject.
  for (int i = 0; i < 4; ++i) {
    if (!ReadElement(der, field.end, body.end, field)) return {};
  }
  if (field.tag != kSequence) return {};
  return der.substr(field.start, field.end - field.start);
}

X509* ParseCertificate(const std::string& der, bool withTrust) {
  g_parsed.fetch_add(1);
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  const long size = static_cast<long>(der.size());
  return withTrust ? d2i_X509_AUX(nullptr, &bytes, size) : d2i_X509(nullptr, &bytes, size);
}

// The subject of a certificate; the whole certificate is parsed only when
// its outer structure could not be walked.
NamePtr SubjectName(const std::string& der, bool withTrust) {
  const std::string_view subject = SubjectBytes(der);
  if (!subject.empty()) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(subject.data());
    if (X509_NAME* name = d2i_X509_NAME(nullptr, &bytes, static_cast<long>(subject.size()))) return NamePtr(name);
  }
  X509* certificate = ParseCertificate(der, withTrust);
  if (certificate == nullptr) return nullptr;
  NamePtr name(X509_NAME_dup(X509_get_subject_name(certificate)));
  X509_free(certificate);
  return name;
}

IndexRef BuildIndex(std::string_view bundle) {
  auto index = std::make_shared<RootIndex>();
  index->source.assign(bundle);
  BIO* bio = BIO_new_mem_buf(index->source.data(), static_cast<int>(index->source.size()));
  if (bio == nullptr) return index;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  while (PEM_read_bio(bio, &name, &header, &data, &length) == 1) {
    // The block names a certificate parser accepts for a certificate.
    const std::string_view kind(name);
    if (kind == PEM_STRING_X509 || kind == PEM_STRING_X509_OLD || kind == PEM_STRING_X509_TRUSTED) {
      const bool withTrust = kind == PEM_STRING_X509_TRUSTED;
      std::string der(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
      if (NamePtr subject = SubjectName(der, withTrust)) {
        index->roots.push_back(Root{std::move(subject), std::move(der), withTrust});
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the text leaves a "no start line" error behind
  return index;
}

// The index of `bundle`: one built before when the text is the same. A few
// are kept, since one process uses more than one bundle (the built-in roots
// of its TLS contexts, the machine's roots of its signature checks) and
// alternating between them must not build each again.
IndexRef IndexOf(std::string_view bundle) {
  constexpr std::size_t kKeptIndexes = 4;
  static CheckedMutex mutex{"root certificate indexes"};  // guards kept
  static std::vector<IndexRef> kept;  // the most recently used last
  std::lock_guard lock(mutex);
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    if ((*it)->source != bundle) continue;
    IndexRef found = *it;
    kept.erase(it);
    kept.push_back(found);
    return found;
  }
  if (kept.size() == kKeptIndexes) kept.erase(kept.begin());
  kept.push_back(BuildIndex(bundle));
  return kept.back();
}

// The store asks for the certificates with subject `name`: every root of that
// subject is parsed and added to the store, and `ret` names the store's own
// copy without holding a reference of its own, as the caller takes one.
int FindBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  const auto* index = static_cast<const IndexRef*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (type != X509_LU_X509 || index == nullptr || *index == nullptr || store == nullptr || name == nullptr) return 0;
  bool added = false;
  for (const Root& root : (*index)->roots) {
    if (X509_NAME_cmp(root.subject.get(), name) != 0) continue;
    X509* certificate = ParseCertificate(root.der, root.withTrust);
    if (certificate == nullptr) continue;
    added = X509_STORE_add_cert(store, certificate) == 1 || added;
    X509_free(certificate);
  }
  ERR_clear_error();
  if (!added || X509_STORE_lock(store) != 1) return 0;
  X509_OBJECT* object = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
  X509* found = object != nullptr ? X509_OBJECT_get0_X509(object) : nullptr;
  X509_STORE_unlock(store);
  if (found == nullptr || X509_OBJECT_set1_X509(ret, found) != 1) return 0;
  X509_free(found);  // the store keeps its reference
  return 1;
}

void ForgetIndex(X509_LOOKUP* lookup) {
  delete static_cast<IndexRef*>(X509_LOOKUP_get_method_data(lookup));
  X509_LOOKUP_set_method_data(lookup, nullptr);
}

X509_LOOKUP_METHOD* OnDemandMethod() {
  // Made once and kept for the process: every store's lookup points to it.
  static X509_LOOKUP_METHOD* method = [] {
    X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("built-in roots on demand");
    if (made != nullptr) {
      X509_LOOKUP_meth_set_get_by_subject(made, &FindBySubject);
      X509_LOOKUP_meth_set_free(made, &ForgetIndex);
    }
    return made;
  }();
  return method;
}

}  // namespace

int AddRootsOnDemand(X509_STORE* store, std::string_view bundle) {
  if (store == nullptr || bundle.empty() || OnDemandMethod() == nullptr) return 0;
  IndexRef index = IndexOf(bundle);
  const int count = static_cast<int>(index->roots.size());
  if (count == 0) return 0;
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, OnDemandMethod());
  if (lookup == nullptr) return 0;
  // A store asked twice keeps one lookup, with the later bundle.
  delete static_cast<IndexRef*>(X509_LOOKUP_get_method_data(lookup));
  X509_LOOKUP_set_method_data(lookup, new IndexRef(std::move(index)));
  return count;
}

int AddMachineRootsOnDemand(X509_STORE* store) {
  if (store == nullptr) return 0;
  // The same file and folder OpenSSL's default paths name, with the same
  // variables to move them (ignored in a program that runs with raised rights).
  const char* file = secure_getenv(X509_get_default_cert_file_env());
  if (file == nullptr) file = X509_get_default_cert_file();
  int count = 0;
  const ReadFileResult bundle = ReadRegularFile(file, kMaxMachineBundleBytes);
  if (bundle.status == ReadFileStatus::kOk) count = AddRootsOnDemand(store, bundle.bytes);
  // The folder of roots named by subject hash is read on demand by OpenSSL itself.
  if (X509_LOOKUP* folder = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir())) {
    X509_LOOKUP_add_dir(folder, nullptr, X509_FILETYPE_DEFAULT);
  }
  if (X509_LOOKUP* uris = X509_STORE_add_lookup(store, X509_LOOKUP_store())) X509_LOOKUP_add_store(uris, nullptr);
  ERR_clear_error();
  return count;
}

long ParsedRootCount() { return g_parsed.load(); }

}  // namespace ravo::platform
