#include "yorl/adapters.h"

#include <atomic>

#include "yorl/vorda_log.h"

namespace ravo {

// ---- log hooks -------------------------------------------------------------

namespace {

std::atomic<bool> g_sdkLoggingMuted{false};

}  // namespace

void MuteSdkLogging() { g_sdkLoggingMuted.exchange(true); }

void SdkLogAdapter(int level, const char* text) {
  if (g_sdkLoggingMuted.load()) return;
  int mapped = kCategoryInfo;
  switch (level) {
    case kSdkLogWarning: mapped = kCategoryWarning; break;
    case kSdkLogError: mapped = kCategoryError; break;
    case kSdkLogCritical: mapped = kCategoryCritical; break;
    default: return;
  }
  if (text == nullptr) return;
  try {
    // The library's text is an argument, never a format: its '%' and braces stay.
    VORDA_LOG(mapped, "YORL : {}", text);
  } catch (...) {
    // Nothing reaches the library from its log hook.
  }
}

}  // namespace ravo
