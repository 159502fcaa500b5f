// Staged update completion (own store): a package that the background
// updater downloaded and staged in the update folder during an earlier run is
// installed into the registered install folder before the launcher starts.
// Runs on the update-check thread after ReadyState was signalled.
#pragma once

namespace ravo {

// Installs the package staged in WritableTempFolder()/"KXUPD" into the
// registered install folder through the elevated installer, removes the
// update folder and clears `rollback`. An older staged version is installed
// only when `rollback` is set (else the manifest copy is dropped). A staged
// package that is missing, fails its hash or carries an unreadable version is
// deleted with its ".complete", so the next check fetches it again. Every
// refusal is one ERROR line; nothing escapes.
void CompleteStagedUpdate(bool& rollback);

}  // namespace ravo
