// The first-party store records both promotion services share: a store
// entry of the player (StoreItem), a first-party offer (FirstPartyOffer),
// and the one parser of a store-list answer. Identifiers live in 40-byte
// fields inside the records (at most 39 characters, cut silently).
//
// Plain records and a function without state; used on the ticking thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorda_sdk/core/error_status.h"
#include "vorda_sdk/core/sdk_vector.h"

namespace vorda {

inline constexpr std::size_t kFirstPartyFieldSize = 40;

struct FirstPartyOffer {
  char productId[kFirstPartyFieldSize] = {};
  char productLabel[kFirstPartyFieldSize] = {};
  std::uint32_t serviceLabel = 0;
  char nsuId[kFirstPartyFieldSize] = {};
  char applicationId[kFirstPartyFieldSize] = {};
  char offerId[kFirstPartyFieldSize] = {};
  char sandboxId[kFirstPartyFieldSize] = {};
};

struct StoreItem {
  char productId[kFirstPartyFieldSize] = {};
  char productLabel[kFirstPartyFieldSize] = {};
  char titleId[kFirstPartyFieldSize] = {};
  SdkVector<std::uint32_t> serviceLabels;
  char nsuId[kFirstPartyFieldSize] = {};
  char applicationId[kFirstPartyFieldSize] = {};
  char itemId[kFirstPartyFieldSize] = {};
  char sandboxId[kFirstPartyFieldSize] = {};
};

// Reads a store-list answer (a JSON array of entries) into `stores`. Text
// that is not JSON, or whose root is not an array, gives
// WebResponse_JsonParsingError with `stores` untouched. Otherwise `stores`
// is refilled from the answer: an element that is not an object, has no
// identifying key ("applicationId", "productId", "titleId", "productLabel",
// or "itemId" with "sandboxId"; "nsuId" alone is not one) or a
// "serviceLabels" element that is not a number empties it and gives 8.
ErrorStatus ParseStoreList(const char* text, SdkVector<StoreItem>& stores);

}  // namespace vorda
