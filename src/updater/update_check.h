// The start-up update check: the body of the update-check thread that the
// main sequence starts once the splash window exists. It installs a newer
// local launcher package (Steam and Epic), fetches the update manifest,
// decides between a mandatory update, a rollback and nothing, completes a
// staged update (own store), then hands over to the installed launcher or
// runs the foreground update, and finally starts the background updater.
// ReadyState is signalled before anything is shown in the splash window
// and always once the background updater exists. Nobody joins the thread.
#pragma once

#include <string>

#include "platform/handle.h"
#include "platform/types.h"

namespace ravo {

// The decision of one run: mandatory (the installed launcher is below the
// manifest's mandatory_version) or a rollback to the manifest's version (its
// rollback_time lies after the service's time and the installed launcher is
// newer). Never both.
struct StartupUpdateDecision {
  bool mandatory = false;
  bool rollback = false;
};

// Fetches the manifest and decides. A manifest that could not be fetched, or
// whose versions are not four decimal parts, decides nothing (logged).
StartupUpdateDecision DecideStartupUpdate();

// The whole check; returns the background updater's thread handle (null
// when it could not be started), which is published in UpdateThreadHandle
// before the last ReadyState signal.
platform::HANDLE CheckUpdateAndStartUpdater();

// The update-check thread's body: the check, then "StartCheckUpdate was
// called". An unexpected failure is logged and ends the run in order
// (ReadyState signalled, the splash window closed); it never ends the process.
void StartCheckUpdate();

// The local package callback (Steam and Epic): unless "app-<version>/.skip"
// marks the version, installs `zip` without checking it against the manifest
// and keeps it; the launcher is started later by the check. A version that
// is not four decimal parts is refused. `sha256` is not used.
void InstallLocalPackage(const platform::WString& zip, const std::string& version, const std::string& sha256);

}  // namespace ravo
