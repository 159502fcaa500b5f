#include "support/splash_stand_in.h"

#include <chrono>

#include "foundation/process_state.h"
#include "foundation/text.h"
#include "platform/thread.h"
#include "support/test_time.h"

namespace ravo::test {

using namespace platform;

namespace {

constexpr char16_t kClassName[] = u"ravotidewell_stand_in";
// Ends the stand-in's loop without counting as a close.
constexpr UINT kEndStandIn = WM_APP + 0x3F3;
// A thread message that marks the messages posted before it as handled.
constexpr UINT kSettle = WM_APP + 0x3F4;

// The static window procedures have no object pointer of their own, so they use this.
SplashStandIn* g_current = nullptr;  // one stand-in at a time
WNDPROC g_staticProc = nullptr;

}  // namespace

LRESULT SplashStandIn::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_CLOSE:
      // onClose runs before the count rises and before the window is destroyed.
      if (g_current->onClose_) g_current->onClose_();
      ++g_current->closes_;
      DestroyWindow(hwnd);
      return 0;
    case kEndStandIn:
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      // Both WM_CLOSE and kEndStandIn destroy the window, and this quit message then ends the loop
      // in Run.
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wParam, lParam);
  }
}

LRESULT SplashStandIn::StatusProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_SETTEXT && lParam != 0) {
    std::lock_guard lock(g_current->mutex_);
    // For WM_SETTEXT, lParam points to NUL-terminated UTF-16 text.
    g_current->texts_.push_back(Utf16ToUtf8(reinterpret_cast<const char16_t*>(lParam)));
  }
  // Forwarding to the original static procedure means the control still takes the text.
  return CallWindowProcW(g_staticProc, hwnd, msg, wParam, lParam);
}

SplashStandIn::SplashStandIn(std::function<void()> onClose) : onClose_(std::move(onClose)) {
  g_current = this;
  thread_ = std::thread([this] { Run(); });
  std::unique_lock lock(mutex_);
  // The constructor blocks until Run has published the window and ready_.
  changed_.wait(lock, [this] { return ready_; });
}

SplashStandIn::~SplashStandIn() {
  // A close has already destroyed the window, so a post goes only to a live one. Either way the
  // loop has ended or will end, and the join returns.
  if (IsWindow(window_)) PostMessageW(window_, kEndStandIn, 0, 0);
  thread_.join();
  // Clearing SplashUi keeps later code from using handles that were destroyed with the window.
  SplashUi::Window = SplashUi::StatusText = SplashUi::SpeedText = nullptr;
  SplashUi::ProgressBar = SplashUi::CloseButton = nullptr;
  g_current = nullptr;
}

void SplashStandIn::Run() {
  WNDCLASSEXW wc;
  wc.lpfnWndProc = WindowProc;
  wc.lpszClassName = kClassName;
  RegisterClassExW(&wc);  // a second registration fails harmlessly
  window_ = CreateWindowExW(0, kClassName, u"", WS_POPUP, 0, 0, 800, 450, nullptr, nullptr, nullptr, nullptr);
  SplashUi::Window = window_;
  SplashUi::StatusText = CreateWindowExW(0, u"Static", u"", WS_CHILD | WS_VISIBLE, 0, 314, 800, 20, window_, nullptr,
                                         nullptr, nullptr);
  g_staticProc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(SplashUi::StatusText, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(StatusProc)));
  SplashUi::SpeedText =
      CreateWindowExW(0, u"Static", u"", WS_CHILD, 540, 314, 200, 20, window_, nullptr, nullptr, nullptr);
  SplashUi::CloseButton =
      CreateWindowExW(0, u"Static", u"M", WS_CHILD | WS_VISIBLE, 770, 0, 30, 30, window_, nullptr, nullptr, nullptr);
  SplashUi::ProgressBar =
      CreateWindowExW(0, u"msctls_progress32", u"", WS_CHILD, 0, 440, 800, 10, window_, nullptr, nullptr, nullptr);
  {
    std::lock_guard lock(mutex_);
    // threadId_ and running_ are published under the mutex before any Settle can read them.
    ready_ = running_ = true;
    threadId_ = GetCurrentThreadId();
  }
  changed_.notify_all();
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    // A thread message has no window, so it is handled here rather than dispatched.
    if (message.message == kSettle) {
      std::lock_guard lock(mutex_);
      ++settled_;
      changed_.notify_all();
      continue;
    }
    DispatchMessageW(&message);
  }
  // Clearing running_ wakes any Settle that is still waiting, and later calls then return at once.
  std::lock_guard lock(mutex_);
  running_ = false;
  changed_.notify_all();
}

void SplashStandIn::Settle() const {
  std::unique_lock lock(mutex_);
  // Once the loop has ended, no marker would ever be taken, so the call does not wait.
  if (!running_) return;
  const unsigned before = settled_;
  if (!PostThreadMessageW(threadId_, kSettle, 0, 0)) return;
  // The wait is bounded by Limit(10 s), and the call returns whether or not the marker was taken.
  changed_.wait_for(lock, Limit(std::chrono::seconds(10)), [&] { return settled_ != before || !running_; });
}

int SplashStandIn::Closes() const {
  Settle();
  return closes_.load();
}

std::vector<std::string> SplashStandIn::StatusTexts() const {
  Settle();
  std::lock_guard lock(mutex_);
  return texts_;
}

bool SplashStandIn::WindowVisible() const { return IsWindowVisible(window_) != 0; }

bool SplashStandIn::Visible(HWND control) const { return IsWindowVisible(control) != 0; }

}  // namespace ravo::test
