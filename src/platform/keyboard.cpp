/*
 * Reads a key's state from the machine fact "/keys/<decimal code>", with 0 when the fact is absent
 * or not a number.
 */
#include "platform/keyboard.h"

#include <string>

#include "platform/machine.h"

namespace ravo::platform {

SHORT GetAsyncKeyState(int virtualKey) {
  const auto bits = MachineFact<std::uint16_t>("/keys/" + std::to_string(virtualKey), 0);
  return static_cast<SHORT>(bits);
}

}  // namespace ravo::platform
