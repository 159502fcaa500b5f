// Deployment values: hosts, endpoints, keys and signer lists. They are
// settings, not constants: each has a built-in default (reserved ".example"
// names where the real value belongs to a deployment) and can be replaced by
// an environment variable of the same purpose, so tests and the demo point the
// program at local servers without changing code.
#pragma once

#include <string>
#include <vector>

namespace ravo {

struct DeploymentSettings {
  std::string downloadHost;          // RAVO_DOWNLOAD_HOST: the download service (manifests, packages)
  std::string contentHost;           // RAVO_CONTENT_HOST: remote app configuration
  std::string discoveryHost;         // RAVO_DISCOVERY_HOST: online-services discovery
  std::string errorReportEndpoint;   // RAVO_ERROR_REPORT_ENDPOINT: empty means no reporting
  std::string errorReportKey;        // RAVO_ERROR_REPORT_KEY
  std::vector<std::string> signerThumbprints;  // RAVO_SIGNER_THUMBPRINTS: comma-separated SHA-256 hex
  std::string vaultAesKey;           // RAVO_VAULT_AES_KEY: 32 characters, the key of the Wine vault
  std::string vaultKeyName;          // RAVO_VAULT_KEY_NAME
  std::string vcRuntimeUrl;          // RAVO_VC_RUNTIME_URL
  std::string vcRuntimeSha256;       // RAVO_VC_RUNTIME_SHA256: pin of the runtime installer, may be empty
  std::string extraCaFile;           // RAVO_EXTRA_CA_FILE: PEM trusted besides the built-in roots
  std::string connectTo;             // RAVO_CONNECT_TO: "host:port:addr:port", as curl's connect-to
  // RAVO_PROMO_STORE_APP_IDS: the two first-party application ids the
  // promotions' store list names, comma-separated; unset keeps the
  // online-services library's placeholders.
  std::vector<std::string> promoStoreApplicationIds;

  // The settings in force now: the defaults, each replaced by its variable when set.
  static DeploymentSettings Current();
};

}  // namespace ravo
