// The transfer settings that every HTTPS request of the program uses, in one
// place so no caller can forget one: peer and host verification always on,
// redirects only to https and at most 10, a 30 s connect time-out, an abort
// below 1 byte/s for 60 s (a stalled server can't hang a hidden process), no
// signals. Trust is the root bundle built into the program plus the optional
// extra CA file (RAVO_EXTRA_CA_FILE), never the machine's own store;
// RAVO_CONNECT_TO maps a host:port to another address
// without changing the URL, SNI or the name check.
#pragma once

#include <curl/curl.h>

#include <string>

#include "foundation/deployment_settings.h"

namespace ravo {

// The bounds of one transfer. Tests shorten them; production keeps the defaults.
struct TransferLimits {
  long connectTimeoutSeconds = 30;
  long lowSpeedBytesPerSecond = 1;  // below this ...
  long lowSpeedSeconds = 60;        // ... for this long, the transfer is aborted
  long maxRedirects = 10;
};

// Applies the settings to an easy handle and owns what the handle points to
// (the connect-to list, the extra CA text) until it dies: keep it alive until
// curl_easy_cleanup. Not copyable.
class SecureTransfer {
 public:
  SecureTransfer(CURL* curl, const DeploymentSettings& settings, const TransferLimits& limits);
  ~SecureTransfer();
  SecureTransfer(const SecureTransfer&) = delete;
  SecureTransfer& operator=(const SecureTransfer&) = delete;

 private:
  curl_slist* connectTo_ = nullptr;
  std::string extraCaPem_;  // read once per transfer; added to each TLS context's store with the built-in roots
};

// One part of a parsed URL as text; empty when the URL has no such part.
std::string UrlPart(CURLU* url, CURLUPart part);

}  // namespace ravo
