// Finding windows: children of a window of this process by its table, and
// top-level windows of every process by their published records.
#include "platform/window.h"

#include <vector>

#include "platform/window_internal.h"

namespace ravo::platform {

using namespace window_detail;

namespace {

// A null filter matches anything; the class name is compared after case folding, the title exactly
// as stored.
bool RecordMatches(const WindowRecord& r, const char16_t* className, const char16_t* windowName) {
  if (className && FoldCase(r.className) != FoldCase(className)) return false;
  if (windowName && r.title != windowName) return false;
  return true;
}

}  // namespace

HWND FindWindowW(const char16_t* className, const char16_t* windowName) {
  return FindWindowExW(nullptr, nullptr, className, windowName);
}

// With a parent, the candidates are that parent's live WS_CHILD windows of this process, in
// ascending id order; without one, they are the published top-level records, newest first. The
// search starts just after `childAfter`; if `childAfter` is not among the candidates, nothing
// matches and ERROR_FILE_NOT_FOUND is set.
HWND FindWindowExW(HWND parent, HWND childAfter, const char16_t* className, const char16_t* windowName) {
  std::vector<WindowRecord> candidates;
  if (parent != nullptr) {
    std::lock_guard lock(S().mu);
    for (auto& [id, w] : S().windows) {
      if (w->parent == parent && (w->style & WS_CHILD) && !w->destroying) {
        candidates.push_back(WindowRecord{w->hwnd, HwndPid(w->hwnd), w->owner->threadId, w->className, w->title, 0});
      }
    }
  } else {
    candidates = LiveWindowRecords();
  }
  // For candidates A, B, C with `childAfter` B, A and B are skipped and only C is tested.
  bool passed = childAfter == nullptr;
  for (const auto& r : candidates) {
    if (!passed) {
      passed = r.hwnd == childAfter;
      continue;
    }
    if (RecordMatches(r, className, windowName)) return r.hwnd;
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return nullptr;
}

}  // namespace ravo::platform
