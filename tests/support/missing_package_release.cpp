/*
 * Extends a services script with a release whose package the download host answers with 404. It
 * then starts the server process on that script and points the program at it through variables set
 * on env. The manifest's version equals its mandatory version, and its installer URI names the 404
 * path on the download host. The returned server keeps the process alive for as long as the caller
 * holds it.
 */
#include "support/missing_package_release.h"

#include <string>

#include "support/fake_online_services.h"
#include "support/https_server_script.h"

namespace ravo::test {

using nlohmann::json;

std::unique_ptr<HttpsServerProcess> ServeMissingPackageRelease(json script, const std::filesystem::path& folder,
                                                               ScopedEnv& env) {
  // Adding the host to names puts it on the server certificate.
  script["names"].push_back(kReleaseDownloadHost);
  const json manifest = {{"version", "1.2.0.1300"},
                         {"mandatory_version", "1.2.0.1300"},
                         {"installer_uri", std::string("https://") + kReleaseDownloadHost + kMissingPackagePath},
                         {"installer_sha256_hash", std::string(64, '0')}};
  script["routes"]["/launcher/release/ravo_installer_shared.json"] =
      json::array({ScriptedResponseToJson(FakeOnlineServices::JsonAnswer(manifest))});
  script["routes"][kMissingPackagePath] = json::array({{{"status", 404}, {"body", "no"}}});
  // The server has to start before env is set, because the CA file and the port exist only once it
  // is listening.
  auto server = std::make_unique<HttpsServerProcess>(folder, script.dump());
  env.Set("RAVO_EXTRA_CA_FILE", server->CaFile().string());
  // content.ravo.example is not passed through ConnectTo, so it maps to loopback port 1 and not to
  // the server's port, and no route for it is scripted.
  env.Set("RAVO_CONNECT_TO", server->ConnectTo(std::string(kReleaseDownloadHost) + "," +
                                               FakeOnlineServices::kDiscoveryHost + "," +
                                               FakeOnlineServices::kServicesHost) +
                                 ",content.ravo.example:443:127.0.0.1:1");
  return server;
}

}  // namespace ravo::test
