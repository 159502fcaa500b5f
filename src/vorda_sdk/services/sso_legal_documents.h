// Legal documents: the documents a signed-in user has to accept, whose manifest
// comes with the sign-on answer; it fetches them and sends the user's
// acceptance or rejection. It has no commands yet and sends nothing.
//
// Threads: the ticking thread.
#pragma once

#include "vorda_sdk/services/service_template.h"

namespace vorda {

struct SsoLegalDocumentsTraits : StandardServiceTraits {
  static constexpr SubSystemId kId = SubSystemId::SsoLegalDocuments;
  static constexpr const char* kModeNames[] = {"None", "FetchDocuments", "AcceptOrReject", nullptr};
  static SubSystem* Create();
};

class SsoLegalDocuments final : public StandardService<SsoLegalDocumentsTraits> {
 public:
  // Takes the sign-on answer (type 1) so that a sign-in goes through; the
  // rest as the base.
  ErrorStatus HandleMessage(MessageType type, JsonObject* payload) override;
};

}  // namespace vorda
