/*
 * Keeps three process-wide pointers, for the account, the message system and the shared data,
 * which the static VordaServices methods set, read and swap. The setters ignore null. replace
 * swaps a pointer only while it still holds the given address. The time and tick helpers and
 * BroadcastAccountInfo all go through the getters, so they act on whichever record was stored
 * last.
 */
#include "vorda_sdk/core/vorda_services.h"

#include <atomic>

#include "vorda_sdk/core/json_util.h"
#include "vorda_sdk/core/sdk_hooks.h"

namespace vorda {

namespace {

// Null until a setter supplies a record; replace can store any pointer here, null included.
AccountInfo* s_accountInfo = nullptr;
MessageSystem* s_messageSystem = nullptr;
SharedSubSystemData* s_sharedData = nullptr;

// A null value leaves the slot untouched, so a set call never clears a pointer and only replace
// can.
template <typename T>
bool SetIfGiven(T*& slot, T* value) {
  if (!value) return false;
  slot = value;
  return true;
}

}  // namespace

AccountInfo* VordaServices::getAccountInfo() {
  SdkCheck(s_accountInfo != nullptr, "s_accountInfo != nullptr");
  return s_accountInfo;
}

MessageSystem* VordaServices::getMessageSystem() {
  SdkCheck(s_messageSystem != nullptr, "s_messageSystem != nullptr");
  return s_messageSystem;
}

SharedSubSystemData* VordaServices::getSharedData() {
  SdkCheck(s_sharedData != nullptr, "s_sharedData != nullptr");
  return s_sharedData;
}

bool VordaServices::setAccountInfo(AccountInfo* accountInfo) { return SetIfGiven(s_accountInfo, accountInfo); }
bool VordaServices::setMessageSystem(MessageSystem* messageSystem) { return SetIfGiven(s_messageSystem, messageSystem); }
bool VordaServices::setSharedData(SharedSubSystemData* sharedData) { return SetIfGiven(s_sharedData, sharedData); }

// Only addresses are compared, so passing a record that is no longer current changes nothing, even
// after another set.
void VordaServices::replace(const AccountInfo* from, AccountInfo* to) {
  if (s_accountInfo == from) s_accountInfo = to;
}

void VordaServices::replace(const MessageSystem* from, MessageSystem* to) {
  if (s_messageSystem == from) s_messageSystem = to;
}

void VordaServices::replace(const SharedSubSystemData* from, SharedSubSystemData* to) {
  if (s_sharedData == from) s_sharedData = to;
}

bool VordaServices::setCurrentTime(std::int64_t seconds) {
  SharedSubSystemData* data = getSharedData();
  if (!data) return false;
  // atomic_ref makes only this access atomic on a plain field, so every other access to
  // currentTime must also go through atomic_ref.
  std::atomic_ref(data->currentTime).store(seconds);
  return true;
}

std::int64_t VordaServices::getCurrentTime() {
  SharedSubSystemData* data = getSharedData();
  return data ? std::atomic_ref(data->currentTime).load() : 0;
}

bool VordaServices::incrementTickCount() {
  SharedSubSystemData* data = getSharedData();
  if (!data) return false;
  ++data->tickCount;
  return true;
}

ErrorStatus BroadcastAccountInfo() {
  AccountInfo* account = VordaServices::getAccountInfo();
  MessageSystem* messages = VordaServices::getMessageSystem();
  JsonPtr<JsonDocument> document(CreateJsonDocument());
  JsonPtr<JsonObject> object;
  // Any missing piece, including a ToJson that answers false, is reported as NullPtrEncountered;
  // the short-circuit order means object is used only after GetRootObject has filled it.
  if (!account || !messages || !document || !document->InitObject() || !document->GetRootObject(object.out()) ||
      !account->ToJson(*object.get())) {
    return ErrorStatus::NullPtrEncountered;
  }
  return messages->BroadcastMessage(SubSystemId::SingleSignOn, MessageType::AccountInfoBroadcast, object.get());
}

}  // namespace vorda
