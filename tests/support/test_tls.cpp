/*
 * Makes certificates in memory with OpenSSL: EC P-256 keys, X.509 v3 certificates, a self-signed
 * CA and server leaves signed with the CA's key, all returned as PEM text. The CA's key,
 * certificate and PEM live in a shared Impl, so copies of a TestCertificateAuthority issue from
 * the same CA. TrustedCertificateBlock reparses a PEM certificate and writes it back with
 * OpenSSL's auxiliary trust data. Each OpenSSL step that is checked goes through Check, which
 * throws std::runtime_error naming the step.
 */
#include "support/test_tls.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace ravo::test {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

KeyPtr NewKey() {
  KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  Check(key != nullptr, "key generation");
  return key;
}

void SetRandomSerial(X509* cert) {
  unsigned char bytes[16];
  Check(RAND_bytes(bytes, sizeof bytes) == 1, "serial");
  // Clearing the top bit keeps the 16-byte serial a positive integer of at most 127 bits.
  bytes[0] &= 0x7f;  // positive
  BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
  // Writes the number straight into the certificate's own serial field.
  Check(bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)), "serial");
  BN_free(bn);
}

void SetName(X509_NAME* name, const std::string& commonName) {
  // Length -1 lets OpenSSL take the string up to its null; the subject holds O first, then CN.
  Check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Ravo Tests"), -1, -1, 0) == 1, "name");
  Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1, "name");
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Both issuer and subject are given so that "hash" and "keyid:always" can be computed.
  // "keyid:always" takes the issuer's subject key identifier, which the CA constructor adds.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  Check(X509_add_ext(cert, ext, -1) == 1, "extension");
  X509_EXTENSION_free(ext);
}

CertPtr NewCertificate(EVP_PKEY* key, const std::string& commonName) {
  CertPtr cert(X509_new(), &X509_free);
  Check(cert != nullptr, "certificate");
  // Version value 2 means X.509 v3, the version that carries extensions.
  X509_set_version(cert.get(), 2);
  SetRandomSerial(cert.get());
  // Valid from one day before now until 30 days after now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  SetName(X509_get_subject_name(cert.get()), commonName);
  return cert;
}

std::string CertToPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  // Memory BIO data has no terminating null, so the string is built from the reported length.
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

std::string KeyToPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

}  // namespace

struct TestCertificateAuthority::Impl {
  KeyPtr key{nullptr, &EVP_PKEY_free};
  CertPtr cert{nullptr, &X509_free};
  std::string pem;
};

TestCertificateAuthority::TestCertificateAuthority(const std::string& commonName) : impl_(std::make_shared<Impl>()) {
  impl_->key = NewKey();
  impl_->cert = NewCertificate(impl_->key.get(), commonName);
  X509* cert = impl_->cert.get();
  // The issuer equals the subject, making the CA self-signed.
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  AddExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(cert, cert, NID_subject_key_identifier, "hash");
  // Signing comes after every extension is added, since any later change to the certificate would
  // not be covered by the signature.
  Check(X509_sign(cert, impl_->key.get(), EVP_sha256()) > 0, "CA signature");
  impl_->pem = CertToPem(cert);
}

const std::string& TestCertificateAuthority::CertificatePem() const { return impl_->pem; }

TlsIdentity TestCertificateAuthority::IssueServerCertificate(const std::vector<std::string>& dnsNames) const {
  Check(!dnsNames.empty(), "a server certificate needs a name");
  KeyPtr key = NewKey();
  CertPtr leaf = NewCertificate(key.get(), dnsNames.front());
  X509_set_issuer_name(leaf.get(), X509_get_subject_name(impl_->cert.get()));
  std::string san;
  for (const auto& name : dnsNames) san += "DNS:" + name + ",";
  san += "IP:127.0.0.1";
  AddExtension(leaf.get(), impl_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(leaf.get(), impl_->cert.get(), NID_key_usage, "critical,digitalSignature");
  AddExtension(leaf.get(), impl_->cert.get(), NID_ext_key_usage, "serverAuth");
  AddExtension(leaf.get(), impl_->cert.get(), NID_subject_alt_name, san);
  AddExtension(leaf.get(), impl_->cert.get(), NID_subject_key_identifier, "hash");
  AddExtension(leaf.get(), impl_->cert.get(), NID_authority_key_identifier, "keyid:always");
  // Signed with the CA's key rather than the leaf's, so the leaf chains to CertificatePem.
  Check(X509_sign(leaf.get(), impl_->key.get(), EVP_sha256()) > 0, "leaf signature");
  // The private key PEM is written without a cipher, so it is unencrypted.
  return TlsIdentity{CertToPem(leaf.get()), KeyToPem(key.get())};
}

std::string TrustedCertificateBlock(const std::string& certificatePem, bool rejected) {
  BIO* in = BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size()));
  CertPtr cert(in ? PEM_read_bio_X509(in, nullptr, nullptr, nullptr) : nullptr, &X509_free);
  BIO_free(in);
  Check(cert != nullptr, "trusted block");
  if (rejected) {
    // The certificate is rejected for any extended use, code signing and server authentication.
    for (int use : {NID_anyExtendedKeyUsage, NID_code_sign, NID_server_auth}) {
      Check(X509_add1_reject_object(cert.get(), OBJ_nid2obj(use)) == 1, "trusted block");
    }
  }
  BIO* out = BIO_new(BIO_s_mem());
  // The X509_AUX writer emits the "TRUSTED CERTIFICATE" form. When `rejected` is false, it carries
  // no reject entries.
  Check(out != nullptr && PEM_write_bio_X509_AUX(out, cert.get()) == 1, "trusted block");
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(out);
  return pem;
}

}  // namespace ravo::test
