// Masks Steam and Epic user ids in a text before any log writes it.
//
// Two passes, each a left-to-right scan with case-insensitive ASCII matching:
//  1. "steam userid" or "epicuserid" (repeated), then any of '=', ',', ':' and
//     white space, then the shortest run up to the next white space, '"' or
//     the end of the text;
//  2. "steam" (repeated), at least one of '=', ',', ':' or white space, then
//     a run of white space, ',', digits and '$'.
// Each match keeps its leading prefix word ("steam userid", "epicuserid" or
// "steam", the first of these found in the match) and every later character
// of the match becomes '*'. The text keeps its length. The scan is linear in
// the text, so megabyte messages are safe.
#pragma once

#include <string>
#include <string_view>

namespace ravo {

// A copy of `text` with every user id masked by '*' characters. Throws
// std::runtime_error("Prefix not found") only if a match holds no prefix
// word, which ASCII case folding rules out.
std::string ScrubLogText(std::string_view text);

}  // namespace ravo
