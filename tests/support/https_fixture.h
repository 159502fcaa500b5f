// A test with its own stand-in machine and a loopback HTTPS server whose CA
// the program trusts through RAVO_EXTRA_CA_FILE and whose hosts it reaches
// through RAVO_CONNECT_TO, as the demo and the end-to-end tests do.
#pragma once

#include <memory>
#include <string>

#include "support/https_server.h"
#include "support/test_machine.h"

namespace ravo::test {

class HttpsTest : public MachineTest {
 protected:
  HttpsTest();
  ~HttpsTest() override;

  // "https://download.ravo.example" + path (the URL the program would use).
  static std::string DownloadUrl(const std::string& path) { return "https://download.ravo.example" + path; }
  // Maps the named hosts (comma-separated connect-to entries) to `server`.
  void ConnectHostsTo(const HttpsServer& server, const std::vector<std::string>& hosts);
  // Adds the certificates of `pemFile` (a code-signing CA, say) to the CA
  // file the program trusts and points RAVO_EXTRA_CA_FILE at it again.
  void TrustAlso(const std::filesystem::path& pemFile);

  TestCertificateAuthority ca_;
  std::unique_ptr<HttpsServer> server_;
  std::filesystem::path caFile_;
};

}  // namespace ravo::test
