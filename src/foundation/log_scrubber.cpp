#include "foundation/log_scrubber.h"

namespace ravo {

// Placeholder until the matcher lands: passes the text through unchanged.
std::string ScrubLogText(std::string_view text) { return std::string(text); }

}  // namespace ravo
