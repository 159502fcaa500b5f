// Promotions: the player's first-party store entries and the game's current
// promotions with their displayable content, each with a flag telling
// whether its last fetch succeeded. A promotions answer is taken whole or
// not at all; a failed one keeps the previous promotions readable (only the
// flag goes down), while a failed store answer leaves the store list empty.
// Neither shutdown nor a reset clears the results.
//
// Threads: the ticking thread (commands, readers and answers alike).
#pragma once

#include <cstdint>

#include "vorda_sdk/services/first_party_store.h"
#include "vorda_sdk/services/service_template.h"

namespace vorda {

struct PromoPrices {
  bool useFirstPartyPrice = false;
  SdkString originalPrice;
  SdkString discountPrice;
  SdkString discountDescription;
};

struct PromoContent {
  std::uint32_t orderNumber = 0;
  FirstPartyOffer offer;
  SdkString title;
  SdkString subTitle;
  SdkString summary;
  SdkString image;
  SdkVector<SdkString> screenshots;  // "screenshot1", "screenshot2", ... up to the first gap
  PromoPrices prices;
  SdkString buttonText;
};

struct CallToAction {
  SdkString text;
  SdkString image;
};

struct Promotion {
  SdkString placementId;
  SdkString promotionId;
  bool overrideOptout = false;
  bool isGated = false;
  std::int32_t displayFrequency = 1;
  std::int32_t displayCount = -1;
  std::int64_t startsAt = 0;
  std::int64_t expiresAt = 0;
  SdkString templateId;
  SdkVector<PromoContent> content;
  SdkString multiOfferTitle;
  CallToAction callToAction;
};

struct PromotionsResult {
  SdkString checksum;
  SdkVector<Promotion> promotions;
  SdkString json;  // the whole accepted answer
};

struct PromoServiceTraits : StandardServiceTraits {
  static constexpr SubSystemId kId = SubSystemId::PromoService;
  static constexpr const char* kModeNames[] = {"None", "FetchStores", "FetchPromotions", nullptr};
  static SubSystem* Create();
};

class PromoService final : public StandardService<PromoServiceTraits> {
 public:
  static constexpr std::uint32_t kFetchStores = 1;
  static constexpr std::uint32_t kFetchPromotions = 2;

  // GET {promotions}/stores and GET {promotions}/promotions under the
  // bearer; the lockout first (its refusal stored).
  ErrorStatus FetchStores();
  ErrorStatus FetchPromotions();

  const char* getName() const override { return "PromoService"; }
  // By mode: 401, 403 (CheckAccessDenied), a status other than 200 (12) or
  // an empty body (14) fail; then the answer's parser. Other modes: 100.
  ErrorStatus handleWebResponse(WebRequest* webRequest) override;
  // After a failed answer (not a time-out) the flag of its mode goes down
  // and a failed store answer empties the store list; then the base's recovery.
  ErrorStatus recoverFromWebRequestError() override;

  // A promotions answer: an object with the text "checksum" and the array
  // "promotions" whose every promotion and content item is valid, taken
  // whole (with its text); otherwise WebResponse_JsonParsingError and the
  // previous result stays.
  ErrorStatus ParsePromotions(const char* text);
  // A store-list answer into the store list (ParseStoreList).
  ErrorStatus ParseStores(const char* text);

  // Copies of the results and whether the last fetch of each succeeded.
  void CopyStores(SdkVector<StoreItem>& out) const { out = stores_; }
  void CopyPromotions(PromotionsResult& out) const { out = promotionsResult_; }
  bool storesReceived() const { return storesReceived_; }
  bool promotionsReceived() const { return promotionsReceived_; }

 private:
  ErrorStatus handleStoresResponse(const WebRequest& response);
  ErrorStatus handlePromotionResponse(const WebRequest& response);
  // What both share: the access check, 200 with a body, the two body lines,
  // then `parse`; an accepted answer raises `received` and completes the command.
  ErrorStatus handleFetchResponse(const WebRequest& response, const char* bodyLine,
                                  ErrorStatus (PromoService::*parse)(const char*), bool& received);

  PromotionsResult promotionsResult_;
  SdkVector<StoreItem> stores_;
  bool promotionsReceived_ = false;
  bool storesReceived_ = false;
};

namespace promo {
// The context's PromoService commands and readers (copies, with the flag of
// the last fetch); VordaProvider_InvalidContext without one.
ErrorStatus fetchStores(int context);
ErrorStatus fetchPromotions(int context);
ErrorStatus getStores(SdkVector<StoreItem>& out, bool& received, int context);
ErrorStatus getPromotions(PromotionsResult& out, bool& received, int context);
}  // namespace promo

}  // namespace vorda
