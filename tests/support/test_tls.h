// Certificates made in memory at test time: a throw-away certificate
// authority and server certificates it issues. Nothing is kept in the
// repository and nothing expires between runs (each run makes its own).
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace ravo::test {

// A server certificate and its private key, both PEM.
struct TlsIdentity {
  std::string certificatePem;
  std::string privateKeyPem;
};

// A self-signed CA (EC P-256) valid from yesterday for 30 days.
// Copies share the same CA. Thread-safe after construction.
class TestCertificateAuthority {
 public:
  explicit TestCertificateAuthority(const std::string& commonName = "Ravo Test CA");

  const std::string& CertificatePem() const;

  // A leaf for TLS servers: the DNS names as subject alternative names (the
  // first also as common name), plus IP 127.0.0.1, extended use serverAuth.
  TlsIdentity IssueServerCertificate(const std::vector<std::string>& dnsNames) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// `certificatePem` as a "TRUSTED CERTIFICATE" block that rejects it for
// every use (any extended use, code signing, TLS servers), as a root file's
// owner marks a distrusted root; with `rejected` false the block carries the
// certificate with no trust settings at all.
std::string TrustedCertificateBlock(const std::string& certificatePem, bool rejected);

}  // namespace ravo::test
