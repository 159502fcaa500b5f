// The start Steam makes of this program, for end-to-end tests: Steam's
// variables, the program where Steam put it, the hosts it reaches, and the
// release it finds there.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/code_signing_ca.h"
#include "support/https_server.h"
#include "support/test_machine.h"

namespace ravo::test {

// Sets the variables Steam sets for a game it starts (its app id 480) and
// clears the settings that would send a start elsewhere (an update URL, a
// Steam Deck, a registry file, an elevated start).
void SetSteamGameVariables(ScopedEnv& env);

// Sets what Steam sets for a game it starts (no client library: the user
// comes from STEAMID) and clears the settings another test may have left;
// maps the download and content hosts to `server` and refuses the online
// services at once; puts the program, signed by `signer` and stamped
// `version`, into `storeFolder` beside the Steam client library.
void PrepareSteamStoreStart(ScopedEnv& env, const HttpsServer& server, const TestSigner& signer,
                            const std::filesystem::path& storeFolder, const std::string& version);

// Publishes on `server` the fake launcher, signed by `signer` and stamped
// `version`, with `script` as its "fake_launcher.json": its package (made in
// `work`) at "/launcher/release/app-<version>.zip", ranges served, and the
// shared manifest naming it as the mandatory version.
void PublishMandatoryLauncher(HttpsServer& server, const TestSigner& signer, const std::string& version,
                              const nlohmann::json& script, const std::filesystem::path& work);

}  // namespace ravo::test
