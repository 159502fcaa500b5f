// The identity of a Steam start and the argument prefix of a relaunched copy.
#pragma once

#include <string>

#include "platform/types.h"

namespace ravo {

// Streaming and big-picture flags, Steam user id and app id of a Steam start;
// all empty for other storefronts.
struct SteamLaunchIdentity {
  std::string Streaming;
  std::string BigPicture;
  std::string SteamUserId;
  std::string AppId;
};

SteamLaunchIdentity CollectSteamIdentity(const std::string& storefront);

// The storefront prefix that a relaunched copy receives before "--".
platform::WString BuildLauncherArguments(const std::string& storefront);

}  // namespace ravo
