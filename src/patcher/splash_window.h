// The program's one top-level window ("ravotidewell"): the splash picture
// with its status line, download speed, progress bar and close box, hidden
// while the launcher runs and then the mailbox of the launcher's messages;
// in game mode the same class and procedure serve the minimal window.
// Everything here runs on the main thread, except the progress callables,
// which the downloading and installing threads call.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "foundation/process_state.h"
#include "patcher/splash_fonts.h"
#include "platform/gdi.h"
#include "platform/gdiplus.h"
#include "platform/window.h"

namespace ravo {

struct TransferContext;

// Messages the launcher sends to this window.
inline constexpr platform::UINT kMsgDownloadProgress = platform::WM_APP + 0x64;   // wParam done, lParam total
inline constexpr platform::UINT kMsgSetUpdateChecks = platform::WM_APP + 0x66;    // wParam 1 enables, else disables
inline constexpr platform::UINT kMsgManualUpdateCheck = platform::WM_APP + 0x67;
inline constexpr platform::UINT kMsgApplyUpdate = platform::WM_APP + 0x6B;
inline constexpr platform::UINT_PTR kProgressTimerId = 10;
inline constexpr platform::UINT kProgressTimerMs = 500;
inline constexpr int kChoiceButtonId = 200;
inline constexpr int kPlayButtonId = 250;

// The screen's DPI, read once for the process.
struct Dpi {
  int x = 96;
  int y = 96;
};
Dpi ScreenDpi();
// For tests: the next ScreenDpi reads the screen again.
void ForgetScreenDpi();
// A length given at 96 DPI placed at the screen's DPI: trunc(L x DPI / 96),
// in single precision, horizontal or vertical.
int ScaleX(int length);
int ScaleY(int length);

// What only the main thread uses to draw and drive the window.
struct SplashDrawing {
  static platform::HWND PlayButton;                  // minimal window
  static std::vector<platform::HWND> ChoiceButtons;  // minimal window, in entry order
  static int ShownPermille;                          // last position the timer gave the bar
  static int HoverPart;                              // 0, HTCAPTION, HTMINBUTTON or HTCLOSE
  static std::uintptr_t GdiplusToken;
  static platform::HFONT StatusFont;
  static platform::HBRUSH PanelBrush;  // made and released with the window, not drawn with
  static platform::HBRUSH TrackBrush;  // the progress bar's background
  static platform::WNDPROC ProgressBarBaseProc;
  static std::shared_ptr<platform::gdiplus::Bitmap> Background;
  static std::unique_ptr<FontCache> Fonts;
};

// Set by the minimal window's loop and never cleared: the window in use is
// the 400-pixel minimal window.
extern bool MinimalUiMode;
// The entry chosen in the minimal window, -1 for none.
extern std::atomic<int> MinimalUiSelection;

// Registers "ravotidewell" (a second registration fails harmlessly).
void RegisterPatcherWindowClass();
// The class's icons (RT_GROUP_ICON ids of the program's resources).
inline constexpr platform::DWORD kLargeClassIcon = 107;
inline constexpr platform::DWORD kSmallClassIcon = 101;

// Creates UpdateCheckEvent, QuitEvent and ManualCheckEvent (non-signalled),
// then the hidden, centred splash window with its controls, brushes, GDI+,
// fonts, picture and progress timer. False when an event or the window
// could not be made (events already made stay).
bool CreateSplashWindow();

// The close box, icon font, background picture, progress bar, progress timer
// and status font of whichever window SplashUi::Window holds.
void CreateSplashControls();

platform::LRESULT PatcherWindowProc(platform::HWND hwnd, platform::UINT msg, platform::WPARAM wParam,
                                    platform::LPARAM lParam);
// Every 500 ms: gives the bar the download progress when it changed.
void ProgressTimerProc(platform::HWND hwnd, platform::UINT msg, platform::UINT_PTR id, platform::DWORD time);
// The progress bar without a frame, on the track colour.
platform::LRESULT ProgressBarSubclassProc(platform::HWND hwnd, platform::UINT msg, platform::WPARAM wParam,
                                          platform::LPARAM lParam);
// Draws the close box: dark, red while hovered, with the icon font's "M".
void DrawCaptionButton(const platform::DRAWITEMSTRUCT* item);

// What the splash and the minimal window share of their top band and texts.
// The close box: the owner-drawn static "M" at `box` (client coordinates).
platform::HWND CreateCloseBox(platform::HWND window, const platform::RECT& box);
// The icon font of the close glyph (resource 135) for `window`.
std::unique_ptr<FontCache> LoadIconFont(platform::HWND window);
// The font of the status texts and the minimal window's buttons: the stock
// GUI font at weight 400 and 8 points at the window's DPI; null when the
// stock font cannot be read. The caller deletes it.
platform::HFONT CreateStatusFont(platform::HWND window);
// The hit test of the top band (lParam: the screen position): HTCLOSE,
// HTMINBUTTON, HTCAPTION, or HTNOWHERE where the default procedure answers.
// The part goes to `hoverPart`; a change redraws `closeButton`.
platform::LRESULT CaptionHitTest(platform::HWND window, platform::LPARAM at, int& hoverPart,
                                 platform::HWND closeButton);
// Sets the part under the pointer (0 when none); a change redraws `closeButton`.
void SetCaptionHover(int& hoverPart, platform::HWND closeButton, int part);
// An owner-drawn box of the top band: dark; the close box (`closeButton`)
// red while `hovered`, with the icon font's "M" in white at 20 pixels (96
// DPI); without the font, the square alone.
void DrawCaptionBox(const platform::DRAWITEMSTRUCT* item, platform::HWND closeButton, FontCache* fonts, bool hovered);

// The progress callable of foreground downloads (downloading thread): 1 once
// the close box was pressed (cancels the transfer), else 0; at most twice a
// second it updates the speed text and the progress.
int OnDownloadProgress(TransferContext* context, double total, double received);
// The progress callable of package installation (installing thread): percent
// of done / total on the bar, or an empty bar when the total is not positive.
void SetProgressPercent(std::int32_t done, std::int32_t total);
// Ends the minimal window's loop with the first checked entry (or -1).
void SubmitMinimalUiChoice();

// Releases fonts, picture, status font and brushes, then shuts GDI+ down.
void DestroySplashResources();

}  // namespace ravo
