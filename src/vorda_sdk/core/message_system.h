// How the services of one context reach each other without knowing each
// other: the subsystem table (one slot per SubSystemId) and the message
// system over it, which delivers a JSON payload synchronously to one
// service's HandleMessage, or to every registered service in id order.
//
// Used by the thread that drives the library; nothing is locked.
#pragma once

#include <cstdint>

#include "vorda_sdk/core/error_status.h"
#include "vorda_sdk/core/sdk_vector.h"
#include "vorda_sdk/core/shared_data.h"

namespace vorda {

class JsonObject;
class SubSystem;

enum class MessageType : std::int32_t {
  DiscoveryEntry = 0,        // one service's endpoint, from discovery
  SsoLoginResponse = 1,      // the sign-on answer or injected tokens, to token refresh and legal documents
  AccountInfoUpdate = 2,     // changed account keys, to sign-on
  AccountInfoBroadcast = 3,  // the whole account as JSON, to every service
};

// maxSubSystems empty slots indexed by SubSystemId, and its own copy of the settings.
class SubSystemTable {
 public:
  explicit SubSystemTable(const SharedSettings& settings);

  std::uint32_t size() const { return slots_.size(); }
  // The service in slot `index`, or null (also beyond the table).
  SubSystem* get(std::uint32_t index) const { return index < slots_.size() ? slots_[index] : nullptr; }
  // False beyond the table.
  bool set(std::uint32_t index, SubSystem* service);
  bool isRegistered(SubSystemId id) const;
  const SharedSettings& settings() const { return settings_; }

 private:
  SdkVector<SubSystem*> slots_;
  SharedSettings settings_;
};

class MessageSystem {
 public:
  // `table` is not owned and must outlive the message system.
  explicit MessageSystem(SubSystemTable* table) : table_(table) {}

  // Every registered service but the sender, lowest id first; the first
  // failure is answered at once and later services get nothing.
  ErrorStatus BroadcastMessage(SubSystemId sender, MessageType type, JsonObject* payload);
  // One service's answer; SendMessage_DestinationSubSystemNotFound when its
  // slot is empty or beyond the table (the latter also logged).
  ErrorStatus SendMessage(SubSystemId destination, MessageType type, JsonObject* payload);

 private:
  SubSystemTable* table_;
};

}  // namespace vorda
