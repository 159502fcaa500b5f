// The splash window ("ravotidewell"): hidden while the launcher runs, shows a
// foreground update, and serves the launcher's window messages. Its creation
// also creates the three events of the shared process state.
#pragma once

#include "foundation/process_state.h"
#include "platform/window.h"

namespace ravo {

// Registers the window class "ravotidewell" (a second registration is harmless).
void RegisterPatcherWindowClass();

// Creates QuitEvent, UpdateCheckEvent and ManualCheckEvent (non-signalled) and
// the hidden splash window; false when any of them could not be created.
bool CreateSplashWindow();

// Releases what the window's drawing holds (fonts, brushes, pictures).
void DestroySplashResources();

}  // namespace ravo
