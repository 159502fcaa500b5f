/*
 * Exercises the promotions service through the commerce fixture. Most tests sign in, issue a
 * command through the promov2 entry points and let the fake online services answer. They then read
 * back the parsed promotions, store list, checksum, state machine and stored error status. One
 * test skips the transport and feeds JSON straight into ParsePromotions on a standalone PromoV2 to
 * show which answers keep, empty, cut short or leave the list. Tests that script a reply or refuse
 * a send switch to in-memory requests before signing in, and call Tick between commands so the
 * service is back in Ready before the next one.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/deployment_settings.h"
#include "services/commerce_fixture.h"
#include "vorda_sdk/core/jobs.h"
#include "vorda_sdk/core/service_entry_points.h"
#include "vorda_sdk/services/promo_v2.h"
#include "yorl/library_hooks.h"

namespace vorda::test {
namespace {

using nlohmann::json;
using ravo::test::FakeOnlineServices;
using ravo::test::PromotionsV2Answer;

// Fixture helpers for the promotions tests, built on CommerceTest's shared service registry and
// fake server.
class PromoV2Test : public CommerceTest {
 protected:
  PromoV2& Promo() { return Get<PromoV2>(); }
  // Copies into a fresh vector on each call, so every check sees the list as it stands at that
  // moment rather than a stale copy.
  SdkVector<PromotionV2> Promotions() {
    SdkVector<PromotionV2> promotions;
    Promo().CopyPromotions(promotions);
    return promotions;
  }
  // One promotions fetch answered `status` with `body` (in memory); its stored status.
  ErrorStatus PromotionsAnswered(int status, const std::string& body) {
    return CommandAnswered(Promo(), FakeOnlineServices::kPromotionsV2Path, Reply(status, body),
                           [this] { return promov2::fetchPromotions(context_); });
  }
};

// Uses the fake server's default promotions answer and checks each field mapping for the three
// promotion kinds it holds.
TEST_F(PromoV2Test, FetchesPromotionsReadingEveryKey) {
  StartSignedIn("promotionsV2");
  // Two separate results: the first says the command was accepted, the second is the status the
  // answer left on the service.
  ASSERT_EQ(promov2::fetchPromotions(context_), ErrorStatus::Ok);
  ASSERT_EQ(AnswerOf(Promo()), ErrorStatus::Ok);
  const auto sent = SentTo(FakeOnlineServices::kPromotionsV2Path);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  // The request carries the same header lines as every other service command.
  EXPECT_EQ(sent[0].ServiceLines(), CommandLines());
  SdkVector<PromotionV2> promotions;
  // getPromotions writes the checksum as a NUL-ended string into this caller-owned buffer, so it
  // is sized by the service's own constant.
  char checksum[PromoV2::kChecksumSize];
  bool received = false;
  ASSERT_EQ(promov2::getPromotions(promotions, checksum, received, context_), ErrorStatus::Ok);
  EXPECT_TRUE(received);
  EXPECT_STREQ(checksum, "checksum-v2");
  ASSERT_EQ(promotions.size(), 3u);

  // An in-game store promotion fills inGameStoreOffer from its storeData, while the first-party
  // offer it does not use stays empty.
  const PromotionV2& inGame = promotions[0];
  EXPECT_STREQ(inGame.id, "promo-1");
  EXPECT_STREQ(inGame.name, "In-game sale");
  EXPECT_EQ(inGame.version, 2);
  EXPECT_STREQ(inGame.type, "inGameStore");
  EXPECT_STREQ(inGame.description, "Gems at half price");
  EXPECT_STREQ(inGame.inGameStoreOffer.storeId, "store-1");
  EXPECT_STREQ(inGame.inGameStoreOffer.offerId, "offer-1");
  EXPECT_STREQ(inGame.inGameStoreOffer.currency, "GEM");
  EXPECT_STREQ(inGame.firstPartyOffer.productId, "");
  EXPECT_EQ(inGame.startsAt, 1700000000);
  EXPECT_EQ(inGame.endsAt, 1700086400);
  EXPECT_EQ(inGame.displayCount, 3);
  EXPECT_EQ(inGame.displayDurationInHrs, 24);
  ASSERT_EQ(inGame.assets.size(), 2u);
  EXPECT_STREQ(inGame.assets[0].url, "https://cdn.ravo.example/a.png");
  EXPECT_STREQ(inGame.assets[0].variantName, "wide");
  EXPECT_STREQ(inGame.assets[0].assignmentId, "assignment-1");
  ASSERT_EQ(inGame.assets[0].placementIds.size(), 2u);
  EXPECT_STREQ(inGame.assets[0].placementIds[1].c_str(), "shop");
  // The second asset has no variant name and no placement ids, and the test expects empty values
  // rather than a parse failure.
  EXPECT_STREQ(inGame.assets[1].variantName, "");
  EXPECT_TRUE(inGame.assets[1].placementIds.empty());

  // A first-party store promotion fills firstPartyOffer, including the numeric serviceLabel, and
  // leaves the in-game offer empty.
  const PromotionV2& firstParty = promotions[1];
  EXPECT_STREQ(firstParty.type, "1stPartyStore");
  EXPECT_STREQ(firstParty.firstPartyOffer.productId, "product-2");
  EXPECT_STREQ(firstParty.firstPartyOffer.productLabel, "label-2");
  EXPECT_STREQ(firstParty.firstPartyOffer.nsuId, "nsu-2");
  EXPECT_STREQ(firstParty.firstPartyOffer.applicationId, "app-2") << "both kept in this form";
  EXPECT_STREQ(firstParty.firstPartyOffer.offerId, "offer-2");
  EXPECT_STREQ(firstParty.firstPartyOffer.sandboxId, "sandbox-2");
  EXPECT_EQ(firstParty.firstPartyOffer.serviceLabel, 9u);
  EXPECT_STREQ(firstParty.inGameStoreOffer.storeId, "");
  EXPECT_TRUE(firstParty.assets.empty());

  // A banner has no storeData, so both offers keep empty strings and a zero serviceLabel.
  const PromotionV2& banner = promotions[2];
  EXPECT_STREQ(banner.type, "banner");
  EXPECT_EQ(banner.version, 3);
  EXPECT_STREQ(banner.firstPartyOffer.productId, "");
  EXPECT_EQ(banner.firstPartyOffer.serviceLabel, 0u);
  EXPECT_STREQ(banner.inGameStoreOffer.currency, "");
  EXPECT_EQ(banner.endsAt, 6);
}

// The store list is the deployment's, whatever the server answers; only a
// request that never got an answer leaves it as it was.
TEST_F(PromoV2Test, AStoreFetchListsTheDeploymentsTwoProductsWhateverTheAnswer) {
  // A 503 with a non-JSON body is scripted for the stores path, yet the test expects the command
  // to complete Ok with the deployment's list.
  ravo::test::ScriptedResponse garbage;
  garbage.status = 503;
  garbage.body = "<html>unavailable";
  services_.Server().Script(FakeOnlineServices::kPromoV2StoresPath, garbage);
  StartSignedIn("promotionsV2");
  ASSERT_EQ(promov2::fetchStores(context_), ErrorStatus::Ok);
  ASSERT_EQ(AnswerOf(Promo()), ErrorStatus::Ok);
  EXPECT_EQ(Promo().getFsm().getCurrent(), FsmState::Completed);
  EXPECT_EQ(SentTo(FakeOnlineServices::kPromoV2StoresPath).at(0).ServiceLines(), CommandLines());
  SdkVector<StoreItem> stores;
  bool received = false;
  ASSERT_EQ(promov2::getStores(stores, received, context_), ErrorStatus::Ok);
  EXPECT_TRUE(received);
  ASSERT_EQ(stores.size(), 2u);
  // Each item carries one of the default application ids in order; every other field stays empty
  // because the server answer is never read into it.
  for (std::uint32_t i = 0; i < 2; ++i) {
    EXPECT_STREQ(stores[i].applicationId, PromoV2::kDefaultStoreApplicationIds[i]);
    EXPECT_STREQ(stores[i].productId, "");
    EXPECT_STREQ(stores[i].nsuId, "");
    EXPECT_TRUE(stores[i].serviceLabels.empty());
  }
}

// The program hands the deployment's own ids over with its hooks; ids that
// are no JSON texts of their own stay exactly what they are.
TEST_F(PromoV2Test, TheProgramHandsTheDeploymentsStoreIdsOverWithItsHooks) {
  jobs::Shutdown();  // transport settings change only while no request exists
  ravo::DeploymentSettings settings;
  settings.extraCaFile = caFile_.string();
  settings.connectTo = services_.ConnectTo();
  // One id holds quote characters and one is 60 characters long; both come back through the store
  // list.
  settings.promoStoreApplicationIds = {"app-\"one\"", std::string(60, '2')};
  // The hooks are installed while no jobs run, and jobs are started again before sign-in so the
  // new settings are in effect for the store fetch.
  ASSERT_TRUE(ravo::InstallYorlHooks(settings));
  ASSERT_TRUE(jobs::Init(1, nullptr, 0));
  StartSignedIn("promotionsV2");
  ASSERT_EQ(promov2::fetchStores(context_), ErrorStatus::Ok);
  ASSERT_EQ(AnswerOf(Promo()), ErrorStatus::Ok);
  SdkVector<StoreItem> stores;
  Promo().CopyStores(stores);
  ASSERT_EQ(stores.size(), 2u);
  EXPECT_STREQ(stores[0].applicationId, "app-\"one\"");
  ExpectField(stores[1].applicationId, std::string(60, '2'));
}

// Shows that the store list is written only when an answer arrives, by changing the ids and then
// refusing the next send.
TEST_F(PromoV2Test, AStoreRequestThatFailsToSendLeavesTheStoresAsTheyWere) {
  UseInMemoryRequests();
  StartSignedIn("promotionsV2");
  ASSERT_EQ(promov2::fetchStores(context_), ErrorStatus::Ok);
  ASSERT_EQ(AnswerOf(Promo()), ErrorStatus::Ok);
  // Returns the service to Ready after the first fetch completed, so the second command is
  // accepted.
  Tick();
  FakeWebRequests::RefuseSend(FakeOnlineServices::ServiceBaseUrl("promotionsV2") + "/stores");
  // Other ids from now on: a store fetch that never got its answer lists none of them.
  PromoV2::SetStoreApplicationIds("other-1", "other-2");
  // The command is still accepted; the failure shows only in the stored status below.
  ASSERT_EQ(promov2::fetchStores(context_), ErrorStatus::Ok);
  // The request never left its configuring state: the prologue's answer, not the store list's.
  EXPECT_EQ(AnswerOf(Promo()), ErrorStatus::WebRequest_UnexpectedStateEncountered);
  // After the tick the list still holds the default ids, not "other-1", so the refused request
  // replaced nothing.
  Tick();
  SdkVector<StoreItem> stores;
  Promo().CopyStores(stores);
  ASSERT_EQ(stores.size(), 2u);
  EXPECT_STREQ(stores[0].applicationId, PromoV2::kDefaultStoreApplicationIds[0]);
}

// Every answer that passes its root checks replaces the checksum and the
// list; an invalid promotion empties the list, except that an element that
// is no object ends it there.
TEST_F(PromoV2Test, PromotionRulesDecideWhatTheListHoldsAndTheChecksumIsAlwaysReplaced) {
  // Baseline promotion holding only the keys the rows below treat as required; each row edits a
  // copy of it.
  const json valid = {{"id", "v"}, {"name", "valid"}, {"version", 1}, {"type", "banner"}};
  struct Row {
    const char* what;
    std::function<void(json& promotion)> change;
    ErrorStatus expected;
    std::size_t kept;  // promotions left in the list
    // When set, this runs against promotions[1], the changed promotion, so it is only given for
    // rows that keep two.
    std::function<bool(const PromotionV2&)> check;
  };
  // Worked case, last row: the answer is [valid, 5]; the valid entry is stored, the number stops
  // the loop, giving parse error with one promotion kept.
  const Row rows[] = {
      {"an in-game store offer without currency",
       [](json& p) { p.update({{"type", "inGameStore"}, {"storeData", {{"storeId", "s"}, {"offerId", "o"}}}}); },
       ErrorStatus::WebResponse_JsonParsingError, 0, nullptr},
      {"an in-game store offer without storeData", [](json& p) { p["type"] = "inGameStore"; },
       ErrorStatus::WebResponse_JsonParsingError, 0, nullptr},
      {"a first-party store offer of no keys", [](json& p) { p.update({{"type", "1stPartyStore"}, {"storeData", json::object()}}); },
       ErrorStatus::Ok, 2,
       [](const PromotionV2& p) { return p.firstPartyOffer.productId[0] == '\0' && p.firstPartyOffer.serviceLabel == 0; }},
      {"a first-party store offer without storeData", [](json& p) { p["type"] = "1stPartyStore"; },
       ErrorStatus::WebResponse_JsonParsingError, 0, nullptr},
      {"a first-party store offer whose storeData is a text",
       [](json& p) { p.update({{"type", "1stPartyStore"}, {"storeData", "x"}}); }, ErrorStatus::WebResponse_JsonParsingError, 0,
       nullptr},
      {"an unknown type with storeData",
       [](json& p) { p.update({{"type", "inGameStoreX"}, {"storeData", {{"storeId", "s"}}}}); }, ErrorStatus::Ok, 2,
       [](const PromotionV2& p) { return p.inGameStoreOffer.storeId[0] == '\0' && std::string(p.type) == "inGameStoreX"; }},
      {"no type", [](json& p) { p.erase("type"); }, ErrorStatus::WebResponse_JsonParsingError, 0, nullptr},
      {"a version that is a text", [](json& p) { p["version"] = "1"; }, ErrorStatus::WebResponse_JsonParsingError, 0, nullptr},
      {"no id", [](json& p) { p.erase("id"); }, ErrorStatus::WebResponse_JsonParsingError, 0, nullptr},
      {"no assets", [](json&) {}, ErrorStatus::Ok, 2, [](const PromotionV2& p) { return p.assets.empty(); }},
      {"assets that are no array", [](json& p) { p["assets"] = {{"url", "u"}}; }, ErrorStatus::Ok, 2,
       [](const PromotionV2& p) { return p.assets.empty(); }},
      {"an asset without url", [](json& p) { p["assets"] = json::array({json::object()}); },
       ErrorStatus::WebResponse_JsonParsingError, 0, nullptr},
      {"a placement id that is no text",
       [](json& p) { p["assets"] = json::array({{{"url", "u"}, {"placementIds", json::array({"a", 3})}}}); },
       ErrorStatus::WebResponse_JsonParsingError, 0, nullptr},
      {"an asset that is no object", [](json& p) { p["assets"] = json::array({"u"}); },
       ErrorStatus::WebResponse_JsonParsingError, 0, nullptr},
      {"a promotion that is no object", [](json& p) { p = 5; }, ErrorStatus::WebResponse_JsonParsingError, 1, nullptr},
  };
  // A standalone service, so ParsePromotions is driven directly with no request or state machine
  // involved.
  PromoV2 service;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Loads three promotions under checksum "before" first; since no row expects three afterwards,
    // each changed answer is seen replacing the whole list.
    ASSERT_EQ(service.ParsePromotions(R"({"checksum":"before","promotions":[{"id":"a","name":"b","version":1,"type":"t"},)"
                                      R"({"id":"c","name":"d","version":1,"type":"t"},{"id":"e","name":"f","version":1,"type":"t"}]})"),
              ErrorStatus::Ok);
    json changed = valid;
    row.change(changed);
    // The answer is [valid, changed] under checksum "after", so a kept list always starts with the
    // valid promotion "v".
    const std::string text = json{{"checksum", "after"}, {"promotions", json::array({valid, changed})}}.dump();
    EXPECT_EQ(service.ParsePromotions(text.c_str()), row.expected);
    // The checksum is replaced even on rows whose promotions fail to parse.
    EXPECT_STREQ(service.checksum(), "after");
    SdkVector<PromotionV2> promotions;
    service.CopyPromotions(promotions);
    ASSERT_EQ(promotions.size(), row.kept);
    if (row.kept > 0) {
      EXPECT_STREQ(promotions[0].id, "v");
    }
    if (row.check) {
      EXPECT_TRUE(row.check(promotions[1]));
    }
  }

  // Answers that fail their root checks change nothing; an empty list is an answer.
  for (const char* root : {R"({"promotions":[]})", R"({"checksum":5,"promotions":[]})", R"({"checksum":"x","promotions":{}})",
                           "[]", "checksum"}) {
    // These roots lack a checksum, hold a numeric one, hold promotions as an object, are an array,
    // or are no JSON at all; each is refused before anything is stored.
    EXPECT_EQ(service.ParsePromotions(root), ErrorStatus::WebResponse_JsonParsingError) << root;
    EXPECT_STREQ(service.checksum(), "after") << root;
  }
  // An empty promotions array with a text checksum is accepted and leaves the list empty.
  EXPECT_EQ(service.ParsePromotions(R"({"checksum":"c","promotions":[]})"), ErrorStatus::Ok);
  EXPECT_STREQ(service.checksum(), "c");
  SdkVector<PromotionV2> promotions;
  service.CopyPromotions(promotions);
  EXPECT_TRUE(promotions.empty());

  // A failing answer still replaces the checksum, cut to its field.
  const std::string longChecksum(50, 'k');
  // Its one promotion has only an id, so it fails, but the checksum was taken first.
  const std::string failing = json{{"checksum", longChecksum}, {"promotions", json::array({{{"id", "x"}}})}}.dump();
  EXPECT_EQ(service.ParsePromotions(failing.c_str()), ErrorStatus::WebResponse_JsonParsingError);
  // The stored value is cut to kChecksumSize - 1 characters, leaving room for the terminating NUL
  // in the fixed field.
  EXPECT_EQ(std::string(service.checksum()), longChecksum.substr(0, PromoV2::kChecksumSize - 1));
}

// Loads a good answer first, then checks that each failing answer leaves the promotions, checksum
// and received flag as they were.
TEST_F(PromoV2Test, AFailedPromotionsAnswerIsLoggedThenRefusedAndTheRecoveryKeepsTheData) {
  struct Row {
    int status;
    const char* body;
    ErrorStatus expected;
  };
  // Every status except 200 fails even with a valid body; a 200 with no body fails too. The two
  // 403 rows differ only in whether the body parses as JSON.
  const Row rows[] = {
      {404, R"({"checksum":"x","promotions":[]})", ErrorStatus::WebResponse_UnexpectedResponseCode},
      {200, "", ErrorStatus::WebResponse_BodyNotFound},
      {401, "", ErrorStatus::WebResponse_Unauthorized},
      {403, R"({"message":"later"})", ErrorStatus::WebResponse_InvalidAccessToken},
      {403, "later", ErrorStatus::WebResponse_JsonParsingError},
  };
  UseInMemoryRequests();
  StartSignedIn("promotionsV2");
  // The default answer stores three promotions and checksum "checksum-v2", the data every row
  // below must keep.
  ASSERT_EQ(PromotionsAnswered(200, PromotionsV2Answer().dump()), ErrorStatus::Ok);
  Tick();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    // The log is cleared per row so the body-line count below belongs to this answer alone.
    LogRecorder::Clear();
    EXPECT_EQ(PromotionsAnswered(row.status, row.body), row.expected);
    // The access check comes first; after it both body lines, before the status is looked at.
    const bool checked = row.status == 401 || row.status == 403;
    // For example, the 404 row is not an access-check status, so its body is logged once before
    // the status refuses it; 401 and 403 log none.
    EXPECT_EQ(LinesHolding("[PromoV2] handleWebResponse body: ").size(), checked ? 0u : 1u);
    Tick();
    // The tick brings the service back from the failed command to Ready, ready for the next row.
    EXPECT_EQ(Promo().getFsm().getCurrent(), FsmState::Ready);
    EXPECT_TRUE(Promo().promotionsReceived()) << "only ever raised";
    EXPECT_STREQ(Promo().checksum(), "checksum-v2");
    EXPECT_EQ(Promotions().size(), 3u);
  }
}

// Checks that a claim completes only on 201, whatever its body, and that the entitlement id is
// percent-encoded into the path.
TEST_F(PromoV2Test, AClaimCompletesOnlyOn201AndItsIdIsPercentEncoded) {
  struct Row {
    int status;
    const char* body;
    ErrorStatus expected;
  };
  // A 201 completes even with a body that is not JSON, so the body is never parsed; 200 and 204
  // are refused even though both are success codes.
  const Row rows[] = {
      {201, "", ErrorStatus::Ok},
      {201, "not json", ErrorStatus::Ok},
      {200, "{}", ErrorStatus::WebResponse_UnexpectedResponseCode},
      {204, "", ErrorStatus::WebResponse_UnexpectedResponseCode},
      {401, "", ErrorStatus::WebResponse_Unauthorized},
  };
  // The raw id "gift /1?x" becomes "gift%20%2F1%3Fx": the space, slash and question mark are each
  // encoded, so the id stays one path segment.
  const std::string claim = FakeOnlineServices::ClaimPath("gift%20%2F1%3Fx");
  UseInMemoryRequests();
  StartSignedIn("promotionsV2");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    EXPECT_EQ(CommandAnswered(Promo(), claim, Reply(row.status, row.body),
                              [this] { return promov2::claimDirectEntitlement("gift /1?x", context_); }),
              row.expected);
    // A refused answer leaves the command in ResponsePending until the tick below clears it.
    EXPECT_EQ(Promo().getFsm().getCurrent(),
              row.expected == ErrorStatus::Ok ? FsmState::Completed : FsmState::ResponsePending);
    Tick();
  }
  const auto sent = SentTo(claim);
  // One request per row: each failure is cleared by the tick, so the next claim is sent fresh
  // rather than refused.
  ASSERT_EQ(sent.size(), std::size(rows));
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].ServiceLines(), CommandLines());
  // A claim is a POST with an empty body, sent with the usual command header lines.
  EXPECT_EQ(sent[0].body, "");

  // Empty and null ids are refused before any request exists.
  EXPECT_EQ(promov2::claimDirectEntitlement("", context_), ErrorStatus::CantExecuteCommand_InvalidArguments);
  EXPECT_EQ(promov2::claimDirectEntitlement(nullptr, context_), ErrorStatus::CantExecuteCommand_InvalidArguments);
  // The refusal is returned to the caller but not stored on the service.
  EXPECT_EQ(Promo().getErrorStatus(), ErrorStatus::Ok);
  EXPECT_EQ(FakeWebRequests::Sent().size(), std::size(rows) + 1) << "discovery and the claims only";
}

}  // namespace
}  // namespace vorda::test
