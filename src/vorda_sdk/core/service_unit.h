// The entry points every service of the library is reached through, made
// once for all services: a service is described by a traits record (its
// SubSystemId, its mode names, the mask its shutdown passes and its default
// factory) and gets, in its own lower-case namespace, `factory`, `startup`,
// `tick`, `shutdown`, `getStatusListeners`, `getErrorStatus` and
// `resetErrorStatus` from VORDA_SERVICE_ENTRY_POINTS. They keep one
// instance of the service per provider context, register it with the
// context, and once per tick turn its state changes into the program's
// status events.
//
// A traits record:
//   struct WalletsTraits {
//     static constexpr SubSystemId kId = SubSystemId::Wallets;
//     static constexpr const char* kModeNames[] = {"None", "FetchWallets", nullptr};
//     static constexpr LockoutMask kShutdownMask = lockout::kFsmStateNotOffline;
//     static SubSystem* Create();  // the default factory (SdkNew)
//     // Optional: run on a new service before it is registered; a failure
//     // frees it and is what startup answers.
//     static ErrorStatus Prepare(SubSystem& service, int context);
//   };
//
// Threads: startup and shutdown run on the thread that creates and destroys
// contexts, the others on the ticking thread, never at once; the instance
// tables are not locked. State changes may be recorded from any thread.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "vorda_sdk/core/error_status.h"
#include "vorda_sdk/core/listener_list.h"
#include "vorda_sdk/core/sdk_hooks.h"
#include "vorda_sdk/core/sdk_utils.h"
#include "vorda_sdk/core/sdk_vector.h"
#include "vorda_sdk/core/sub_system.h"

namespace vorda {

enum class StatusEventKind : std::int32_t { Started = 1, Completed = 2, Failed = 3, Timeout = 4 };

// The program's status callbacks of one service: (mode, event).
using StatusListeners = ListenerList<std::uint32_t, StatusEventKind>;
using SubSystemFactory = SubSystem* (*)();

// A service's class: the base with the identity and mode names of its traits.
template <typename Traits>
class Service : public SubSystem {
 public:
  SubSystemId getSubSystemId() const override { return Traits::kId; }
  const char* const* getModeNames() const override { return Traits::kModeNames; }
};

// One service of one context: the service (owned), the program's callbacks
// and the state changes waiting for the next report.
class SubSystemInstance {
 public:
  // Takes `service` and listens to its state changes.
  explicit SubSystemInstance(SubSystem* service);
  // The service goes first: its shutdown may still record changes.
  ~SubSystemInstance();
  SubSystemInstance(const SubSystemInstance&) = delete;
  SubSystemInstance& operator=(const SubSystemInstance&) = delete;

  SubSystem* service() const { return service_; }
  StatusListeners& listeners() { return listeners_; }
  // Turns the recorded changes into status events: every one is Failed
  // while the service holds a failure; otherwise ResponsePending is
  // Started, Completed Completed and TimeOut Timeout. `logf` is the unit's.
  void reportStatus(void (*logf)(int level, const char* format, ...));

 private:
  struct StatusEvent {
    std::uint32_t mode;
    FsmState previous;
    FsmState current;
  };
  // Ignores mode None: starts, resets and recoveries reach nobody.
  void recordStatusEvent(std::uint32_t mode, FsmState previous, FsmState current);

  SubSystem* service_;
  StatusListeners listeners_;
  std::mutex eventsMutex_;  // guards events_
  SdkVector<StatusEvent> events_;
};

namespace detail {

// The per-context registration through the provider contexts (online_services.cpp).
bool RegisterSubSystem(SubSystemId id, SubSystem* service, int context);
void UnregisterSubSystem(SubSystemId id, SubSystem* service, int context);

}  // namespace detail

template <typename Traits>
class ServiceUnit {
 public:
  // A second start of a running service warns and answers its status.
  static ErrorStatus startup(int context, SubSystemFactory factory) {
    logf(kSdkLogDebug, "startup");
    if (SubSystemInstance* instance = find(context)) {
      SubSystem* service = instance->service();
      if (service->getFsm().getCurrent() == FsmState::Offline) return service->startUp();
      logf(kSdkLogWarning, "\"%s\" already started on Context: %d", Name(), context);
      return service->getErrorStatus();
    }
    ErrorStatus refusal = ErrorStatus::Ok;
    SubSystemInstance* instance = create(context, factory, &refusal);
    return instance ? instance->service()->startUp() : refusal;
  }

  // Creates the context's instance, registered with the context but not
  // started (a service that takes settings before it starts). Null when
  // the factory gives no service, Prepare fails or the context refuses it;
  // `refusal` (optional) then says why.
  static SubSystemInstance* create(int context, SubSystemFactory factory, ErrorStatus* refusal = nullptr) {
    auto refuse = [refusal](ErrorStatus status) -> SubSystemInstance* {
      if (refusal) *refusal = status;
      return nullptr;
    };
    SubSystem* created = factory ? factory() : nullptr;
    if (!SdkCheck(created != nullptr, "service != nullptr")) return refuse(ErrorStatus::NullPtrEncountered);
    auto* instance = SdkNew<SubSystemInstance>(created);
    if constexpr (requires { Traits::Prepare(*created, context); }) {
      const ErrorStatus prepared = Traits::Prepare(*created, context);
      if (prepared != ErrorStatus::Ok) {
        SdkDelete(instance);
        return refuse(prepared);
      }
    }
    // A service the context refuses is freed at once.
    if (!detail::RegisterSubSystem(Traits::kId, created, context)) {
      SdkDelete(instance);
      return refuse(ErrorStatus::VordaProvider_InvalidContext);
    }
    SdkVector<SubSystemInstance*>& instances = Instances();
    const auto index = static_cast<std::uint32_t>(context);
    if (index >= instances.size()) instances.insert(instances.end(), index + 1 - instances.size(), nullptr);
    instances[index] = instance;
    return instance;
  }

