/*
 * Reads the result-count header of a listing answer into a signed count, refusing anything that
 * does not fit.
 */
#include "vorda_sdk/services/result_count.h"

#include "vorda_sdk/core/sdk_utils.h"

namespace vorda {

bool ReadResultCount(const WebRequest& response, std::int32_t& count) {
  const char* text = response.GetResponseHeader(kResultCountHeader);
  std::uint32_t value = 0;
  // The number is parsed unsigned and refused above 2147483647, so the cast below cannot wrap.
  if (!SdkStrHasText(text) || !SdkParseInt32(text, value) || value > 2147483647u) return false;
  count = static_cast<std::int32_t>(value);
  return true;
}

}  // namespace vorda
