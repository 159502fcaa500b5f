// Catalog: the offers of a store, with their prices, SKU items and
// currencies, read into fixed-size records. Every text of an offer goes into
// a field of a fixed width; a longer text is cut there and its assertion
// text logged (offer data is cut silently). One bad offer rejects the whole
// answer and empties the list, offers of earlier answers too; a good
// answer's offers are appended to those already held.
//
// Threads: the ticking thread (commands, readers and answers alike).
#pragma once

#include <cstdint>

#include "vorda_sdk/services/service_template.h"

namespace vorda {

// Widths of an offer's texts, in characters; each field holds one more byte for the NUL.
inline constexpr std::uint32_t kMaxIdLen = 32;
inline constexpr std::uint32_t kMaxNameLen = 64;
inline constexpr std::uint32_t kMaxTagLen = 32;
inline constexpr std::uint32_t kMaxCurrencyLen = 3;
inline constexpr std::uint32_t kMaxPriceLen = 12;
inline constexpr std::uint32_t kMaxPricingIdLen = 32;
inline constexpr std::uint32_t kMaxOfferDataLen = 2048;

struct PriceValue {
  char currency[kMaxCurrencyLen + 1] = {};
  std::uint64_t amount = 0;
  std::uint64_t discountAmount = 0;
  char displayPrice[kMaxPriceLen + 1] = {};
};

struct OfferPricing {
  char pricingId[kMaxPricingIdLen + 1] = {};
  SdkVector<PriceValue> priceValues;
};

struct OfferTag {
  char text[kMaxTagLen + 1] = {};
};

struct SkuItem {
  char id[kMaxIdLen + 1] = {};
  bool isOwned = false;
  std::int32_t quantity = 0;
};

struct SkuCurrency {
  char currency[kMaxCurrencyLen + 1] = {};
  std::uint64_t amount = 0;
};

struct OfferSku {
  char skuId[kMaxIdLen + 1] = {};
  char skuName[kMaxNameLen + 1] = {};
  SdkVector<SkuItem> skuItems;
  SdkVector<SkuCurrency> skuCurrencies;
};

struct Offer {
  char offerId[kMaxIdLen + 1] = {};
  char name[kMaxNameLen + 1] = {};
  std::uint32_t type = 0;
  SdkVector<OfferTag> tags;
  SdkVector<OfferPricing> pricings;
  OfferSku sku;
  char offerData[kMaxOfferDataLen + 1] = {};
  std::int32_t hasMultiplePricings = 0;  // 1 with more than one pricing
};

struct CatalogTraits : StandardServiceTraits {
  static constexpr SubSystemId kId = SubSystemId::Catalog;
  static constexpr const char* kModeNames[] = {"None", "FetchOffers", nullptr};
  static SubSystem* Create();
};

class Catalog final : public StandardService<CatalogTraits> {
 public:
  static constexpr std::uint32_t kFetchOffers = 1;

  // GET {catalog}/stores/<storeId>/offers?country=&locale=&currency= with
  // every value percent-encoded, under the bearer. After the lockout (its
  // refusal stored), an empty store id, country, locale or currency is
  // answered with Catalog_InvalidStoreId, CantExecuteCommand_InvalidArguments,
  // Catalog_InvalidLocale or Catalog_InvalidCurrency: not stored, nothing sent.
  ErrorStatus FetchOffers(const char* storeId, const char* country, const char* locale, const char* currency);

  // A 200 answer: the offers appended (ReadOffers), then Completed. Any other
  // status: the body's "code" 40403010/11/13/14 gives Catalog_StoreInactive,
  // _StoreNotFound, _CountryNotFound or _LocaleNotFound, anything else
  // WebResponse_UnexpectedResponseCode; the offers stay.
  ErrorStatus handleWebResponse(WebRequest* webRequest) override;
  void clearResults() override;

  // Appends the offers of a 200 answer's body. Not JSON or not an array:
  // WebResponse_JsonParsingError, the offers unchanged. An offer that fails
  // ParseOffer empties the list and its status is the answer.
  ErrorStatus ReadOffers(const char* body);
  // Fills `offer` from one element of the answer: Ok, or
  // WebResponse_JsonParsingError when a required member is missing or a
  // pricing, price value, SKU item or SKU currency is invalid.
  static ErrorStatus ParseOffer(Offer& offer, JsonObject& element);

  // A copy of the offers received so far.
  void CopyOffers(SdkVector<Offer>& out) const { out = offers_; }
  const SdkVector<Offer>& offers() const { return offers_; }

 private:
  SdkVector<Offer> offers_;
};

namespace catalog {
// The context's Catalog commands and reader; VordaProvider_InvalidContext without one.
ErrorStatus fetchOffers(const char* storeId, const char* country, const char* locale, const char* currency,
                        int context);
ErrorStatus getOffers(SdkVector<Offer>& out, int context);
}  // namespace catalog

}  // namespace vorda
