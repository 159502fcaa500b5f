/*
 * Builds fake service answers as nlohmann::json values, plus raw strings for bodies that are not
 * valid answers. Every text member goes through FieldText by way of the Texts functor, so one
 * textLength argument stretches or cuts all texts of an answer at once. Numbers, booleans and the
 * promotion type strings stay fixed. CatalogOffers repeats CatalogOffer with rising indices so
 * that ids stay distinct. HostileBodies builds its large inputs with RepeatedArray.
 */
#include "support/service_answers.h"

namespace ravo::test {

namespace {

using nlohmann::json;

// The index is appended in decimal with no separator: ("sku-", 3) gives "sku-3".
std::string Numbered(const std::string& prefix, std::size_t index) { return prefix + std::to_string(index); }

// A text member with the generator's length.
struct Texts {
  // A length of 0 leaves each prefix unchanged, because FieldText then returns it as it stands.
  std::size_t length;
  std::string operator()(const std::string& prefix) const { return FieldText(prefix, length); }
};

// A long array of copies of `element`, as text.
std::string RepeatedArray(const std::string& element, std::size_t count) {
  // For example, ("0", 3) gives "[0,0,0]", and a count of 0 gives "[]".
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += element;
  }
  return text + "]";
}

}  // namespace

// Cuts first, then pads. FieldText("store-1", 3) gives "sto", and FieldText("USD", 7) gives
// "USD0123".
std::string FieldText(const std::string& prefix, std::size_t length) {
  if (length == 0) return prefix;
  std::string text = prefix.substr(0, length);
  // i counts only the padding characters, so the digits start again at '0' right after the prefix,
  // whatever the prefix's length.
  for (std::size_t i = 0; text.size() < length; ++i) text += static_cast<char>('0' + i % 10);
  return text;
}

// Every text member, including the currency codes and display prices, passes through text.
// Amounts, the type and the owned flags are fixed numbers and booleans.
json CatalogOffer(std::size_t index, std::size_t textLength) {
  const Texts text{textLength};
  // The EUR price of the first pricing has no discountAmount key. The second pricing's single
  // price gives discountAmount 0, so a reader sees both a missing key and a zero.
  const json pricings = json::array({
      {{"pricingId", text(Numbered("pricing-a-", index))},
       {"priceValues", json::array({{{"currency", text("USD")},
                                     {"amount", 499},
                                     {"discountAmount", 100},
                                     {"displayPrice", text("$4.99")}},
                                    {{"currency", text("EUR")}, {"amount", 459}, {"displayPrice", text("4,59 EUR")}}})}},
      {{"pricingId", text(Numbered("pricing-b-", index))},
       {"priceValues",
        json::array({{{"currency", text("USD")}, {"amount", 999}, {"discountAmount", 0}, {"displayPrice", text("$9.99")}}})}},
  });
  // The two items differ in isOwned (true, then false), so both values are present in each offer.
  const json sku = {
      {"id", text(Numbered("sku-", index))},
      {"name", text(Numbered("Sku ", index))},
      {"items", json::array({{{"id", text(Numbered("item-a-", index))}, {"isOwned", true}},
                             {{"id", text(Numbered("item-b-", index))}, {"isOwned", false}}})},
      {"itemsWithQuantity", json::array({{{"id", text(Numbered("bundle-", index))}, {"quantity", 5}}})},
      {"currencies", json::array({{{"currency", text("GEM")}, {"amount", 250}}})},
  };
  // offerData is itself JSON text, for example "{\"rank\":4}" for index 4. Because it is cut or
  // padded like any text, it stays JSON only when textLength is 0 or equals its length.
  return {{"storeId", text("store-1")},
          {"offerId", text(Numbered("offer-", index))},
          {"name", text(Numbered("Offer ", index))},
          {"type", 2},
          {"offerData", text(Numbered("{\"rank\":", index) + "}")},
          {"tags", json::array({text("featured"), text("new")})},
          {"pricings", pricings},
          {"sku", sku}};
}

// A count of 0 gives an empty array. Offer i uses index i, so ids run from 0 to count - 1.
json CatalogOffers(std::size_t count, std::size_t textLength) {
  json offers = json::array();
  for (std::size_t i = 0; i < count; ++i) offers.push_back(CatalogOffer(i, textLength));
  return offers;
}

// The entries go from all keys, to two keys, to one key. Only the first entry has serviceLabels,
// and those are numbers that textLength does not change.
json StoreListAnswer(std::size_t textLength) {
  const Texts text{textLength};
  return json::array({
      {{"nsuId", text("nsu-1")},
       {"applicationId", text("app-1")},
       {"productId", text("product-1")},
       {"titleId", text("title-1")},
       {"productLabel", text("label-1")},
       {"itemId", text("item-1")},
       {"sandboxId", text("sandbox-1")},
       {"serviceLabels", json::array({1, 2})}},
      {{"itemId", text("item-2")}, {"sandboxId", text("sandbox-2")}},
      {{"productLabel", text("label-3")}},
  });
}

