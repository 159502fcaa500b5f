// A release whose manifest makes the launcher a mandatory install but whose
// package the download service answers with 404, served by the HTTPS server
// program together with the online services: a Steam start downloads, fails
// its attempts and reports the failure.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "support/https_server_process.h"
#include "support/test_machine.h"

namespace ravo::test {

inline constexpr char kReleaseDownloadHost[] = "download.ravo.example";
inline constexpr char kMissingPackagePath[] = "/launcher/release/app-1.2.0.1300.zip";

// Adds the download host, the shared manifest and the package's 404 to
// `script` (one of FakeOnlineServices::ServerScript), starts the server in
// `folder` and points the program's trust and hosts at it; the remote app
// configuration is refused at once.
std::unique_ptr<HttpsServerProcess> ServeMissingPackageRelease(nlohmann::json script,
                                                               const std::filesystem::path& folder, ScopedEnv& env);

}  // namespace ravo::test
