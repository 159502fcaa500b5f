/*
 * Requests a store's offers and reads the answer into fixed-width Offer records held by the
 * Catalog service. FetchOffers checks its four arguments, builds the percent-encoded query URL and
 * sends a GET. handleWebResponse then either maps a failed answer's "code" to a catalog status or
 * hands the body to ReadOffers. ReadOffers walks the top-level array, appending one Offer per
 * element and filling it in place through ParseOffer, whose helpers read tags, pricings with their
 * price values, and the required SKU with its items and currencies. Any invalid element clears
 * offers_, so getOffers sees either all the offers or none.
 */
#include "vorda_sdk/services/catalog.h"

#include "vorda_sdk/core/service_entry_points.h"

namespace vorda {

namespace {

// The service's own error codes in a failed answer's "code"; anything else is unexpected.
ErrorStatus FailedAnswerStatus(const char* body) {
  JsonPtr<JsonDocument> document;
  JsonPtr<JsonObject> root;
  std::uint32_t code = 0;
  // A body that is not a JSON object, or that lacks a numeric "code", gets the same status as an
  // unknown code.
  if (!ParseJsonObject(body, document, root) || !JsonReadUInt(*root.get(), "code", code)) {
    return ErrorStatus::WebResponse_UnexpectedResponseCode;
  }
  switch (code) {
    case 40403010: return ErrorStatus::Catalog_StoreInactive;
    case 40403011: return ErrorStatus::Catalog_StoreNotFound;
    case 40403013: return ErrorStatus::Catalog_CountryNotFound;
    case 40403014: return ErrorStatus::Catalog_LocaleNotFound;
    default: return ErrorStatus::WebResponse_UnexpectedResponseCode;
  }
}

// Appends one OfferTag per text in the optional "tags" array. An absent array leaves `tags`
// untouched and never fails the offer, and CopyBounded cuts a text longer than kMaxTagLen.
void ReadTags(JsonObject& element, SdkVector<OfferTag>& tags) {
  JsonPtr<JsonArray> list;
  if (!JsonReadArray(element, "tags", list)) return;
  for (std::uint32_t i = 0; i < list->Size(); ++i) {
    const char* text = nullptr;
    // A tag is a text; anything else in the list is no tag.
    if (!list->GetString(i, text)) continue;
    tags.push_back(OfferTag{});
    CopyBounded(tags.back().text, text, "strlen(tag) <= kMaxTagLen");
  }
}

// Appends a value only when "currency", "amount" and "displayPrice" are all present.
// "discountAmount" is optional, so an element with amount 500 and no discount appends with
// discountAmount 0.
bool ReadPriceValue(JsonObject& element, SdkVector<PriceValue>& values) {
  const char* currency = nullptr;
  const char* displayPrice = nullptr;
  std::uint64_t amount = 0;
  if (!JsonReadString(element, "currency", currency) || !JsonReadUInt64(element, "amount", amount) ||
      !JsonReadString(element, "displayPrice", displayPrice)) {
    return false;
  }
  std::uint64_t discountAmount = 0;
  JsonReadUInt64(element, "discountAmount", discountAmount);
  values.push_back(PriceValue{});
  PriceValue& value = values.back();
  CopyBounded(value.currency, currency, "strlen(currency) <= kMaxCurrencyLen");
  value.amount = amount;
  value.discountAmount = discountAmount;
  CopyBounded(value.displayPrice, displayPrice, "strlen(displayPrice) <= kMaxPriceLen");
  return true;
}

// Appends a pricing for element `index` and fills it; false when it or one of its price values is invalid.
bool ReadPricing(JsonArray& pricings, std::uint32_t index, SdkVector<OfferPricing>& out) {
  // The pricing is appended before any member is checked, so a failure leaves a partly filled
  // record at the back. On that failure ReadOffers empties the whole list.
  out.push_back(OfferPricing{});
  OfferPricing& pricing = out.back();
  JsonPtr<JsonObject> element;
  JsonPtr<JsonArray> values;
  const char* pricingId = nullptr;
  if (!pricings.GetObject(index, element.out()) || !JsonReadString(*element.get(), "pricingId", pricingId) ||
      !JsonReadArray(*element.get(), "priceValues", values)) {
    return false;
  }
  // A non-object element or an invalid price value stops the loop; values read before it stay in
  // pricing.priceValues.
  for (std::uint32_t i = 0; i < values->Size(); ++i) {
    JsonPtr<JsonObject> value;
    if (!values->GetObject(i, value.out()) || !ReadPriceValue(*value.get(), pricing.priceValues)) return false;
  }
  // The id is copied only after every price value has been read, so a failed pricing keeps an
  // empty pricingId.
  CopyBounded(pricing.pricingId, pricingId, "strlen(pricingId) <= kMaxPricingIdLen");
  return true;
}

bool ReadPricings(JsonObject& element, SdkVector<OfferPricing>& pricings) {
  JsonPtr<JsonArray> list;
  // A missing "pricings" array is no error: the offer has no pricings and hasMultiplePricings
  // stays 0.
  if (!JsonReadArray(element, "pricings", list)) return true;
  for (std::uint32_t i = 0; i < list->Size(); ++i) {
    if (!ReadPricing(*list.get(), i, pricings)) return false;
  }
  return true;
}

// Reads each element of the array `key` of `sku` with `read`, which appends
// one record; an absent list reads nothing. False at the first invalid element.
template <typename Read>
bool ReadSkuList(JsonObject& sku, const char* key, Read&& read) {
  JsonPtr<JsonArray> list;
  if (!JsonReadArray(sku, key, list)) return true;
  for (std::uint32_t i = 0; i < list->Size(); ++i) {
    JsonPtr<JsonObject> element;
    if (!list->GetObject(i, element.out()) || !read(*element.get())) return false;
  }
  return true;
}

// The "sku" object and its text "id" and "name" are required; each of its three lists is optional.
bool ReadSku(JsonObject& element, OfferSku& sku) {
  JsonPtr<JsonObject> object;
  const char* id = nullptr;
  const char* name = nullptr;
  if (!JsonReadObject(element, "sku", object) || !JsonReadString(*object.get(), "id", id) ||
      !JsonReadString(*object.get(), "name", name)) {
    return false;
  }
  CopyBounded(sku.skuId, id, "strlen(skuId) <= kMaxIdLen");
  CopyBounded(sku.skuName, name, "strlen(skuName) <= kMaxNameLen");
  // Both item lambdas append to skuItems, so it must start empty for the items to belong to this
  // SKU alone.
  SdkCheck(sku.skuItems.size() == 0, "skuItems.size() == 0");

  // Owned and counted items share SkuItem: an owned item keeps quantity 0, and a counted item
  // keeps isOwned false.
  auto ownedItem = [&sku](JsonObject& item) {
    const char* itemId = nullptr;
    bool isOwned = false;
    if (!JsonReadString(item, "id", itemId) || !JsonReadBool(item, "isOwned", isOwned)) return false;
    sku.skuItems.push_back(SkuItem{});
    CopyBounded(sku.skuItems.back().id, itemId, "strlen(skuItemId) <= kMaxIdLen");
    sku.skuItems.back().isOwned = isOwned;
    return true;
  };
  auto countedItem = [&sku](JsonObject& item) {
    const char* itemId = nullptr;
    std::int32_t quantity = 0;
    if (!JsonReadString(item, "id", itemId) || !JsonReadInt(item, "quantity", quantity)) return false;
    sku.skuItems.push_back(SkuItem{});
    CopyBounded(sku.skuItems.back().id, itemId, "strlen(skuItemId) <= kMaxIdLen");
    sku.skuItems.back().quantity = quantity;
    return true;
  };
  auto currency = [&sku](JsonObject& entry) {
    const char* text = nullptr;
    std::uint64_t amount = 0;
    if (!JsonReadString(entry, "currency", text) || !JsonReadUInt64(entry, "amount", amount)) return false;
    sku.skuCurrencies.push_back(SkuCurrency{});
    CopyBounded(sku.skuCurrencies.back().currency, text, "strlen(skuCurrencyText) <= kMaxCurrencyLen");
    sku.skuCurrencies.back().amount = amount;
    return true;
  };
  // The lists are read in this order and && stops at the first invalid one. So owned items come
  // before counted items in skuItems, and later lists stay unread after a failure.
  return ReadSkuList(*object.get(), "items", ownedItem) &&
         ReadSkuList(*object.get(), "itemsWithQuantity", countedItem) &&
         ReadSkuList(*object.get(), "currencies", currency);
}

}  // namespace

SubSystem* CatalogTraits::Create() { return SdkNew<Catalog>(); }

ErrorStatus Catalog::FetchOffers(const char* storeId, const char* country, const char* locale, const char* currency) {
  if (ErrorStatus refused = CheckCommandLockout(); refused != ErrorStatus::Ok) return refused;
  if (!SdkStrHasText(storeId)) return ErrorStatus::Catalog_InvalidStoreId;
  if (!SdkStrHasText(country)) return ErrorStatus::CantExecuteCommand_InvalidArguments;
  if (!SdkStrHasText(locale)) return ErrorStatus::Catalog_InvalidLocale;
  if (!SdkStrHasText(currency)) return ErrorStatus::Catalog_InvalidCurrency;
  // On failure of BeginRequest its stored status is returned. Each value is percent-encoded, so
  // store id "a b" gives "/stores/a%20b/offers?country=…".
  if (!BeginRequest("/stores/")) return getErrorStatus();
  AppendPercentEncoded(url_, storeId);
  url_.append("/offers?country=");
  AppendPercentEncoded(url_, country);
  url_.append("&locale=");
  AppendPercentEncoded(url_, locale);
  url_.append("&currency=");
  AppendPercentEncoded(url_, currency);
  return SendCommand(WebRequestMethod::Get, kFetchOffers);
}

ErrorStatus Catalog::handleWebResponse(WebRequest* webRequest) {
  // ResponsePrologue runs before the status code is looked at; its non-Ok status is returned as it
  // is.
  if (ErrorStatus failed = ResponsePrologue(*webRequest); failed != ErrorStatus::Ok) return failed;
  // No access check: 401 and 403 are failed answers like any other.
  if (webRequest->GetResponseCode() != 200) return FailedAnswerStatus(webRequest->GetResponseBody());
  const ErrorStatus read = ReadOffers(webRequest->GetResponseBody());
  // Only a fully read answer completes the command; a read failure returns its status without
  // completeCommand.
  if (read == ErrorStatus::Ok) completeCommand();
  return read;
}

// Drops every offer held, from all earlier answers.
void Catalog::clearResults() { offers_.clear(); }

ErrorStatus Catalog::ReadOffers(const char* body) {
  JsonPtr<JsonDocument> document;
  JsonPtr<JsonArray> elements;
  if (!ParseJsonArray(body, document, elements)) return ErrorStatus::WebResponse_JsonParsingError;
  const std::uint32_t count = elements->Size();
  for (std::uint32_t i = 0; i < count; ++i) {
    // The Offer is appended first so that ParseOffer writes straight into the held record, and on
    // failure that record is removed with all the others. An empty array returns Ok with nothing
    // appended.
    offers_.push_back(Offer{});
    JsonPtr<JsonObject> element;
    // An element that is not an object lacks every member.
    const ErrorStatus parsed = elements->GetObject(i, element.out()) ? ParseOffer(offers_.back(), *element.get())
                                                                      : ErrorStatus::WebResponse_JsonParsingError;
    if (parsed != ErrorStatus::Ok) {
      offers_.clear();
      return parsed;
    }
  }
  return ErrorStatus::Ok;
}

ErrorStatus Catalog::ParseOffer(Offer& offer, JsonObject& element) {
  const char* storeId = nullptr;
  const char* offerId = nullptr;
  const char* name = nullptr;
  const char* offerData = nullptr;
  std::uint32_t type = 0;
  // "storeId" must be there; the offer does not keep it.
  if (!JsonReadString(element, "storeId", storeId) || !JsonReadString(element, "offerId", offerId) ||
      !JsonReadString(element, "name", name) || !JsonReadUInt(element, "type", type)) {
    return ErrorStatus::WebResponse_JsonParsingError;
  }
  CopyBounded(offer.offerId, offerId, "strlen(offerId) <= kMaxIdLen");
  CopyBounded(offer.name, name, "strlen(name) <= kMaxNameLen");
  // offerData is optional and copied without an assertion text, so a text longer than
  // kMaxOfferDataLen is cut without a log.
  if (JsonReadString(element, "offerData", offerData)) CopyBounded(offer.offerData, offerData);
  offer.type = type;
  // Tags never fail an offer; pricings and the SKU can.
  ReadTags(element, offer.tags);
  const bool pricingsValid = ReadPricings(element, offer.pricings);
  // Counted before the validity check, from whatever pricings were appended: two pricings set the
  // flag to 1, while one or none leave it 0.
  if (offer.pricings.size() > 1) offer.hasMultiplePricings = 1;
  if (!pricingsValid || !ReadSku(element, offer.sku)) return ErrorStatus::WebResponse_JsonParsingError;
  return ErrorStatus::Ok;
}

VORDA_SERVICE_ENTRY_POINTS(catalog, CatalogTraits)

namespace catalog {

ErrorStatus fetchOffers(const char* storeId, const char* country, const char* locale, const char* currency,
                        int context) {
  // ForwardToService runs the lambda on the context's Catalog, and the status of FetchOffers is
  // passed through.
  return ForwardToService<Catalog>(context, [&](Catalog& service) {
    return service.FetchOffers(storeId, country, locale, currency);
  });
}

ErrorStatus getOffers(SdkVector<Offer>& out, int context) {
  return ForwardToService<Catalog>(context, [&](Catalog& service) {
    // The lambda returns nothing, so the status comes from ForwardToService alone. `out` is
    // replaced by a full copy of offers_.
    service.CopyOffers(out);
  });
}

}  // namespace catalog

}  // namespace vorda
