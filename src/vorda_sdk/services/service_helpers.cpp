#include "vorda_sdk/services/service_helpers.h"

#include <cstdint>

#include "vorda_sdk/core/message_system.h"
#include "vorda_sdk/core/vorda_services.h"

namespace vorda {

namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

bool IsSignedIn() {
  AccountInfo* account = VordaServices::getAccountInfo();
  return account && account->isLoggedIn;
}

std::int64_t CurrentTime() {
  const SharedSubSystemData* shared = VordaServices::getSharedData();
  return shared ? shared->currentTime : 0;
}

void AppendPercentEncoded(SdkString& out, const char* id) {
  if (!id) return;
  std::uint32_t encodedLength = 0;
  for (const char* p = id; *p != '\0'; ++p) encodedLength += IsUnreserved(static_cast<unsigned char>(*p)) ? 1 : 3;
  // One growth at most: a reserved URL keeps its buffer.
  out.reserve(out.length() + encodedLength);
  constexpr char kHex[] = "0123456789ABCDEF";
  for (const char* p = id; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (IsUnreserved(c)) {
      out.append(p, 1);
    } else {
      const char escaped[3] = {'%', kHex[c >> 4], kHex[c & 0x0F]};
      out.append(escaped, 3);
    }
  }
}

SdkString PercentEncoded(const char* id) {
  SdkString out;
  AppendPercentEncoded(out, id);
  return out;
}

bool NewJsonObject(JsonPtr<JsonDocument>& document, JsonPtr<JsonObject>& root) {
  document.out() = CreateJsonDocument();
  return document && document->InitObject() && document->GetRootObject(root.out());
}

ErrorStatus SendAccountInfoChanges(JsonObject& changes) {
  MessageSystem* messages = VordaServices::getMessageSystem();
  if (!messages) return ErrorStatus::NullPtrEncountered;
  return messages->SendMessage(SubSystemId::SingleSignOn, MessageType::AccountInfoUpdate, &changes);
}

}  // namespace vorda
