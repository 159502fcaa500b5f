// The number of items a listing answer says it carries, from its
// "X-tarvi-Result-Count" header. Stateless; any thread.
#pragma once

#include <cstdint>

#include "vorda_sdk/core/web_request.h"

namespace vorda {

inline constexpr const char* kResultCountHeader = "X-tarvi-Result-Count";

// The header's value (its name in any letter case: HTTP/2 sends it in lower
// case); digits followed by other text read as the digits. False, `count`
// untouched, when the header is absent or empty, has no leading decimal
// number, or the number is negative or above 2147483647.
bool ReadResultCount(const WebRequest& response, std::int32_t& count);

}  // namespace vorda
