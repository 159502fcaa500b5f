// Environment variables, looked up without regard to case as on Windows
// ("SteamAppId" and "STEAMAPPID" are one variable). Values are UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravo::platform {

// The value of the first variable whose name equals `name` ignoring ASCII case;
// nullopt when none is set. An empty value counts as set.
std::optional<std::string> GetEnvironmentVariable(std::string_view name);

// Sets (or, with nullopt, removes) the variable; an existing variable whose
// name differs only in case is the one replaced. Lookups and changes through
// these two functions are serialised; the C library's own getenv is not.
void SetEnvironmentVariable(std::string_view name, const std::optional<std::string>& value);

// Every variable as "NAME=value", in the table's order (GetEnvironmentStringsW),
// taken under the same lock as the two above.
std::vector<std::string> GetEnvironmentStrings();

}  // namespace ravo::platform
