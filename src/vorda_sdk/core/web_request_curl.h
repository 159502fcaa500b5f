// WebRequest over libcurl's multi interface with OpenSSL. All requests of
// the process share one multi handle and a table of 16 easy handles, set up
// by the first live WebRequestCurl and torn down (curl_global_cleanup
// included) by the last. One Poll drives every transfer in flight.
//
// Every transfer is https only (redirects too, at most 10), verifies peer and
// host, and trusts only the roots the program hands in: the built-in bundle
// and an optional extra PEM. No certificate file, folder or environment
// variable of the machine counts. Connect-to entries map a host to another
// address without changing the URL, SNI or the name check.
//
// Threads: a request is sent and polled on one thread at a time; requests
// may be polled from different threads (the shared state has its own lock,
// always taken after the request's own).
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorda_sdk/core/sdk_string.h"
#include "vorda_sdk/core/web_request.h"

namespace vorda {

// What the program hands the library before any request exists.
struct WebTransportSettings {
  // PEM roots built into the program; must live for the process.
  const char* rootCertificates = nullptr;
  std::size_t rootCertificatesSize = 0;
  SdkString extraCertificates;  // PEM trusted besides the roots, may be empty
  SdkString connectTo;          // "host:port:addr:port" entries, comma-separated
  // A stalled server can't hold a request for ever.
  long connectTimeoutSeconds = 30;
  long lowSpeedLimitBytesPerSecond = 1;  // below this ...
  long lowSpeedTimeSeconds = 60;         // ... for this long, the transfer fails
  long maxRedirects = 10;
  // An answer larger than this fails its transfer (WebRequest::AppendResponseBody).
  std::uint32_t maxResponseBodyBytes = kDefaultResponseBodyLimit;
};

// Replaces the settings; refused (false) while any WebRequestCurl exists.
bool SetWebTransportSettings(const WebTransportSettings& settings);
WebTransportSettings GetWebTransportSettings();

class WebRequestCurl final : public WebRequest {
 public:
  WebRequestCurl();
  ~WebRequestCurl() override;

  bool SendRequest() override;
  bool ResetRequest() override;
  bool Poll() override;
  bool EnableSsl();

  // Whether the shared libcurl state exists (some WebRequestCurl is alive).
  static bool SharedStateActive();

 private:
  bool Configure(void* easy);
  void ReleaseHandle();

  int handle_ = -1;        // index into the shared table while RequestSent
  void* headerList_ = nullptr;  // curl_slist of the transfer, freed with the handle
};

// Initialises the TLS library for the process now. Its exit handler runs in
// the reverse order of registration with the exit-time destructors, so an
// owner that may still shut requests down at exit calls this before it is
// built. Thread-safe; later calls do nothing.
void PrepareWebTransportForExit();

// The CreateWebRequest hook of the program: a new WebRequestCurl in SdkAlloc memory.
WebRequest* CreateWebRequestCurl();

}  // namespace vorda
