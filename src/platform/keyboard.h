// The keyboard state (GetAsyncKeyState).
//
// The stand-in machine has no keyboard of its own: a key's state is the
// machine fact "/keys/<virtual-key code in decimal>" of platform.json, a
// number with Windows' bits (0x8000: down now, 0x0001: pressed since the
// previous query), e.g. {"keys": {"67": 32768}} holds 'C' down. A key without
// a fact is up. Unlike Windows, reading does not clear the 0x0001 bit: the
// fact stays as written. Thread-safe.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace ravo::platform {

using SHORT = std::int16_t;

inline constexpr SHORT kKeyDownNow = static_cast<SHORT>(0x8000);
inline constexpr SHORT kKeyPressedSinceLastQuery = 0x0001;

// The state of `virtualKey` (a letter key is its upper-case character code).
SHORT GetAsyncKeyState(int virtualKey);

}  // namespace ravo::platform
