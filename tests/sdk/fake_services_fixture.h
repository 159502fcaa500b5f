// A test with the program's library hooks installed against the loopback
// fake of the online services: its CA handed in as the extra CA file, its
// hosts reached through connect-to entries, and every library log line
// recorded. Requests come from the CreateWebRequest hook.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "sdk_test_support.h"
#include "support/fake_online_services.h"
#include "support/test_machine.h"
#include "vorda_sdk/core/web_request.h"

namespace vorda::test {

struct WebRequestDeleter {
  void operator()(WebRequest* request) const;
};
using WebRequestPtr = std::unique_ptr<WebRequest, WebRequestDeleter>;

class FakeServicesTest : public ravo::test::MachineTest {
 protected:
  FakeServicesTest();
  ~FakeServicesTest() override;

  // Installs the program's hooks anew (only while no request exists).
  void InstallProgramHooks(const std::string& extraCaFile, const std::string& connectTo);
  // A configured request of the CreateWebRequest hook.
  static WebRequestPtr NewRequest(WebRequestMethod method, const std::string& url);
  // Polls until the request leaves RequestSent; false when `limit`
  // (stretched by RAVO_TEST_TIME_SCALE) passes first.
  static bool PollUntilDone(WebRequest& request, std::chrono::seconds limit = std::chrono::seconds(30));

  ravo::test::TestCertificateAuthority ca_;
  ravo::test::FakeOnlineServices services_{ca_};
  std::filesystem::path caFile_;

 private:
  SdkHooks original_;
};

}  // namespace vorda::test
