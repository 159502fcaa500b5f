// What the offer catalog and both promotion services make of answers at
// their limits: hostile bodies, texts far longer than any field, and an
// answer that arrives when no command of theirs is running.
#include <string>

#include <gtest/gtest.h>

#include "services/commerce_fixture.h"
#include "vorda_sdk/core/service_entry_points.h"
#include "vorda_sdk/services/catalog.h"
#include "vorda_sdk/services/promo_service.h"
#include "vorda_sdk/services/promo_v2.h"

namespace vorda::test {
namespace {

using nlohmann::json;
using ravo::test::FieldText;

// 102,400 characters, far more than any fixed field holds, so each field must cut the text to its
// size minus one.
constexpr std::size_t k100KiB = 100 * 1024;

class CommerceAnswersTest : public CommerceTest {
 protected:
  // Discovery names both promotion services; a user signs in.
  void StartPromotionsSignedIn() {
    // Discovery is answered before the context starts, and the sign-in comes last, so both
    // promotion services have endpoints and a signed-in user before any fetch.
    AnswerDiscovery(json::array({ravo::test::FakeOnlineServices::Endpoint("sso"),
                                 ravo::test::FakeOnlineServices::Endpoint("promotions"),
                                 ravo::test::FakeOnlineServices::Endpoint("promotionsV2")}));
    StartContext();
    SignIn();
  }
};

// Every parser refuses every hostile body with the parsing failure.
TEST_F(CommerceAnswersTest, HostileBodiesFailEveryParserCleanly) {
  Catalog catalog;
  PromoService promo;
  PromoV2 promoV2;
  // A good answer with two promotions is parsed first, so the check after the loop can show that
  // no refused body replaced what was stored.
  ASSERT_EQ(promo.ParsePromotions(ravo::test::PromotionsAnswer().dump().c_str()), ErrorStatus::Ok);
  for (const std::string& body : ravo::test::HostileBodies()) {
    // Only the first 60 characters name the body in a failure message, so a very long hostile body
    // does not flood the output.
    SCOPED_TRACE(body.substr(0, 60));
    EXPECT_EQ(catalog.ReadOffers(body.c_str()), ErrorStatus::WebResponse_JsonParsingError);
    // A refused offers body leaves the catalog with no offers at all.
    EXPECT_TRUE(catalog.offers().empty());
    EXPECT_EQ(promo.ParsePromotions(body.c_str()), ErrorStatus::WebResponse_JsonParsingError);
    EXPECT_EQ(promo.ParseStores(body.c_str()), ErrorStatus::WebResponse_JsonParsingError);
    EXPECT_EQ(promoV2.ParsePromotions(body.c_str()), ErrorStatus::WebResponse_JsonParsingError);
    EXPECT_EQ(promoV2.ParseStores(body.c_str()), ErrorStatus::WebResponse_JsonParsingError);
  }
  PromotionsResult kept;
  promo.CopyPromotions(kept);
  // The two promotions from the good answer survive every refused body.
  EXPECT_EQ(kept.promotions.size(), 2u);
}

// A hostile body also reaches the services' body log lines, written from
// the parsed answer.
TEST_F(CommerceAnswersTest, HostileBodiesPassThroughTheHandlersAndTheirLogLines) {
  UseInMemoryRequests();
  StartPromotionsSignedIn();
  auto& promo = Get<PromoService>();
  auto& promoV2 = Get<PromoV2>();
  for (const std::string& body : ravo::test::HostileBodies()) {
    SCOPED_TRACE(body.substr(0, 60));
    // Both paths get the same body with status 200, so any failure comes from the body and not
    // from the response code.
    Answer(ravo::test::FakeOnlineServices::kPromotionsPath, 200, body);
    Answer(ravo::test::FakeOnlineServices::kPromotionsV2Path, 200, body);
    // The fetch is accepted at once; the parse failure shows only in the status that AnswerOf
    // reads afterwards.
    ASSERT_EQ(promo::fetchPromotions(context_), ErrorStatus::Ok);
    ASSERT_EQ(promov2::fetchPromotions(context_), ErrorStatus::Ok);
    // An empty body counts as a missing body, not a parse failure: "" gives
    // WebResponse_BodyNotFound, and any other hostile body gives WebResponse_JsonParsingError.
    const ErrorStatus expected =
        body.empty() ? ErrorStatus::WebResponse_BodyNotFound : ErrorStatus::WebResponse_JsonParsingError;
    EXPECT_EQ(AnswerOf(promo), expected);
    EXPECT_EQ(AnswerOf(promoV2), expected);
    // The tick comes only after both statuses were read, so each service recovers from the failure
    // before the next round's fetch.
    Tick();
  }
}

// Each answer generator writes every text at 102,400 characters; ExpectField then checks that each
// char-array field kept only its first N - 1 characters and ends in a NUL.
TEST_F(CommerceAnswersTest, EveryFixedFieldGivenA100KiBTextHoldsItsLimitAndANul) {
  {
    JsonPtr<JsonDocument> document;
    JsonPtr<JsonObject> root;
    ASSERT_TRUE(ParseJsonObject(ravo::test::CatalogOffer(0, k100KiB).dump().c_str(), document, root));
    Offer offer;
    ASSERT_EQ(Catalog::ParseOffer(offer, *root.get()), ErrorStatus::Ok);
    ExpectField(offer.offerId, FieldText("offer-0", k100KiB));
    ExpectField(offer.name, FieldText("Offer 0", k100KiB));
    ExpectField(offer.offerData, FieldText("{\"rank\":0}", k100KiB));
    ExpectField(offer.tags[1].text, FieldText("new", k100KiB));
    ExpectField(offer.pricings[0].pricingId, FieldText("pricing-a-0", k100KiB));
    ExpectField(offer.pricings[0].priceValues[1].currency, FieldText("EUR", k100KiB));
    ExpectField(offer.pricings[0].priceValues[1].displayPrice, FieldText("4,59 EUR", k100KiB));
    ExpectField(offer.sku.skuId, FieldText("sku-0", k100KiB));
    ExpectField(offer.sku.skuName, FieldText("Sku 0", k100KiB));
    ExpectField(offer.sku.skuItems[2].id, FieldText("bundle-0", k100KiB));
    ExpectField(offer.sku.skuCurrencies[0].currency, FieldText("GEM", k100KiB));
  }
  {
    SdkVector<StoreItem> stores;
    // The store list is parsed straight from the JSON text into the vector.
    ASSERT_EQ(ParseStoreList(ravo::test::StoreListAnswer(k100KiB).dump().c_str(), stores), ErrorStatus::Ok);
    const StoreItem& item = stores[0];
    ExpectField(item.productId, FieldText("product-1", k100KiB));
    ExpectField(item.productLabel, FieldText("label-1", k100KiB));
    ExpectField(item.titleId, FieldText("title-1", k100KiB));
    ExpectField(item.nsuId, FieldText("nsu-1", k100KiB));
    ExpectField(item.applicationId, FieldText("app-1", k100KiB));
    ExpectField(item.itemId, FieldText("item-1", k100KiB));
    ExpectField(item.sandboxId, FieldText("sandbox-1", k100KiB));
  }
  {
    PromoService promo;
    ASSERT_EQ(promo.ParsePromotions(ravo::test::PromotionsAnswer(k100KiB).dump().c_str()), ErrorStatus::Ok);
    PromotionsResult result;
    promo.CopyPromotions(result);
    const FirstPartyOffer& offer = result.promotions[0].content[0].offer;
    ExpectField(offer.productId, FieldText("product-1", k100KiB));
    ExpectField(offer.productLabel, FieldText("label-1", k100KiB));
    ExpectField(offer.nsuId, FieldText("nsu-1", k100KiB));
    ExpectField(offer.offerId, FieldText("offer-1", k100KiB));
    ExpectField(offer.sandboxId, FieldText("sandbox-1", k100KiB));
    // The content title is not a fixed field, so it keeps all 102,400 characters.
    EXPECT_EQ(result.promotions[0].content[0].title.length(), k100KiB) << "texts outside fixed fields stay whole";
  }
  {
    PromoV2 promoV2;
    ASSERT_EQ(promoV2.ParsePromotions(ravo::test::PromotionsV2Answer(k100KiB).dump().c_str()), ErrorStatus::Ok);
    // The checksum buffer has kChecksumSize bytes, so it holds at most kChecksumSize - 1
    // characters of the long text.
    EXPECT_EQ(std::string(promoV2.checksum()), FieldText("checksum-v2", PromoV2::kChecksumSize - 1));
    SdkVector<PromotionV2> promotions;
    promoV2.CopyPromotions(promotions);
    const PromotionV2& inGame = promotions[0];
    ExpectField(inGame.id, FieldText("promo-1", k100KiB));
    ExpectField(inGame.name, FieldText("In-game sale", k100KiB));
    ExpectField(inGame.description, FieldText("Gems at half price", k100KiB));
    ExpectField(inGame.inGameStoreOffer.storeId, FieldText("store-1", k100KiB));
    ExpectField(inGame.inGameStoreOffer.offerId, FieldText("offer-1", k100KiB));
    ExpectField(inGame.inGameStoreOffer.currency, FieldText("GEM", k100KiB));
    ExpectField(inGame.assets[0].url, FieldText("https://cdn.ravo.example/a.png", k100KiB));
    ExpectField(inGame.assets[0].variantName, FieldText("wide", k100KiB));
    ExpectField(inGame.assets[0].assignmentId, FieldText("assignment-1", k100KiB));
    // Placement ids are not fixed fields either and keep their full length.
    EXPECT_EQ(inGame.assets[0].placementIds[0].length(), k100KiB);
    // The second promotion carries a first-party offer, whose fixed fields are cut the same way.
    const FirstPartyOffer& offer = promotions[1].firstPartyOffer;
    ExpectField(offer.productId, FieldText("product-2", k100KiB));
    ExpectField(offer.applicationId, FieldText("app-2", k100KiB));
    ExpectField(offer.sandboxId, FieldText("sandbox-2", k100KiB));
  }
}

// An answer that arrives while the service has no command mode is refused
// with 100 and changes nothing.
TEST_F(CommerceAnswersTest, AnAnswerInModeNoneGives100) {
  UseInMemoryRequests();
  StartPromotionsSignedIn();
  auto& promo = Get<PromoService>();
  auto& promoV2 = Get<PromoV2>();
  ASSERT_EQ(promo::fetchPromotions(context_), ErrorStatus::Ok);
  ASSERT_EQ(promov2::fetchStores(context_), ErrorStatus::Ok);
  // Mode 0 is set after both commands were sent, so their answers arrive while neither service is
  // running a command.
  promo.setMode(0);
  promoV2.setMode(0);
  EXPECT_EQ(AnswerOf(promo), ErrorStatus::CantExecuteCommand_FeatureIsNotInCorrectFsmState);
  EXPECT_EQ(AnswerOf(promoV2), ErrorStatus::CantExecuteCommand_FeatureIsNotInCorrectFsmState);
  // The refused answer stored nothing: no promotions are marked received, and below no stores are
  // held or marked received.
  EXPECT_FALSE(promo.promotionsReceived());
  SdkVector<StoreItem> stores;
  promoV2.CopyStores(stores);
  EXPECT_TRUE(stores.empty());
  EXPECT_FALSE(promoV2.storesReceived());
}

}  // namespace
}  // namespace vorda::test
