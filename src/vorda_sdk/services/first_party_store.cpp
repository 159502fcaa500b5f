/*
 * Turns a store-list JSON answer into StoreItem records. ParseStoreList checks that the root is an
 * array and then hands each object to ReadStoreEntry. ReadStoreEntry reads the identifying
 * strings, requires at least one of them, appends an item, and fills its labels and fixed-size
 * fields. The refill is all or nothing: any bad element leaves stores empty.
 */
#include "vorda_sdk/services/first_party_store.h"

#include "vorda_sdk/core/json_util.h"
#include "vorda_sdk/services/service_helpers.h"

namespace vorda {

namespace {

// Reads one entry into the new last item of `stores`; false when it is invalid.
bool ReadStoreEntry(JsonObject& entry, SdkVector<StoreItem>& stores) {
  // Each pointer starts null, so a key that is never read stays null for the identity check below.
  const char* nsuId = nullptr;
  const char* applicationId = nullptr;
  const char* productId = nullptr;
  const char* titleId = nullptr;
  const char* productLabel = nullptr;
  const char* itemId = nullptr;
  const char* sandboxId = nullptr;
  JsonReadString(entry, "nsuId", nsuId);
  JsonReadString(entry, "applicationId", applicationId);
  JsonReadString(entry, "productId", productId);
  JsonReadString(entry, "titleId", titleId);
  JsonReadString(entry, "productLabel", productLabel);
  // sandboxId is looked for only once itemId was read.
  if (JsonReadString(entry, "itemId", itemId)) JsonReadString(entry, "sandboxId", sandboxId);
  // For example, an entry with only nsuId is rejected, and so is one with itemId but no sandboxId
  // and no other key.
  if (!applicationId && !productId && !titleId && !productLabel && !(itemId && sandboxId)) return false;

  // The item is appended before its labels are read. A bad label therefore returns false with a
  // half-filled item left in stores, and ParseStoreList then clears the whole list.
  stores.push_back(StoreItem{});
  StoreItem& item = stores.back();
  JsonPtr<JsonArray> labels;
  if (JsonReadArray(entry, "serviceLabels", labels)) {
    const std::uint32_t count = labels->Size();
    ReserveForAnswer(item.serviceLabels, count);
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint32_t label = 0;
      if (!labels->GetUInt(i, label)) return false;
      item.serviceLabels.push_back(label);
    }
  }
  CopyBounded(item.nsuId, nsuId);
  CopyBounded(item.applicationId, applicationId);
  CopyBounded(item.productId, productId);
  CopyBounded(item.titleId, titleId);
  CopyBounded(item.productLabel, productLabel);
  CopyBounded(item.itemId, itemId);
  CopyBounded(item.sandboxId, sandboxId);
  return true;
}

}  // namespace

ErrorStatus ParseStoreList(const char* text, SdkVector<StoreItem>& stores) {
  JsonPtr<JsonDocument> document;
  JsonPtr<JsonArray> entries;
  // A failure here returns before clear(), so stores is left as it was.
  if (!ParseJsonArray(text, document, entries)) return ErrorStatus::WebResponse_JsonParsingError;
  stores.clear();
  const std::uint32_t count = entries->Size();
  ReserveForAnswer(stores, count);
  for (std::uint32_t i = 0; i < count; ++i) {
    JsonPtr<JsonObject> entry;
    if (!entries->GetObject(i, entry.out()) || !ReadStoreEntry(*entry.get(), stores)) {
      stores.clear();
      return ErrorStatus::WebResponse_JsonParsingError;
    }
  }
  return ErrorStatus::Ok;
}

}  // namespace vorda
