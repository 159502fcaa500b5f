// The records the services of one provider context share: the settings
// that size and time them, the context's running data (time of the current
// tick, application id, User-Agent) and the signed-in account, whose JSON
// form every service receives when the account changes.
//
// Plain records: used by the thread that drives the library; not locked.
#pragma once

#include <cstdint>

#include "vorda_sdk/core/sdk_string.h"

namespace vorda {

class JsonObject;

// Copied by value. The unread values are carried along unchanged.
struct SharedSettings {
  SdkString name{"Default"};
  std::int32_t maxSubSystems = 30;              // size of the subsystem table and the broadcast range
  std::int32_t setting2 = 30;
  std::int32_t tokenRefreshMarginSeconds = 60;
  std::int32_t entitlementsCapacity = 100;
  std::int32_t maxLegalDocuments = 5;
  std::int32_t setting6 = 10;
  std::int32_t flushTimeoutSeconds = 60;
  std::int32_t setting8 = 60;
  std::int32_t telemetrySampling = 100;         // values 9 to 14: the telemetry limits, in this order
  std::int32_t telemetryMaxQueueGroups = 5;
  std::int32_t telemetryMaxQueues = 10;
  std::int32_t telemetryMaxEvents = 100;
  std::int32_t telemetryLimit13 = 50;
  std::int32_t telemetryMaxQueuedEvents = 500;
  bool setting15 = false;
  std::int32_t setting16 = 0;
  std::int32_t setting17 = 60;
};

struct SharedSubSystemData {
  std::int64_t currentTime = 0;  // whole seconds since 1970 at the last tick
  std::uint32_t tickCount = 0;   // library ticks since the context was created
  SdkString applicationId;
  SdkString userAgent;
  SdkString locale;              // nothing sets it; sent as the legal documents' locale
};

struct AccountInfo {
  SdkString accountId;
  SdkString parentAccountId;
  std::int32_t accountType = 0;
  SdkString applicationAuthorizationHeaderString;  // "Application " + application id
  SdkString bearerAuthorizationHeaderString;       // "Bearer " + access token once signed in
  bool isBanned = false;
  bool isLinked = false;
  bool isLoggedIn = false;
  std::int64_t accessTokenExpirationTime = 0;      // in the seconds of currentTime
  bool isInitialized = false;

  // Signed out, for `applicationId` (null counts as empty).
  void Reset(const char* applicationId);
  // Writes the ten members under their own names; true when every write succeeded.
  bool ToJson(JsonObject& object) const;
  // All ten keys with their types, or nothing changes and the answer is false.
  bool FromJson(JsonObject& object);
};

}  // namespace vorda
