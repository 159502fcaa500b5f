// Staged update completion (own store): a package that the background
// updater downloaded and staged in the update folder during an earlier run is
// installed into the registered install folder before the launcher starts.
// Runs on the update-check thread after ReadyState was signalled.
#pragma once

namespace ravo {

// Installs the staged package when there is a valid one and then clears
// `rollback`. Not built yet: logs so, installs nothing and leaves `rollback`.
void CompleteStagedUpdate(bool& rollback);

}  // namespace ravo
