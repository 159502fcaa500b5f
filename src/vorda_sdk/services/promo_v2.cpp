/*
 * Implements the second promotion service. Commands build their URL through BeginRequest and send
 * with SendPlainCommand or SendCommand; handleWebResponse dispatches answers by mode. Promotions
 * are parsed straight into promotions_ by ReadPromotion, which reads the store offer by type and
 * then each asset through ReadAsset; the checksum is replaced before the list is refilled. Store
 * fetches ignore the server's body and parse a list built from process-wide application ids that
 * SetStoreApplicationIds may change from any thread under the mutex of StoreApplicationIds.
 */
#include "vorda_sdk/services/promo_v2.h"

#include <mutex>

#include "vorda_sdk/core/service_entry_points.h"

namespace vorda {

namespace {

// The deployment's first-party application ids. Fixed fields, not SdkStrings:
// process-wide memory must not depend on which allocator hook is installed.
struct StoreApplicationIds {
  std::mutex mutex;  // guards ids
  char ids[2][kFirstPartyFieldSize] = {};

  StoreApplicationIds() {
    CopyBounded(ids[0], PromoV2::kDefaultStoreApplicationIds[0]);
    CopyBounded(ids[1], PromoV2::kDefaultStoreApplicationIds[1]);
  }
};

// The function-local static gives one instance per process, constructed on first use (thread-safe
// in C++11), and its constructor seeds both slots from kDefaultStoreApplicationIds.
StoreApplicationIds& StoreIds() {
  static StoreApplicationIds ids;
  return ids;
}

// The store list every store fetch reads: [{"applicationId": <id>}, ...]
// for the deployment's two products, written through the JSON interfaces so
// that any id stays one JSON text. Empty when no document can be made.
SdkString DefaultStoreList() {
  StoreApplicationIds& settings = StoreIds();
  // The lock spans the whole build, so both ids come from the same SetStoreApplicationIds call,
  // never one old and one new.
  std::lock_guard lock(settings.mutex);
  JsonPtr<JsonDocument> document(CreateJsonDocument());
  JsonPtr<JsonArray> list;
  if (!document || !document->InitArray() || !document->GetRootArray(list.out())) return SdkString();
  for (std::uint32_t i = 0; i < 2; ++i) {
    JsonPtr<JsonObject> entry;
    // The code relies on AddObject appending to the array, so that after pass i the new object
    // sits at index i for GetObject.
    if (!list->AddObject() || !list->GetObject(i, entry.out()) || !entry->SetString("applicationId", settings.ids[i])) {
      return SdkString();
    }
  }
  // Example: with ids "a" and "b" the text is [{"applicationId":"a"},{"applicationId":"b"}],
  // spacing as Dump writes it.
  return document->Dump();
}

bool IsText(const char* text, const char* expected) { return SdkStrNCmp(text, expected, kSdkWholeText) == 0; }

// The store offer of a promotion of `type` from its "storeData"; false when
// the type needs one that is missing or incomplete.
bool ReadStoreOffer(JsonObject& object, const char* type, PromotionV2& promotion) {
  const bool inGame = IsText(type, "inGameStore");
  if (!inGame && !IsText(type, "1stPartyStore")) return true;  // no store offer: all zero
  JsonPtr<JsonObject> storeData;
  // Both store types require a "storeData" object; without it the whole promotion fails.
  if (!JsonReadObject(object, "storeData", storeData)) return false;
  JsonObject& data = *storeData.get();
  if (inGame) {
    const char* storeId = nullptr;
    const char* offerId = nullptr;
    const char* currency = nullptr;
    // The in-game offer needs all three keys; if any is missing nothing is copied and the
    // promotion fails.
    if (!JsonReadString(data, "storeId", storeId) || !JsonReadString(data, "offerId", offerId) ||
        !JsonReadString(data, "currency", currency)) {
      return false;
    }
    CopyBounded(promotion.inGameStoreOffer.storeId, storeId);
    CopyBounded(promotion.inGameStoreOffer.offerId, offerId);
    CopyBounded(promotion.inGameStoreOffer.currency, currency);
    return true;
  }
  // Every first-party key is optional.
  FirstPartyOffer& offer = promotion.firstPartyOffer;
  // One pointer is reused; each field is copied only when its own key was read, so absent keys
  // keep their zero defaults.
  const char* text = nullptr;
  if (JsonReadString(data, "productId", text)) CopyBounded(offer.productId, text);
  if (JsonReadString(data, "productLabel", text)) CopyBounded(offer.productLabel, text);
  if (JsonReadString(data, "nsuId", text)) CopyBounded(offer.nsuId, text);
  if (JsonReadString(data, "applicationId", text)) CopyBounded(offer.applicationId, text);
  if (JsonReadString(data, "offerId", text)) CopyBounded(offer.offerId, text);
  if (JsonReadString(data, "sandboxId", text)) CopyBounded(offer.sandboxId, text);
  // Unlike ReadOffer in the first promotion service, serviceLabel is read whether or not
  // productLabel is present.
  JsonReadUInt(data, "serviceLabel", offer.serviceLabel);
  return true;
}

// One element of "assets" into a new asset of `assets`; false when invalid.
bool ReadAsset(JsonArray& list, std::uint32_t index, SdkVector<PromoAsset>& assets) {
  // The asset is pushed before validation so placementIds fill in place; on false ParsePromotions
  // discards the whole list, partial asset included.
  assets.push_back(PromoAsset{});
  PromoAsset& asset = assets.back();
  JsonPtr<JsonObject> element;
  const char* url = nullptr;
  // url is the only required key; a non-object element or a missing url fails the asset.
  if (!list.GetObject(index, element.out()) || !JsonReadString(*element.get(), "url", url)) return false;
  const char* variantName = nullptr;
  const char* assignmentId = nullptr;
  JsonReadString(*element.get(), "assignmentId", assignmentId);
  JsonReadString(*element.get(), "variantName", variantName);
  JsonPtr<JsonArray> placements;
  if (JsonReadArray(*element.get(), "placementIds", placements)) {
    const std::uint32_t count = placements->Size();
    ReserveForAnswer(asset.placementIds, count);
    for (std::uint32_t i = 0; i < count; ++i) {
      const char* placementId = nullptr;
      // Any non-string placement fails the asset and, through ReadPromotion, the whole promotions
      // list.
      if (!placements->GetString(i, placementId)) return false;
      asset.placementIds.push_back(SdkString(placementId));
    }
  }
  // The text fields are copied only after every placement was read.
  CopyBounded(asset.url, url);
  CopyBounded(asset.variantName, variantName);
  CopyBounded(asset.assignmentId, assignmentId);
  return true;
}

// One promotion object into a new record of `promotions`; false when invalid.
bool ReadPromotion(JsonObject& object, SdkVector<PromotionV2>& promotions) {
  const char* type = nullptr;
  // Without "type" nothing is pushed; every later failure leaves a partial record at the back of
  // promotions.
  if (!JsonReadString(object, "type", type)) return false;
  promotions.push_back(PromotionV2{});
  PromotionV2& promotion = promotions.back();
  CopyBounded(promotion.type, type);
  if (!ReadStoreOffer(object, type, promotion)) return false;

  const char* id = nullptr;
  const char* name = nullptr;
  const char* description = nullptr;
  // The required keys are only noted here and enforced after the assets, so an invalid asset and a
  // missing id both yield false, and id, name and description are copied only when both checks
  // pass.
  const bool required = JsonReadString(object, "id", id) && JsonReadString(object, "name", name) &&
                        JsonReadInt(object, "version", promotion.version);
  JsonReadString(object, "description", description);
  JsonReadInt64(object, "startsAt", promotion.startsAt);
  JsonReadInt64(object, "endsAt", promotion.endsAt);
  // Optional counters; each stays 0 when its key is absent.
  JsonReadInt64(object, "displayCount", promotion.displayCount);
  JsonReadInt64(object, "displayDurationInHrs", promotion.displayDurationInHrs);
  JsonPtr<JsonArray> assets;
  if (JsonReadArray(object, "assets", assets)) {
    const std::uint32_t count = assets->Size();
    ReserveForAnswer(promotion.assets, count);
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!ReadAsset(*assets.get(), i, promotion.assets)) return false;
    }
  }
  if (!required) return false;
  CopyBounded(promotion.id, id);
  CopyBounded(promotion.name, name);
  CopyBounded(promotion.description, description);
  return true;
}

}  // namespace

