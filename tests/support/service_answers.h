// Answers of the offer catalog and the two promotion services, made at test
// time: catalog offers from a generator (any count, any text length), store
// lists and promotions with every required and optional key, and hostile
// bodies that a parser must survive. The fake online services answer with
// them; the catalog benchmark reads them too.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ravo::test {

// `prefix` as it stands when `length` is 0; otherwise exactly `length`
// characters: `prefix` cut or padded with a repeating "0123456789".
std::string FieldText(const std::string& prefix, std::size_t length = 0);

// Offer `index` of a catalog answer with every member: tags, two pricings
// (the second price without "discountAmount"), a SKU with "items",
// "itemsWithQuantity" and "currencies", and offer data. With `textLength`
// every text has exactly that many characters.
nlohmann::json CatalogOffer(std::size_t index, std::size_t textLength = 0);
// A catalog answer of `count` such offers.
nlohmann::json CatalogOffers(std::size_t count, std::size_t textLength = 0);

// A store list of three entries: one with every key and two labels, one with
// "itemId" and "sandboxId" only, one with "productLabel" only.
nlohmann::json StoreListAnswer(std::size_t textLength = 0);
// A promotions answer of the first service with two promotions: one with
// every optional key and two content items (the first with every content
// key and an offer of every key), one with only the required keys.
nlohmann::json PromotionsAnswer(std::size_t textLength = 0);
// A promotions answer of the second service with three promotions: an
// in-game store offer with two assets, a first-party store offer with every
// key, and a type of no store; every optional key given.
nlohmann::json PromotionsV2Answer(std::size_t textLength = 0);

// Bodies no parser may trip over: not JSON, nesting far too deep to write
// back, huge and odd numbers, wrong kinds at the root, invalid UTF-8, long
// arrays of small elements.
std::vector<std::string> HostileBodies();

}  // namespace ravo::test
