// Reading back a registered window class.
#include <mutex>

#include "platform/window.h"
#include "platform/window_internal.h"

namespace ravo::platform {

using window_detail::S;

BOOL GetClassInfoExW(void* /*instance*/, const char16_t* className, WNDCLASSEXW* wc) {
  if (!className || !wc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard lock(S().mu);
  // The standard controls are registered here under the same lock, so "Static", "Button" and
  // "msctls_progress32" are found before any window exists.
  window_detail::RegisterStandardControlsLocked();
  // Classes are keyed by the case-folded name, so "button" finds "Button".
  auto found = S().classes.find(window_detail::FoldCase(className));
  if (found == S().classes.end()) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return 0;
  }
  *wc = found->second.wc;
  return 1;
}

}  // namespace ravo::platform
