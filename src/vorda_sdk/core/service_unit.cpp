/*
 * Keeps one service's state changes and hands them to the program. The constructor subscribes to
 * the service's state machine. Changes are queued under a mutex from any thread. reportStatus,
 * called from the tick, drains the queue and turns each change into a log line and a status event.
 */
#include "vorda_sdk/core/service_unit.h"

namespace vorda {

SubSystemInstance::SubSystemInstance(SubSystem* service) : service_(service) {
  // Subscribing in the constructor means changes are recorded from the first start on.
  service_->getFsm().listeners().add(this, &SubSystemInstance::recordStatusEvent);
}

SubSystemInstance::~SubSystemInstance() { SdkDelete(service_); }

void SubSystemInstance::recordStatusEvent(std::uint32_t mode, FsmState previous, FsmState current) {
  if (mode == 0) return;
  std::lock_guard lock(eventsMutex_);
  events_.push_back(StatusEvent{mode, previous, current});
}

void SubSystemInstance::reportStatus(void (*logf)(int level, const char* format, ...)) {
  SdkVector<StatusEvent> events;
  {
    std::lock_guard lock(eventsMutex_);
    // The batch is moved out under the lock and handled unlocked, so logging and listeners never
    // run while the mutex is held.
    events = std::move(events_);
  }
  for (const StatusEvent& event : events) {
    const char* mode = service_->getModeName(event.mode);
    // The status is read at report time, not when the change was recorded.
    const ErrorStatus status = service_->getErrorStatus();
    if (status != ErrorStatus::Ok) {
      logf(kSdkLogInfo, "%s Failed (%s)", mode, getErrorStatusName(status));
      listeners_.notify(event.mode, StatusEventKind::Failed);
      continue;
    }
    switch (event.current) {
      case FsmState::ResponsePending:
        logf(kSdkLogDebug, "%s Started", mode);
        listeners_.notify(event.mode, StatusEventKind::Started);
        break;
      case FsmState::Completed:
        logf(kSdkLogDebug, "%s Completed", mode);
        listeners_.notify(event.mode, StatusEventKind::Completed);
        break;
      case FsmState::TimeOut:
        logf(kSdkLogInfo, "%s Timeout", mode);
        listeners_.notify(event.mode, StatusEventKind::Timeout);
        break;
      // Any other state, such as Ready or Offline, gives no event.
      default:
        break;
    }
  }
}

}  // namespace vorda
