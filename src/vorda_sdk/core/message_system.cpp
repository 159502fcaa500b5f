/*
 * Sizes the subsystem table from the settings and delivers messages through its slots. A broadcast
 * walks ids upward from zero, skipping the sender and empty slots, while a send goes to one slot
 * after a range check.
 */
#include "vorda_sdk/core/message_system.h"

#include <algorithm>

#include "vorda_sdk/core/sdk_hooks.h"
#include "vorda_sdk/core/sub_system.h"

namespace vorda {

SubSystemTable::SubSystemTable(const SharedSettings& settings) : settings_(settings) {
  // A negative maxSubSystems clamps to zero: -3 gives an empty table, where every set fails and
  // every get answers null.
  const auto count = static_cast<std::uint32_t>(std::max(settings.maxSubSystems, 0));
  if (count > 0) slots_.insert(slots_.end(), count, nullptr);
}

bool SubSystemTable::set(std::uint32_t index, SubSystem* service) {
  if (index >= slots_.size()) return false;
  slots_[index] = service;
  return true;
}

// Because get answers null beyond the table, an out-of-range id counts as unregistered.
bool SubSystemTable::isRegistered(SubSystemId id) const { return get(static_cast<std::uint32_t>(id)) != nullptr; }

ErrorStatus MessageSystem::BroadcastMessage(SubSystemId sender, MessageType type, JsonObject* payload) {
  SdkLogPrintf(kSdkLogDebug, "BroadcastMessage : Sending a message to all SubSystems");
  // The range is read again at every step, as the table's settings say it.
  for (std::int32_t id = 0; id < table_->settings().maxSubSystems; ++id) {
    if (id == static_cast<std::int32_t>(sender)) continue;
    SubSystem* service = table_->get(static_cast<std::uint32_t>(id));
    if (!service) continue;
    const ErrorStatus status = service->HandleMessage(type, payload);
    // A non-Ok answer from id 2 returns at once, so ids 3 and up never see the message.
    if (status != ErrorStatus::Ok) return status;
  }
  return ErrorStatus::Ok;
}

ErrorStatus MessageSystem::SendMessage(SubSystemId destination, MessageType type, JsonObject* payload) {
  const auto index = static_cast<std::uint32_t>(destination);
  // An index past the end is logged here, while an empty slot inside the table fails silently
  // below.
  if (index >= table_->size()) {
    SdkLogPrintf(kSdkLogError, "The subSystemIdentifier is out of range!");
    return ErrorStatus::SendMessage_DestinationSubSystemNotFound;
  }
  SubSystem* service = table_->get(index);
  return service ? service->HandleMessage(type, payload) : ErrorStatus::SendMessage_DestinationSubSystemNotFound;
}

}  // namespace vorda
