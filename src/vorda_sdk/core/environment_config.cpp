/*
 * Supplies the default environment that Discovery builds its endpoint from, plus a fixed table of
 * platform products. The constructor fills in the defaults and numbers the products. BuildBaseUrl
 * joins scheme, host and path into the discovery base URL.
 */
#include "vorda_sdk/core/environment_config.h"

namespace vorda {

namespace {

struct KnownProduct {
  const char* platformName;
  const char* productId;
};

constexpr KnownProduct kKnownProducts[] = {
    {"FullTarvi", "7f3b9e5a1d6c2f0b1e4a7d3c9f5b8e6d"}, {"Developer", "7f3b9e5a1d6c2f0b1e4a7d3c9f5b8e6d"},
    {"Xbox", "2e8c4a0d6f1b7e3c9a5d2f8b4e0c6a1f"},      {"PS4", "c3a9e5b1f7d2c8a4e0b6f2d8c4a0e6b3"},
    {"Switch", "8c4f0b6e3a9d5c1f7b2e8a4d0c6f2b9e"},    {"Epic", "a8e4c0f6b2d9a5e1c7f3b0d4a9e5c1f7"},
    {"Steam", "5b1d7f3c9e0a6b2d8f4c5a1e7b3d9f0c"},     {"Stadia", "b6f2a9d5c1e7b3f0a4d8c2e9b5f1a7d4"},
    {"GameCenter", "d0a6c2e8f4b1d7a3c9e5f0b6d2a8c4e1"}, {"Android", "3b7f1d5a9c2e6b0f4d8a3c7e1b5f9d2a"},
    {"Trusted", "e9d3b7f1a5c0e4d8b2f6a1c5e9d3b7f0"},
};

}  // namespace

EnvironmentConfig::EnvironmentConfig()
    : name("Default"), scheme("https"), host(kDefaultDiscoveryHost), path("/discovery/v1") {
  std::int32_t number = 0;
  for (const KnownProduct& known : kKnownProducts) {
    PlatformProduct product;
    product.platformName = known.platformName;
    product.productId = known.productId;
    // Numbers follow table order from zero: FullTarvi 0, Developer 1, Xbox 2 … Trusted 10.
    // Reordering the table renumbers the platforms.
    product.platformNumber = number++;
    products.push_back(product);
  }
}

SdkString EnvironmentConfig::BuildBaseUrl() const {
  SdkString url;
  url.reserve(1024);
  url.append(scheme.c_str());
  url.append("://");
  url.append(host.c_str());
  url.append(path.c_str());
  return url;
}

}  // namespace vorda
