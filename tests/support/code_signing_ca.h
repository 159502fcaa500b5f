// A certificate authority made at test time for signing test programs: EC
// P-256 keys and certificates written as PEM files into a folder, nothing
// committed, nothing that expires during a run.
#pragma once

#include <filesystem>
#include <string>

namespace ravo::test {

// A signing identity: PEM key and certificate files, plus the certificate's
// thumbprint text in the signer list's (byte-reversed) form.
struct TestSigner {
  std::filesystem::path keyFile;
  std::filesystem::path certFile;
  std::string thumbprint;
};

struct SignerOptions {
  bool codeSigningUsage = true;  // extended key usage codeSigning (else serverAuth only)
  bool expired = false;          // validity ended yesterday
};

class CodeSigningCa {
 public:
  // Creates the CA's key and self-signed certificate in `folder` as <name>-ca.pem.
  CodeSigningCa(const std::filesystem::path& folder, const std::string& name);
  ~CodeSigningCa();
  CodeSigningCa(const CodeSigningCa&) = delete;
  CodeSigningCa& operator=(const CodeSigningCa&) = delete;

  // The CA certificate (PEM), to hand to RAVO_EXTRA_CA_FILE.
  const std::filesystem::path& caFile() const { return caFile_; }

  // A leaf certificate issued by this CA, written as <name>-key.pem / <name>-cert.pem.
  TestSigner MakeSigner(const std::string& name, const SignerOptions& options = {});

 private:
  struct Impl;
  Impl* impl_;
  std::filesystem::path folder_;
  std::filesystem::path caFile_;
};

// Signs a copy of `source` into `target` with the sign_file tool; true on exit code 0.
bool SignWithTool(const std::filesystem::path& source, const std::filesystem::path& target, const TestSigner& signer);

}  // namespace ravo::test
