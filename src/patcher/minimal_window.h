// The minimal window of game mode: the splash window's class in its
// 400-pixel form, one radio button per title (the first checked), a "Play"
// button and the splash window's close box. Each loop has its own window and
// state, so a choice asked for on the update-check thread never touches the
// splash window, its events or its drawing on the main thread. Owner thread
// only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "patcher/splash_fonts.h"
#include "platform/gdi.h"
#include "platform/gdiplus.h"
#include "platform/window.h"

namespace ravo {

// Where everything lies for `count` titles at the given DPI; lengths at 96
// DPI are placed as trunc(length x DPI / 96).
struct MinimalUiLayout {
  int width = 0;
  int height = 0;
  std::vector<platform::RECT> choices;  // left, top, right, bottom in the client area
  platform::RECT play;
  platform::RECT closeBox;
};
MinimalUiLayout LayOutMinimalUi(std::size_t count, int dpiX, int dpiY);

// The state of one minimal window; owned by its loop, used on its thread only.
struct MinimalUi {
  platform::HWND window = nullptr;
  platform::HWND playButton = nullptr;
  platform::HWND closeButton = nullptr;
  std::vector<platform::HWND> choiceButtons;
  int selection = -1;  // set when the choice is submitted
  int pictureWidth = 0;   // where the background picture goes, in pixels
  int pictureHeight = 0;
  int hoverPart = 0;  // the part of the top band under the pointer (0, HTCAPTION, HTMINBUTTON or HTCLOSE)
  std::uintptr_t gdiplusToken = 0;
  // Released when the loop ends.
  std::shared_ptr<platform::gdiplus::Bitmap> background;
  std::unique_ptr<FontCache> fonts;      // the close glyph's icon font
  platform::HFONT statusFont = nullptr;  // the buttons' labels
};

// Creates the centred, shown window with its controls, fonts and background
// picture for `titles`; false when the window could not be made. The window
// answers through `ui` until ReleaseMinimalUi detaches it.
bool CreateMinimalUiWindow(MinimalUi& ui, const std::vector<std::string>& titles);

// What the loop does once it has ended: destroys the radio buttons, detaches
// the window (which stays, with its Play button) from `ui`, and releases the
// fonts, the picture and GDI+.
void ReleaseMinimalUi(MinimalUi& ui);

}  // namespace ravo
