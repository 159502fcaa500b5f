// UTF-8 <-> UTF-16 (MultiByteToWideChar/WideCharToMultiByte with CP_UTF8 and
// flags 0). The input ends at its first NUL, as a NUL-terminated string would.
// Invalid input is replaced, never refused: an unpaired surrogate, and each
// maximal invalid UTF-8 subpart (bad lead, truncated, overlong, surrogate,
// above U+10FFFF), becomes one U+FFFD.
#pragma once

#include <string>
#include <string_view>

#include "platform/types.h"

namespace ravo::platform {

std::string ToUtf8(WStringView text);
WString ToUtf16(std::string_view text);

}  // namespace ravo::platform
