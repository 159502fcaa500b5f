/*
 * Turns the answers of the two promotion fetches into stored results. handleWebResponse dispatches
 * on the command mode to a shared fetch handler, which checks access, status 200 and a non-empty
 * body, then calls the mode's parser through a member pointer. ParsePromotions builds every
 * Promotion into a local vector with ReadPromotion, ReadContent and ReadOffer, and assigns the
 * result only at the end. The flags storesReceived_ and promotionsReceived_ rise when an answer is
 * accepted and are lowered by recoverFromWebRequestError. The promo namespace functions forward to
 * the context's service.
 */
#include "vorda_sdk/services/promo_service.h"

#include "vorda_sdk/core/service_entry_points.h"

namespace vorda {

namespace {

// An optional text member into `field`; it keeps its default when absent.
void ReadOptionalText(JsonObject& object, const char* key, SdkString& field) {
  // The pointer only receives the read; field is assigned solely when JsonReadString reports
  // success, so a missing or non-string key leaves the default.
  const char* text = nullptr;
  if (JsonReadString(object, key, text)) field = text;
}

// The offer of a content item; false when no key identifies a product.
bool ReadOffer(JsonObject& object, FirstPartyOffer& offer) {
  // Each pointer stays null unless its key held a string; the return expression at the end uses
  // those nulls to tell which identifying keys were present.
  const char* productId = nullptr;
  const char* productLabel = nullptr;
  const char* nsuId = nullptr;
  const char* applicationId = nullptr;
  const char* offerId = nullptr;
  const char* sandboxId = nullptr;
  bool hasServiceLabel = false;
  JsonReadString(object, "productId", productId);
  if (JsonReadString(object, "productLabel", productLabel)) {
    // serviceLabel is read only alongside productLabel, and only that pair identifies a product; a
    // serviceLabel without productLabel is ignored.
    hasServiceLabel = JsonReadUInt(object, "serviceLabel", offer.serviceLabel);
  }
  // "nsuId" wins: "applicationId" is read only without it.
  if (!JsonReadString(object, "nsuId", nsuId)) JsonReadString(object, "applicationId", applicationId);
  // sandboxId is read only after offerId, so a lone sandboxId is never looked at.
  if (JsonReadString(object, "offerId", offerId)) JsonReadString(object, "sandboxId", sandboxId);
  CopyBounded(offer.productId, productId);
  CopyBounded(offer.productLabel, productLabel);
  CopyBounded(offer.nsuId, nsuId);
  CopyBounded(offer.applicationId, applicationId);
  CopyBounded(offer.offerId, offerId);
  CopyBounded(offer.sandboxId, sandboxId);
  // Example: {"productLabel":"x"} without serviceLabel gives false, while
  // {"offerId":"o","sandboxId":"s"} gives true. The copies above run first, so offer is filled
  // even when false is returned.
  return productId || (productLabel && hasServiceLabel) || nsuId || applicationId || (offerId && sandboxId);
}

// Reads one content item; false when "title" is missing or an "offer" object is present but
// identifies no product. A missing "offer" is accepted and leaves content.offer at its defaults.
bool ReadContent(JsonObject& object, PromoContent& content) {
  JsonPtr<JsonObject> offer;
  if (JsonReadObject(object, "offer", offer) && !ReadOffer(*offer.get(), content.offer)) return false;
  const char* title = nullptr;
  if (!JsonReadString(object, "title", title)) return false;
  content.title = title;
  JsonReadUInt(object, "orderNumber", content.orderNumber);
  ReadOptionalText(object, "summary", content.summary);
  ReadOptionalText(object, "subTitle", content.subTitle);
  ReadOptionalText(object, "buttonText", content.buttonText);
  ReadOptionalText(object, "image", content.image);
  // "screenshot1", "screenshot2", ... until the first number without a text.
  for (std::uint32_t n = 1;; ++n) {
    // Example: n = 3 builds "screenshot3"; if "screenshot2" is absent the loop has already stopped
    // and "screenshot3" is never read.
    const SdkString key = concat(SdkString("screenshot"), ToSdkString(n));
    const char* screenshot = nullptr;
    if (!JsonReadString(object, key.c_str(), screenshot)) break;
    content.screenshots.push_back(SdkString(screenshot));
  }
  JsonPtr<JsonObject> prices;
  // "prices" is optional; without it content.prices keeps its defaults, with useFirstPartyPrice
  // false.
  if (JsonReadObject(object, "prices", prices)) {
    ReadOptionalText(*prices.get(), "originalPrice", content.prices.originalPrice);
    ReadOptionalText(*prices.get(), "discountPrice", content.prices.discountPrice);
    ReadOptionalText(*prices.get(), "discountDescription", content.prices.discountDescription);
    JsonReadBool(*prices.get(), "useFirstPartyPrice", content.prices.useFirstPartyPrice);
  }
  return true;
}

// Requires placementId, promotionId, startsAt, expiresAt, templateId and a "content" array whose
// every element is a valid item; other keys are optional and keep Promotion's defaults, such as
// displayFrequency 1 and displayCount -1.
bool ReadPromotion(JsonObject& object, Promotion& promotion) {
  const char* placementId = nullptr;
  const char* promotionId = nullptr;
  const char* templateId = nullptr;
  if (!JsonReadString(object, "placementId", placementId) || !JsonReadString(object, "promotionId", promotionId) ||
      !JsonReadInt64(object, "startsAt", promotion.startsAt) || !JsonReadInt64(object, "expiresAt", promotion.expiresAt) ||
      !JsonReadString(object, "templateId", templateId)) {
    return false;
  }
  promotion.placementId = placementId;
  promotion.promotionId = promotionId;
  promotion.templateId = templateId;
  JsonReadBool(object, "overrideOptout", promotion.overrideOptout);
  JsonReadBool(object, "isGated", promotion.isGated);
  JsonReadInt(object, "displayFrequency", promotion.displayFrequency);
  JsonReadInt(object, "displayCount", promotion.displayCount);
  ReadOptionalText(object, "multiOfferTitle", promotion.multiOfferTitle);
  JsonPtr<JsonObject> callToAction;
  if (JsonReadObject(object, "callToAction", callToAction)) {
    ReadOptionalText(*callToAction.get(), "text", promotion.callToAction.text);
    ReadOptionalText(*callToAction.get(), "image", promotion.callToAction.image);
  }
  JsonPtr<JsonArray> content;
  if (!JsonReadArray(object, "content", content)) return false;
  for (std::uint32_t i = 0; i < content->Size(); ++i) {
    JsonPtr<JsonObject> item;
    // The item is pushed first so ReadContent fills it in place; on failure the half-filled item
    // stays, but the caller discards its whole local list.
    promotion.content.push_back(PromoContent{});
    if (!content->GetObject(i, item.out()) || !ReadContent(*item.get(), promotion.content.back())) return false;
  }
  return true;
}

}  // namespace

SubSystem* PromoServiceTraits::Create() { return SdkNew<PromoService>(); }

ErrorStatus PromoService::FetchStores() {
  return SendPlainCommand(WebRequestMethod::Get, "/stores", kFetchStores);
}

ErrorStatus PromoService::FetchPromotions() {
  return SendPlainCommand(WebRequestMethod::Get, "/promotions", kFetchPromotions);
}

// ResponsePrologue runs for every mode before dispatch; any mode other than the two fetches is
// refused with the FSM-state error.
ErrorStatus PromoService::handleWebResponse(WebRequest* webRequest) {
  if (ErrorStatus failed = ResponsePrologue(*webRequest); failed != ErrorStatus::Ok) return failed;
  switch (getMode()) {
    case kFetchStores: return handleStoresResponse(*webRequest);
    case kFetchPromotions: return handlePromotionResponse(*webRequest);
    default: return ErrorStatus::CantExecuteCommand_FeatureIsNotInCorrectFsmState;
  }
}

ErrorStatus PromoService::handleStoresResponse(const WebRequest& response) {
  return handleFetchResponse(response, "handleStoresResponse body: ", &PromoService::ParseStores, storesReceived_);
}

ErrorStatus PromoService::handlePromotionResponse(const WebRequest& response) {
  return handleFetchResponse(response, "handlePromotionResponse body: ", &PromoService::ParsePromotions,
                             promotionsReceived_);
}

// Passing the parser as a member pointer lets both fetches share one order of checks. received
// rises and the command completes only after the parser returns Ok, so a rejected body leaves the
// command pending for recoverFromWebRequestError.
ErrorStatus PromoService::handleFetchResponse(const WebRequest& response, const char* bodyLine,
                                              ErrorStatus (PromoService::*parse)(const char*), bool& received) {
  if (ErrorStatus denied = CheckAccessDenied(response); denied != ErrorStatus::Ok) return denied;
  if (response.GetResponseCode() != 200) return ErrorStatus::WebResponse_UnexpectedResponseCode;
  if (response.GetResponseBodySize() == 0) return ErrorStatus::WebResponse_BodyNotFound;
  // The body is logged only once status 200 and a non-empty body are confirmed, and then through
  // logMaskedJson.
  logf(kSdkLogInfo, "%s", bodyLine);
  logMaskedJson(kSdkLogInfo, "", response.GetResponseBody());
  if (ErrorStatus parsed = (this->*parse)(response.GetResponseBody()); parsed != ErrorStatus::Ok) return parsed;
  received = true;
  completeCommand();
  return ErrorStatus::Ok;
}

ErrorStatus PromoService::recoverFromWebRequestError() {
  // A handled answer that failed leaves the command pending; a time-out does not.
  if (fsm_.getCurrent() == FsmState::ResponsePending) {
    if (getMode() == kFetchStores) {
      storesReceived_ = false;
      // Only the store list is emptied; promotionsResult_ is left as it was, so earlier promotions
      // stay readable while the flag reports failure.
      stores_.clear();
    } else if (getMode() == kFetchPromotions) {
      promotionsReceived_ = false;
    }
  }
  return StandardService::recoverFromWebRequestError();
}

ErrorStatus PromoService::ParsePromotions(const char* text) {
  JsonPtr<JsonDocument> document;
  JsonPtr<JsonObject> root;
  JsonPtr<JsonArray> list;
  const char* checksum = nullptr;
  if (!ParseJsonObject(text, document, root) || !JsonReadArray(*root.get(), "promotions", list) ||
      !JsonReadString(*root.get(), "checksum", checksum)) {
    return ErrorStatus::WebResponse_JsonParsingError;
  }
  // Promotions are collected locally so the stored result changes only after every element has
  // been read successfully.
  SdkVector<Promotion> promotions;
  for (std::uint32_t i = 0; i < list->Size(); ++i) {
    JsonPtr<JsonObject> element;
    promotions.push_back(Promotion{});
    if (!list->GetObject(i, element.out()) || !ReadPromotion(*element.get(), promotions.back())) {
      return ErrorStatus::WebResponse_JsonParsingError;
    }
  }
  // Checksum, list and raw text are assigned together after the loop, so readers never see a
  // checksum paired with a different list.
  promotionsResult_.checksum = checksum;
  promotionsResult_.promotions = std::move(promotions);
  promotionsResult_.json = text;
  return ErrorStatus::Ok;
}

ErrorStatus PromoService::ParseStores(const char* text) { return ParseStoreList(text, stores_); }

VORDA_SERVICE_ENTRY_POINTS(promo, PromoServiceTraits)

namespace promo {

ErrorStatus fetchStores(int context) {
  return ForwardToService<PromoService>(context, [&](PromoService& service) { return service.FetchStores(); });
}

ErrorStatus fetchPromotions(int context) {
  return ForwardToService<PromoService>(context, [&](PromoService& service) { return service.FetchPromotions(); });
}

// The copy and the flag are taken in the same call, so received describes the list just copied.
ErrorStatus getStores(SdkVector<StoreItem>& out, bool& received, int context) {
  return ForwardToService<PromoService>(context, [&](PromoService& service) {
    service.CopyStores(out);
    received = service.storesReceived();
  });
}

ErrorStatus getPromotions(PromotionsResult& out, bool& received, int context) {
  return ForwardToService<PromoService>(context, [&](PromoService& service) {
    service.CopyPromotions(out);
    received = service.promotionsReceived();
  });
}

}  // namespace promo

}  // namespace vorda
