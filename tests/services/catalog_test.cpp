/*
 * Tests the catalog service's fetch of a store's offers, run through the shared commerce fixture
 * against a fake server or against replies held in memory. Fetch sends one command for "store-1".
 * FetchAnswered answers that command with a chosen status and body and returns the status the
 * service stored, after which Tick moves the service's state machine on. The tests cover the
 * request target and headers, the parsing of every offer member, argument checks and the sign-in
 * lockout, and text truncation with its log lines. They also check how bad answers and error codes
 * change the stored offers and status.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/commerce_fixture.h"
#include "support/main_log_reader.h"
#include "support/scoped_category_sink.h"
#include "vorda_sdk/core/service_entry_points.h"
#include "vorda_sdk/services/catalog.h"
#include "yorl/adapters.h"
#include "yorl/vorda_log.h"

namespace vorda::test {
namespace {

using nlohmann::json;
using ravo::test::CatalogOffer;
using ravo::test::CatalogOffers;
using ravo::test::FakeOnlineServices;

// The in-memory target of a fetch of "store-1" for the US in English, in dollars.
const std::string kStoreOffers =
    FakeOnlineServices::CatalogOffersPath("store-1") + "?country=US&locale=en-US&currency=USD";

class CatalogTest : public CommerceTest {
 protected:
  Catalog& Offers() { return Get<Catalog>(); }
  // The arguments match kStoreOffers: store "store-1", country US, locale en-US and currency USD.
  ErrorStatus Fetch() { return catalog::fetchOffers("store-1", "US", "en-US", "USD", context_); }
  // One fetch answered `status` with `body` (in memory); its stored status.
  ErrorStatus FetchAnswered(int status, const std::string& body) {
    return CommandAnswered(Offers(), kStoreOffers, Reply(status, body), [this] { return Fetch(); });
  }
};

TEST_F(CatalogTest, FetchesAStoresOffersAndReadsEveryMemberInOrderAppendingASecondFetch) {
  StartSignedIn("catalog");
  StatusRecorder events;
  events.Attach(catalog::getStatusListeners(context_));
  // The fetch returns Ok as soon as it is sent. AnswerOf then waits for the fake server's answer,
  // after which the service is Completed.
  ASSERT_EQ(Fetch(), ErrorStatus::Ok);
  ASSERT_EQ(AnswerOf(Offers()), ErrorStatus::Ok);
  EXPECT_EQ(Offers().getFsm().getCurrent(), FsmState::Completed);
  const auto sent = services_.Server().RequestsFor(FakeOnlineServices::CatalogOffersPath("store-1"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  // The query carries country, locale and currency, in that order.
  EXPECT_EQ(sent[0].target, "/catalog/v1/stores/store-1/offers?country=US&locale=en-US&currency=USD");
  // The service lines must equal the ones every command sends.
  EXPECT_EQ(SentTo(FakeOnlineServices::CatalogOffersPath("store-1")).at(0).ServiceLines(), CommandLines());
  Tick();

  SdkVector<Offer> offers;
  // The fake's answer for store-1 holds three offers. offers[1] is checked member by member below.
  ASSERT_EQ(catalog::getOffers(offers, context_), ErrorStatus::Ok);
  ASSERT_EQ(offers.size(), 3u);
  const Offer& offer = offers[1];
  EXPECT_STREQ(offer.offerId, "offer-1");
  EXPECT_STREQ(offer.name, "Offer 1");
  EXPECT_EQ(offer.type, 2u);
  EXPECT_STREQ(offer.offerData, R"({"rank":1})");
  ASSERT_EQ(offer.tags.size(), 2u);
  EXPECT_STREQ(offer.tags[0].text, "featured");
  EXPECT_STREQ(offer.tags[1].text, "new");
  EXPECT_EQ(offer.hasMultiplePricings, 1);
  ASSERT_EQ(offer.pricings.size(), 2u);
  EXPECT_STREQ(offer.pricings[0].pricingId, "pricing-a-1");
  ASSERT_EQ(offer.pricings[0].priceValues.size(), 2u);
  const PriceValue& dollars = offer.pricings[0].priceValues[0];
  EXPECT_STREQ(dollars.currency, "USD");
  EXPECT_EQ(dollars.amount, 499u);
  EXPECT_EQ(dollars.discountAmount, 100u);
  EXPECT_STREQ(dollars.displayPrice, "$4.99");
  const PriceValue& euros = offer.pricings[0].priceValues[1];
  EXPECT_STREQ(euros.currency, "EUR");
  EXPECT_EQ(euros.amount, 459u);
  // A discountAmount that is absent from the answer reads as 0.
  EXPECT_EQ(euros.discountAmount, 0u) << "absent";
  EXPECT_STREQ(euros.displayPrice, "4,59 EUR");
  EXPECT_STREQ(offer.pricings[1].pricingId, "pricing-b-1");
  ASSERT_EQ(offer.pricings[1].priceValues.size(), 1u);
  EXPECT_EQ(offer.pricings[1].priceValues[0].amount, 999u);
  EXPECT_STREQ(offer.sku.skuId, "sku-1");
  EXPECT_STREQ(offer.sku.skuName, "Sku 1");
  // The sku lists plain items first, with quantity 0, then items that carry a quantity. Here that
  // is two plain items followed by bundle-1 with 5.
  ASSERT_EQ(offer.sku.skuItems.size(), 3u) << "items first, then items with quantity";
  EXPECT_STREQ(offer.sku.skuItems[0].id, "item-a-1");
  EXPECT_TRUE(offer.sku.skuItems[0].isOwned);
  EXPECT_EQ(offer.sku.skuItems[0].quantity, 0);
  EXPECT_STREQ(offer.sku.skuItems[1].id, "item-b-1");
  EXPECT_FALSE(offer.sku.skuItems[1].isOwned);
  EXPECT_STREQ(offer.sku.skuItems[2].id, "bundle-1");
  EXPECT_FALSE(offer.sku.skuItems[2].isOwned);
  EXPECT_EQ(offer.sku.skuItems[2].quantity, 5);
  ASSERT_EQ(offer.sku.skuCurrencies.size(), 1u);
  EXPECT_STREQ(offer.sku.skuCurrencies[0].currency, "GEM");
  EXPECT_EQ(offer.sku.skuCurrencies[0].amount, 250u);

  // From Completed a second fetch appends to the offers of the first.
  ASSERT_EQ(Fetch(), ErrorStatus::Ok);
  ASSERT_EQ(AnswerOf(Offers()), ErrorStatus::Ok);
  Tick();
  ASSERT_EQ(catalog::getOffers(offers, context_), ErrorStatus::Ok);
  // The same three offers arrive again and are appended, so 3 + 3 = 6, and offers[3] is the first
  // offer of the second answer.
  ASSERT_EQ(offers.size(), 6u);
  EXPECT_STREQ(offers[3].offerId, "offer-0");
  // Each fetch raised Started and then Completed for kFetchOffers, and nothing else.
  EXPECT_EQ(events.Events(), (std::vector<StatusRecorder::Event>{{Catalog::kFetchOffers, StatusEventKind::Started},
                                                                 {Catalog::kFetchOffers, StatusEventKind::Completed},
                                                                 {Catalog::kFetchOffers, StatusEventKind::Started},
                                                                 {Catalog::kFetchOffers, StatusEventKind::Completed}}));
  // Any context other than the fixture's is refused.
  EXPECT_EQ(catalog::getOffers(offers, context_ + 1), ErrorStatus::VordaProvider_InvalidContext);
}

TEST_F(CatalogTest, RefusesMissingArgumentsUnstoredAndUnsentAndEncodesEveryValue) {
  UseInMemoryRequests();
  StartSignedIn("catalog");
  struct Row {
    const char* storeId;
    const char* country;
    const char* locale;
    const char* currency;
    ErrorStatus expected;
  };
  // Store id and locale refuse empty or null values with their own codes, and an empty currency
  // has its own code too. An empty country gets only the generic invalid-arguments code.
  const Row rows[] = {
      {"", "US", "en-US", "USD", ErrorStatus::Catalog_InvalidStoreId},
      {nullptr, "US", "en-US", "USD", ErrorStatus::Catalog_InvalidStoreId},
      {"store-1", "", "en-US", "USD", ErrorStatus::CantExecuteCommand_InvalidArguments},
      {"store-1", "US", "", "USD", ErrorStatus::Catalog_InvalidLocale},
      {"store-1", "US", nullptr, "USD", ErrorStatus::Catalog_InvalidLocale},
      {"store-1", "US", "en-US", "", ErrorStatus::Catalog_InvalidCurrency},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(catalog::fetchOffers(row.storeId, row.country, row.locale, row.currency, context_), row.expected);
    // Argument refusals are only returned. The stored status stays Ok, the state stays Ready, and
    // nothing reaches kStoreOffers.
    EXPECT_EQ(Offers().getErrorStatus(), ErrorStatus::Ok);
    EXPECT_EQ(Offers().getFsm().getCurrent(), FsmState::Ready);
  }
  EXPECT_TRUE(SentTo(kStoreOffers).empty());

  // Every path and query value is percent-encoded: "/" becomes %2F, a space %20, "&" %26, "?" %3F,
  // "=" %3D and "#" %23. So "a/b c" becomes "a%2Fb%20c".
  ASSERT_EQ(catalog::fetchOffers("a/b c", "U&S", "en?x=1", "US#D", context_), ErrorStatus::Ok);
  ASSERT_TRUE(WaitForAnswer(Offers()));
  std::vector<std::string> urls;
  for (const SentRequest& request : FakeWebRequests::Sent()) urls.push_back(request.url);
  EXPECT_EQ(urls.back(), FakeOnlineServices::ServiceBaseUrl("catalog") +
                             "/stores/a%2Fb%20c/offers?country=U%26S&locale=en%3Fx%3D1&currency=US%23D");
  Tick();

  // Signed out, the lockout answers before the arguments are looked at, and stores its refusal.
  SignOut();
  // Even all-empty arguments get the lockout code, because the lockout is checked first.
  EXPECT_EQ(catalog::fetchOffers("", "", "", "", context_), ErrorStatus::CantExecuteCommand_SsoMustBeLoggedIn);
  EXPECT_EQ(Offers().getErrorStatus(), ErrorStatus::CantExecuteCommand_SsoMustBeLoggedIn);
}

// Texts are cut at their fields and each cut is reported through the
// program's log as the failed assertion; offer data is cut silently.
TEST_F(CatalogTest, CutsLongTextsAtTheirFieldsLoggingEachAssertionOnceAndOfferDataSilently) {
  // Starts from a valid offer and overfills three fields: a 70-character name, a five-letter
  // currency and 4000 bytes of offer data.
  json element = CatalogOffer(0);
  element["name"] = std::string(70, 'n');
  element["pricings"][0]["priceValues"][0]["currency"] = "ABCDE";
  element["offerData"] = std::string(4000, 'd');
  const std::filesystem::path log = temp() / "logs" / ravo::kVordaLogFileName;
  // Sends the vorda log category to a file under the test folder while this test runs. The hooks
  // below route library log calls through the program's log functions, so the truncation asserts
  // land in that file.
  ravo::test::ScopedCategorySink sink(ravo::kVordaLogCategory, log);
  SdkHooks hooks = InstalledSdkHooks();
  hooks.logPrintf = &ravo::SdkLogPrintf;
  hooks.logAdapter = &ravo::SdkLogAdapter;
  InstallSdkHooks(hooks);

  JsonPtr<JsonDocument> document;
  JsonPtr<JsonObject> root;
  ASSERT_TRUE(ParseJsonObject(element.dump().c_str(), document, root));
  Offer offer;
  // Truncation is not a failure. The 70 n's keep 64, "ABCDE" keeps "ABC", and the 4000 d's keep
  // 2048.
  EXPECT_EQ(Catalog::ParseOffer(offer, *root.get()), ErrorStatus::Ok);
  ExpectField(offer.name, std::string(70, 'n'));
  EXPECT_EQ(std::string(offer.name).size(), 64u);
  EXPECT_STREQ(offer.pricings[0].priceValues[0].currency, "ABC");
  EXPECT_EQ(std::string(offer.offerData), std::string(2048, 'd'));

  std::vector<std::string> messages;
  for (const auto& entry : ravo::test::ReadCategoryLog(log)) messages.push_back(entry.level + " " + entry.message);
  // Only the name and currency cuts are logged, one ERROR line each. The offer data cut leaves no
  // line.
  EXPECT_EQ(messages, (std::vector<std::string>{"ERROR YORL : strlen(name) <= kMaxNameLen",
                                                "ERROR YORL : strlen(currency) <= kMaxCurrencyLen"}));
}

TEST_F(CatalogTest, OnlyMoreThanOnePricingMarksMultiplePricingsAndTagsAreTexts) {
  // Each pair is a pricing count and the expected hasMultiplePricings value: 0 and 1 pricings give
  // 0, and 2 give 1.
  const std::pair<std::size_t, std::int32_t> rows[] = {{0, 0}, {1, 0}, {2, 1}};
  for (const auto& [pricings, multiple] : rows) {
    json element = CatalogOffer(0);
    while (element["pricings"].size() > pricings) element["pricings"].erase(element["pricings"].size() - 1);
    // The non-text tags 5 and null are skipped, leaving "a" and "b".
    element["tags"] = json::array({"a", 5, nullptr, "b"});
    JsonPtr<JsonDocument> document;
    JsonPtr<JsonObject> root;
    ASSERT_TRUE(ParseJsonObject(element.dump().c_str(), document, root));
    Offer offer;
    ASSERT_EQ(Catalog::ParseOffer(offer, *root.get()), ErrorStatus::Ok);
    EXPECT_EQ(offer.pricings.size(), pricings);
    EXPECT_EQ(offer.hasMultiplePricings, multiple) << pricings;
    ASSERT_EQ(offer.tags.size(), 2u);
    EXPECT_STREQ(offer.tags[1].text, "b");
  }
}

// One bad offer rejects the whole answer and empties the list, the offers of
// earlier answers too; the service recovers at the next tick.
TEST_F(CatalogTest, ABadOfferEmptiesTheWholeListEarlierAnswersIncluded) {
  struct Row {
    const char* what;
    const char* pointer;        // the member of the third offer to change
    std::optional<json> value;  // none: removed
  };
  const Row rows[] = {
      {"a price value without displayPrice", "/pricings/0/priceValues/1/displayPrice", std::nullopt},
      {"no storeId", "/storeId", std::nullopt},
      {"an offerId that is a number", "/offerId", 7},
      {"no name", "/name", std::nullopt},
      {"a type that is a text", "/type", "2"},
      {"no sku", "/sku", std::nullopt},
      {"a sku without a name", "/sku/name", std::nullopt},
      {"a pricing without pricingId", "/pricings/1/pricingId", std::nullopt},
      {"priceValues that are no array", "/pricings/0/priceValues", json::object()},
      {"a price amount that is a text", "/pricings/0/priceValues/0/amount", "499"},
      {"a pricing that is no object", "/pricings/1", 3},
      {"an item without isOwned", "/sku/items/1/isOwned", std::nullopt},
      {"a quantity that is a text", "/sku/itemsWithQuantity/0/quantity", "5"},
      {"a currency without amount", "/sku/currencies/0/amount", std::nullopt},
      {"an offer that is no object", "", 5},
  };
  UseInMemoryRequests();
  StartSignedIn("catalog");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row first stores two good offers, so the bad answer must also drop the offers of an
    // earlier answer.
    ASSERT_EQ(FetchAnswered(200, CatalogOffers(2).dump()), ErrorStatus::Ok);
    json answer = CatalogOffers(3);
    // The "/2" prefix aims at the third of the three offers. With the empty pointer, the whole
    // element becomes 5.
    const json::json_pointer member(std::string("/2") + row.pointer);
    if (row.value) {
      answer[member] = *row.value;
    } else {
      // Removal erases the last token from its parent. For example, "/2/sku/name" erases "name"
      // from "/2/sku".
      answer[member.parent_pointer()].erase(member.back());
    }
    // One bad member turns the whole answer into a JSON parsing error and leaves no offers at all.
    EXPECT_EQ(FetchAnswered(200, answer.dump()), ErrorStatus::WebResponse_JsonParsingError);
    EXPECT_TRUE(Offers().offers().empty());
    // This error is recoverable: one tick restores Ok and Ready.
    Tick();
    EXPECT_EQ(Offers().getErrorStatus(), ErrorStatus::Ok);
    EXPECT_EQ(Offers().getFsm().getCurrent(), FsmState::Ready);
  }
}

// The service's own codes in a failed answer stay until another status
// replaces them: a refused command stores 93, which the next tick clears.
TEST_F(CatalogTest, FailedAnswersGiveTheirCodesAndKeepTheOffers) {
  struct Row {
    int status;
    std::string body;
    ErrorStatus expected;
  };
  // A service code is mapped only when the body's "code" is a known number, whether the status is
  // 404 or 400. The unknown 40403012 and the text "40403011" fall back to UnexpectedResponseCode.
  // So do bodies without a code and the statuses 401, 403 and 500.
  const Row rows[] = {
      {404, R"({"code":40403010})", ErrorStatus::Catalog_StoreInactive},
      {404, R"({"code":40403011})", ErrorStatus::Catalog_StoreNotFound},
      {404, R"({"code":40403012})", ErrorStatus::WebResponse_UnexpectedResponseCode},
      {404, R"({"code":40403013})", ErrorStatus::Catalog_CountryNotFound},
      {400, R"({"code":40403014,"message":"no locale"})", ErrorStatus::Catalog_LocaleNotFound},
      {404, R"({"code":"40403011"})", ErrorStatus::WebResponse_UnexpectedResponseCode},
      {404, "", ErrorStatus::WebResponse_UnexpectedResponseCode},
      {500, "not json", ErrorStatus::WebResponse_UnexpectedResponseCode},
      {401, "", ErrorStatus::WebResponse_UnexpectedResponseCode},
      {403, R"({"message":"no access"})", ErrorStatus::WebResponse_UnexpectedResponseCode},
      {200, "not json", ErrorStatus::WebResponse_JsonParsingError},
      {200, R"({"offers":[]})", ErrorStatus::WebResponse_JsonParsingError},
      {200, "[]", ErrorStatus::Ok},
  };
  UseInMemoryRequests();
  StartSignedIn("catalog");
  // One offer is stored, and every row must leave it in place. That holds for failed answers, for
  // a body that is not an array and for an empty array: the count stays 1.
  ASSERT_EQ(FetchAnswered(200, CatalogOffers(1).dump()), ErrorStatus::Ok);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    SCOPED_TRACE(row.body);
    EXPECT_EQ(FetchAnswered(row.status, row.body), row.expected);
    EXPECT_EQ(Offers().offers().size(), 1u);
    Tick();
    // Recoverable statuses and Ok need no further checks. For any other status, one tick keeps
    // both the status and ResponsePending.
    if (isRecoverableErrorStatus(row.expected) || row.expected == ErrorStatus::Ok) continue;
    EXPECT_EQ(Offers().getErrorStatus(), row.expected) << "the tick leaves it";
    EXPECT_EQ(Offers().getFsm().getCurrent(), FsmState::ResponsePending);
    // While the status is not Ok, a new fetch is refused and stores
    // CantExecuteCommand_ErrorStateIsNotOk. The next tick clears that back to Ok and Ready.
    EXPECT_EQ(Fetch(), ErrorStatus::CantExecuteCommand_ErrorStateIsNotOk);
    EXPECT_EQ(Offers().getErrorStatus(), ErrorStatus::CantExecuteCommand_ErrorStateIsNotOk);
    Tick();
    EXPECT_EQ(Offers().getErrorStatus(), ErrorStatus::Ok);
    EXPECT_EQ(Offers().getFsm().getCurrent(), FsmState::Ready);
  }
  // The 403 row is answered with its plain status code, and no log line holds "Forbidden".
  EXPECT_TRUE(LinesHolding("Forbidden").empty()) << "no access check";
}

}  // namespace
}  // namespace vorda::test
