// The script of the HTTPS test server as a program (tools/https_server): one
// JSON object {"names": [...], "routes": {"/path": [response, ...]}}, each
// response an object whose members name the ScriptedResponse fields. The
// program reads it; tests write it from the same responses they script in
// process.
#pragma once

#include <nlohmann/json.hpp>

#include "support/https_server.h"

namespace ravo::test {

// A response of the script: "status", "headers" ([[name, value], ...]),
// "body" or "body_file", "redirect", "date" (a chosen value), "date_mode"
// ("now", "chosen", "absent", "lower"), "chunked", "chunk_size", "delay_ms",
// "chunk_delay_ms", "stall_after", "close_after", "ranges". Missing members
// keep the defaults. Throws nlohmann::json::exception for a member of the wrong type.
ScriptedResponse ScriptedResponseFromJson(const nlohmann::json& response);

// The same response as a script member; ScriptedResponseFromJson gives it back.
nlohmann::json ScriptedResponseToJson(const ScriptedResponse& response);

}  // namespace ravo::test
