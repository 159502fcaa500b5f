/*
 * Sets up a test that starts the program as Steam would. Environment variables are set or cleared
 * through a caller's ScopedEnv, and the signed program is placed in a store folder. A mandatory
 * launcher release is scripted on the test HTTPS server. PrepareSteamStoreStart calls
 * SetSteamGameVariables for the Steam part. PublishMandatoryLauncher builds the package zip first,
 * then a manifest whose hash is taken from the same bytes the server serves.
 */
#include "support/steam_store_start.h"

#include "foundation/sha256.h"
#include "support/test_launcher.h"

namespace ravo::test {

void SetSteamGameVariables(ScopedEnv& env) {
  for (const char* name : {"tarvilauncherupdateurl", "SteamDeck", "RAVO_REGISTRY_FILE", "RAVO_ELEVATED"}) {
    env.Set(name, std::nullopt);
  }
  for (const char* name : {"SteamAppId", "SteamGameId", "SteamOverlayGameId"}) env.Set(name, "480");
}

void PrepareSteamStoreStart(ScopedEnv& env, const HttpsServer& server, const TestSigner& signer,
                            const std::filesystem::path& storeFolder, const std::string& version) {
  env.Set("RAVO_CONNECT_TO", server.ConnectTo("download.ravo.example") + "," +
                                 server.ConnectTo("content.ravo.example") +
                                 ",discovery.ravo.example:443:127.0.0.1:1,services.ravo.example:443:127.0.0.1:1");
  SetSteamGameVariables(env);
  // Cleared because another test in the same process may have left them set.
  for (const char* name : {"KXUPDATEINTERVAL", "RAVO_DOWNLOAD_HOST", "RAVO_INSTALLER_EXIT", "RAVO_INSTALLER_DELAY_MS",
                           "RAVO_INSTALL_LOCK_WAIT_MS"}) {
    env.Set(name, std::nullopt);
  }
  env.Set("STEAMID", "76561197960287930");
  env.Set("LC_ALL", "en_US.UTF-8");
  InstallTestProgram(BinPath("Tidewell.exe"), storeFolder / "Tidewell.exe", version, &signer);
  WriteFile(storeFolder / "steam_api.dll", "library");
}

void PublishMandatoryLauncher(HttpsServer& server, const TestSigner& signer, const std::string& version,
                              const nlohmann::json& script, const std::filesystem::path& work) {
  const std::filesystem::path release = work / "release";
  InstallTestProgram(BinPath("fake_launcher"), release / "launcher.exe", version, &signer);
  WriteFile(release / "fake_launcher.json", script.dump());
  const std::filesystem::path zip = work / "package.zip";
  ZipFolder(release, zip);
  // The zip is read once, so the served body and the manifest hash below come from identical
  // bytes.
  const std::string bytes = ReadFile(zip);
  const std::string packagePath = "/launcher/release/app-" + version + ".zip";
  server.Script(packagePath, ScriptedResponse{.body = bytes, .serveRanges = true});
  // version and mandatory_version are both `version`, so the published release is itself the one
  // required.
  const nlohmann::json manifest = {{"version", version},
                                   {"mandatory_version", version},
                                   {"installer_uri", "https://download.ravo.example" + packagePath},
                                   {"installer_sha256_hash", HashTextSha256(bytes)}};
  server.Script("/launcher/release/ravo_installer_shared.json", ScriptedResponse{.body = manifest.dump()});
}

}  // namespace ravo::test
