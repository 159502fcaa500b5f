// Promotions, second form: the game's promotions (a typed store offer, a
// time window, display limits and assets with their placements), a store
// list, and the claim of a direct entitlement. The store list does not come
// from the server: a store fetch, whatever its answer, lists the two
// first-party products of the deployment (SetStoreApplicationIds). Every
// promotions answer that passes its root checks replaces the checksum and
// refills the list, even when a promotion in it then fails. Recovery, reset
// and shutdown never touch the results.
//
// Threads: the ticking thread (commands, readers and answers alike), except
// SetStoreApplicationIds, which any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorda_sdk/services/first_party_store.h"
#include "vorda_sdk/services/service_template.h"

namespace vorda {

struct InGameStoreOffer {
  char storeId[40] = {};
  char offerId[40] = {};
  char currency[24] = {};
};

struct PromoAsset {
  char url[256] = {};
  char variantName[32] = {};
  char assignmentId[64] = {};
  SdkVector<SdkString> placementIds;
};

struct PromotionV2 {
  char id[64] = {};
  char name[64] = {};
  std::int32_t version = 0;
  char type[32] = {};
  char description[128] = {};
  // The store offer of the promotion's type: the first-party form for
  // "1stPartyStore", the in-game form for "inGameStore"; all zero otherwise.
  FirstPartyOffer firstPartyOffer;
  InGameStoreOffer inGameStoreOffer;
  std::int64_t startsAt = 0;
  std::int64_t endsAt = 0;
  std::int64_t displayCount = 0;
  std::int64_t displayDurationInHrs = 0;
  SdkVector<PromoAsset> assets;
};

struct PromoV2Traits : StandardServiceTraits {
  static constexpr SubSystemId kId = SubSystemId::PromoV2;
  static constexpr const char* kModeNames[] = {"None", "FetchStores", "FetchPromotions", "ClaimDirectEntitlement",
                                               nullptr};
  static SubSystem* Create();
};

class PromoV2 final : public StandardService<PromoV2Traits> {
 public:
  static constexpr std::uint32_t kFetchStores = 1;
  static constexpr std::uint32_t kFetchPromotions = 2;
  static constexpr std::uint32_t kClaimDirectEntitlement = 3;
  static constexpr std::size_t kChecksumSize = 40;  // at most 39 characters

  // The application ids the store list names until the deployment sets its own.
  static constexpr const char* kDefaultStoreApplicationIds[2] = {"first-party-app-1.example",
                                                                 "first-party-app-2.example"};
  // The deployment's two first-party application ids (each cut to 39
  // characters; null counts as empty), for every later store fetch.
  static void SetStoreApplicationIds(const char* first, const char* second);

  // GET {promotionsV2}/stores, GET {promotionsV2}/promotions and POST
  // {promotionsV2}/promotions/<promotionId>/claim (the id percent-encoded)
  // under the bearer; the lockout first (its refusal stored). An empty
  // promotion id is answered with CantExecuteCommand_InvalidArguments: not
  // stored, nothing sent.
  ErrorStatus FetchStores();
  ErrorStatus FetchPromotions();
  ErrorStatus ClaimDirectEntitlement(const char* promotionId);

  // By mode: a store fetch lists the deployment's products whatever the
  // answer; promotions as ParsePromotions after the access check, 200 and a
  // body; a claim completes on 201 (12 otherwise). Other modes: 100.
  ErrorStatus handleWebResponse(WebRequest* webRequest) override;

  // An object with the text "checksum" and the array "promotions", else
  // WebResponse_JsonParsingError and nothing changes. Then the checksum is
  // replaced and the list refilled; an invalid promotion empties it and
  // gives 8, except that an element that is not an object ends the list
  // there, keeping the promotions before it (also 8).
  ErrorStatus ParsePromotions(const char* text);
  // A store-list answer into the store list (ParseStoreList).
  ErrorStatus ParseStores(const char* text);

  // Copies of the results and whether a fetch of each was ever accepted.
  void CopyStores(SdkVector<StoreItem>& out) const { out = stores_; }
  void CopyPromotions(SdkVector<PromotionV2>& out) const { out = promotions_; }
  const char* checksum() const { return checksum_; }
  bool storesReceived() const { return storesReceived_; }
  bool promotionsReceived() const { return promotionsReceived_; }

 private:
  ErrorStatus handlePromotionsResponse(const WebRequest& response);
  ErrorStatus handleClaimResponse(const WebRequest& response);

  char checksum_[kChecksumSize] = {};
  SdkVector<PromotionV2> promotions_;
  SdkVector<StoreItem> stores_;
  bool promotionsReceived_ = false;
  bool storesReceived_ = false;
};

namespace promov2 {
// The context's PromoV2 commands and readers (copies, with the checksum and
// the flag); VordaProvider_InvalidContext without one.
ErrorStatus fetchStores(int context);
ErrorStatus fetchPromotions(int context);
ErrorStatus claimDirectEntitlement(const char* promotionId, int context);
ErrorStatus getStores(SdkVector<StoreItem>& out, bool& received, int context);
ErrorStatus getPromotions(SdkVector<PromotionV2>& out, char (&checksum)[PromoV2::kChecksumSize], bool& received,
                          int context);
}  // namespace promov2

}  // namespace vorda
