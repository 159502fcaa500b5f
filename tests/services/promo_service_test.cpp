/*
 * Tests PromoService's store list and promotions parsing. One test runs both fetch commands
 * against the fake server and checks every field copied out. Others feed ParsePromotions and
 * ParseStoreList edited answers directly, or answer the commands in memory with failing statuses
 * and bodies. Those check what stays readable before and after the Tick that recovers the service.
 * The promotion rows show that an answer replaces the stored checksum, text and promotions only if
 * every promotion in it parses.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/commerce_fixture.h"
#include "vorda_sdk/core/service_entry_points.h"
#include "vorda_sdk/services/promo_service.h"

namespace vorda::test {
namespace {

using nlohmann::json;
using ravo::test::FakeOnlineServices;
using ravo::test::PromotionsAnswer;
using ravo::test::StoreListAnswer;

class PromoServiceTest : public CommerceTest {
 protected:
  PromoService& Promo() { return Get<PromoService>(); }
  // One command answered `status` with `body` (in memory); its stored status.
  ErrorStatus Answered(ErrorStatus (*command)(int), const char* path, int status, const std::string& body) {
    // Answers `path` with `status` and `body`, runs the command on the current context, and
    // returns the status the service stored; `command` is an entry point such as
    // promo::fetchStores.
    return CommandAnswered(Promo(), path, Reply(status, body), [this, command] { return command(context_); });
  }
};

TEST_F(PromoServiceTest, FetchesStoresAndPromotionsReadingEveryKey) {
  StartSignedIn("promotions");
  ASSERT_EQ(promo::fetchStores(context_), ErrorStatus::Ok);
  // AnswerOf waits for the answer and returns the stored status.
  ASSERT_EQ(AnswerOf(Promo()), ErrorStatus::Ok);
  Tick();
  const auto storesSent = SentTo(FakeOnlineServices::kPromoStoresPath);
  ASSERT_EQ(storesSent.size(), 1u);
  EXPECT_EQ(storesSent[0].method, "GET");
  EXPECT_EQ(storesSent[0].ServiceLines(), CommandLines());
  SdkVector<StoreItem> stores;
  bool received = false;
  // Copies the stores out and sets `received` to say whether a list has arrived.
  ASSERT_EQ(promo::getStores(stores, received, context_), ErrorStatus::Ok);
  EXPECT_TRUE(received);
  ASSERT_EQ(stores.size(), 3u);
  EXPECT_STREQ(stores[0].nsuId, "nsu-1");
  EXPECT_STREQ(stores[0].applicationId, "app-1");
  EXPECT_STREQ(stores[0].productId, "product-1");
  EXPECT_STREQ(stores[0].titleId, "title-1");
  EXPECT_STREQ(stores[0].productLabel, "label-1");
  EXPECT_STREQ(stores[0].itemId, "item-1");
  EXPECT_STREQ(stores[0].sandboxId, "sandbox-1");
  ASSERT_EQ(stores[0].serviceLabels.size(), 2u);
  EXPECT_EQ(stores[0].serviceLabels[1], 2u);
  EXPECT_STREQ(stores[1].itemId, "item-2");
  // A key missing from a store entry reads as an empty string.
  EXPECT_STREQ(stores[1].productId, "");
  EXPECT_STREQ(stores[2].productLabel, "label-3");
  // A store entry without serviceLabels gets an empty list.
  EXPECT_TRUE(stores[2].serviceLabels.empty());

  ASSERT_EQ(promo::fetchPromotions(context_), ErrorStatus::Ok);
  ASSERT_EQ(AnswerOf(Promo()), ErrorStatus::Ok);
  EXPECT_EQ(SentTo(FakeOnlineServices::kPromotionsPath).at(0).ServiceLines(), CommandLines());
  PromotionsResult result;
  ASSERT_EQ(promo::getPromotions(result, received, context_), ErrorStatus::Ok);
  EXPECT_TRUE(received);
  EXPECT_STREQ(result.checksum.c_str(), "checksum-1");
  // The text is kept exactly as served, alongside the parsed promotions.
  EXPECT_EQ(std::string(result.json.c_str()), PromotionsAnswer().dump());
  ASSERT_EQ(result.promotions.size(), 2u);
  const Promotion& full = result.promotions[0];
  EXPECT_STREQ(full.placementId.c_str(), "placement-1");
  EXPECT_STREQ(full.promotionId.c_str(), "promotion-1");
  EXPECT_TRUE(full.overrideOptout);
  EXPECT_TRUE(full.isGated);
  EXPECT_EQ(full.displayFrequency, 3);
  EXPECT_EQ(full.displayCount, 7);
  EXPECT_EQ(full.startsAt, 1700000000);
  EXPECT_EQ(full.expiresAt, 1700086400);
  EXPECT_STREQ(full.templateId.c_str(), "template-1");
  EXPECT_STREQ(full.multiOfferTitle.c_str(), "Bundle");
  EXPECT_STREQ(full.callToAction.text.c_str(), "Open");
  EXPECT_STREQ(full.callToAction.image.c_str(), "https://cdn.ravo.example/cta.png");
  ASSERT_EQ(full.content.size(), 2u);
  const PromoContent& content = full.content[0];
  EXPECT_EQ(content.orderNumber, 2u);
  EXPECT_STREQ(content.offer.productId, "product-1");
  EXPECT_STREQ(content.offer.productLabel, "label-1");
  EXPECT_EQ(content.offer.serviceLabel, 7u);
  EXPECT_STREQ(content.offer.nsuId, "nsu-1");
  EXPECT_STREQ(content.offer.applicationId, "") << "\"nsuId\" beats \"applicationId\"";
  EXPECT_STREQ(content.offer.offerId, "offer-1");
  EXPECT_STREQ(content.offer.sandboxId, "sandbox-1");
  EXPECT_STREQ(content.title.c_str(), "Title");
  EXPECT_STREQ(content.subTitle.c_str(), "Subtitle");
  EXPECT_STREQ(content.summary.c_str(), "Summary");
  EXPECT_STREQ(content.image.c_str(), "https://cdn.ravo.example/image.png");
  ASSERT_EQ(content.screenshots.size(), 2u);
  EXPECT_STREQ(content.screenshots[1].c_str(), "https://cdn.ravo.example/shot2.png");
  EXPECT_TRUE(content.prices.useFirstPartyPrice);
  EXPECT_STREQ(content.prices.originalPrice.c_str(), "$20");
  EXPECT_STREQ(content.prices.discountPrice.c_str(), "$10");
  EXPECT_STREQ(content.prices.discountDescription.c_str(), "-50%");
  EXPECT_STREQ(content.buttonText.c_str(), "Buy");
  const PromoContent& bare = full.content[1];
  EXPECT_STREQ(bare.title.c_str(), "Second");
  // The second content item has no orderNumber, offer, screenshots or prices, so each of these
  // reads as zero, empty or false.
  EXPECT_EQ(bare.orderNumber, 0u);
  EXPECT_STREQ(bare.offer.productId, "");
  EXPECT_EQ(bare.offer.serviceLabel, 0u);
  EXPECT_TRUE(bare.screenshots.empty());
  EXPECT_FALSE(bare.prices.useFirstPartyPrice);
  const Promotion& defaults = result.promotions[1];
  EXPECT_FALSE(defaults.overrideOptout);
  EXPECT_FALSE(defaults.isGated);
  // When a promotion has no display limits, displayFrequency defaults to 1 and displayCount to -1.
  EXPECT_EQ(defaults.displayFrequency, 1);
  EXPECT_EQ(defaults.displayCount, -1);
  EXPECT_STREQ(defaults.multiOfferTitle.c_str(), "");
  EXPECT_STREQ(defaults.callToAction.text.c_str(), "");
  EXPECT_TRUE(defaults.content.empty());
  // Each response body is logged once under these prefixes.
  EXPECT_EQ(LinesHolding("[PromoService] handleStoresResponse body: ").size(), 1u);
  EXPECT_EQ(LinesHolding("[PromoService] handlePromotionResponse body: ").size(), 1u);
}

// A promotion answer is taken whole or not at all: after a failure the
// previous checksum, promotions and text are all still there.
TEST_F(PromoServiceTest, PromotionKeysAreRequiredOrDefaultedAndAFailedAnswerChangesNothing) {
  // The baseline promotion is accepted as it is. Turning startsAt into text, or removing content
  // or templateId, gets the whole answer rejected.
  const json promotion = {{"placementId", "p"}, {"promotionId", "q"}, {"startsAt", 1},
                          {"expiresAt", 2},     {"templateId", "t"},  {"content", json::array({{{"title", "c"}}})}};
  struct Row {
    const char* what;
    std::function<void(json& promotion, json& content)> change;
    bool accepted;
    std::function<bool(const Promotion&)> check;
  };
  // Returns the first content item; only accepted rows that keep a content item call it.
  const auto content = [](const Promotion& p) -> const PromoContent& { return p.content[0]; };
  // Each row edits a copy of the baseline (and its first content item) and says whether the whole
  // answer is accepted. An offer is optional but, when present, needs an identifying key:
  // productLabel alone and offerId alone are rejected. serviceLabel is kept only next to
  // productLabel, sandboxId only next to offerId, and isGated or useFirstPartyPrice count only as
  // booleans.
  const Row rows[] = {
      {"a startsAt that is a text", [](json& p, json&) { p["startsAt"] = "1"; }, false, nullptr},
      {"no content", [](json& p, json&) { p.erase("content"); }, false, nullptr},
      {"no templateId", [](json& p, json&) { p.erase("templateId"); }, false, nullptr},
      {"empty content", [](json& p, json&) { p["content"] = json::array(); }, true,
       [](const Promotion& p) { return p.content.empty(); }},
      {"display limits absent", [](json&, json&) {}, true,
       [](const Promotion& p) { return p.displayFrequency == 1 && p.displayCount == -1; }},
      {"isGated given as a number", [](json& p, json&) { p["isGated"] = 1; }, true,
       [](const Promotion& p) { return !p.isGated; }},
      {"a content item without title", [](json&, json& c) { c.erase("title"); }, false, nullptr},
      {"a content item that is no object", [](json& p, json&) { p["content"][0] = "c"; }, false, nullptr},
      {"no offer", [](json&, json&) {}, true,
       [&](const Promotion& p) { return content(p).offer.productId[0] == '\0' && content(p).offer.serviceLabel == 0; }},
      {"an offer that is no object", [](json&, json& c) { c["offer"] = "x"; }, true,
       [&](const Promotion& p) { return content(p).offer.productId[0] == '\0'; }},
      {"an offer of productLabel alone", [](json&, json& c) { c["offer"] = {{"productLabel", "l"}}; }, false, nullptr},
      {"productLabel with serviceLabel", [](json&, json& c) { c["offer"] = {{"productLabel", "l"}, {"serviceLabel", 7}}; },
       true, [&](const Promotion& p) { return content(p).offer.serviceLabel == 7; }},
      {"serviceLabel without productLabel", [](json&, json& c) { c["offer"] = {{"productId", "i"}, {"serviceLabel", 7}}; },
       true, [&](const Promotion& p) { return content(p).offer.serviceLabel == 0; }},
      {"nsuId and applicationId",
       [](json&, json& c) { c["offer"] = {{"nsuId", "n"}, {"applicationId", "a"}}; }, true,
       [&](const Promotion& p) {
         // With both nsuId and applicationId only nsuId is kept, and applicationId reads as empty.
         return std::string(content(p).offer.nsuId) == "n" && content(p).offer.applicationId[0] == '\0';
       }},
      {"applicationId alone", [](json&, json& c) { c["offer"] = {{"applicationId", "a"}}; }, true,
       [&](const Promotion& p) { return std::string(content(p).offer.applicationId) == "a"; }},
      {"sandboxId without offerId",
       [](json&, json& c) { c["offer"] = {{"productId", "i"}, {"sandboxId", "s"}}; }, true,
       [&](const Promotion& p) { return content(p).offer.sandboxId[0] == '\0'; }},
      {"sandboxId alone", [](json&, json& c) { c["offer"] = {{"sandboxId", "s"}}; }, false, nullptr},
      {"offerId alone", [](json&, json& c) { c["offer"] = {{"offerId", "o"}}; }, false, nullptr},
      {"offerId with sandboxId", [](json&, json& c) { c["offer"] = {{"offerId", "o"}, {"sandboxId", "s"}}; }, true,
       [&](const Promotion& p) { return std::string(content(p).offer.sandboxId) == "s"; }},
      {"screenshots 1, 2 and 4",
       [](json&, json& c) {
         // Screenshots are read from screenshot1 upward and stop at the first missing key: 1, 2
         // and 4 give two, and 2 alone gives none.
         c["screenshot1"] = "a";
         c["screenshot2"] = "b";
         c["screenshot4"] = "d";
       },
       true, [&](const Promotion& p) { return content(p).screenshots.size() == 2; }},
      {"screenshot 2 alone", [](json&, json& c) { c["screenshot2"] = "b"; }, true,
       [&](const Promotion& p) { return content(p).screenshots.empty(); }},
      {"a screenshot that is no text ends the list",
       [](json&, json& c) {
         // A non-text value also ends the list: "a", 2, "c" gives only "a".
         c["screenshot1"] = "a";
         c["screenshot2"] = 2;
         c["screenshot3"] = "c";
       },
       true, [&](const Promotion& p) { return content(p).screenshots.size() == 1; }},
      {"orderNumber 2.9", [](json&, json& c) { c["orderNumber"] = 2.9; }, true,
       [&](const Promotion& p) { return content(p).orderNumber == 2; }},
      {"prices in part", [](json&, json& c) { c["prices"] = {{"discountPrice", "$1"}, {"useFirstPartyPrice", "yes"}}; },
       true, [&](const Promotion& p) {
         // The string "yes" leaves useFirstPartyPrice false, and an absent originalPrice reads as
         // empty.
         return std::string(content(p).prices.discountPrice.c_str()) == "$1" && !content(p).prices.useFirstPartyPrice &&
                content(p).prices.originalPrice.empty();
       }},
  };
  // A standalone service, not taken from a context, so the parser is called without any request.
  PromoService service;
  const std::string before = R"({"checksum":"before","promotions":[]})";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Every row starts from this known "before" state, so a rejection can be checked against it.
    ASSERT_EQ(service.ParsePromotions(before.c_str()), ErrorStatus::Ok);
    json changed = promotion;
    row.change(changed, changed["content"][0]);
    // A valid promotion ahead of the changed one: a failure rejects it too.
    const std::string text = json{{"checksum", "after"}, {"promotions", json::array({promotion, changed})}}.dump();
    const ErrorStatus parsed = service.ParsePromotions(text.c_str());
    PromotionsResult result;
    service.CopyPromotions(result);
    // A rejected answer leaves the checksum, the text and the empty promotions exactly as they
    // were before.
    if (!row.accepted) {
      EXPECT_EQ(parsed, ErrorStatus::WebResponse_JsonParsingError);
      EXPECT_STREQ(result.checksum.c_str(), "before");
      EXPECT_STREQ(result.json.c_str(), before.c_str());
      EXPECT_TRUE(result.promotions.empty());
      continue;
    }
    ASSERT_EQ(parsed, ErrorStatus::Ok);
    EXPECT_STREQ(result.checksum.c_str(), "after");
    EXPECT_STREQ(result.json.c_str(), text.c_str());
    ASSERT_EQ(result.promotions.size(), 2u);
    // The edited promotion is the second one; the baseline sits first.
    EXPECT_TRUE(row.check(result.promotions[1]));
  }
  // Bad root shapes: missing checksum, a numeric checksum, missing promotions, promotions not an
  // array, a non-object promotion, and an array as the root.
  for (const char* root : {R"({"promotions":[]})", R"({"checksum":1,"promotions":[]})", R"({"checksum":"c"})",
                           R"({"checksum":"c","promotions":{}})", R"({"checksum":"c","promotions":[5]})", "[]"}) {
    EXPECT_EQ(service.ParsePromotions(root), ErrorStatus::WebResponse_JsonParsingError) << root;
  }
}

TEST_F(PromoServiceTest, AStoreEntryNeedsAnIdentifyingKeyAndNumericLabels) {
  struct Row {
    const char* answer;
    ErrorStatus expected;
    std::size_t items;  // left in the list
  };
  // The list starts with one item. A root that is not an array, or text that does not parse,
  // leaves that item in place. Once the array is being read the list is cleared, so a failure
  // inside it leaves nothing. Each entry needs an identifying key: nsuId alone, itemId alone or
  // sandboxId alone fails, while itemId with sandboxId passes. A serviceLabels that is not an
  // array is ignored, but an array holding a non-number fails.
  const Row rows[] = {
      {R"({"productId":"p"})", ErrorStatus::WebResponse_JsonParsingError, 1},
      {"[", ErrorStatus::WebResponse_JsonParsingError, 1},
      {"[]", ErrorStatus::Ok, 0},
      {R"([{"nsuId":"n"}])", ErrorStatus::WebResponse_JsonParsingError, 0},
      {R"([{"productId":"p"},{"itemId":"i"}])", ErrorStatus::WebResponse_JsonParsingError, 0},
      {R"([{"productId":"p"},{"sandboxId":"s"}])", ErrorStatus::WebResponse_JsonParsingError, 0},
      {R"([{"itemId":"i","sandboxId":"s"}])", ErrorStatus::Ok, 1},
      {R"([{"titleId":"t"},{"applicationId":"a"},{"productLabel":"l"}])", ErrorStatus::Ok, 3},
      {R"([{"productId":"p","serviceLabels":[1,"x"]}])", ErrorStatus::WebResponse_JsonParsingError, 0},
      {R"([{"productId":"p","serviceLabels":"x"}])", ErrorStatus::Ok, 1},
      {R"([{"productId":"p"},5])", ErrorStatus::WebResponse_JsonParsingError, 0},
      {R"([{"productId":3}])", ErrorStatus::WebResponse_JsonParsingError, 0},
  };
  for (const Row& row : rows) {
    SdkVector<StoreItem> stores;
    stores.push_back(StoreItem{});
    EXPECT_EQ(ParseStoreList(row.answer, stores), row.expected) << row.answer;
    EXPECT_EQ(stores.size(), row.items) << row.answer;
  }
  SdkVector<StoreItem> stores;
  ASSERT_EQ(ParseStoreList(R"([{"itemId":"i","sandboxId":"s","nsuId":"n","serviceLabels":[3,4.7]}])", stores),
            ErrorStatus::Ok);
  EXPECT_STREQ(stores[0].sandboxId, "s");
  EXPECT_STREQ(stores[0].nsuId, "n");
  EXPECT_STREQ(stores[0].productId, "");
  ASSERT_EQ(stores[0].serviceLabels.size(), 2u);
  // 4.7 is truncated to 4.
  EXPECT_EQ(stores[0].serviceLabels[1], 4u);
}

// After a failed promotions answer the promotions stay readable; only the
// flag goes down, at the recovery.
TEST_F(PromoServiceTest, AFailedPromotionsAnswerKeepsThePromotionsAndLowersTheFlagAtRecovery) {
  struct Row {
    int status;
    const char* body;
    ErrorStatus expected;
  };
  const Row rows[] = {
      {403, R"({"message":"promotions are closed"})", ErrorStatus::WebResponse_InvalidAccessToken},
      {403, "closed", ErrorStatus::WebResponse_JsonParsingError},
      {401, "", ErrorStatus::WebResponse_Unauthorized},
      {500, R"({"checksum":"x","promotions":[]})", ErrorStatus::WebResponse_UnexpectedResponseCode},
      {200, "", ErrorStatus::WebResponse_BodyNotFound},
      {200, R"({"checksum":"x"})", ErrorStatus::WebResponse_JsonParsingError},
  };
  UseInMemoryRequests();
  StartSignedIn("promotions");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    // Each row starts from a good answer followed by a Tick, so promotions are stored before the
    // failure.
    ASSERT_EQ(Answered(&promo::fetchPromotions, FakeOnlineServices::kPromotionsPath, 200, PromotionsAnswer().dump()),
              ErrorStatus::Ok);
    Tick();
    EXPECT_EQ(Answered(&promo::fetchPromotions, FakeOnlineServices::kPromotionsPath, row.status, row.body), row.expected);
    // The failure leaves the flag up until the recovering Tick.
    EXPECT_TRUE(Promo().promotionsReceived()) << "until the recovery";
    Tick();
    EXPECT_FALSE(Promo().promotionsReceived());
    EXPECT_EQ(Promo().getFsm().getCurrent(), FsmState::Ready);
    EXPECT_EQ(Promo().getMode(), 0u);
    PromotionsResult result;
    Promo().CopyPromotions(result);
    // The promotions from the good answer are still readable after recovery.
    EXPECT_STREQ(result.checksum.c_str(), "checksum-1");
    EXPECT_EQ(result.promotions.size(), 2u);
  }
  // Only the 403 with a JSON message logs it.
  EXPECT_EQ(LinesHolding("Forbidden access: promotions are closed").size(), 1u);
}

// A failed store answer leaves the store list empty once the service has
// recovered; one that fails at its root keeps the list until then.
TEST_F(PromoServiceTest, AFailedStoreAnswerLeavesTheStoreListEmptyAfterRecovery) {
  struct Row {
    int status;
    const char* body;
    ErrorStatus expected;
    std::size_t storesBeforeRecovery;
  };
  // A root that is not an array, or a non-200 status, keeps the three stores until recovery. A
  // failure inside the array, such as an entry with only nsuId, empties the list at once.
  const Row rows[] = {
      {200, R"({"stores":[]})", ErrorStatus::WebResponse_JsonParsingError, 3},
      {200, R"([{"productId":"p"},{"nsuId":"n"}])", ErrorStatus::WebResponse_JsonParsingError, 0},
      {404, "[]", ErrorStatus::WebResponse_UnexpectedResponseCode, 3},
      {401, "", ErrorStatus::WebResponse_Unauthorized, 3},
  };
  UseInMemoryRequests();
  StartSignedIn("promotions");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    ASSERT_EQ(Answered(&promo::fetchStores, FakeOnlineServices::kPromoStoresPath, 200, StoreListAnswer().dump()),
              ErrorStatus::Ok);
    Tick();
    EXPECT_EQ(Answered(&promo::fetchStores, FakeOnlineServices::kPromoStoresPath, row.status, row.body), row.expected);
    SdkVector<StoreItem> stores;
    Promo().CopyStores(stores);
    EXPECT_EQ(stores.size(), row.storesBeforeRecovery);
    Tick();
    Promo().CopyStores(stores);
    // After the recovering Tick the list is empty and the flag is down in every case.
    EXPECT_TRUE(stores.empty());
    EXPECT_FALSE(Promo().storesReceived());
  }
}

}  // namespace
}  // namespace vorda::test
