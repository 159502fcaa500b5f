/*
 * Fetches the legal documents that the sign-on login answer lists, and sends the user's answers to
 * them. HandleMessage takes the manifest from an SsoLoginResponse message into manifest_. It also
 * clears the texts, marks and progress, which are kept by manifest index in slots sized at
 * construction. FetchDocuments only puts the service in kFetchDocuments and Ready. Each tick then
 * sends one GET for the document at fetchedCount_, and each 200 answer stores its text and sets
 * Ready again until every document is in. AcceptOrReject posts the chosen documents' ids; a 201
 * answer forwards any result headers to the account, marks those indices, and completes the legal
 * step once every manifest entry is marked.
 */
#include "vorda_sdk/services/sso_legal_documents.h"

#include "vorda_sdk/core/online_services.h"
#include "vorda_sdk/core/service_entry_points.h"
#include "vorda_sdk/core/vorda_services.h"

namespace vorda {

namespace {

// These are optional headers of the acceptance answer; each one present and not empty becomes a
// change to the account info.
constexpr const char* kAccountTypeHeader = "X-tarvi-Result-Account-Type";
constexpr const char* kParentAccountIdHeader = "X-tarvi-Result-Parent-Account-Id";
constexpr const char* kAccessTokenHeader = "X-tarvi-Result-Access-Token";

// The value of an optional result header when it is there and not empty.
const char* ResultHeader(const WebRequest& response, const char* name) {
  const char* value = response.FindResponseHeader(name);
  // An empty value is treated like a missing header.
  return value && value[0] != '\0' ? value : nullptr;
}

// The whole text is a decimal integer (an optional '-' and digits only).
bool ReadWholeDecimal(const char* text, std::int64_t& out) {
  // For example, "-12" passes with digits "12", while "-", "" and "1a" are refused before parsing;
  // the range check is left to SdkParseInt64.
  const char* digits = text[0] == '-' ? text + 1 : text;
  if (*digits == '\0') return false;
  for (const char* p = digits; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return SdkParseInt64(text, out);
}

const char* Locale() {
  const SharedSubSystemData* shared = VordaServices::getSharedData();
  // Without shared data the locale is empty, and the document URL then ends in "?locale=".
  return shared ? shared->locale.c_str() : "";
}

}  // namespace

SubSystem* SsoLegalDocumentsTraits::Create() { return SdkNew<SsoLegalDocuments>(SharedSettings{}); }

SsoLegalDocuments::SsoLegalDocuments(const SharedSettings& settings) {
  // A count of zero or below gives no slots, so any non-empty manifest is then refused as too
  // long.
  const std::uint32_t slots = settings.maxLegalDocuments > 0 ? static_cast<std::uint32_t>(settings.maxLegalDocuments) : 0;
  documents_.insert(documents_.end(), slots, SdkString());
  accepted_.insert(accepted_.end(), slots, std::uint8_t{0});
}

ErrorStatus SsoLegalDocuments::tick(float deltaSeconds) {
  if (SubSystem::tick(deltaSeconds) != ErrorStatus::Ok) return getErrorStatus();
  // Fetching is driven from here rather than from FetchDocuments. Each Ready tick in
  // kFetchDocuments sends the next request, and no other is sent until an answer sets Ready again.
  if (getMode() == kFetchDocuments && fsm_.getCurrent() == FsmState::Ready) {
    // Once fetchedCount_ reaches the manifest size, the tick only stores Ok.
    SetErrorStatus(fetchedCount_ >= manifest_.size() ? ErrorStatus::Ok : FetchNextDocument(fetchedCount_));
  }
  return getErrorStatus();
}

ErrorStatus SsoLegalDocuments::HandleMessage(MessageType type, JsonObject* payload) {
  // Every other message goes to the base handler.
  if (type != MessageType::SsoLoginResponse) return SubSystem::HandleMessage(type, payload);
  if (!payload) return SetErrorStatus(ErrorStatus::NullPtrEncountered);
  // Texts, marks and progress are by manifest index: they mean nothing for another manifest.
  clearResults();
  const ErrorStatus extracted = SetErrorStatus(ExtractManifest(*payload));
  // An empty manifest leaves nothing to answer, so the legal step counts as complete at once; a
  // parse failure leaves it incomplete.
  if (extracted == ErrorStatus::Ok && manifest_.empty()) legalComplete_ = true;
  return extracted;
}

ErrorStatus SsoLegalDocuments::ExtractManifest(JsonObject& answer) {
  JsonPtr<JsonArray> list;
  // Looked up only when present: the getter would add the key to the answer token refresh reads next.
  const bool hasList = answer.HasKey("legalManifest") && answer.GetArray("legalManifest", list.out());
  manifest_.clear();
  // A missing key, an unreadable list and an empty list all give Ok with an empty manifest.
  if (!hasList || list->Size() == 0) {
    logf(kSdkLogInfo, "%s", " No legal documents found as part of the SSO login response");
    return ErrorStatus::Ok;
  }
  // More entries than slots counts as a parse failure; for example, four entries with three slots
  // stores nothing.
  if (list->Size() > documents_.size()) {
    logf(kSdkLogError, "%s", " Problem parsing JSON for the 'legalManifest' in the SSO login response message!");
    return ErrorStatus::SsoLegalDocuments_ProblemParsingManifest;
  }
  for (std::uint32_t i = 0; i < list->Size(); ++i) {
    JsonPtr<JsonObject> entry;
    LegalDocumentInfo info;
    const char* documentId = nullptr;
    const char* title = nullptr;
    const char* date = nullptr;
    // One entry that lacks any of the four fields empties the manifest filled so far, so a
    // manifest is taken whole or not at all.
    if (!list->GetObject(i, entry.out()) || !JsonReadString(*entry.get(), "documentId", documentId) ||
        !JsonReadString(*entry.get(), "title", title) || !JsonReadString(*entry.get(), "date", date) ||
        !JsonReadInt(*entry.get(), "type", info.type)) {
      manifest_.clear();
      logf(kSdkLogError, "%s",
           "SsoLegalDocuments::ExtractManifest : an error occured trying to parse one of the legal manifest items");
      return ErrorStatus::SsoLegalDocuments_ProblemParsingManifest;
    }
    info.documentId = documentId;
    info.title = title;
    info.date = date;
    manifest_.push_back(info);
  }
  logf(kSdkLogInfo, " ");
  logf(kSdkLogInfo, "legal manifest :");
  logf(kSdkLogInfo, "%s", list->Dump().c_str());
  logf(kSdkLogInfo, " ");
  // This is set only for a manifest with entries; the empty case above leaves it as it was.
  manifestReceived_ = true;
  return ErrorStatus::Ok;
}

ErrorStatus SsoLegalDocuments::resetToReady() {
  // Refused while an error is stored, and refused before anything has been fetched unless the
  // legal step is complete.
  if (getErrorStatus() != ErrorStatus::Ok) return ErrorStatus::CantExecuteCommand_ErrorStateIsNotOk;
  if (fetchedCount_ == 0 && !legalComplete_) return ErrorStatus::CantExecuteCommand_FeatureIsNotInCorrectFsmState;
  // The texts, marks and progress are cleared but manifest_ is kept, so the documents can be
  // fetched again.
  clearResults();
  fsm_.setState(FsmState::Ready);
  setMode(0);
  return SetErrorStatus(ErrorStatus::Ok);
}

ErrorStatus SsoLegalDocuments::FetchDocuments() {
  if (ErrorStatus refused = CheckCommandLockout(); refused != ErrorStatus::Ok) return refused;
  if (manifest_.empty()) return ErrorStatus::SsoLegalDocuments_NoLegalDocumentsFound;
  // A finished or overrun fetch starts over at the first document; a partial fetch resumes at
  // fetchedCount_.
  if (allFetched_ || fetchedCount_ >= manifest_.size()) {
    fetchedCount_ = 0;
    allFetched_ = false;
  }
  std::lock_guard lock(commandMutex_);
  setMode(kFetchDocuments);
  fsm_.setState(FsmState::Ready);
  // Returns Ok without sending; the first request goes out on the next tick.
  return ErrorStatus::Ok;
}

ErrorStatus SsoLegalDocuments::AcceptOrReject(const std::int32_t* indices, std::uint32_t count, bool accept) {
  if (ErrorStatus refused = CheckCommandLockout(); refused != ErrorStatus::Ok) return refused;
  if (!indices || count == 0) return ErrorStatus::CantExecuteCommand_InvalidArguments;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Each index must name a manifest entry; one bad index refuses the whole command, with nothing
    // stored or sent.
    if (indices[i] < 0 || static_cast<std::uint32_t>(indices[i]) >= manifest_.size()) {
      return ErrorStatus::CantExecuteCommand_InvalidArguments;
    }
  }
  if (!BeginRequest("/legal/documents/acceptance")) return getErrorStatus();
  SdkString body;
  const bool built = BuildJsonBody(body, [&](JsonObject& root) {
    JsonPtr<JsonArray> ids;
    if (!root.SetBool("accept", accept) || !root.AddArray("documentIds") || !root.GetArray("documentIds", ids.out())) {
      return false;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      // AddNull appends a slot that SetString then fills, so array position i holds the id for
      // indices[i]; duplicate indices are sent as given.
      if (!ids->AddNull() || !ids->SetString(i, manifest_[static_cast<std::uint32_t>(indices[i])].documentId.c_str())) {
        return false;
      }
    }
    return true;
  });
  if (!built) return SetErrorStatus(ErrorStatus::WebRequest_BuildError);
  SetRequestHeaders(
      {ServiceHeader::UserAgent, ServiceHeader::ContentType, ServiceHeader::CacheControl, ServiceHeader::Authorization});
  // The indices are kept for the answer, which marks them; they are replaced only when the request
  // is about to be sent.
  pendingDocuments_.clear();
  pendingDocuments_.insert(pendingDocuments_.end(), indices, indices + count);
  return SendRequest(WebRequestMethod::Post, kAcceptOrReject, body.c_str());
}

ErrorStatus SsoLegalDocuments::FetchNextDocument(std::uint32_t index) {
  logf(kSdkLogDebug, "%s", "SsoLegalDocuments::FetchNextDocument ");
  if (!BeginRequest("/legal/documents/")) return getErrorStatus();
  // The id and the locale are percent-encoded into the path and the query, giving
  // /legal/documents/<id>?locale=<locale> on the endpoint.
  AppendPercentEncoded(url_, manifest_[index].documentId.c_str());
  url_.append("?locale=");
  AppendPercentEncoded(url_, Locale());
  SetRequestHeaders({ServiceHeader::Authorization, ServiceHeader::UserAgent, ServiceHeader::ContentType});
  allFetched_ = false;
  return SendRequest(WebRequestMethod::Get, kFetchDocuments);
}

ErrorStatus SsoLegalDocuments::handleWebResponse(WebRequest* webRequest) {
  if (ErrorStatus failed = ResponsePrologue(*webRequest); failed != ErrorStatus::Ok) return failed;
  switch (getMode()) {
    case kFetchDocuments:
      return HandleDocumentResponse(*webRequest);
    case kAcceptOrReject:
      return HandleLegalResponse(*webRequest);
    default:
      // An answer in any other mode is accepted and ignored.
      return ErrorStatus::Ok;
  }
}

ErrorStatus SsoLegalDocuments::HandleDocumentResponse(const WebRequest& response) {
  if (ErrorStatus denied = CheckAccessDenied(response); denied != ErrorStatus::Ok) return denied;
  const int code = response.GetResponseCode();
  logf(kSdkLogDebug, " ");
  logf(kSdkLogDebug, "HandleDocumentResponse response code :");
  logf(kSdkLogDebug, "%d", code);
  logf(kSdkLogDebug, " ");
  // A non-200 status or an empty body fails without advancing fetchedCount_.
  if (code != 200) return ErrorStatus::WebResponse_UnexpectedResponseCode;
  if (response.GetResponseBodySize() == 0) return ErrorStatus::WebResponse_BodyNotFound;
  // The manifest was replaced while this document was on its way.
  if (fetchedCount_ >= manifest_.size()) return ErrorStatus::WebResponse_ResponseFailed;
  logf(kSdkLogDebug, "SsoLegalDocuments::HandleDocumentResponse : "
                     "----------------------------------------------------------------------------------");
  logMaskedJson(kSdkLogDebug, "", response.GetResponseBody());
  logf(kSdkLogDebug, " ");
  // The text goes into the slot of the manifest index being fetched. With 3 entries, the third
  // answer makes fetchedCount_ 3 and allFetched_ true, so Ready is not set again.
  documents_[fetchedCount_] = response.GetResponseBody();
  ++fetchedCount_;
  allFetched_ = fetchedCount_ == manifest_.size();
  completeCommand();
  // The next tick fetches the next one.
  if (!allFetched_) fsm_.setState(FsmState::Ready);
  return ErrorStatus::Ok;
}

ErrorStatus SsoLegalDocuments::SendResultHeaders(const WebRequest& response) {
  JsonPtr<JsonDocument> document;
  JsonPtr<JsonObject> changes;
  // Any failure while building or setting the changes gives WebResponse_ErrorWithResponseHeader.
  if (!NewJsonObject(document, changes)) return ErrorStatus::WebResponse_ErrorWithResponseHeader;
  std::int64_t accountType = 0;
  const char* typeText = ResultHeader(response, kAccountTypeHeader);
  // An account-type header that is not a whole decimal is skipped, not refused.
  if (typeText && ReadWholeDecimal(typeText, accountType) && !changes->SetInt64("accountType", accountType)) {
    return ErrorStatus::WebResponse_ErrorWithResponseHeader;
  }
  for (const auto& [header, key] : {std::pair{kParentAccountIdHeader, "parentAccountId"},
                                    std::pair{kAccessTokenHeader, "accessToken"}}) {
    const char* value = ResultHeader(response, header);
    if (value && !changes->SetString(key, value)) return ErrorStatus::WebResponse_ErrorWithResponseHeader;
  }
  // With no usable header, nothing is sent to the account.
  if (changes->IsEmpty()) return ErrorStatus::Ok;
  return SendAccountInfoChanges(*changes.get());
}

ErrorStatus SsoLegalDocuments::HandleLegalResponse(const WebRequest& response) {
  if (ErrorStatus denied = CheckAccessDenied(response); denied != ErrorStatus::Ok) return denied;
  const int code = response.GetResponseCode();
  logf(kSdkLogInfo, "HandleAcceptOrRejectResponse response code: %d", code);
  if (code != 201) return ErrorStatus::WebResponse_UnexpectedResponseCode;
  // The header changes are sent before any marks are set, so a failed send leaves the marks as
  // they were.
  if (ErrorStatus sent = SendResultHeaders(response); sent != ErrorStatus::Ok) return sent;
  logf(kSdkLogDebug, "SsoLegalDocuments::HandleLegalResponse : "
                     "----------------------------------------------------------------------------------");
  logMaskedJson(kSdkLogDebug, "", response.GetResponseBody());
  logf(kSdkLogDebug, " ");
  // The indices were checked against the manifest when the request was built, and a new manifest
  // clears pendingDocuments_ through clearResults.
  for (std::int32_t index : pendingDocuments_) accepted_[static_cast<std::uint32_t>(index)] = 1;
  bool everyAccepted = true;
  // Every manifest entry must be marked; an empty manifest counts as fully marked.
  for (std::uint32_t i = 0; i < manifest_.size(); ++i) everyAccepted = everyAccepted && accepted_[i] != 0;
  if (everyAccepted) {
    legalComplete_ = true;
    const AccountInfo* account = VordaServices::getAccountInfo();
    // The manifest is kept only when the account info gives accountType 1; otherwise it is
    // dropped.
    if (!account || account->accountType != 1) manifest_.clear();
    completeCommand();
    resetToReady();
    return ErrorStatus::Ok;
  }
  // Documents are left to answer: while some are still to be fetched the
  // next fetch can go on; otherwise the command is over (nothing else
  // would ever end it) and the next answer is a new command.
  if (allFetched_) {
    completeCommand();
  } else {
    fsm_.setState(FsmState::Ready);
  }
  return ErrorStatus::Ok;
}

ErrorStatus SsoLegalDocuments::recoverFromWebRequestError() {
  // A failed fetch starts again at the first document, and a failed acceptance drops the indices
  // it was meant to mark; the base recovery then runs.
  if (getMode() == kFetchDocuments) {
    allFetched_ = false;
    fetchedCount_ = 0;
  } else if (getMode() == kAcceptOrReject) {
    pendingDocuments_.clear();
  }
  return SubSystem::recoverFromWebRequestError();
}

void SsoLegalDocuments::clearResults() {
  // The slots keep their count; only their contents are reset.
  for (SdkString& text : documents_) text = SdkString();
  for (std::uint8_t& mark : accepted_) mark = 0;
  fetchedCount_ = 0;
  allFetched_ = false;
  pendingDocuments_.clear();
  legalComplete_ = false;
}

const SdkString* SsoLegalDocuments::document(std::uint32_t index) const {
  // An index past the manifest gives null even when a slot exists for it.
  return index < manifest_.size() ? &documents_[index] : nullptr;
}

bool SsoLegalDocuments::isAccepted(std::uint32_t index) const {
  return index < manifest_.size() && accepted_[index] != 0;
}

VORDA_SERVICE_ENTRY_POINTS(ssoLegalDocuments, SsoLegalDocumentsTraits)

namespace ssoLegalDocuments {

ErrorStatus fetchDocuments(int context) {
  return ForwardToService<SsoLegalDocuments>(context, [&](SsoLegalDocuments& service) {
    return service.FetchDocuments();
  });
}

ErrorStatus acceptOrReject(const std::int32_t* indices, std::uint32_t count, bool accept, int context) {
  return ForwardToService<SsoLegalDocuments>(context, [&](SsoLegalDocuments& service) {
    return service.AcceptOrReject(indices, count, accept);
  });
}

ErrorStatus setLocale(const char* locale, int context) {
  // The service is looked up only to show that the context has one. The locale goes to the
  // context's shared data, with null becoming empty, and the call gives Ok.
  return ForwardToService<SsoLegalDocuments>(context, [&](SsoLegalDocuments&) {
    getSharedSubSystemData(context).locale = locale ? locale : "";
  });
}

const SsoLegalDocuments* find(int context) {
  // A read-only view of the context's service, for reading its documents and marks; null when the
  // context has none.
  return static_cast<const SsoLegalDocuments*>(ServiceUnit<SsoLegalDocumentsTraits>::serviceOf(context));
}

}  // namespace ssoLegalDocuments

}  // namespace vorda
