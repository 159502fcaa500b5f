/*
 * Pins the enum name tables and the recoverable set by sweeping raw integers cast into the enums,
 * including values outside every listed range. Names must be unique and non-empty for listed
 * values and empty for gaps and anything out of range.
 */
#include "vorda_sdk/core/error_status.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vorda {
namespace {

TEST(ErrorStatusTest, EveryListedValueHasItsOwnNameAndGapsHaveNone) {
  // Values in 0..121 that have no name; every other value there needs its own non-empty name.
  const std::set<int> gaps = {44, 76, 77, 78, 79, 80};
  std::set<std::string> names;
  for (int value = 0; value <= 121; ++value) {
    const std::string name = getErrorStatusName(static_cast<ErrorStatus>(value));
    if (gaps.count(value)) {
      EXPECT_EQ(name, "") << value;
    } else {
      EXPECT_NE(name, "") << value;
      EXPECT_TRUE(names.insert(name).second) << "duplicate name " << name;
    }
  }
  // 122 values from 0 to 121 minus the 6 gaps leaves 116 distinct names.
  EXPECT_EQ(names.size(), 116u);
  // Values past either end, down to INT32_MIN, give "" instead of failing.
  for (int outside : {-1, 122, 1000, INT32_MIN}) EXPECT_STREQ(getErrorStatusName(static_cast<ErrorStatus>(outside)), "");

  struct Case {
    ErrorStatus status;
    const char* name;
  } cases[] = {
      {ErrorStatus::Ok, "Ok"},
      {ErrorStatus::VordaProvider_InvalidContext, "VordaProvider_InvalidContext"},
      {ErrorStatus::Wallet_CurrencyCodeNotFound, "Wallet_CurrencyCodeNotFound"},
      {ErrorStatus::SsoAccountLinking_EmailEmptyOrNull, "SsoAccountLinking_EmailEmptyOrNull"},
      {ErrorStatus::Telemetry_FlushAlreadyInProgress, "Telemetry_FlushAlreadyInProgress"},
      {ErrorStatus::Store_GetStoreItems_InvalidStoreId, "Store_GetStoreItems_InvalidStoreId"},
  };
  for (const auto& c : cases) EXPECT_STREQ(getErrorStatusName(c.status), c.name);
  // These three pin the numbering around the gaps: 43 just before gap 44, 45 just after it, and 81
  // just after 76 to 80.
  EXPECT_EQ(static_cast<int>(ErrorStatus::Wallet_CurrencyCodeNotFound), 43);
  EXPECT_EQ(static_cast<int>(ErrorStatus::SsoAccountLinking_EmailEmptyOrNull), 45);
  EXPECT_EQ(static_cast<int>(ErrorStatus::Store_GetStoreItems_InvalidStoreId), 81);
}

TEST(ErrorStatusTest, ServiceAndStateNames) {
  // Indexed by enum value: 9 and 10 have no name, and the last "" checks value 20, the first one
  // past the table.
  const char* services[] = {"Unknown", "SingleSignOn", "SsoHeartBeat", "SsoRefresh", "SsoLegalDocuments",
                            "SsoAccountLinking", "Telemetry", "Discovery", "Entitlements", "", "", "Store", "Catalog",
                            "PromoService", "PromoV2", "Wallets", "Purchasing", "Matchmaker", "CloudData",
                            "SsoAccountCreation", ""};
  for (int value = 0; value < static_cast<int>(std::size(services)); ++value) {
    EXPECT_STREQ(getSubSystemIdName(static_cast<SubSystemId>(value)), services[value]) << value;
  }
  EXPECT_STREQ(getSubSystemIdName(static_cast<SubSystemId>(-1)), "");

  // Five states, then "" for value 5, the first one past them.
  const char* states[] = {"Offline", "Ready", "ResponsePending", "Completed", "TimeOut", ""};
  for (int value = 0; value < static_cast<int>(std::size(states)); ++value) {
    EXPECT_STREQ(getFsmStateName(static_cast<FsmState>(value)), states[value]) << value;
  }
  EXPECT_STREQ(getFsmStateName(static_cast<FsmState>(-3)), "");
}

TEST(ErrorStatusTest, RecoverableSetOverAllValues) {
  // The exact recoverable set; the sweep from -5 to 130 checks every other value, in range or not,
  // is not recoverable.
  std::set<int> recoverable = {5, 6, 7, 8, 10, 11, 12, 13, 14, 15, 16, 18, 19, 23, 31, 45, 46, 93};
  for (int v = 48; v <= 58; ++v) recoverable.insert(v);
  for (int v = 107; v <= 112; ++v) recoverable.insert(v);
  for (int value = -5; value <= 130; ++value) {
    EXPECT_EQ(isRecoverableErrorStatus(static_cast<ErrorStatus>(value)), recoverable.count(value) == 1) << value;
  }
}

}  // namespace
}  // namespace vorda
