#include "foundation/json_keys.h"

namespace ravo {

bool JsonHasStringKey(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return false;
  auto it = value.find(key);
  return it != value.end() && it->is_string();
}

}  // namespace ravo
