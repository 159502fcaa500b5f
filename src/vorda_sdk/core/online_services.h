// Provider contexts: one configuration of the library each (settings,
// discovery environment, the signed-in account, running data, message
// system and registered services). Creating a context starts all sixteen
// services in a fixed order; the library's tick reports and ticks them;
// destroying it shuts them down and frees them. Ids are handed out in
// creation order; a failed or destroyed context leaves its slot empty, and
// lookups by an invalid id answer the library's global fallback records.
//
// Threads: one thread at a time (contexts are created and destroyed on the
// thread that owns the library, ticked on the ticking thread); nothing here
// is locked.
#pragma once

#include <cstdint>

#include "vorda_sdk/core/environment_config.h"
#include "vorda_sdk/core/error_status.h"
#include "vorda_sdk/core/listener_list.h"
#include "vorda_sdk/core/message_system.h"
#include "vorda_sdk/core/sdk_string.h"
#include "vorda_sdk/core/sdk_vector.h"
#include "vorda_sdk/core/shared_data.h"

namespace vorda {

class SubSystem;

struct RegisteredSubSystem {
  SubSystemId id = SubSystemId::Unknown;
  ErrorStatus lastErrorStatus = ErrorStatus::UnknownError;  // what the tick last logged
};

struct ProviderContext {
  ProviderContext(int contextId, const SharedSettings& callerSettings, const EnvironmentConfig& callerEnvironment);

  int id;
  SubSystemTable subSystems;
  MessageSystem messageSystem;
  SharedSubSystemData sharedData;
  AccountInfo accountInfo;
  SdkVector<RegisteredSubSystem> registered;  // in registration order: the order the tick runs them
  SharedSettings settings;
  EnvironmentConfig environment;
};

// Told at the end of StartupAll and ShutdownAll (context) and TickAll (delta, context).
struct CallbackRegistry {
  ListenerList<int> startup;
  ListenerList<int> shutdown;
  ListenerList<float, int> tick;
};

// The library's text of itself, sent in every User-Agent.
inline constexpr const char* kLibraryVersion = "4.3.1";
inline constexpr const char* kLibraryBuild = "0001";

class OnlineServices {
 public:
  // Starts every service (telemetry only with event names); the new id,
  // or -1 when a service failed to start (the context is destroyed again).
  static int CreateContext(const SharedSettings& settings, const EnvironmentConfig& environment,
                           const PlatformProduct& product, const SdkVector<SdkString>& eventNames);
  // Shuts every service down and frees the context; nothing for an empty slot.
  static void DestroyContext(int context);
  // -1 (logged) when there is none.
  static int GetActiveContext();
  // The User-Agent for `applicationId` (null counts as empty); restarts
  // sign-on, which signs a user out. False for an invalid or empty id.
  static bool SetUserAgent(const char* applicationId, int context);
  // The library's tick: reports every service's state changes, stamps the
  // time, then ticks the registered services; a failure is logged once
  // until it changes. True when every service answered Ok.
  static bool TickSubSystems(float deltaSeconds, int context);

  static ErrorStatus StartupAll(const SdkVector<SdkString>& eventNames, int context);
  static bool TickAll(float deltaSeconds, int context);
  static ErrorStatus ShutdownAll(int context);

  // For the service entry points. Registration fails (false) for an
  // invalid context, a service without an id and an id beyond the table.
  static bool RegisterSubSystem(SubSystemId id, SubSystem* service, int context);
  static void UnregisterSubSystem(SubSystemId id, SubSystem* service, int context);

  // The context's record, or the global fallback for an invalid id.
  static SharedSettings& GetSharedSettings(int context);
  static EnvironmentConfig& GetEnvironmentConfig(int context);
  // The context's registered service `id`, or null.
  static SubSystem* FindSubSystem(SubSystemId id, int context);
  static CallbackRegistry& GetCallbackRegistry();
};

// The context's running data, or (with an INFO line) the global one, which
// the first context created starts from.
SharedSubSystemData& getSharedSubSystemData(int context);

}  // namespace vorda
