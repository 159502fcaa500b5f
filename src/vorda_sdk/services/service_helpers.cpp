/*
 * Implements the shared service helpers: the sign-in check, the tick time, empty JSON documents
 * and delivery of account changes to sign-on through the message system.
 */
#include "vorda_sdk/services/service_helpers.h"

#include <cstdint>

#include "vorda_sdk/core/message_system.h"
#include "vorda_sdk/core/vorda_services.h"

namespace vorda {

bool IsSignedIn() {
  AccountInfo* account = VordaServices::getAccountInfo();
  // With no account object, the user counts as signed out.
  return account && account->isLoggedIn;
}

std::int64_t CurrentTime() { return VordaServices::getCurrentTime(); }

bool NewJsonObject(JsonPtr<JsonDocument>& document, JsonPtr<JsonObject>& root) {
  document.out() = CreateJsonDocument();
  // Each step runs only if the one before it succeeded, so root is filled only when all three
  // succeed.
  return document && document->InitObject() && document->GetRootObject(root.out());
}

ErrorStatus SendAccountInfoChanges(JsonObject& changes) {
  MessageSystem* messages = VordaServices::getMessageSystem();
  // Without a message system, nothing is sent and the call answers NullPtrEncountered.
  if (!messages) return ErrorStatus::NullPtrEncountered;
  return messages->SendMessage(SubSystemId::SingleSignOn, MessageType::AccountInfoUpdate, &changes);
}

}  // namespace vorda
