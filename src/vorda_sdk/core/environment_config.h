// Where a provider context finds its services: the discovery endpoint
// (scheme, host, path), the platform products the library knows, the
// product of the application itself and the matchmaking front end. Plain
// records, copied by value.
#pragma once

#include <cstdint>

#include "vorda_sdk/core/sdk_string.h"
#include "vorda_sdk/core/sdk_vector.h"

namespace vorda {

struct PlatformProduct {
  SdkString platformName;
  SdkString productId;  // 32 lower-case hex digits; for the application's own product, its id
  std::int32_t platformNumber = 0;
};

// The matchmaking front end the library falls back to; deployments set their own.
inline constexpr const char* kDefaultMatchmakingFrontEnd = "https://matchmaking.ravo.example/";

struct EnvironmentConfig {
  // "Default", "https", the built-in discovery host, "/discovery/v1" and the
  // eleven known platform products.
  EnvironmentConfig();

  // scheme + "://" + host + path.
  SdkString BuildBaseUrl() const;

  SdkString name;
  SdkString scheme;
  SdkString host;
  SdkString path;
  SdkVector<PlatformProduct> products;
  // The base URL of the match-status stream: not discovered but fixed per
  // deployment. It receives the bearer token, so the matchmaker uses it only
  // when it begins "https://" and ends with "/".
  SdkString matchmakingFrontEnd{kDefaultMatchmakingFrontEnd};
};

// The discovery host the library falls back to; deployments always set their own.
inline constexpr const char* kDefaultDiscoveryHost = "discovery.ravo.example";

}  // namespace vorda
