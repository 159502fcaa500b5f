// Masks Steam and Epic user ids in a text before any log writes it.
#pragma once

#include <string>
#include <string_view>

namespace ravo {

// A copy of `text` with every user id masked by '*' characters.
std::string ScrubLogText(std::string_view text);

}  // namespace ravo
