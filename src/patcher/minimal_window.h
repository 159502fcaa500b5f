// The minimal window of game mode: the splash window's class in its
// 400-pixel form, one radio button per title (the first checked) and a
// "Play" button. Each loop has its own window and state, so a
// choice asked for on the update-check thread never touches the splash
// window, its events or its drawing on the main thread. Owner thread only.
#pragma once

#include <string>
#include <vector>

#include "platform/window.h"

namespace ravo {

inline constexpr int kMinimalChoiceId = 200;
inline constexpr int kMinimalPlayId = 250;

// Where everything lies for `count` titles at the given DPI; lengths at 96
// DPI are placed as trunc(length x DPI / 96).
struct MinimalUiLayout {
  int width = 0;
  int height = 0;
  std::vector<platform::RECT> choices;  // left, top, right, bottom in the client area
  platform::RECT play;
  int closeBoxX = 0;
};
MinimalUiLayout LayOutMinimalUi(std::size_t count, int dpiX, int dpiY);

// The state of one minimal window; owned by its loop, used on its thread only.
struct MinimalUi {
  platform::HWND window = nullptr;
  platform::HWND playButton = nullptr;
  std::vector<platform::HWND> choiceButtons;
  int selection = -1;  // set when the choice is submitted
  platform::WNDPROC classProc = nullptr;  // the splash class's procedure behind ours
};

// Creates the centred, shown window with its controls for `titles`; false
// when the window could not be made. `ui` must outlive the window.
bool CreateMinimalUiWindow(MinimalUi& ui, const std::vector<std::string>& titles);

}  // namespace ravo
