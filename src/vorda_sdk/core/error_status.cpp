/*
 * Turns ErrorStatus, SubSystemId and FsmState values into printable names and decides which
 * statuses count as recoverable. The status and subsystem names live in tables built at compile
 * time, indexed by numeric value and sized by the largest enumerator. Unlisted slots hold "", so
 * gaps and out-of-range numbers both print as "". The status names come from the header's X-macro
 * list, the same list that defines the enum.
 */
#include "vorda_sdk/core/error_status.h"

#include <array>
#include <cstddef>
#include <utility>

namespace vorda {

namespace {

// Name tables indexed by value; numbers without a name stay "".
template <std::size_t N>
struct NameTable {
  std::array<const char*, N> names{};

  // names{} starts every slot as null; filling them with "" means Get never hands back a null
  // pointer.
  constexpr NameTable() {
    for (auto& name : names) name = "";
  }
  // No range check here: each caller passes values no larger than the enumerator that sized N.
  constexpr void Set(std::int32_t value, const char* name) { names[static_cast<std::size_t>(value)] = name; }
  constexpr const char* Get(std::int32_t value) const {
    // The sign test comes first because a negative value cast to size_t wraps to a huge index; for
    // example, -1 would otherwise index far out of bounds.
    return value >= 0 && static_cast<std::size_t>(value) < N ? names[static_cast<std::size_t>(value)] : "";
  }
};

constexpr auto kErrorStatusNames = [] {
  // 121 + 1 = 122 slots, so index 121 is valid; 44 and 76 to 80 have no row and stay "".
  NameTable<static_cast<std::size_t>(ErrorStatus::VordaProvider_InvalidContext) + 1> table;
// #name stringizes the enumerator, so X(Ok, 0) becomes table.Set(0, "Ok").
#define VORDA_ERROR_STATUS_NAME(name, value) table.Set(value, #name);
  VORDA_ERROR_STATUS_LIST(VORDA_ERROR_STATUS_NAME)
#undef VORDA_ERROR_STATUS_NAME
  return table;
}();

constexpr auto kSubSystemNames = [] {
  NameTable<static_cast<std::size_t>(SubSystemId::SsoAccountCreation) + 1> table;
  const std::pair<SubSystemId, const char*> rows[] = {
      {SubSystemId::Unknown, "Unknown"},
      {SubSystemId::SingleSignOn, "SingleSignOn"},
      {SubSystemId::SsoHeartBeat, "SsoHeartBeat"},
      {SubSystemId::SsoRefresh, "SsoRefresh"},
      {SubSystemId::SsoLegalDocuments, "SsoLegalDocuments"},
      {SubSystemId::SsoAccountLinking, "SsoAccountLinking"},
      {SubSystemId::Telemetry, "Telemetry"},
      {SubSystemId::Discovery, "Discovery"},
      {SubSystemId::Entitlements, "Entitlements"},
      {SubSystemId::Store, "Store"},
      {SubSystemId::Catalog, "Catalog"},
      {SubSystemId::PromoService, "PromoService"},
      {SubSystemId::PromoV2, "PromoV2"},
      {SubSystemId::Wallets, "Wallets"},
      {SubSystemId::Purchasing, "Purchasing"},
      {SubSystemId::Matchmaker, "Matchmaker"},
      {SubSystemId::CloudData, "CloudData"},
      {SubSystemId::SsoAccountCreation, "SsoAccountCreation"},
  };
  for (const auto& [id, name] : rows) table.Set(static_cast<std::int32_t>(id), name);
  return table;
}();

// Indexed directly by FsmState value 0 to 4, so its order must match the enum.
constexpr const char* kFsmStateNames[] = {"Offline", "Ready", "ResponsePending", "Completed", "TimeOut"};

}  // namespace

const char* getErrorStatusName(ErrorStatus status) { return kErrorStatusNames.Get(static_cast<std::int32_t>(status)); }

const char* getSubSystemIdName(SubSystemId id) { return kSubSystemNames.Get(static_cast<std::int32_t>(id)); }

const char* getFsmStateName(FsmState state) {
  const auto value = static_cast<std::int32_t>(state);
  return value >= 0 && value < static_cast<std::int32_t>(std::size(kFsmStateNames)) ? kFsmStateNames[value] : "";
}

bool isRecoverableErrorStatus(ErrorStatus status) {
  const auto value = static_cast<std::int32_t>(status);
  // Compares raw numbers, not enumerators. For example, 18 (WebResponse_InvalidAccessToken) is
  // recoverable but 9 (WebResponse_ContentIsNullOrEmpty) is not.
  switch (value) {
    case 5: case 6: case 7: case 8:
    case 10: case 11: case 12: case 13: case 14: case 15: case 16:
    case 18: case 19: case 23: case 31: case 45: case 46: case 93:
      return true;
    default:
      // 48 to 58 covers the account-linking failures from InvalidEmail to
      // PlatformOrSocialAlreadyLinked; 107 to 112 covers the matchmaker and cloud-data failures.
      return (value >= 48 && value <= 58) || (value >= 107 && value <= 112);
  }
}

}  // namespace vorda