SubSystem* PromoV2Traits::Create() { return SdkNew<PromoV2>(); }

// Written under the same lock DefaultStoreList holds, so a concurrent store fetch sees either both
// old ids or both new ones.
void PromoV2::SetStoreApplicationIds(const char* first, const char* second) {
  StoreApplicationIds& settings = StoreIds();
  std::lock_guard lock(settings.mutex);
  CopyBounded(settings.ids[0], first);
  CopyBounded(settings.ids[1], second);
}

ErrorStatus PromoV2::FetchStores() {
  return SendPlainCommand(WebRequestMethod::Get, "/stores", kFetchStores);
}

ErrorStatus PromoV2::FetchPromotions() {
  return SendPlainCommand(WebRequestMethod::Get, "/promotions", kFetchPromotions);
}

ErrorStatus PromoV2::ClaimDirectEntitlement(const char* promotionId) {
  // The lockout is checked before the argument, so a locked-out service reports its refusal even
  // for an empty id.
  if (ErrorStatus refused = CheckCommandLockout(); refused != ErrorStatus::Ok) return refused;
  if (!SdkStrHasText(promotionId)) return ErrorStatus::CantExecuteCommand_InvalidArguments;
  // If BeginRequest fails, the error status it left is returned and nothing is sent.
  if (!BeginRequest("/promotions/")) return getErrorStatus();
  // Example: the id "a b" is appended as a%20b, giving /promotions/a%20b/claim.
  AppendPercentEncoded(url_, promotionId);
  url_.append("/claim");
  return SendCommand(WebRequestMethod::Post, kClaimDirectEntitlement);
}

