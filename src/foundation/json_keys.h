// Checks on JSON values that arrive from outside (start options, answers).
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace ravo {

// True when `value` is an object holding `key` with a string value; false for
// any other value, a missing key or a value of another type. Never throws.
bool JsonHasStringKey(const nlohmann::json& value, std::string_view key);

}  // namespace ravo
