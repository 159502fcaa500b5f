/*
 * Keeps the process-wide table of provider contexts and drives every built-in service through
 * them. CreateContext builds a ProviderContext, points VordaServices at its message system, shared
 * data and account info, sets its User-Agent, then StartupAll starts the services in kStartOrder.
 * TickSubSystems runs TickAll over kTickOrder before ticking the services registered into the
 * context, and DestroyContext runs ShutdownAll in kTickOrder before repointing VordaServices at
 * the Library fallbacks and freeing the record. Invalid ids resolve through ContextAt to null, so
 * lookups answer the Library's records instead.
 */
#include "vorda_sdk/core/online_services.h"

#include "vorda_sdk/core/sdk_hooks.h"
#include "vorda_sdk/core/service_entry_points.h"
#include "vorda_sdk/core/single_sign_on.h"
#include "vorda_sdk/core/sub_system.h"
#include "vorda_sdk/core/vorda_services.h"

namespace vorda {

namespace {

// One row of a service table: a log name and the namespace's three entry points, each called with
// the context id; isTelemetry marks the row that StartupAll, TickAll and ShutdownAll treat
// specially.
struct ServiceEntry {
  const char* name;  // the namespace, as the log lines print it
  ErrorStatus (*startup)(int context);
  bool (*tick)(float deltaSeconds, int context);
  ErrorStatus (*shutdown)(int context, bool destroyNow);
  bool isTelemetry;
};

// Stringises the namespace for the log name, e.g. VORDA_SERVICE_ENTRY(sso) gives a row named "sso"
// over sso::startup, sso::tick and sso::shutdown; every row it makes has isTelemetry false.
#define VORDA_SERVICE_ENTRY(ns) ServiceEntry{#ns, &ns::startup, &ns::tick, &ns::shutdown, false}
// Started only for contexts with event names.
constexpr ServiceEntry kTelemetry{"telemetry", &telemetry::startup, &telemetry::tick, &telemetry::shutdown, true};

// Token refresh starts before sign-on, so sign-on's first account broadcast reaches it.
constexpr ServiceEntry kStartOrder[] = {
    VORDA_SERVICE_ENTRY(discovery),    VORDA_SERVICE_ENTRY(ssoRefresh),        VORDA_SERVICE_ENTRY(sso),
    VORDA_SERVICE_ENTRY(ssoLegalDocuments), VORDA_SERVICE_ENTRY(ssoHeartBeat), VORDA_SERVICE_ENTRY(entitlements),
    VORDA_SERVICE_ENTRY(ssoAccountLinking), kTelemetry,                        VORDA_SERVICE_ENTRY(catalog),
    VORDA_SERVICE_ENTRY(wallets),      VORDA_SERVICE_ENTRY(purchasing),        VORDA_SERVICE_ENTRY(promo),
    VORDA_SERVICE_ENTRY(promov2),      VORDA_SERVICE_ENTRY(matchmaker),        VORDA_SERVICE_ENTRY(cloudData),
    VORDA_SERVICE_ENTRY(ssoAccountCreation),
};

// Ticks and shutdowns run in this order.
constexpr ServiceEntry kTickOrder[] = {
    VORDA_SERVICE_ENTRY(discovery),    VORDA_SERVICE_ENTRY(sso),               VORDA_SERVICE_ENTRY(ssoRefresh),
    VORDA_SERVICE_ENTRY(ssoLegalDocuments), VORDA_SERVICE_ENTRY(ssoHeartBeat), VORDA_SERVICE_ENTRY(entitlements),
    VORDA_SERVICE_ENTRY(ssoAccountLinking), kTelemetry,                        VORDA_SERVICE_ENTRY(catalog),
    VORDA_SERVICE_ENTRY(wallets),      VORDA_SERVICE_ENTRY(purchasing),        VORDA_SERVICE_ENTRY(promo),
    VORDA_SERVICE_ENTRY(promov2),      VORDA_SERVICE_ENTRY(matchmaker),        VORDA_SERVICE_ENTRY(cloudData),
    VORDA_SERVICE_ENTRY(ssoAccountCreation),
};

#undef VORDA_SERVICE_ENTRY

// StartupAll prints these one per line under its config banner, with the same fixed text for every
// context.
constexpr const char* kConfigLines[] = {
    "\tDiscovery enabled",  "\tSingleSignOn enabled", "\tSsoRefresh enabled",        "\tSsoLegalDocuments enabled",
    "\tSsoHeartBeat enabled", "\tEntitlements enabled", "\tSsoAccountLinking enabled", "\tTelemetry enabled",
    "\tCatalog enabled",    "\tWallets enabled",      "\tPurchasing enabled",        "\tPromo enabled",
    "\tPromoV2 enabled",    "\tMatchmaker enabled",   "\tCloudData enabled",         "\tSsoAccountCreation enabled",
};

// maxSubSystems 0, so the Library's fallback table noServices is built with no service slots.
SharedSettings WithoutSlots() {
  SharedSettings settings;
  settings.maxSubSystems = 0;
  return settings;
}

// Process-wide, built on first use and never destroyed: a context may still
// be alive when the process ends.
struct Library {
  // Indexed by context id; ids are never reused, so a failed or destroyed context leaves a null
  // slot and the vector only grows.
  SdkVector<ProviderContext*> contexts;
  // The most recently created context, or -1 once that context is destroyed; destroying any other
  // context leaves it unchanged.
  int activeContext = -1;
  // Set by StartupAll when it starts telemetry and cleared by ShutdownAll; one flag for all
  // contexts, which decides whether TickAll ticks telemetry and ShutdownAll shuts it down.
  bool telemetryStarted = false;
  // The fallback records for invalid ids, and what VordaServices points at
  // once the context it pointed at is destroyed.
  SharedSubSystemData sharedData;
  // Takes VordaServices' account pointer when the context it pointed at is destroyed.
  AccountInfo accountInfo;
  // The records GetSharedSettings and GetEnvironmentConfig hand back for an invalid id; callers
  // get references, so a write through one changes what every later invalid lookup sees.
  SharedSettings settings;
  EnvironmentConfig environment;
  // noServices is declared before messageSystem, so it is built first and messageSystem's pointer
  // refers to a constructed member.
  SubSystemTable noServices{WithoutSlots()};
  MessageSystem messageSystem{&noServices};
  // Shared by all contexts; each notify carries the context id so listeners can tell them apart.
  CallbackRegistry callbacks;
};

// Binding a reference to a leaked heap object keeps the Library out of exit-time destruction; the
// language initialises the local static once, even with concurrent first calls.
Library& Lib() {
  static Library& library = *new Library;
  return library;
}

// The context with id `context`, or null; an id beyond the table is logged.
ProviderContext* ContextAt(int context) {
  Library& lib = Lib();
  // Negative ids, -1 included, give null without a log line, so the "no context" value stays
  // quiet.
  if (context < 0) return nullptr;
  // The cast makes the comparison unsigned against the size: with three contexts created, id 3
  // logs and gives null, while id 1 after its destroy gives null silently from its empty slot.
  if (static_cast<std::uint32_t>(context) >= lib.contexts.size()) {
    SdkLogPrintf(kSdkLogError, "Invalid Context: %d", context);
    return nullptr;
  }
  return lib.contexts[static_cast<std::uint32_t>(context)];
}

}  // namespace

// messageSystem is built over this context's own subSystems, which the member order constructs
// first.
ProviderContext::ProviderContext(int contextId, const SharedSettings& callerSettings,
                                 const EnvironmentConfig& callerEnvironment)
    : id(contextId),
      subSystems(callerSettings),
      messageSystem(&subSystems),
      settings(callerSettings),
      environment(callerEnvironment) {}

// The id is the slot count before the push: after two creates and one destroy the next id is 2.
// The new context becomes active and VordaServices moves to its records before SetUserAgent and
// StartupAll, so services starting up reach this context.
int OnlineServices::CreateContext(const SharedSettings& settings, const EnvironmentConfig& environment,
                                  const PlatformProduct& product, const SdkVector<SdkString>& eventNames) {
  Library& lib = Lib();
  const auto id = static_cast<int>(lib.contexts.size());
  auto* context = SdkNew<ProviderContext>(id, settings, environment);
  lib.activeContext = id;
  lib.contexts.push_back(context);
  // Only the first context takes over what was written into the global shared data before any
  // context existed (see getSharedSubSystemData); later contexts start from default data.
  if (id == 0) context->sharedData = lib.sharedData;
  VordaServices::setMessageSystem(&context->messageSystem);
  VordaServices::setSharedData(&context->sharedData);
  VordaServices::setAccountInfo(&context->accountInfo);
  // Must follow push_back: SetUserAgent finds the context through ContextAt, stores the product id
  // and restarts sign-on for this id.
  SetUserAgent(product.productId.c_str(), id);
  // Stamped here, replacing any time the copied global data carried.
  context->sharedData.currentTime = SdkWallClockSeconds();
  context->sharedData.tickCount = 0;
  // A startup failure destroys the context again, which empties its slot and sets activeContext to
  // -1, so the return below gives -1; otherwise it gives id.
  if (StartupAll(eventNames, id) != ErrorStatus::Ok) DestroyContext(id);
  return lib.activeContext;
}

// Services shut down first, while VordaServices still points at this context's records; each
// replace then names one of the record's members and its Library fallback before the record is
// freed.
void OnlineServices::DestroyContext(int context) {
  Library& lib = Lib();
  // An unknown or already destroyed id does nothing.
  ProviderContext* record = ContextAt(context);
  if (!record) return;
  ShutdownAll(context);
  // Nothing may keep pointing at the records freed here.
  VordaServices::replace(&record->accountInfo, &lib.accountInfo);
  VordaServices::replace(&record->messageSystem, &lib.messageSystem);
  VordaServices::replace(&record->sharedData, &lib.sharedData);
  // Nulled, never erased, so other contexts keep their ids.
  lib.contexts[static_cast<std::uint32_t>(context)] = nullptr;
  SdkDelete(record);
  // Destroying a context while none is active is logged after the destroy has already run; only
  // destroying the active context clears activeContext.
  if (lib.activeContext == -1) {
    SdkLogPrintf(kSdkLogError, "No Active Context or Context is Invalid");
  } else if (lib.activeContext == context) {
    lib.activeContext = -1;
  }
}

int OnlineServices::GetActiveContext() {
  const int active = Lib().activeContext;
  if (active == -1) SdkLogPrintf(kSdkLogError, "No Active Context or Context is Invalid");
  return active;
}

// Builds a fixed client prefix, kLibraryVersion, then the application id in parentheses, e.g. id
// "game" ends the text with "<version> (game)". The id and User-Agent land in the context's shared
// data before sso::restart, so the restarted sign-on sees them. Only an invalid context gives
// false.
bool OnlineServices::SetUserAgent(const char* applicationId, int context) {
  ProviderContext* record = ContextAt(context);
  if (!record) return false;
  record->sharedData.applicationId = applicationId;
  SdkString userAgent("Tarvi Braxel Client ");
  userAgent.append(kLibraryVersion);
  userAgent.append(" (");
  userAgent.append(applicationId);
  userAgent.append(")");
  record->sharedData.userAgent = userAgent;
  sso::restart(context);
  return true;
}

// TickAll runs before the context is looked up, so an invalid id still ticks the built-in
// services; time and tick count go through VordaServices into whatever shared data it points at.
bool OnlineServices::TickSubSystems(float deltaSeconds, int context) {
  TickAll(deltaSeconds, context);
  const bool stamped = VordaServices::setCurrentTime(SdkWallClockSeconds()) && VordaServices::incrementTickCount();
  ProviderContext* record = ContextAt(context);
  // A failed stamp or an invalid context gives false without ticking registered services.
  if (!stamped || !record) return false;
  bool allOk = true;
  // Registered services tick in registration order; an id past the table is logged and skipped on
  // every tick, a null slot skipped silently.
  for (RegisteredSubSystem& entry : record->registered) {
    const auto index = static_cast<std::uint32_t>(entry.id);
    if (index >= record->subSystems.size()) {
      SdkLogPrintf(kSdkLogError, "The subSystemIdentifier is out of range!");
      continue;
    }
    SubSystem* service = record->subSystems.get(index);
    if (!service) continue;
    const ErrorStatus status = service->tick(deltaSeconds);
    if (status != ErrorStatus::Ok) {
      allOk = false;
      // Once per new failure: a persisting one is not logged again.
      if (!service->isRecoverableError() && status != entry.lastErrorStatus) {
        SdkLogPrintf(kSdkLogError, "OnlineServices::TickSubSystems : ErrorStatus = %d SubSystemId = %d (%s)",
                     static_cast<int>(status), static_cast<int>(entry.id), service->getName());
      }
    }
    // Recorded on every tick, Ok included, so a failure that clears and comes back is logged
    // again: statuses E, E, Ok, E log the first and the last.
    entry.lastErrorStatus = status;
  }
  return allOk;
}

// Every row gets its startup call even after a failure; the result is the first failing status,
// which also raises an assertion line. Startup listeners are told whatever the result.
ErrorStatus OnlineServices::StartupAll(const SdkVector<SdkString>& eventNames, int context) {
  Library& lib = Lib();
  SdkLogPrintf(kSdkLogInfo, "=== Library Config ===");
  SdkLogPrintf(kSdkLogInfo, "\tVersion: %s:%s", kLibraryVersion, kLibraryBuild);
  for (const char* line : kConfigLines) SdkLogPrintf(kSdkLogInfo, "%s", line);
  ErrorStatus result = ErrorStatus::Ok;
  for (const ServiceEntry& entry : kStartOrder) {
    ErrorStatus status;
    // Without event names telemetry is skipped; otherwise each name is registered under its
    // position, e.g. names {"a", "b"} get indices 0 and 1, before telemetry::startup.
    if (entry.isTelemetry) {
      if (eventNames.empty()) continue;
      for (std::uint32_t index = 0; index < eventNames.size(); ++index) {
        telemetry::registerEvent(index, eventNames[index].c_str(), lib.activeContext);
      }
      status = telemetry::startup(context);
      // Set even when telemetry's startup failed, so TickAll and ShutdownAll still call it.
      lib.telemetryStarted = true;
    } else {
      status = entry.startup(context);
    }
    if (status != ErrorStatus::Ok) {
      SdkLogPrintf(kSdkLogError, "Error in %s::startup", entry.name);
      // Only the first failure is kept; later ones are logged by name only.
      if (result == ErrorStatus::Ok) result = status;
    }
  }
  if (result != ErrorStatus::Ok) {
    SdkLogPrintf(kSdkLogError, "Some subsystems failed to start correctly");
    SdkAssertFailed("false");
  }
  lib.callbacks.startup.notify(context);
  return result;
}

// Keeps ticking after a failing row; tick listeners are told before the failure summary, whether
// or not any row failed.
bool OnlineServices::TickAll(float deltaSeconds, int context) {
  Library& lib = Lib();
  bool result = true;
  for (const ServiceEntry& entry : kTickOrder) {
    if (entry.isTelemetry && !lib.telemetryStarted) continue;
    if (!entry.tick(deltaSeconds, context)) {
      SdkLogPrintf(kSdkLogError, "Error in %s::tick", entry.name);
      result = false;
    }
  }
  lib.callbacks.tick.notify(deltaSeconds, context);
  if (!result) {
    SdkLogPrintf(kSdkLogError, "Some subsystems failed to tick correctly");
    SdkAssertFailed("false");
  }
  return result;
}

// destroyNow is always true. Like startup, every row is called and the first failing status
// returned; listeners hear of it before the summary line, and no assertion is raised here.
ErrorStatus OnlineServices::ShutdownAll(int context) {
  Library& lib = Lib();
  ErrorStatus result = ErrorStatus::Ok;
  for (const ServiceEntry& entry : kTickOrder) {
    ErrorStatus status = ErrorStatus::Ok;
    if (entry.isTelemetry) {
      // Telemetry is shut only if it started, and the flag is cleared either way.
      if (lib.telemetryStarted) status = entry.shutdown(context, true);
      lib.telemetryStarted = false;
    } else {
      status = entry.shutdown(context, true);
    }
    if (status != ErrorStatus::Ok) {
      SdkLogPrintf(kSdkLogError, "Error in %s::shutdown", entry.name);
      if (result == ErrorStatus::Ok) result = status;
    }
  }
  lib.callbacks.shutdown.notify(context);
  if (result != ErrorStatus::Ok) SdkLogPrintf(kSdkLogError, "Some subsystems failed to shutdown correctly");
  return result;
}

// Records id in the tick list first, then fills the table slot named by the service's own
// getSubSystemId, not by id; slot 0 (no id set) and a slot at or past the table size are refused,
// and the tick-list entry stays.
bool OnlineServices::RegisterSubSystem(SubSystemId id, SubSystem* service, int context) {
  ProviderContext* record = ContextAt(context);
  if (!record) return false;
  // UnknownError is the baseline TickSubSystems compares new failures with.
  record->registered.push_back(RegisteredSubSystem{id, ErrorStatus::UnknownError});
  const auto index = static_cast<std::uint32_t>(service->getSubSystemId());
  if (index == 0) {
    SdkLogPrintf(kSdkLogError, "The SubSystem can not be registered before setting it's 'Service Identity' !");
    return false;
  }
  if (index >= record->subSystems.size()) {
    SdkLogPrintf(kSdkLogError, "Maximum number of SubSystems exceeded!");
    return false;
  }
  record->subSystems.set(index, service);
  return true;
}

// Removes only the first tick-list entry with id, then empties the slot named by the service's own
// id; an id with no entry changes nothing.
void OnlineServices::UnregisterSubSystem(SubSystemId id, SubSystem* service, int context) {
  ProviderContext* record = ContextAt(context);
  if (!record) return;
  for (RegisteredSubSystem* entry = record->registered.begin(); entry != record->registered.end(); ++entry) {
    if (entry->id != id) continue;
    record->registered.erase(entry);
    const auto index = static_cast<std::uint32_t>(service->getSubSystemId());
    if (index >= record->subSystems.size()) {
      SdkLogPrintf(kSdkLogError, "Subsystem index is our of range");
    } else {
      record->subSystems.set(index, nullptr);
    }
    // Returning right after erase keeps the loop away from the invalidated iterator.
    return;
  }
}

SharedSettings& OnlineServices::GetSharedSettings(int context) {
  ProviderContext* record = ContextAt(context);
  return record ? record->settings : Lib().settings;
}

EnvironmentConfig& OnlineServices::GetEnvironmentConfig(int context) {
  ProviderContext* record = ContextAt(context);
  return record ? record->environment : Lib().environment;
}

// Looks up the slot id names, the slot RegisterSubSystem fills from getSubSystemId.
SubSystem* OnlineServices::FindSubSystem(SubSystemId id, int context) {
  ProviderContext* record = ContextAt(context);
  return record ? record->subSystems.get(static_cast<std::uint32_t>(id)) : nullptr;
}

CallbackRegistry& OnlineServices::GetCallbackRegistry() { return Lib().callbacks; }

// Negative ids reach the fallback with only this INFO line; an id past the table also logs
// ContextAt's error.
SharedSubSystemData& getSharedSubSystemData(int context) {
  if (ProviderContext* record = ContextAt(context)) return record->sharedData;
  SdkLogPrintf(kSdkLogInfo,
               "getSharedSubSystemData() called before a vordaProvider context has been created - using the global "
               "data which will be copied to the first context when created");
  return Lib().sharedData;
}

namespace detail {

bool RegisterSubSystem(SubSystemId id, SubSystem* service, int context) {
  return OnlineServices::RegisterSubSystem(id, service, context);
}

void UnregisterSubSystem(SubSystemId id, SubSystem* service, int context) {
  OnlineServices::UnregisterSubSystem(id, service, context);
}

}  // namespace detail

}  // namespace vorda
