#include "platform/environment.h"

#include <strings.h>

#include <cstdlib>
#include <mutex>

#include "platform/checked_mutex.h"
#include "platform/fault_injection.h"

extern char** environ;

namespace ravo::platform {

namespace {

// setenv may move the table that a lookup on another thread is reading.
CheckedMutex g_environmentMutex{"environment"};

// The exact name under which a variable equal to `name` (ignoring case) is set.
std::optional<std::string> FindName(std::string_view name) {
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq != name.size()) continue;
    if (::strncasecmp(entry.data(), name.data(), name.size()) == 0) return std::string(entry.substr(0, eq));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> GetEnvironmentVariable(std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::lock_guard lock(g_environmentMutex);
  auto exact = FindName(name);
  if (!exact) return std::nullopt;
  const char* value = std::getenv(exact->c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

void SetEnvironmentVariable(std::string_view name, const std::optional<std::string>& value) {
  if (name.empty()) return;
  {
    std::lock_guard lock(g_environmentMutex);
    std::string key = FindName(name).value_or(std::string(name));
    if (value) {
      ::setenv(key.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(key.c_str());
    }
  }
  // The machine folder, and with it platform.json, follows the environment.
  RereadFaultRules();
}

std::vector<std::string> GetEnvironmentStrings() {
  std::lock_guard lock(g_environmentMutex);
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  return entries;
}

}  // namespace ravo::platform
