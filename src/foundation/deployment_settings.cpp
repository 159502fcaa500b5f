/*
 * Builds the deployment settings by reading each environment variable on every call to Current and
 * falling back to its built-in default, splitting the list-valued settings on commas.
 */
#include "foundation/deployment_settings.h"

#include <sstream>

#include "platform/environment.h"

namespace ravo {

namespace {

// A variable that is set wins with whatever value the platform lookup returns; only an unset
// variable keeps the fallback.
std::string Setting(const char* name, std::string fallback) {
  auto value = platform::GetEnvironmentVariable(name);
  return value ? *value : std::move(fallback);
}

// Splits on commas and drops empty pieces: "a,,b," gives two items, an unset or empty setting
// gives an empty list, and spaces around items are kept.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

}  // namespace

DeploymentSettings DeploymentSettings::Current() {
  DeploymentSettings s;
  s.downloadHost = Setting("RAVO_DOWNLOAD_HOST", "download.ravo.example");
  s.contentHost = Setting("RAVO_CONTENT_HOST", "content.ravo.example");
  s.discoveryHost = Setting("RAVO_DISCOVERY_HOST", "discovery.ravo.example");
  s.errorReportEndpoint = Setting("RAVO_ERROR_REPORT_ENDPOINT", "");
  s.errorReportKey = Setting("RAVO_ERROR_REPORT_KEY", "");
  s.signerThumbprints = SplitList(Setting("RAVO_SIGNER_THUMBPRINTS", ""));
  s.vaultAesKey = Setting("RAVO_VAULT_AES_KEY", "RAVO Launcher local store key 01");
  s.vaultKeyName = Setting("RAVO_VAULT_KEY_NAME", "RAVO Launcher Vault Key");
  s.vcRuntimeUrl = Setting("RAVO_VC_RUNTIME_URL", "https://download.ravo.example/vs/16/release/vc_redist.x64.exe");
  s.vcRuntimeSha256 = Setting("RAVO_VC_RUNTIME_SHA256", "");
  s.extraCaFile = Setting("RAVO_EXTRA_CA_FILE", "");
  s.connectTo = Setting("RAVO_CONNECT_TO", "");
  s.promoStoreApplicationIds = SplitList(Setting("RAVO_PROMO_STORE_APP_IDS", ""));
  return s;
}

}  // namespace ravo
