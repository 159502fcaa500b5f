/*
 * Fixture bodies that put the program's library hooks in front of the fake services and take them
 * away again. The constructor writes the fake CA to a PEM in the temp directory and installs the
 * hooks with it and the fake's connect-to entries. The destructor stops the server, restores the
 * hooks saved at construction and resets transport settings. NewRequest and PollUntilDone build
 * and drive single requests through the installed hooks.
 */
#include "fake_services_fixture.h"

#include <thread>

#include "foundation/deployment_settings.h"
#include "support/test_time.h"
#include "vorda_sdk/core/sdk_utils.h"
#include "vorda_sdk/core/web_request_curl.h"
#include "yorl/library_hooks.h"

namespace vorda::test {

void WebRequestDeleter::operator()(WebRequest* request) const { SdkDelete(request); }

// original_ is captured in the initializer list, before the body installs anything, so the
// destructor restores the hooks in place before the test.
FakeServicesTest::FakeServicesTest() : original_(InstalledSdkHooks()) {
  caFile_ = temp() / "services-ca.pem";
  ravo::test::WriteFile(caFile_, ca_.CertificatePem());
  InstallProgramHooks(caFile_.string(), services_.ConnectTo());
}

FakeServicesTest::~FakeServicesTest() {
  services_.Server().Stop();
  InstallSdkHooks(original_);
  // Resets the transport settings to defaults, undoing the stretched connect time-out set by
  // InstallProgramHooks.
  SetWebTransportSettings(WebTransportSettings{});
}

void FakeServicesTest::InstallProgramHooks(const std::string& extraCaFile, const std::string& connectTo) {
  ravo::DeploymentSettings settings;
  settings.extraCaFile = extraCaFile;
  settings.connectTo = connectTo;
  EXPECT_TRUE(ravo::InstallYorlHooks(settings));
  // Sixteen TLS handshakes at once under a sanitizer on a busy machine can
  // outlast a real connect time-out; the tests' time setting stretches it.
  WebTransportSettings transport = GetWebTransportSettings();
  transport.connectTimeoutSeconds = ravo::test::LimitSeconds(static_cast<int>(transport.connectTimeoutSeconds));
  EXPECT_TRUE(SetWebTransportSettings(transport));
  SdkHooks hooks = InstalledSdkHooks();
  // The recorder keeps every level, the program's filter with it.
  hooks.logPrintf = &LogRecorder::Printf;
  hooks.logAdapter = &LogRecorder::Adapter;
  hooks.logLevelWritten = nullptr;
  InstallSdkHooks(hooks);
}

// On a null request the EXPECT fails the test but an empty pointer is still returned, so callers
// must check it before use.
WebRequestPtr FakeServicesTest::NewRequest(WebRequestMethod method, const std::string& url) {
  WebRequestPtr request(CreateWebRequest());
  EXPECT_TRUE(request);
  if (request) {
    request->SetMethod(method);
    request->SetUrl(url.c_str());
  }
  return request;
}

bool FakeServicesTest::PollUntilDone(WebRequest& request, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + ravo::test::Limit(limit);
  // The deadline is checked before each poll, and a status that is already past RequestSent
  // returns true without polling; the 1 ms sleep keeps the loop from spinning.
  while (request.GetStatus() == WebRequestStatus::RequestSent) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    request.Poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vorda::test
