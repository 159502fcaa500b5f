// Purchasing: buys an offer for the signed-in user and finalizes a purchase
// the store asks to finalize. Every answer past the access check completes
// the command with Ok; what the store said is the purchase result, read from
// the status and mode or from the body's "code".
//
// Threads: the ticking thread (commands, answers and readers alike).
#pragma once

#include <cstdint>

#include "vorda_sdk/services/service_template.h"

namespace vorda {

enum class PurchaseResult : std::int32_t {
  Unset = 0,
  PurchaseSuccessful = 1,
  NeedToFinalize = 2,
  PurchaseFailed = 3,
  AlreadyOwned = 4,
  CreateEntitlementFailed = 5,
  InvalidSteamTransaction = 6,
  CallToSteamFailed = 7,
  AppMissingSteamWebApiKey = 8,
  AppMissingFirstPartyId = 9,
  CreditWalletFailed = 10,
  DebitWalletFailed = 11,
  PurchaseAmountMatchFailed = 12,
  TokenNotSteamLogin = 13,
  PurchaseNotInitialized = 14,
  StateMustBeCharged = 15,
  SteamIdTokenExtractFailed = 16,
  RevokeEntitlementFailed = 17,
  PurchaseHasBeenFinalized = 18,
  PurchaseNotFound = 19,
  PricingNotFound = 20,
  MisconfiguredOffer = 21,
};

// The result's name ("PurchaseSuccessful"); "" for a value outside the enumeration.
const char* PurchaseResultName(PurchaseResult result);

struct PurchasingTraits : StandardServiceTraits {
  static constexpr SubSystemId kId = SubSystemId::Purchasing;
  static constexpr const char* kModeNames[] = {"None", "MakePurchase", "FinalizePurchase", nullptr};
  static SubSystem* Create();
};

class Purchasing final : public StandardService<PurchasingTraits> {
 public:
  static constexpr std::uint32_t kMakePurchase = 1;
  static constexpr std::uint32_t kFinalizePurchase = 2;

  // POST {purchase}/purchases with {"offerId":…,"pricingId":…};
  // Purchasing_InvalidPurchase (not stored, nothing sent) when either is empty.
  ErrorStatus MakePurchase(const char* offerId, const char* pricingId);
  // POST {purchase}/purchases/<purchase id>/finalize with {"version":…}, from
  // the purchase that asked to be finalized; Purchasing_InvalidPurchase (not
  // stored, nothing sent) while there is none.
  ErrorStatus FinalizePurchase();

  // 401 and 403 leave the command open (19, 18 or 8); every other answer
  // completes it with Ok and sets the purchase result.
  ErrorStatus handleWebResponse(WebRequest* webRequest) override;
  // The result back to Unset and the purchase id emptied; the version stays.
  void clearResults() override;

  PurchaseResult purchaseResult() const { return purchaseResult_; }
  // The purchase to finalize, set with NeedToFinalize.
  const SdkString& purchaseId() const { return purchaseId_; }
  std::int32_t purchaseVersion() const { return purchaseVersion_; }

 private:
  ErrorStatus MakePurchaseResponse(const WebRequest& response);

  PurchaseResult purchaseResult_ = PurchaseResult::Unset;
  SdkString purchaseId_;
  std::int32_t purchaseVersion_ = 0;
};

namespace purchasing {
// The commands of the context's service; VordaProvider_InvalidContext without one.
ErrorStatus makePurchase(const char* offerId, const char* pricingId, int context);
ErrorStatus finalizePurchase(int context);
// What the last answer left: Unset, "" and 0 without a service.
PurchaseResult getPurchaseResult(int context);
const char* getPurchaseId(int context);
std::int32_t getPurchaseVersion(int context);
}  // namespace purchasing

}  // namespace vorda
