// What a splash window test makes and must take down again: the window, its
// drawing resources, the three events and the process-wide splash state.
#pragma once

#include "foundation/process_state.h"
#include "patcher/splash_window.h"
#include "platform/handle.h"
#include "platform/window.h"

namespace ravo::test {

// Ends the run of CreateSplashWindow as the main sequence's stop order does,
// and resets what the next test would otherwise inherit.
inline void EndSplashRun() {
  using namespace platform;
  if (SplashUi::Window && IsWindow(SplashUi::Window)) DestroyWindow(SplashUi::Window);
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
  DestroySplashResources();
  for (HANDLE* event : {&QuitEvent, &UpdateCheckEvent, &ManualCheckEvent}) {
    if (*event) CloseHandle(*event);
    *event = nullptr;
  }
  SplashUi::Window = SplashUi::StatusText = SplashUi::SpeedText = SplashUi::ProgressBar = nullptr;
  SplashUi::CloseRequested = false;
  SplashUi::ProgressPermille = 0;
  SplashUi::ProgressClock = SteadyNanoseconds;
  SplashDrawing::ShownPermille = SplashDrawing::HoverPart = 0;
  SplashDrawing::ChoiceButtons.clear();
  MinimalUiMode = false;
  MinimalUiSelection = -1;
  UpdatePendingFlag = false;
  ForgetScreenDpi();
}

}  // namespace ravo::test
