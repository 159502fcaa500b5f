// Where a provider context finds its services: the discovery endpoint
// (scheme, host, path) and the platform products the library knows, and
// the product of the application itself. Plain records, copied by value.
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
};

// The discovery host the library falls back to; deployments always set their own.
inline constexpr const char* kDefaultDiscoveryHost = "discovery.ravo.example";

}  // namespace vorda
