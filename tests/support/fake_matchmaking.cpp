/*
 * Builds the matchmaking URLs and scripted answers that tests hand to the fake online services.
 */
#include "support/fake_matchmaking.h"

#include <nlohmann/json.hpp>

#include "support/fake_online_services.h"

namespace ravo::test {

namespace {

constexpr const char* kFrontEndPath = "/matchmaking-front/";

}  // namespace

std::string MatchmakingFrontEnd() { return std::string("https://") + FakeOnlineServices::kServicesHost + kFrontEndPath; }

// The parentheses make the right side a std::string first; adding two string-literal pointers
// would not compile.
std::string MatchStatusPath(const std::string& encodedId) { return kFrontEndPath + ("match-request/" + encodedId); }

ScriptedResponse MatchCreateAnswer(const std::string& id) {
  return FakeOnlineServices::JsonAnswer({{"match_request_id", id}});
}

ScriptedResponse MatchStatusStream(const std::vector<std::string>& lines, std::size_t chunkSize,
                                   std::chrono::milliseconds chunkDelay) {
  ScriptedResponse response;
  response.headers = {{"Content-Type", "application/json"}};
  // Each line gets a trailing line feed, so lines a and b give a body of a, line feed, b, line
  // feed.
  for (const std::string& line : lines) response.body += line + "\n";
  response.chunked = true;
  response.chunkSize = chunkSize;
  response.chunkDelay = chunkDelay;
  return response;
}

}  // namespace ravo::test