// The answer's root is an object holding a checksum and a two-element promotions array.
json PromotionsAnswer(std::size_t textLength) {
  const Texts text{textLength};
  const json offer = {{"productId", text("product-1")}, {"productLabel", text("label-1")},
                      {"serviceLabel", 7},               {"nsuId", text("nsu-1")},
                      {"applicationId", text("app-1")},  {"offerId", text("offer-1")},
                      {"sandboxId", text("sandbox-1")}};
  // Only this first content item has an offer, images and prices. The second item in content
  // carries a title alone.
  const json fullContent = {
      {"offer", offer},
      {"title", text("Title")},
      {"orderNumber", 2},
      {"summary", text("Summary")},
      {"subTitle", text("Subtitle")},
      {"buttonText", text("Buy")},
      {"image", text("https://cdn.ravo.example/image.png")},
      {"screenshot1", text("https://cdn.ravo.example/shot1.png")},
      {"screenshot2", text("https://cdn.ravo.example/shot2.png")},
      {"prices",
       {{"originalPrice", text("$20")}, {"discountPrice", text("$10")}, {"discountDescription", text("-50%")},
        {"useFirstPartyPrice", true}}},
  };
  // startsAt and expiresAt are plain integers, and they stay unchanged whatever textLength is.
  const json full = {
      {"placementId", text("placement-1")},
      {"promotionId", text("promotion-1")},
      {"startsAt", 1700000000},
      {"expiresAt", 1700086400},
      {"templateId", text("template-1")},
      {"overrideOptout", true},
      {"isGated", true},
      {"displayFrequency", 3},
      {"displayCount", 7},
      {"multiOfferTitle", text("Bundle")},
      {"callToAction", {{"text", text("Open")}, {"image", text("https://cdn.ravo.example/cta.png")}}},
      {"content", json::array({fullContent, {{"title", text("Second")}}})},
  };
  // The bare promotion has an empty content array and none of the optional keys. Its startsAt is 1
  // and its expiresAt is 2.
  const json bare = {{"placementId", text("placement-2")},
                     {"promotionId", text("promotion-2")},
                     {"startsAt", 1},
                     {"expiresAt", 2},
                     {"templateId", text("template-2")},
                     {"content", json::array()}};
  return {{"checksum", text("checksum-1")}, {"promotions", json::array({full, bare})}};
}

// The type values "inGameStore", "1stPartyStore" and "banner" are literals outside text, so they
// keep their exact spelling at any textLength.
json PromotionsV2Answer(std::size_t textLength) {
  const Texts text{textLength};
  const json inGame = {
      {"id", text("promo-1")},
      {"name", text("In-game sale")},
      {"version", 2},
      {"type", "inGameStore"},
      {"description", text("Gems at half price")},
      {"storeData", {{"storeId", text("store-1")}, {"offerId", text("offer-1")}, {"currency", text("GEM")}}},
      {"startsAt", 1700000000},
      {"endsAt", 1700086400},
      {"displayCount", 3},
      {"displayDurationInHrs", 24},
      {"assets", json::array({{{"url", text("https://cdn.ravo.example/a.png")},
                               {"variantName", text("wide")},
                               {"assignmentId", text("assignment-1")},
                               {"placementIds", json::array({text("home"), text("shop")})}},
                              {{"url", text("https://cdn.ravo.example/b.png")}}})},
  };
  // The first-party storeData uses the store-list keys plus a numeric serviceLabel, unlike the
  // in-game storeId, offerId and currency.
  const json firstParty = {
      {"id", text("promo-2")},
      {"name", text("Store sale")},
      {"version", 1},
      {"type", "1stPartyStore"},
      {"description", text("On the first-party store")},
      {"storeData",
       {{"productId", text("product-2")}, {"productLabel", text("label-2")}, {"nsuId", text("nsu-2")},
        {"applicationId", text("app-2")}, {"offerId", text("offer-2")}, {"sandboxId", text("sandbox-2")},
        {"serviceLabel", 9}}},
      {"startsAt", 1},
      {"endsAt", 2},
      {"displayCount", 1},
      {"displayDurationInHrs", 48},
      {"assets", json::array()},
  };
  // This promotion has neither a storeData nor an assets key. Its display count and duration are
  // both 0.
  const json other = {{"id", text("promo-3")},     {"name", text("Banner")}, {"version", 3},
                      {"type", "banner"},          {"description", text("No store")},
                      {"startsAt", 5},             {"endsAt", 6},
                      {"displayCount", 0},         {"displayDurationInHrs", 0}};
  return {{"checksum", text("checksum-v2")}, {"promotions", json::array({inGame, firstParty, other})}};
}

// The bodies include: empty text, truncated JSON, and scalars at the root; 100000 nested brackets;
// 2^64 and one below the smallest int64; 1e999, which overflows a double; an invalid UTF-8 pair
// and an escaped NUL; arrays of 100000 elements (1000 for null); and promotions and checksum
// members of the wrong kind.
std::vector<std::string> HostileBodies() {
  return {
      "",
      "not json",
      "{",
      "[{]",
      "null",
      "true",
      "42",
      "\"text\"",
      std::string(100000, '[') + std::string(100000, ']'),
      "[1e308,-1e308,18446744073709551616,-9223372036854775809,0.5,-0]",
      "{\"code\":1e999}",
      "[\"\xFF\xFE\"]",
      "[\"a\\u0000b\"]",
      RepeatedArray("{}", 100000),
      RepeatedArray("0", 100000),
      RepeatedArray("null", 1000),
      "{\"checksum\":\"c\",\"promotions\":" + RepeatedArray("{}", 100000) + "}",
      "{\"checksum\":\"c\",\"promotions\":" + RepeatedArray("7", 100000) + "}",
      "{\"checksum\":[],\"promotions\":{}}",
      "[{\"storeId\":{},\"offerId\":[],\"name\":null,\"type\":-1}]",
  };
}

}  // namespace ravo::test
