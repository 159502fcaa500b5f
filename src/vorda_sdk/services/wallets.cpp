/*
 * Fetches the user's wallets with one GET, and handleWebResponse runs the prologue and access
 * check before FetchWalletsResponse parses the answer. The free functions in the wallets namespace
 * route a context number to its service, for the command and for reading the list and the total.
 */
#include "vorda_sdk/services/wallets.h"

#include "vorda_sdk/core/service_entry_points.h"
#include "vorda_sdk/services/result_count.h"

namespace vorda {

SubSystem* WalletsTraits::Create() { return SdkNew<Wallets>(); }

ErrorStatus Wallets::FetchWallets() {
  return SendPlainCommand(WebRequestMethod::Get, "/wallets/me", kFetchWallets);
}

ErrorStatus Wallets::handleWebResponse(WebRequest* webRequest) {
  if (ErrorStatus failed = ResponsePrologue(*webRequest); failed != ErrorStatus::Ok) return failed;
  if (ErrorStatus denied = CheckAccessDenied(*webRequest); denied != ErrorStatus::Ok) return denied;
  return FetchWalletsResponse(*webRequest);
}

void Wallets::clearResults() {
  wallets_.destroyElements();
  totalCount_ = 0;
}

ErrorStatus Wallets::FetchWalletsResponse(const WebRequest& response) {
  LogResponse("FetchWalletsResponse", response, true);
  if (response.GetResponseCode() != 200) return ErrorStatus::WebResponse_UnexpectedResponseCode;
  std::int32_t count = 0;
  // The count header is required and checked before the body, so an answer without it fails even
  // when its body holds wallets.
  if (!ReadResultCount(response, count)) return ErrorStatus::WebResponse_ErrorWithResponseHeader;
  if (response.GetResponseBodySize() == 0) return ErrorStatus::WebResponse_BodyNotFound;
  JsonPtr<JsonDocument> document;
  JsonPtr<JsonArray> root;
  // An empty array is accepted: nothing is appended, yet the count header still becomes the total
  // and the command completes.
  if (!ParseJsonArray(response.GetResponseBody(), document, root)) return ErrorStatus::WebResponse_BodyMalformed;
  const std::uint32_t elements = root->Size();
  for (std::uint32_t i = 0; i < elements; ++i) {
    JsonPtr<JsonObject> object;
    const char* texts[4] = {};
    std::uint64_t balance = 0;
    // Each element needs all five members, with balance read as an unsigned 64-bit number. The
    // first element that lacks one ends the read.
    if (!root->GetObject(i, object.out()) || !JsonReadString(*object.get(), "id", texts[0]) ||
        !JsonReadString(*object.get(), "accountId", texts[1]) || !JsonReadString(*object.get(), "productId", texts[2]) ||
        !JsonReadString(*object.get(), "currencyCode", texts[3]) ||
        !JsonReadUInt64(*object.get(), "balance", balance)) {
      return ErrorStatus::WebResponse_BodyMalformed;
    }
    Wallet wallet;
    wallet.id = texts[0];
    wallet.accountId = texts[1];
    wallet.productId = texts[2];
    wallet.currencyCode = texts[3];
    wallet.balance = balance;
    wallets_.push_back(wallet);
  }
  totalCount_ = count;
  completeCommand();
  return ErrorStatus::Ok;
}

VORDA_SERVICE_ENTRY_POINTS(wallets, WalletsTraits)

namespace wallets {

ErrorStatus fetchWallets(int context) {
  return ForwardToService<Wallets>(context, [&](Wallets& service) { return service.FetchWallets(); });
}

const SdkVector<Wallet>* getWallets(int context) {
  const Wallets* service = CommandTarget<Wallets>(context);
  return service ? &service->wallets() : nullptr;
}

std::int32_t getTotalCount(int context) {
  const Wallets* service = CommandTarget<Wallets>(context);
  // A service with no accepted answer also reports 0, so this value does not tell a missing
  // service apart.
  return service ? service->totalCount() : 0;
}

}  // namespace wallets

}  // namespace vorda
