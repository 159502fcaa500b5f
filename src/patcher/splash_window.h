// The splash window ("ravotidewell"): hidden while the launcher runs, shows a
// foreground update, and serves the launcher's window messages. Its creation
// also creates the three events of the shared process state.
#pragma once

#include <atomic>

#include "platform/window.h"

namespace ravo {

struct SplashUi {
  static platform::HWND Window;       // the splash (or minimal) window
  static platform::HWND DialogOwner;  // owner of the elevated installer's failure box
  static platform::UINT_PTR TimerId;  // the progress timer, killed at shutdown
  static std::atomic<int> ProgressPermille;
  static std::atomic<bool> CloseRequested;
};

// Registers the window class "ravotidewell" (a second registration is harmless).
void RegisterPatcherWindowClass();

// Creates QuitEvent, UpdateCheckEvent and ManualCheckEvent (non-signalled) and
// the hidden splash window; false when any of them could not be created.
bool CreateSplashWindow();

// Releases what the window's drawing holds (fonts, brushes, pictures).
void DestroySplashResources();

}  // namespace ravo
