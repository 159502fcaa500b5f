// Entitlements: the items the signed-in user owns. A fetch reads the answer's
// items through their reflected descriptions, each with the mask of the
// members its JSON carried, and keeps them only when their number is the one
// the answer's count header gives; a consume spends uses of one item.
//
// Threads: the ticking thread (commands, answers and readers alike).
#pragma once

#include <cstdint>

#include "vorda_sdk/core/shared_data.h"
#include "vorda_sdk/services/reflected_records.h"
#include "vorda_sdk/services/service_template.h"

namespace vorda {

// One owned item. readMask: bit 0 id, bit 1 itemId, bit 2 itemType, bit 3
// uses, set for the members the answer carried with the right JSON kind.
struct EntitlementItem {
  static constexpr std::uint64_t kIdBit = 1;
  static constexpr std::uint64_t kItemIdBit = 2;
  static constexpr std::uint64_t kItemTypeBit = 4;
  static constexpr std::uint64_t kUsesBit = 8;

  EntitlementItem();

  std::uint64_t readMask = 0;
  SdkString id;
  SdkString itemId;
  std::int32_t itemType = -1;
  std::int32_t uses = 0;

  // "EntitlementItem": id, itemId, itemType, uses.
  static const ReflectedClass& Class();
};

struct EntitlementsTraits : StandardServiceTraits {
  static constexpr SubSystemId kId = SubSystemId::Entitlements;
  static constexpr const char* kModeNames[] = {"None", "FetchEntitlements", "ConsumeEntitlements", nullptr};
  // With the "Default" settings: room for 100 items.
  static SubSystem* Create();
};

class EntitlementsBase : public StandardService<EntitlementsTraits> {
 public:
  static constexpr std::uint32_t kFetchEntitlements = 1;
  static constexpr std::uint32_t kConsumeEntitlements = 2;

  EntitlementsBase();

  // GET {entitlements}/entitlements/me.
  ErrorStatus FetchEntitlements();
  // POST {entitlements}/entitlements/<id>/consume with {"uses":uses};
  // Entitlements_InvalidRequestIdString (not stored, nothing sent) for an empty id.
  ErrorStatus ConsumeEntitlement(const char* id, std::int32_t uses);

  // 401 and 403 are answered first, in any state; then the prologue and the
  // answer of the command's mode. In mode None the stored status stays.
  ErrorStatus handleWebResponse(WebRequest* webRequest) override;
  void clearResults() override;

  // Whether `item` may be spent by a consume. Every owned item may here; the
  // operation is the place for a service built on this one to narrow that.
  // Nothing in this program asks it: the server decides what a consume spends.
  virtual bool canConsume(const EntitlementItem& item) const;

  // The items of the last fetch that got past its header and body checks.
  const SdkVector<EntitlementItem>& entitlements() const { return entitlements_; }

  // "EntitlementsBase": "m_entitlements<EntitlementItem:0>" (the items) and "m_endPointUrl".
  static const ReflectedClass& Class();

 protected:
  SdkVector<EntitlementItem> entitlements_;

 private:
  ErrorStatus handleFetchEntitlementsResponse(const WebRequest& response);
  ErrorStatus handleConsumeEntitlementsResponse(const WebRequest& response);

  SdkString endPointUrl_{"/entitlements/me"};
};

class Entitlements final : public EntitlementsBase {
 public:
  // Reserves room for the settings' entitlement capacity, so an ordinary answer never grows the list.
  explicit Entitlements(const SharedSettings& settings);
};

namespace entitlements {
// The commands of the context's service; VordaProvider_InvalidContext without one.
ErrorStatus fetchEntitlements(int context);
ErrorStatus consumeEntitlement(const char* id, std::int32_t uses, int context);
// The context's items of the last fetch, or null without a service.
const SdkVector<EntitlementItem>* getEntitlements(int context);
}  // namespace entitlements

}  // namespace vorda