  // Unregisters the service, shuts it down with the traits' mask and frees
  // it now or at a later tick of a context without this service.
  static ErrorStatus shutdown(int context, bool destroyNow) {
    logf(kSdkLogDebug, "shutdown");
    SubSystemInstance* instance = find(context);
    if (!instance) {
      SdkAssertFailed("false");
      return ErrorStatus::VordaProvider_InvalidContext;
    }
    SubSystem* service = instance->service();
    detail::UnregisterSubSystem(Traits::kId, service, context);
    const ErrorStatus result = service->shutDown(Traits::kShutdownMask);
    Instances()[static_cast<std::uint32_t>(context)] = nullptr;
    if (destroyNow) {
      SdkDelete(instance);
    } else {
      Deferred().push_back(instance);
    }
    return result;
  }

  // Reports the context's state changes; false without an instance, when
  // the deferred instances are freed instead.
  static bool tick(float, int context) {
    if (SubSystemInstance* instance = find(context)) {
      instance->reportStatus(&logf);
      return true;
    }
    SdkVector<SubSystemInstance*>& deferred = Deferred();
    for (SubSystemInstance* instance : deferred) SdkDelete(instance);
    deferred.clear();
    return false;
  }

  // The program adds its callbacks here; a list that nobody reports to without an instance.
  static StatusListeners& getStatusListeners(int context) {
    SubSystemInstance* instance = find(context);
    return instance ? instance->listeners() : EmptyListeners();
  }

  static ErrorStatus getErrorStatus(int context) {
    SubSystem* service = serviceOf(context);
    return service ? service->getErrorStatus() : ErrorStatus::VordaProvider_InvalidContext;
  }

  static ErrorStatus resetErrorStatus(int context) {
    SubSystem* service = serviceOf(context);
    if (!service) return ErrorStatus::VordaProvider_InvalidContext;
    service->ResetErrorStatus();
    return service->getErrorStatus();
  }

  // The context's service, or null.
  static SubSystem* serviceOf(int context) {
    SubSystemInstance* instance = find(context);
    return instance ? instance->service() : nullptr;
  }

  // For command entry points: the context's service, or null; an id beyond
  // the table is logged.
  static SubSystem* commandTarget(int context) {
    if (context < 0 || static_cast<std::uint32_t>(context) >= Instances().size()) {
      logf(kSdkLogWarning, "Invalid vordaProvider Context (\"%s\"): %d", Name(), context);
      return nullptr;
    }
    return serviceOf(context);
  }

  // "[<class name>](vordaProvider): <text>", the text cut at 4095 characters.
  [[gnu::format(printf, 2, 3)]] static void logf(int level, const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    SdkLogPrintf(level, "[%s](vordaProvider): %s", Name(), text);
  }

  static const char* Name() { return getSubSystemIdName(Traits::kId); }

 private:
  static SubSystemInstance* find(int context) {
    SdkVector<SubSystemInstance*>& instances = Instances();
    return context >= 0 && static_cast<std::uint32_t>(context) < instances.size()
               ? instances[static_cast<std::uint32_t>(context)]
               : nullptr;
  }
  // Built on first use, so no static initialisation order matters, and
  // never destroyed, like the rest of the library's process-wide state: a
  // context may still be ticked or shut down while the process ends, after
  // the exit-time destructors of tables built later than its owner.
  static SdkVector<SubSystemInstance*>& Instances() {
    static SdkVector<SubSystemInstance*>& instances = *new SdkVector<SubSystemInstance*>;
    return instances;
  }
  static SdkVector<SubSystemInstance*>& Deferred() {
    static SdkVector<SubSystemInstance*>& deferred = *new SdkVector<SubSystemInstance*>;
    return deferred;
  }
  static StatusListeners& EmptyListeners() {
    static StatusListeners& empty = *new StatusListeners;
    return empty;
  }
};

// Declares the entry points of the service namespace `ns` (inside namespace vorda).
#define VORDA_DECLARE_SERVICE_ENTRY_POINTS(ns)                 \
  namespace ns {                                               \
  extern SubSystemFactory factory;                             \
  ErrorStatus startup(int context);                            \
  bool tick(float deltaSeconds, int context);                  \
  ErrorStatus shutdown(int context, bool destroyNow);          \
  StatusListeners& getStatusListeners(int context);            \
  ErrorStatus getErrorStatus(int context);                     \
  ErrorStatus resetErrorStatus(int context);                   \
  }

// Defines them over ServiceUnit<Traits> (inside namespace vorda, in one .cpp).
#define VORDA_SERVICE_ENTRY_POINTS(ns, Traits)                                                                \
  namespace ns {                                                                                             \
  SubSystemFactory factory = &Traits::Create;                                                                \
  ErrorStatus startup(int context) { return ServiceUnit<Traits>::startup(context, factory); }                \
  bool tick(float deltaSeconds, int context) { return ServiceUnit<Traits>::tick(deltaSeconds, context); }    \
  ErrorStatus shutdown(int context, bool destroyNow) { return ServiceUnit<Traits>::shutdown(context, destroyNow); } \
  StatusListeners& getStatusListeners(int context) { return ServiceUnit<Traits>::getStatusListeners(context); } \
  ErrorStatus getErrorStatus(int context) { return ServiceUnit<Traits>::getErrorStatus(context); }          \
  ErrorStatus resetErrorStatus(int context) { return ServiceUnit<Traits>::resetErrorStatus(context); }      \
  }

}  // namespace vorda
