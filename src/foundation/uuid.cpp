/*
 * Produces UUID text from the system's generator, and falls back to random hex digits when the
 * system fails.
 */
#include "foundation/uuid.h"

#include <random>

#include "platform/rpc.h"

namespace ravo {

std::string MakeUuid() {
  platform::UUID uuid{};
  if (platform::UuidCreate(&uuid) == platform::RPC_S_OK) {
    unsigned char* text = nullptr;
    // The system allocates the text, so it is copied before RpcStringFreeA releases it.
    if (platform::UuidToStringA(&uuid, &text) == platform::RPC_S_OK && text != nullptr) {
      std::string result(reinterpret_cast<const char*>(text));
      platform::RpcStringFreeA(&text);
      return result;
    }
  }
  return RandomUuidText();
}

std::string RandomUuidText() {
  static std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<int> digit(0, 15);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 32; ++i) {
    // Dashes go before digits 8, 12, 16 and 20, giving 36 characters in 8-4-4-4-12 groups.
    if (i == 8 || i == 12 || i == 16 || i == 20) text += '-';
    text += kHex[digit(generator)];
  }
  return text;
}

}  // namespace ravo
