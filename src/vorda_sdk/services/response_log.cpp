/*
 * Writes the log lines for a handled answer: its HTTP code framed by blank lines, and its body
 * under a ruled heading. The body is logged masked, or only by its size when it is too long.
 */
#include "vorda_sdk/services/response_log.h"

#include "vorda_sdk/core/json_util.h"
#include "vorda_sdk/core/sdk_utils.h"

namespace vorda {

namespace {

constexpr const char* kRule = "----------------------------------------------------------------------------------";
// Pins the rule at 82 dashes plus the terminating NUL.
static_assert(sizeof("----------------------------------------------------------------------------------") == 83);

// Room left in a log line after the service's name.
constexpr std::uint32_t kLoggedBodyLimit = 4000;

}  // namespace

void LogResponseCode(SubSystem& service, int level, const char* handler, int code) {
  service.logf(level, " ");
  service.logf(level, "%s response code :", handler);
  service.logf(level, "%d", code);
  service.logf(level, " ");
}

void LogResponseBody(SubSystem& service, int level, const char* heading, const char* body) {
  service.logf(level, "%s%s", heading, kRule);
  // A null body is measured as empty.
  const std::uint32_t length = SdkStrNLen(body ? body : "", kSdkWholeText);
  // A body longer than the limit is never cut, since it could then no longer be masked. A
  // 5000-byte body logs only "(5000 bytes)".
  if (length > kLoggedBodyLimit) {
    service.logf(level, "(%u bytes)", length);
  } else {
    service.logMaskedJson(level, "", body);
  }
  service.logf(level, " ");
}

}  // namespace vorda
