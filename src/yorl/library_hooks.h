// Connects the online-services library to the program: its log lines
// ("vorda.log"), the persisted telemetry file, the JSON documents, the web
// requests over libcurl, and the trust and routing those requests use (the
// built-in root certificates, the extra CA file and the connect-to entries of
// the deployment settings), and the first-party application ids that the
// promotions' store list names. The library itself reads no environment and
// no certificate store.
#pragma once

#include "foundation/deployment_settings.h"

namespace ravo {

// Installs the program's hooks into the library (memory and the clock stay
// the library's own). Call before the library's job system starts; false
// when the transport settings were refused because web requests already
// exist. An unreadable extra CA file is logged and leaves only the built-in
// roots.
bool InstallYorlHooks(const DeploymentSettings& settings);

}  // namespace ravo
