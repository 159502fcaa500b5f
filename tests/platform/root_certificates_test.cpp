#include "platform/root_certificates.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <string>

#include "support/test_machine.h"
#include "support/test_tls.h"

namespace ravo::platform {
namespace {

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
using CertificatePtr = std::unique_ptr<X509, CertificateFree>;

CertificatePtr FromPem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  CertificatePtr certificate(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return certificate;
}

// Whether `store` lets a TLS client accept the server certificate `leafPem`.
bool Accepts(X509_STORE* store, const std::string& leafPem) {
  CertificatePtr leaf = FromPem(leafPem);
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  bool accepted = leaf && context && X509_STORE_CTX_init(context, store, leaf.get(), nullptr) == 1 &&
                  X509_STORE_CTX_set_purpose(context, X509_PURPOSE_SSL_SERVER) == 1 &&
                  X509_verify_cert(context) == 1;
  X509_STORE_CTX_free(context);
  return accepted;
}

// A bundle of three roots, as the built-in one is a bundle of many: a store
// given it trusts servers of each of them and of no other, and parses a root
// only when a chain names it, once per store.
TEST(RootCertificatesTest, AStoreTrustsTheBundleAndParsesOnlyTheRootsAChainNames) {
  const test::TestCertificateAuthority first("First Root");
  const test::TestCertificateAuthority second("Second Root");
  const test::TestCertificateAuthority third("Third Root");
  const test::TestCertificateAuthority foreign("Foreign Root");
  const std::string bundle = "# built-in roots\n" + first.CertificatePem() + second.CertificatePem() +
                             "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n" + third.CertificatePem();

  StorePtr store(X509_STORE_new());
  const long parsedBefore = ParsedRootCount();
  EXPECT_EQ(AddRootsOnDemand(store.get(), bundle), 3);
  EXPECT_EQ(ParsedRootCount(), parsedBefore) << "indexing parses no root";

  EXPECT_TRUE(Accepts(store.get(), second.IssueServerCertificate({"a.ravo.example"}).certificatePem));
  EXPECT_EQ(ParsedRootCount(), parsedBefore + 1);
  EXPECT_TRUE(Accepts(store.get(), second.IssueServerCertificate({"b.ravo.example"}).certificatePem));
  EXPECT_TRUE(Accepts(store.get(), third.IssueServerCertificate({"c.ravo.example"}).certificatePem));
  EXPECT_TRUE(Accepts(store.get(), first.IssueServerCertificate({"d.ravo.example"}).certificatePem));
  EXPECT_EQ(ParsedRootCount(), parsedBefore + 3) << "a root the store holds is not parsed again";
  EXPECT_FALSE(Accepts(store.get(), foreign.IssueServerCertificate({"e.ravo.example"}).certificatePem));

  StorePtr other(X509_STORE_new());
  EXPECT_EQ(AddRootsOnDemand(other.get(), first.CertificatePem()), 1) << "another bundle, another index";
  EXPECT_TRUE(Accepts(other.get(), first.IssueServerCertificate({"f.ravo.example"}).certificatePem));
  EXPECT_FALSE(Accepts(other.get(), second.IssueServerCertificate({"g.ravo.example"}).certificatePem));
  EXPECT_TRUE(Accepts(store.get(), second.IssueServerCertificate({"h.ravo.example"}).certificatePem))
      << "a store keeps the bundle it was given";
}

// The machine's roots are the root file and the folder OpenSSL's variables
// name: the file is indexed, not parsed whole, and trusts exactly its roots.
TEST(RootCertificatesTest, TheMachineRootFileIsTrustedAndParsedOnDemand) {
  const test::TestCertificateAuthority first("First Machine Root");
  const test::TestCertificateAuthority second("Second Machine Root");
  const test::TestCertificateAuthority foreign("Foreign Machine Root");
  const test::TempDir temp;
  const auto file = temp.path() / "roots.pem";
  std::ofstream(file) << first.CertificatePem() << second.CertificatePem();
  std::filesystem::create_directory(temp.path() / "hashed");
  test::ScopedEnv env;
  env.Set(X509_get_default_cert_file_env(), file.string());
  env.Set(X509_get_default_cert_dir_env(), (temp.path() / "hashed").string());

  StorePtr store(X509_STORE_new());
  const long parsedBefore = ParsedRootCount();
  EXPECT_EQ(AddMachineRootsOnDemand(store.get()), 2);
  EXPECT_EQ(ParsedRootCount(), parsedBefore) << "indexing parses no root";
  EXPECT_TRUE(Accepts(store.get(), second.IssueServerCertificate({"a.ravo.example"}).certificatePem));
  EXPECT_EQ(ParsedRootCount(), parsedBefore + 1);
  EXPECT_FALSE(Accepts(store.get(), foreign.IssueServerCertificate({"b.ravo.example"}).certificatePem));

  env.Set(X509_get_default_cert_file_env(), (temp.path() / "missing.pem").string());
  StorePtr empty(X509_STORE_new());
  EXPECT_EQ(AddMachineRootsOnDemand(empty.get()), 0);
  EXPECT_FALSE(Accepts(empty.get(), first.IssueServerCertificate({"c.ravo.example"}).certificatePem));
}

// The verdict of `store` on `leafPem`: X509_V_OK when accepted, else the
// check's error. Without `server` no purpose is set, as the signature check
// verifies a signer (the default trust: any extended use).
int Verdict(X509_STORE* store, const std::string& leafPem, bool server) {
  CertificatePtr leaf = FromPem(leafPem);
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  int verdict = -1;
  if (leaf && context && X509_STORE_CTX_init(context, store, leaf.get(), nullptr) == 1 &&
      (!server || X509_STORE_CTX_set_purpose(context, X509_PURPOSE_SSL_SERVER) == 1)) {
    verdict = X509_verify_cert(context) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(context);
  }
  X509_STORE_CTX_free(context);
  return verdict;
}

// A root file may mark a root with the uses it is trusted or rejected for
// ("TRUSTED CERTIFICATE" blocks). Reading roots on demand keeps those marks:
// a root rejected for every use vouches for nothing, for a server or a
// signer alike, and each store says what OpenSSL's own load of the file says.
TEST(RootCertificatesTest, ARootTheFileRejectsIsTrustedForNothing) {
  const test::TestCertificateAuthority plain("Plain Marked Root");
  const test::TestCertificateAuthority rejected("Rejected Marked Root");
  const test::TempDir temp;
  const auto file = temp.path() / "roots.pem";
  const std::string bundle = test::TrustedCertificateBlock(plain.CertificatePem(), false) +
                             test::TrustedCertificateBlock(rejected.CertificatePem(), true);
  std::ofstream(file) << bundle;
  std::filesystem::create_directory(temp.path() / "hashed");
  test::ScopedEnv env;
  env.Set(X509_get_default_cert_file_env(), file.string());
  env.Set(X509_get_default_cert_dir_env(), (temp.path() / "hashed").string());

  StorePtr onDemand(X509_STORE_new());
  ASSERT_EQ(AddRootsOnDemand(onDemand.get(), bundle), 2);
  StorePtr machine(X509_STORE_new());
  ASSERT_EQ(AddMachineRootsOnDemand(machine.get()), 2);
  StorePtr loaded(X509_STORE_new());
  ASSERT_EQ(X509_STORE_load_file(loaded.get(), file.c_str()), 1);

  struct Case {
    const test::TestCertificateAuthority& root;
    bool server;
    int verdict;
  } cases[] = {
      {plain, false, X509_V_OK},
      {plain, true, X509_V_OK},
      {rejected, false, X509_V_ERR_CERT_REJECTED},
      {rejected, true, X509_V_ERR_CERT_REJECTED},
  };
  for (const Case& c : cases) {
    const std::string leaf = c.root.IssueServerCertificate({"marked.ravo.example"}).certificatePem;
    SCOPED_TRACE(std::string(&c.root == &plain ? "plain" : "rejected") + (c.server ? ", server" : ", signer"));
    EXPECT_EQ(Verdict(loaded.get(), leaf, c.server), c.verdict) << "OpenSSL's own load";
    EXPECT_EQ(Verdict(onDemand.get(), leaf, c.server), c.verdict) << "a bundle read on demand";
    EXPECT_EQ(Verdict(machine.get(), leaf, c.server), c.verdict) << "the machine's root file read on demand";
  }
}

TEST(RootCertificatesTest, TextWithoutCertificatesAddsNothing) {
  StorePtr store(X509_STORE_new());
  for (const char* text : {"", "no certificate here", "-----BEGIN CERTIFICATE-----\n!!\n-----END CERTIFICATE-----\n"}) {
    EXPECT_EQ(AddRootsOnDemand(store.get(), text), 0) << text;
  }
  const test::TestCertificateAuthority authority;
  EXPECT_FALSE(Accepts(store.get(), authority.IssueServerCertificate({"a.ravo.example"}).certificatePem));
}

}  // namespace
}  // namespace ravo::platform
