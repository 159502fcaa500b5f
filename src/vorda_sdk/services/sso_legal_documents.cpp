#include "vorda_sdk/services/sso_legal_documents.h"

#include "vorda_sdk/core/service_entry_points.h"

namespace vorda {

SubSystem* SsoLegalDocumentsTraits::Create() { return SdkNew<SsoLegalDocuments>(); }

ErrorStatus SsoLegalDocuments::HandleMessage(MessageType type, JsonObject* payload) {
  if (type == MessageType::SsoLoginResponse) return ErrorStatus::Ok;
  return SubSystem::HandleMessage(type, payload);
}

VORDA_SERVICE_ENTRY_POINTS(ssoLegalDocuments, SsoLegalDocumentsTraits)

}  // namespace vorda