ErrorStatus PromoV2::handleWebResponse(WebRequest* webRequest) {
  if (ErrorStatus failed = ResponsePrologue(*webRequest); failed != ErrorStatus::Ok) return failed;
  switch (getMode()) {
    case kFetchStores: {
      // The answer is not looked at: the list is the deployment's.
      const ErrorStatus parsed = ParseStores(DefaultStoreList().c_str());
      // Only an accepted parse raises the flag and completes the command; a ParseStores failure is
      // returned with the command still pending.
      if (parsed == ErrorStatus::Ok) {
        storesReceived_ = true;
        completeCommand();
      }
      return parsed;
    }
    case kFetchPromotions: return handlePromotionsResponse(*webRequest);
    case kClaimDirectEntitlement: return handleClaimResponse(*webRequest);
    default: return ErrorStatus::CantExecuteCommand_FeatureIsNotInCorrectFsmState;
  }
}

ErrorStatus PromoV2::handlePromotionsResponse(const WebRequest& response) {
  // Unlike the store path, the body is logged before the status checks, so error answers are
  // logged as well.
  if (ErrorStatus denied = CheckAccessDenied(response); denied != ErrorStatus::Ok) return denied;
  logf(kSdkLogInfo, "handleWebResponse body: ");
  logMaskedJson(kSdkLogInfo, "", response.GetResponseBody());
  if (response.GetResponseCode() != 200) return ErrorStatus::WebResponse_UnexpectedResponseCode;
  if (response.GetResponseBodySize() == 0) return ErrorStatus::WebResponse_BodyNotFound;
  if (ErrorStatus parsed = ParsePromotions(response.GetResponseBody()); parsed != ErrorStatus::Ok) return parsed;
  promotionsReceived_ = true;
  completeCommand();
  return ErrorStatus::Ok;
}

ErrorStatus PromoV2::handleClaimResponse(const WebRequest& response) {
  if (ErrorStatus denied = CheckAccessDenied(response); denied != ErrorStatus::Ok) return denied;
  // A claim succeeds only on exactly 201; its body is never read.
  if (response.GetResponseCode() != 201) return ErrorStatus::WebResponse_UnexpectedResponseCode;
  completeCommand();
  return ErrorStatus::Ok;
}

ErrorStatus PromoV2::ParsePromotions(const char* text) {
  JsonPtr<JsonDocument> document;
  JsonPtr<JsonObject> root;
  JsonPtr<JsonArray> list;
  const char* checksum = nullptr;
  if (!ParseJsonObject(text, document, root) || !JsonReadArray(*root.get(), "promotions", list) ||
      !JsonReadString(*root.get(), "checksum", checksum)) {
    return ErrorStatus::WebResponse_JsonParsingError;
  }
  // The checksum is replaced and promotions_ cleared before any element is read, so from here on
  // the previous list cannot come back.
  CopyBounded(checksum_, checksum);
  promotions_.clear();
  const std::uint32_t count = list->Size();
  ReserveForAnswer(promotions_, count);
  for (std::uint32_t i = 0; i < count; ++i) {
    JsonPtr<JsonObject> element;
    // An element that is not an object ends the list; those before it stay.
    if (!list->GetObject(i, element.out())) return ErrorStatus::WebResponse_JsonParsingError;
    // ReadPromotion appends into promotions_ itself; on failure the partial list, half-built
    // record included, is discarded.
    if (!ReadPromotion(*element.get(), promotions_)) {
      promotions_.clear();
      return ErrorStatus::WebResponse_JsonParsingError;
    }
  }
  return ErrorStatus::Ok;
}

ErrorStatus PromoV2::ParseStores(const char* text) { return ParseStoreList(text, stores_); }

VORDA_SERVICE_ENTRY_POINTS(promov2, PromoV2Traits)

namespace promov2 {

ErrorStatus fetchStores(int context) {
  return ForwardToService<PromoV2>(context, [&](PromoV2& service) { return service.FetchStores(); });
}

ErrorStatus fetchPromotions(int context) {
  return ForwardToService<PromoV2>(context, [&](PromoV2& service) { return service.FetchPromotions(); });
}

// The id pointer is passed through unchanged; ClaimDirectEntitlement does the empty check.
ErrorStatus claimDirectEntitlement(const char* promotionId, int context) {
  return ForwardToService<PromoV2>(context, [&](PromoV2& service) {
    return service.ClaimDirectEntitlement(promotionId);
  });
}

ErrorStatus getStores(SdkVector<StoreItem>& out, bool& received, int context) {
  return ForwardToService<PromoV2>(context, [&](PromoV2& service) {
    service.CopyStores(out);
    received = service.storesReceived();
  });
}

ErrorStatus getPromotions(SdkVector<PromotionV2>& out, char (&checksum)[PromoV2::kChecksumSize], bool& received,
                          int context) {
  return ForwardToService<PromoV2>(context, [&](PromoV2& service) {
    service.CopyPromotions(out);
    // The caller's array has kChecksumSize bytes, the same size as checksum_, so it holds the
    // whole stored checksum.
    CopyBounded(checksum, service.checksum());
    received = service.promotionsReceived();
  });
}

}  // namespace promov2

}  // namespace vorda
