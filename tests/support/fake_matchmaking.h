// Matchmaking routes for the fake online services: the create route of the
// "matchmaker" endpoint, and match-status streams under a front end on the
// services host. A stream is JSON lines sent as chunks of any size and
// delay, so lines can arrive cut anywhere; the scripted response can also
// stall or drop the connection after some bytes (stallAfter, closeAfter).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "support/https_server.h"

namespace ravo::test {

inline constexpr const char* kMatchRequestsPath = "/matchmaker/v1/match-requests";

// "https://services.ravo.example/matchmaking-front/": the front end tests hand a context.
std::string MatchmakingFrontEnd();
// The path of the status stream of a match request id as sent (percent-encoded).
std::string MatchStatusPath(const std::string& encodedId);
// 200 with {"match_request_id": id}.
ScriptedResponse MatchCreateAnswer(const std::string& id);
// 200 with each line followed by a line feed, chunked in `chunkSize` bytes `chunkDelay` apart.
ScriptedResponse MatchStatusStream(const std::vector<std::string>& lines, std::size_t chunkSize,
                                   std::chrono::milliseconds chunkDelay = std::chrono::milliseconds(0));

}  // namespace ravo::test
