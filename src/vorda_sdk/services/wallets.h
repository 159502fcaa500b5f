// Wallets: the signed-in user's virtual-currency wallets, one record per
// wallet, with the total count the service reports in the answer's count
// header. Each accepted answer's wallets are appended to those already kept;
// only a reset or a shutdown empties the list.
//
// Threads: the ticking thread (commands, answers and readers alike).
#pragma once

#include <cstdint>

#include "vorda_sdk/services/service_template.h"

namespace vorda {

struct Wallet {
  SdkString id;
  SdkString accountId;
  SdkString productId;
  SdkString currencyCode;
  std::uint64_t balance = 0;
};

struct WalletsTraits : StandardServiceTraits {
  static constexpr SubSystemId kId = SubSystemId::Wallets;
  static constexpr const char* kModeNames[] = {"None", "FetchWallets", nullptr};
  static SubSystem* Create();
};

class Wallets final : public StandardService<WalletsTraits> {
 public:
  static constexpr std::uint32_t kFetchWallets = 1;

  // GET {wallet}/wallets/me.
  ErrorStatus FetchWallets();

  // Every answer that passes the prologue and the access check is read as
  // a wallet list: status 200, a count header, a JSON array of wallets.
  // Wallets before a malformed element stay appended; the total changes only
  // when the whole answer was read.
  ErrorStatus handleWebResponse(WebRequest* webRequest) override;
  void clearResults() override;

  const SdkVector<Wallet>& wallets() const { return wallets_; }
  // The count header of the last accepted answer; 0 before one.
  std::int32_t totalCount() const { return totalCount_; }

 private:
  ErrorStatus FetchWalletsResponse(const WebRequest& response);

  std::int32_t totalCount_ = 0;
  SdkVector<Wallet> wallets_;
};

namespace wallets {
// The command of the context's service; VordaProvider_InvalidContext without one.
ErrorStatus fetchWallets(int context);
// The context's wallets and total count, or null / 0 without a service.
const SdkVector<Wallet>* getWallets(int context);
std::int32_t getTotalCount(int context);
}  // namespace wallets

}  // namespace vorda
