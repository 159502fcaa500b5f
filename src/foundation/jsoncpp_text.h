// Outside JSON texts read with jsoncpp (settings files, update manifests, the
// local package's "launcher.json"): the same check before parsing as every
// other reader of outside JSON (platform/json_text.h).
#pragma once

#include <string_view>

#include <json/value.h>

#include "platform/json_text.h"

namespace ravo {

// Checks `text` (platform::CheckJsonText), then parses it into `root` with
// jsoncpp's default reader (comments allowed). kOk, or why not: a text that
// fails the check leaves `root` untouched, one the parser refuses (kNotJson)
// leaves what the parser had read into it. Never throws but for lack of
// memory.
platform::JsonTextStatus ParseJsonCppText(std::string_view text, Json::Value& root);

}  // namespace ravo
