/*
 * Builds a throwaway two-level certificate chain with OpenSSL. The constructor makes an EC P-256
 * root key and a self-signed CA certificate, writes it as PEM, and keeps both in Impl until the
 * destructor frees them. Each MakeSigner call makes a fresh key and a leaf certificate signed by
 * the root key, writes both as PEM and returns their paths with the leaf's SHA-256 thumbprint.
 * Leaf objects are freed before MakeSigner returns, so only their files remain. Serials come from
 * Impl: 1 for the root, then 2, 3 and so on, one per signer.
 */
#include "support/code_signing_ca.h"

#include <cstdio>
#include <stdexcept>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace ravo::test {

namespace fs = std::filesystem;

namespace {

EVP_PKEY* NewSigningKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("EC key generation failed");
  return key;
}

// The context names both issuer and subject so that key-derived values such as "hash" and
// "keyid:always" can be computed; X509_add_ext stores its own copy, so the local extension is
// freed here.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("bad certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* NewCertificate(const std::string& commonName, EVP_PKEY* key, X509* issuer, long serial,
                     bool expired) {
  X509* cert = X509_new();
  // Version 2 is the zero-based encoding of X.509 v3, which extensions need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Expired: valid from ten days ago until one day ago; otherwise valid from an hour ago for ten
  // years.
  if (expired) {
    X509_gmtime_adj(X509_getm_notBefore(cert), -10L * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), -86400);
  } else {
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 10L * 365 * 86400);
  }
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("RAVO Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  // With no issuer the certificate names itself as issuer, making it self-signed; it is returned
  // unsigned so callers can add extensions before X509_sign.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert, key);
  return cert;
}

void WritePem(const fs::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path.string());
  // Without a certificate, the key is written as an unencrypted private key; the file is closed
  // before the result is checked.
  bool ok = cert ? PEM_write_X509(f, cert) : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  if (!ok) throw std::runtime_error("cannot write " + path.string());
}

// Hashes the certificate's DER encoding with SHA-256 and returns 64 lowercase hex characters.
std::string Thumbprint(X509* cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(der, static_cast<std::size_t>(n), digest, &size, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  // Written independently of the code under test: last digest byte first.
  std::string text;
  char hex[3];
  for (int i = 31; i >= 0; --i) {
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    text += hex;
  }
  return text;
}

}  // namespace

struct CodeSigningCa::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  long nextSerial = 2;
};

CodeSigningCa::CodeSigningCa(const fs::path& folder, const std::string& name) : impl_(new Impl), folder_(folder) {
  fs::create_directories(folder);
  impl_->key = NewSigningKey();
  impl_->cert = NewCertificate(name + " Root", impl_->key, nullptr, 1, false);
  AddExtension(impl_->cert, impl_->cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(impl_->cert, impl_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // The root's subject key identifier is what "keyid:always" copies into each leaf's authority key
  // identifier.
  AddExtension(impl_->cert, impl_->cert, NID_subject_key_identifier, "hash");
  // Signing comes after every extension because the signature covers them.
  X509_sign(impl_->cert, impl_->key, EVP_sha256());
  caFile_ = folder / (name + "-ca.pem");
  WritePem(caFile_, impl_->cert, nullptr);
}

CodeSigningCa::~CodeSigningCa() {
  X509_free(impl_->cert);
  EVP_PKEY_free(impl_->key);
  delete impl_;
}

TestSigner CodeSigningCa::MakeSigner(const std::string& name, const SignerOptions& options) {
  EVP_PKEY* key = NewSigningKey();
  X509* cert = NewCertificate(name, key, impl_->cert, impl_->nextSerial++, options.expired);
  AddExtension(cert, impl_->cert, NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert, impl_->cert, NID_key_usage, "critical,digitalSignature");
  AddExtension(cert, impl_->cert, NID_ext_key_usage, options.codeSigningUsage ? "codeSigning" : "serverAuth");
  AddExtension(cert, impl_->cert, NID_authority_key_identifier, "keyid:always");
  // Signed with the root's key; the thumbprint below hashes the signed DER, so it must follow
  // signing.
  X509_sign(cert, impl_->key, EVP_sha256());
  TestSigner signer{folder_ / (name + "-key.pem"), folder_ / (name + "-cert.pem"), Thumbprint(cert)};
  WritePem(signer.keyFile, nullptr, key);
  WritePem(signer.certFile, cert, nullptr);
  X509_free(cert);
  EVP_PKEY_free(key);
  return signer;
}

}  // namespace ravo::test
