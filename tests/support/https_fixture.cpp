/*
 * Prepares each HTTPS test: it starts a loopback server signed by the test CA, writes that CA's
 * certificate into the temporary directory, points the program's environment at the file and
 * routes three fixed hosts to the server. The destructor stops the server.
 */
#include "support/https_fixture.h"

namespace ravo::test {

HttpsTest::HttpsTest() : server_(std::make_unique<HttpsServer>(ca_)) {
  caFile_ = temp() / "test-ca.pem";
  WriteFile(caFile_, ca_.CertificatePem());
  env_.Set("RAVO_EXTRA_CA_FILE", caFile_.string());
  ConnectHostsTo(*server_, {"download.ravo.example", "content.ravo.example", "errors.ravo.example"});
}

HttpsTest::~HttpsTest() { server_->Stop(); }

void HttpsTest::ConnectHostsTo(const HttpsServer& server, const std::vector<std::string>& hosts) {
  std::string list;
  for (const auto& host : hosts) list += (list.empty() ? "" : ",") + server.ConnectTo(host);
  env_.Set("RAVO_CONNECT_TO", list);
}

void HttpsTest::TrustAlso(const std::filesystem::path& pemFile) {
  WriteFile(caFile_, ReadFile(caFile_) + ReadFile(pemFile));
  env_.Set("RAVO_EXTRA_CA_FILE", caFile_.string());
}

}  // namespace ravo::test
