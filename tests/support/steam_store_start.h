// The start Steam makes of this program, for end-to-end tests: Steam's
// variables, the program where Steam put it, and the hosts it reaches.
#pragma once

#include <filesystem>
#include <string>

#include "support/code_signing_ca.h"
#include "support/https_server.h"
#include "support/test_machine.h"

namespace ravo::test {

// Sets what Steam sets for a game it starts (no client library: the user
// comes from STEAMID) and clears the settings another test may have left;
// maps the download and content hosts to `server` and refuses the online
// services at once; puts the program, signed by `signer` and stamped
// `version`, into `storeFolder` beside the Steam client library.
void PrepareSteamStoreStart(ScopedEnv& env, const HttpsServer& server, const TestSigner& signer,
                            const std::filesystem::path& storeFolder, const std::string& version);

}  // namespace ravo::test
