#include "support/steam_store_start.h"

#include "support/test_launcher.h"

namespace ravo::test {

void PrepareSteamStoreStart(ScopedEnv& env, const HttpsServer& server, const TestSigner& signer,
                            const std::filesystem::path& storeFolder, const std::string& version) {
  env.Set("RAVO_CONNECT_TO", server.ConnectTo("download.ravo.example") + "," +
                                 server.ConnectTo("content.ravo.example") +
                                 ",discovery.ravo.example:443:127.0.0.1:1,services.ravo.example:443:127.0.0.1:1");
  for (const char* name : {"tarvilauncherupdateurl", "RAVO_ELEVATED", "SteamDeck", "KXUPDATEINTERVAL",
                           "RAVO_DOWNLOAD_HOST", "RAVO_INSTALLER_EXIT", "RAVO_INSTALLER_DELAY_MS",
                           "RAVO_INSTALL_LOCK_WAIT_MS"}) {
    env.Set(name, std::nullopt);
  }
  for (const char* name : {"SteamAppId", "SteamGameId", "SteamOverlayGameId"}) env.Set(name, "480");
  env.Set("STEAMID", "76561197960287930");
  env.Set("LC_ALL", "en_US.UTF-8");
  InstallTestProgram(BinPath("Tidewell.exe"), storeFolder / "Tidewell.exe", version, &signer);
  WriteFile(storeFolder / "steam_api.dll", "library");
}

}  // namespace ravo::test
