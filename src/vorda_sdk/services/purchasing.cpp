/*
 * Sends purchase commands and turns their answers into a PurchaseResult that callers poll.
 * MakePurchase posts an offer and a pricing; a 202 answer stores the purchase id and version,
 * which FinalizePurchase then puts into its URL and body, so finalizing needs such an answer
 * first. Every answer, whatever the mode, reaches MakePurchaseResponse, which picks the result
 * from the status code and mode or from the body's store code, then completes the command with Ok.
 * clearResults resets the result and id but leaves the version.
 */
#include "vorda_sdk/services/purchasing.h"

#include "vorda_sdk/core/service_entry_points.h"

namespace vorda {

namespace {

// PurchaseResultName indexes this table by the enum's numeric value, so the entries must follow
// PurchaseResult's order.
constexpr const char* kResultNames[] = {
    "Unset",
    "PurchaseSuccessful",
    "NeedToFinalize",
    "PurchaseFailed",
    "AlreadyOwned",
    "CreateEntitlementFailed",
    "InvalidSteamTransaction",
    "CallToSteamFailed",
    "AppMissingSteamWebApiKey",
    "AppMissingFirstPartyId",
    "CreditWalletFailed",
    "DebitWalletFailed",
    "PurchaseAmountMatchFailed",
    "TokenNotSteamLogin",
    "PurchaseNotInitialized",
    "StateMustBeCharged",
    "SteamIdTokenExtractFailed",
    "RevokeEntitlementFailed",
    "PurchaseHasBeenFinalized",
    "PurchaseNotFound",
    "PricingNotFound",
    "MisconfiguredOffer",
};

// The store's "code" values that name a result; other codes change nothing.
struct StoreCode {
  std::uint32_t code;
  PurchaseResult result;
};
// Example: a failure body {"code":40405013} sets PurchaseNotFound; the codes are distinct, so at
// most one entry matches.
constexpr StoreCode kStoreCodes[] = {
    {400, PurchaseResult::AlreadyOwned},
    {40005001, PurchaseResult::CreateEntitlementFailed},
    {40005002, PurchaseResult::InvalidSteamTransaction},
    {40005003, PurchaseResult::CallToSteamFailed},
    {40005004, PurchaseResult::AppMissingSteamWebApiKey},
    {40005005, PurchaseResult::AppMissingFirstPartyId},
    {40005006, PurchaseResult::CreditWalletFailed},
    {40005007, PurchaseResult::DebitWalletFailed},
    {40005008, PurchaseResult::PurchaseAmountMatchFailed},
    {40005009, PurchaseResult::TokenNotSteamLogin},
    {40005010, PurchaseResult::PurchaseNotInitialized},
    {40005011, PurchaseResult::StateMustBeCharged},
    {40005012, PurchaseResult::SteamIdTokenExtractFailed},
    {40005015, PurchaseResult::RevokeEntitlementFailed},
    {40005016, PurchaseResult::PurchaseHasBeenFinalized},
    {40405013, PurchaseResult::PurchaseNotFound},
    {40405014, PurchaseResult::PricingNotFound},
    {50005018, PurchaseResult::MisconfiguredOffer},
};

}  // namespace

const char* PurchaseResultName(PurchaseResult result) {
  const auto index = static_cast<std::uint32_t>(result);
  // Out-of-range values give an empty string instead of reading past the table; with 22 names,
  // index 22 already yields "".
  return index < sizeof(kResultNames) / sizeof(kResultNames[0]) ? kResultNames[index] : "";
}

SubSystem* PurchasingTraits::Create() { return SdkNew<Purchasing>(); }

ErrorStatus Purchasing::MakePurchase(const char* offerId, const char* pricingId) {
  if (ErrorStatus refused = CheckCommandLockout(); refused != ErrorStatus::Ok) return refused;
  // Lockout first, then both ids must have text; an empty id is refused before any request is
  // built.
  if (!SdkStrHasText(offerId) || !SdkStrHasText(pricingId)) return ErrorStatus::Purchasing_InvalidPurchase;
  if (!BeginRequest("/purchases")) return getErrorStatus();
  // The body holds exactly offerId and pricingId; a false from either SetString is handed back to
  // SendJsonCommand.
  return SendJsonCommand(WebRequestMethod::Post, kMakePurchase, [offerId, pricingId](JsonObject& root) {
    return root.SetString("offerId", offerId) && root.SetString("pricingId", pricingId);
  });
}

ErrorStatus Purchasing::FinalizePurchase() {
  if (ErrorStatus refused = CheckCommandLockout(); refused != ErrorStatus::Ok) return refused;
  // Finalizing needs the id saved from a 202 answer; before one, or after clearResults, it is
  // refused.
  if (purchaseId_.empty()) return ErrorStatus::Purchasing_InvalidPurchase;
  if (!BeginRequest("/purchases/")) return getErrorStatus();
  AppendPercentEncoded(url_, purchaseId_.c_str());
  url_.append("/finalize");
  // The version is copied into a local so the lambda captures a plain value rather than this.
  const std::int32_t version = purchaseVersion_;
  return SendJsonCommand(WebRequestMethod::Post, kFinalizePurchase,
                         [version](JsonObject& root) { return root.SetInt("version", version); });
}

ErrorStatus Purchasing::handleWebResponse(WebRequest* webRequest) {
  if (ErrorStatus failed = ResponsePrologue(*webRequest); failed != ErrorStatus::Ok) return failed;
  if (ErrorStatus denied = CheckAccessDenied(*webRequest); denied != ErrorStatus::Ok) return denied;
  return MakePurchaseResponse(*webRequest);
}

void Purchasing::clearResults() {
  purchaseResult_ = PurchaseResult::Unset;
  purchaseId_ = "";
}

ErrorStatus Purchasing::MakePurchaseResponse(const WebRequest& response) {
  LogResponse("MakePurchaseResponse", response);
  // The body is parsed whatever the status; readable is false when it is not a JSON object, and
  // only the 202 and failure branches use it.
  const int code = response.GetResponseCode();
  JsonPtr<JsonDocument> document;
  JsonPtr<JsonObject> body;
  const bool readable = ParseJsonObject(response.GetResponseBody(), document, body);
  const std::uint32_t mode = getMode();
  // Example: 201 on MakePurchase or 204 on FinalizePurchase is success; 201 on FinalizePurchase
  // falls through to the store-code branch.
  if ((code == 201 && mode == kMakePurchase) || (code == 204 && mode == kFinalizePurchase)) {
    purchaseResult_ = PurchaseResult::PurchaseSuccessful;
  } else if (code == 202 && mode == kMakePurchase) {
    const char* id = nullptr;
    std::int32_t version = 0;
    // Both id and version must be present before NeedToFinalize is set; they then feed
    // FinalizePurchase.
    if (readable && JsonReadString(*body.get(), "id", id) && JsonReadInt(*body.get(), "version", version)) {
      purchaseId_ = id;
      purchaseVersion_ = version;
      purchaseResult_ = PurchaseResult::NeedToFinalize;
    }
  } else {
    std::uint32_t storeCode = 0;
    if (readable && JsonReadUInt(*body.get(), "code", storeCode)) {
      for (const StoreCode& known : kStoreCodes) {
        if (known.code == storeCode) purchaseResult_ = known.result;
      }
    } else {
      // A body without a readable "code", such as an empty error answer, gives PurchaseFailed.
      purchaseResult_ = PurchaseResult::PurchaseFailed;
    }
  }
  // The command completes with Ok even for failure results; callers learn the outcome only through
  // getPurchaseResult.
  completeCommand();
  return ErrorStatus::Ok;
}

VORDA_SERVICE_ENTRY_POINTS(purchasing, PurchasingTraits)

namespace purchasing {

ErrorStatus makePurchase(const char* offerId, const char* pricingId, int context) {
  return ForwardToService<Purchasing>(context, [&](Purchasing& service) {
    return service.MakePurchase(offerId, pricingId);
  });
}

ErrorStatus finalizePurchase(int context) {
  return ForwardToService<Purchasing>(context, [&](Purchasing& service) { return service.FinalizePurchase(); });
}

PurchaseResult getPurchaseResult(int context) {
  // Without a service for the context these readers return Unset, an empty string or 0 instead of
  // an error.
  const Purchasing* service = CommandTarget<Purchasing>(context);
  return service ? service->purchaseResult() : PurchaseResult::Unset;
}

const char* getPurchaseId(int context) {
  const Purchasing* service = CommandTarget<Purchasing>(context);
  return service ? service->purchaseId().c_str() : "";
}

std::int32_t getPurchaseVersion(int context) {
  const Purchasing* service = CommandTarget<Purchasing>(context);
  return service ? service->purchaseVersion() : 0;
}

}  // namespace purchasing

}  // namespace vorda
