/*
 * Implements the entitlements service. Reflected class records describe one item and the service's
 * item list, and the two commands build requests on the shared service base. handleWebResponse
 * routes each answer to a handler chosen by the command's mode. A fetch empties entitlements_ and
 * refills it from the JSON array through the list's reflected field, and it completes only when
 * the number of items read equals the answer's count header. A consume posts a uses count and
 * completes on 200.
 */
#include "vorda_sdk/services/entitlements.h"

#include "vorda_sdk/core/service_entry_points.h"
#include "vorda_sdk/services/result_count.h"

namespace vorda {

namespace {

// The registered name of the list field, which EntitlementsBase::Class uses for the field that
// holds the items.
constexpr const char* kItemListName = "m_entitlements<EntitlementItem:0>";

// The item's members, for its own class record and for the list's elements.
void AddItemFields(ReflectedFieldList& fields) {
  // These four fields fill both the item's own record and the element fields of the list field, so
  // adding a member here changes both descriptions together.
  fields.addField("id", ReflectMember<&EntitlementItem::id>(), 32);
  fields.addField("itemId", ReflectMember<&EntitlementItem::itemId>(), 32);
  fields.addField("itemType", ReflectMember<&EntitlementItem::itemType>(), 4);
  fields.addField("uses", ReflectMember<&EntitlementItem::uses>(), 4);
}

}  // namespace

EntitlementItem::EntitlementItem() { Class(); }

const ReflectedClass& EntitlementItem::Class() {
  static const ReflectedClass record("EntitlementItem", AddItemFields);
  return record;
}

SubSystem* EntitlementsTraits::Create() { return SdkNew<Entitlements>(SharedSettings{}); }

EntitlementsBase::EntitlementsBase() { Class(); }

const ReflectedClass& EntitlementsBase::Class() {
  static const ReflectedClass record("EntitlementsBase", [](ReflectedFieldList& fields) {
    // The list field's nested field list receives the item's fields, so it describes each element
    // of entitlements_.
    AddItemFields(fields.addField(kItemListName, ReflectMember<&EntitlementsBase::entitlements_>(), 80).fields);
    fields.addField("m_endPointUrl", ReflectMember<&EntitlementsBase::endPointUrl_>(), 32);
  });
  return record;
}

Entitlements::Entitlements(const SharedSettings& settings) {
  // The positive check comes before the cast, so a zero or negative capacity reserves nothing
  // instead of turning into a huge unsigned size.
  if (settings.entitlementsCapacity > 0) entitlements_.reserve(static_cast<std::uint32_t>(settings.entitlementsCapacity));
}

ErrorStatus EntitlementsBase::FetchEntitlements() {
  if (ErrorStatus refused = CheckCommandLockout(); refused != ErrorStatus::Ok) return refused;
  // endPointUrl_ starts as "/entitlements/me". When BeginRequest fails, its reason is left in the
  // stored status, and that status is returned.
  if (!BeginRequest(endPointUrl_.c_str())) return getErrorStatus();
  return SendCommand(WebRequestMethod::Get, kFetchEntitlements);
}

ErrorStatus EntitlementsBase::ConsumeEntitlement(const char* id, std::int32_t uses) {
  if (ErrorStatus refused = CheckCommandLockout(); refused != ErrorStatus::Ok) return refused;
  if (!SdkStrHasText(id)) return ErrorStatus::Entitlements_InvalidRequestIdString;
  if (!BeginRequest("/entitlements/")) return getErrorStatus();
  // The id is percent-encoded into url_, so an id "a b" gives "/entitlements/a%20b/consume".
  AppendPercentEncoded(url_, id);
  url_.append("/consume");
  // uses is captured by value. The lambda writes it as the body's "uses" member and returns
  // whether that write worked.
  return SendJsonCommand(WebRequestMethod::Post, kConsumeEntitlements,
                         [uses](JsonObject& root) { return root.SetInt("uses", uses); });
}

ErrorStatus EntitlementsBase::handleWebResponse(WebRequest* webRequest) {
  // A refused token is reported whatever the state, even for an answer that
  // comes after the service went back to Ready.
  if (ErrorStatus denied = CheckAccessDenied(*webRequest); denied != ErrorStatus::Ok) return denied;
  if (ErrorStatus failed = ResponsePrologue(*webRequest); failed != ErrorStatus::Ok) return failed;
  switch (getMode()) {
    case kFetchEntitlements:
      return handleFetchEntitlementsResponse(*webRequest);
    case kConsumeEntitlements:
      return handleConsumeEntitlementsResponse(*webRequest);
    default:
      return getErrorStatus();
  }
}

void EntitlementsBase::clearResults() { entitlements_.destroyElements(); }

bool EntitlementsBase::canConsume(const EntitlementItem& /*item*/) const { return true; }

// The checks run in order: response code, count header, then body presence. The old items are
// destroyed only after all three pass, so an answer that fails any of them leaves the previous
// list intact.
ErrorStatus EntitlementsBase::handleFetchEntitlementsResponse(const WebRequest& response) {
  const int code = response.GetResponseCode();
  logf(kSdkLogInfo, "handleFetchEntitlementsResponse response code: %d", code);
  if (response.GetResponseBodySize() > 0) {
    logMaskedJson(kSdkLogInfo, "handleFetchEntitlementsResponse response body: ", response.GetResponseBody());
  }
  if (code != 200) return ErrorStatus::WebResponse_UnexpectedResponseCode;
  std::int32_t count = 0;
  if (!ReadResultCount(response, count)) return ErrorStatus::WebResponse_ErrorWithResponseHeader;
  if (response.GetResponseBodySize() == 0) return ErrorStatus::WebResponse_BodyNotFound;

  // The previous items go only once the header and the body are there.
  const ReflectedField* list = Class().fields().findField("m_entitlements");
  entitlements_.destroyElements();
  JsonPtr<JsonDocument> document(CreateJsonDocument());
  // A body that does not parse returns here, and the list has already been emptied.
  if (!document || !document->Parse(response.GetResponseBody())) return ErrorStatus::WebResponse_BodyMalformed;
  JsonPtr<JsonArray> root;
  // When the list field is missing or the root is not an array, no element is read and the list
  // stays empty; a count header of 0 still passes the size check.
  if (list && list->type() == ReflectedType::RecordList && document->GetRootArray(root.out())) {
    const std::uint32_t elements = root->Size();
    for (std::uint32_t i = 0; i < elements; ++i) {
      auto* item = static_cast<EntitlementItem*>(CreateReflectedElement(*list, this));
      // readMask records which of the item's members element i supplied.
      if (item) item->readMask = DeserializeReflectedField(*root.get(), i, item, *list);
    }
  }
  // A short or long answer keeps what was read, but is not accepted.
  if (entitlements_.size() != static_cast<std::uint32_t>(count)) return ErrorStatus::WebResponse_ErrorWithResponseHeader;
  completeCommand();
  return ErrorStatus::Ok;
}

ErrorStatus EntitlementsBase::handleConsumeEntitlementsResponse(const WebRequest& response) {
  LogResponse("handleConsumeEntitlementsResponse", response);
  if (response.GetResponseCode() != 200) return ErrorStatus::WebResponse_UnexpectedResponseCode;
  completeCommand();
  return ErrorStatus::Ok;
}

VORDA_SERVICE_ENTRY_POINTS(entitlements, EntitlementsTraits)

namespace entitlements {

ErrorStatus fetchEntitlements(int context) {
  return ForwardToService<EntitlementsBase>(context, [&](EntitlementsBase& service) {
    return service.FetchEntitlements();
  });
}

ErrorStatus consumeEntitlement(const char* id, std::int32_t uses, int context) {
  return ForwardToService<EntitlementsBase>(context, [&](EntitlementsBase& service) {
    return service.ConsumeEntitlement(id, uses);
  });
}

const SdkVector<EntitlementItem>* getEntitlements(int context) {
  const EntitlementsBase* service = CommandTarget<EntitlementsBase>(context);
  // Returns null when the context has no service; otherwise returns the address of the service's
  // own list, not a copy.
  return service ? &service->entitlements() : nullptr;
}

}  // namespace entitlements

}  // namespace vorda
