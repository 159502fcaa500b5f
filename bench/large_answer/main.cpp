// bench_large_answer <url> <bytes | refused>
//
// Fetches one answer with the online-services library's web request, with the
// program's hooks (trust and connect-to from RAVO_EXTRA_CA_FILE and
// RAVO_CONNECT_TO), polling as the job worker does, and checks the outcome:
// an answer of exactly <bytes>, or a transfer refused for passing the answer
// size limit. Exit 0 when it matches, 1 otherwise. Run by run.sh.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "foundation/deployment_settings.h"
#include "vorda_sdk/core/sdk_hooks.h"
#include "vorda_sdk/core/sdk_utils.h"
#include "vorda_sdk/core/web_request.h"
#include "yorl/library_hooks.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_large_answer URL BYTES|refused\n");
    return 2;
  }
  const std::string expected = argv[2];
  if (!ravo::InstallYorlHooks(ravo::DeploymentSettings::Current())) return 1;
  vorda::WebRequest* request = vorda::CreateWebRequest();
  if (!request || !request->SetMethod(vorda::WebRequestMethod::Get) || !request->SetUrl(argv[1]) ||
      !request->SendRequest()) {
    return 1;
  }
  while (request->GetStatus() == vorda::WebRequestStatus::RequestSent) {
    request->Poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const bool refused = request->GetStatus() == vorda::WebRequestStatus::ResponseFailed;
  const bool matches = expected == "refused"
                           ? refused && request->GetResponseBodySize() == 0
                           : !refused && request->GetResponseBodySize() == std::strtoul(expected.c_str(), nullptr, 10);
  vorda::SdkDelete(request);
  return matches ? 0 : 1;
}
