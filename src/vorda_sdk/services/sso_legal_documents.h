// Legal documents: the documents a signed-in user has to accept. Every
// sign-on answer brings their manifest; on command the service fetches the
// documents one per tick (in manifest order) and sends the user's
// acceptance or rejection, whose answer may change the account's type,
// parent account and access token, which sign-on then announces.
//
// Threads: the ticking thread (the sign-on answer arrives there too).
#pragma once

#include <cstdint>

#include "vorda_sdk/core/sdk_vector.h"
#include "vorda_sdk/core/shared_data.h"
#include "vorda_sdk/services/service_template.h"

namespace vorda {

// One entry of the manifest, as the sign-on answer lists it.
struct LegalDocumentInfo {
  SdkString documentId;
  std::int32_t type = 0;
  SdkString title;
  SdkString date;
};

struct SsoLegalDocumentsTraits : StandardServiceTraits {
  static constexpr SubSystemId kId = SubSystemId::SsoLegalDocuments;
  static constexpr const char* kModeNames[] = {"None", "FetchDocuments", "AcceptOrReject", nullptr};
  // With the "Default" settings: room for 5 documents.
  static SubSystem* Create();
};

class SsoLegalDocuments final : public StandardService<SsoLegalDocumentsTraits> {
 public:
  static constexpr std::uint32_t kFetchDocuments = 1;
  static constexpr std::uint32_t kAcceptOrReject = 2;

  // Of the settings only the number of document slots is kept.
  explicit SsoLegalDocuments(const SharedSettings& settings);

  // In FetchDocuments and Ready: requests the next document, until all are fetched.
  ErrorStatus tick(float deltaSeconds) override;
  // The sign-on answer (type 1) replaces the manifest (and drops the
  // progress made on the previous one); its result is stored. Discovery
  // entries and account broadcasts as the base; other types answer 21.
  ErrorStatus HandleMessage(MessageType type, JsonObject* payload) override;
  // 93 with a failure stored, 100 with nothing fetched and nothing
  // complete; otherwise drops the results and goes Ready with mode None.
  ErrorStatus resetToReady() override;
  ErrorStatus handleWebResponse(WebRequest* webRequest) override;
  // A failed fetch starts again from the first document; a failed answer
  // to accepting drops the documents it was for.
  ErrorStatus recoverFromWebRequestError() override;
  // Drops texts, acceptance marks and progress; the manifest stays.
  void clearResults() override;

  // Starts fetching: from the next document, or from the first when every
  // one was fetched. 60 (not stored) with an empty manifest.
  ErrorStatus FetchDocuments();
  // POST {sso}/legal/documents/acceptance {"accept":…,"documentIds":[…]}
  // for these manifest indices. 101 (not stored, nothing sent) without
  // indices or for one outside the manifest.
  ErrorStatus AcceptOrReject(const std::int32_t* indices, std::uint32_t count, bool accept);

  // Reads the manifest's "legalManifest": Ok with no list or an empty one,
  // 61 (the manifest left empty) for a list longer than the slots or an
  // entry without its four members.
  ErrorStatus ExtractManifest(JsonObject& answer);
  // GET {sso}/legal/documents/<id>?locale=<locale> for the manifest index.
  ErrorStatus FetchNextDocument(std::uint32_t index);

  const SdkVector<LegalDocumentInfo>& manifest() const { return manifest_; }
  // The fetched text of a manifest index ("" before it is fetched); null beyond the manifest.
  const SdkString* document(std::uint32_t index) const;
  bool isAccepted(std::uint32_t index) const;
  bool manifestReceived() const { return manifestReceived_; }
  bool allFetched() const { return allFetched_; }
  std::uint32_t fetchedCount() const { return fetchedCount_; }
  bool legalComplete() const { return legalComplete_; }

 private:
  ErrorStatus HandleDocumentResponse(const WebRequest& response);
  ErrorStatus HandleLegalResponse(const WebRequest& response);
  // The account changes the answer's result headers carry, sent to sign-on when there are any.
  ErrorStatus SendResultHeaders(const WebRequest& response);

  bool manifestReceived_ = false;
  SdkVector<LegalDocumentInfo> manifest_;
  SdkVector<std::int32_t> pendingDocuments_;  // the indices the accept-or-reject in flight answers for
  std::uint32_t fetchedCount_ = 0;            // also the index fetched next
  bool allFetched_ = false;
  SdkVector<SdkString> documents_;            // by manifest index; one slot per document the settings allow
  SdkVector<std::uint8_t> accepted_;          // 1 once the index was accepted or rejected
  bool legalComplete_ = false;                // nothing left to accept
};

namespace ssoLegalDocuments {
// The commands of the context's service; 121 without one (an id beyond the table is logged).
ErrorStatus fetchDocuments(int context);
ErrorStatus acceptOrReject(const std::int32_t* indices, std::uint32_t count, bool accept, int context);
// The locale the documents are asked for in (the context's running data); null counts as "".
ErrorStatus setLocale(const char* locale, int context);

// The context's service, for reading its manifest, texts and flags; null without one.
const SsoLegalDocuments* find(int context);
}  // namespace ssoLegalDocuments

}  // namespace vorda
