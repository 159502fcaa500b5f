#include "foundation/jsoncpp_text.h"

#include <memory>
#include <string>

#include <json/reader.h>

namespace ravo {

platform::JsonTextStatus ParseJsonCppText(std::string_view text, Json::Value& root) {
  const platform::JsonTextStatus checked = platform::CheckJsonText(text);
  if (checked != platform::JsonTextStatus::kOk) return checked;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  try {
    if (reader->parse(text.data(), text.data() + text.size(), &root, &errors)) return platform::JsonTextStatus::kOk;
  } catch (const std::exception&) {
    // jsoncpp throws past its own nesting limit; the check keeps texts far below it.
  }
  return platform::JsonTextStatus::kNotJson;
}

}  // namespace ravo
