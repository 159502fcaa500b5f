#include "services/commerce_fixture.h"

namespace vorda::test {

using ravo::test::FakeOnlineServices;

void CommerceTest::StartSignedIn() {
  nlohmann::json entries = nlohmann::json::array();
  for (const char* name : {"sso", "telemetry", "catalog", "promotions", "promotionsV2"}) {
    entries.push_back(FakeOnlineServices::Endpoint(name));
  }
  AnswerDiscovery(entries);
  StartContext();
  SignIn();
}

std::vector<std::string> CommerceTest::CommandLines() {
  return {std::string("User-Agent: ") + kUserAgent, "Content-Type: application/json", "Cache-Control: no-cache",
          std::string("Authorization: Bearer ") + kAccessToken};
}

ErrorStatus CommerceTest::AnswerOf(SubSystem& service) {
  EXPECT_TRUE(WaitForAnswer(service));
  return service.getErrorStatus();
}

}  // namespace vorda::test
