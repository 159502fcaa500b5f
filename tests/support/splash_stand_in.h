// A stand-in for the program's splash window in tests of the update flows:
// a hidden top-level window with the controls the flows drive (status and
// speed texts, close box, progress bar), owned and pumped by a thread of its
// own as the main thread's message loop would, and published in SplashUi.
// It records the status texts it is given and the WM_CLOSE it receives (a
// close ends its loop, as it ends the program's).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/window.h"

namespace ravo::test {

class SplashStandIn {
 public:
  // Returns once the window and its controls exist. `onClose` runs on the
  // window's thread when WM_CLOSE arrives, before the window goes.
  explicit SplashStandIn(std::function<void()> onClose = {});
  ~SplashStandIn();  // closes the window if still open, joins, clears SplashUi
  SplashStandIn(const SplashStandIn&) = delete;
  SplashStandIn& operator=(const SplashStandIn&) = delete;

  // WM_CLOSE messages received, once everything posted so far is handled.
  int Closes() const;
  // Every text set on the status line, oldest first (UTF-8).
  std::vector<std::string> StatusTexts() const;
  // Visibility of the window and of each control at the moment of the call
  // (a closed window counts as hidden).
  bool WindowVisible() const;
  bool Visible(platform::HWND control) const;

 private:
  static platform::LRESULT WindowProc(platform::HWND hwnd, platform::UINT msg, platform::WPARAM wParam,
                                      platform::LPARAM lParam);
  static platform::LRESULT StatusProc(platform::HWND hwnd, platform::UINT msg, platform::WPARAM wParam,
                                      platform::LPARAM lParam);
  void Run();
  // Waits (bounded) until the messages posted before the call are handled.
  void Settle() const;

  std::function<void()> onClose_;
  std::thread thread_;
  std::atomic<int> closes_{0};
  mutable std::mutex mutex_;  // guards what follows down to the window
  mutable std::condition_variable changed_;
  std::vector<std::string> texts_;
  bool ready_ = false;
  bool running_ = false;
  mutable unsigned settled_ = 0;  // marks handled by the loop
  platform::DWORD threadId_ = 0;
  platform::HWND window_ = nullptr;
};

}  // namespace ravo::test
