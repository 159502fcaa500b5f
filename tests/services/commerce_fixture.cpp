/*
 * Defines the commerce fixture's helpers: the four header lines every command sends, a reply
 * holding a status and body exactly as given, and an answer wait that returns the stored status
 * without ticking.
 */
#include "services/commerce_fixture.h"

namespace vorda::test {

std::vector<std::string> CommerceTest::CommandLines() {
  return {std::string("User-Agent: ") + kUserAgent, "Content-Type: application/json", "Cache-Control: no-cache",
          std::string("Authorization: Bearer ") + kAccessToken};
}

ravo::test::ScriptedResponse CommerceTest::Reply(int status, const std::string& body) {
  ravo::test::ScriptedResponse reply;
  reply.status = status;
  reply.body = body;
  return reply;
}

ErrorStatus CommerceTest::AnswerOf(SubSystem& service) {
  EXPECT_TRUE(WaitForAnswer(service));
  return service.getErrorStatus();
}

}  // namespace vorda::test
