/*
 * Drives the purchasing service through its entry points against the fake online services.
 * makePurchase posts the offer and pricing ids. A 202 answer carrying an id and a version sets the
 * result to NeedToFinalize, and finalizePurchase then posts that version to a path built from the
 * percent-encoded id. Tests cover request bodies and headers, how each answer's status and body
 * code become a PurchaseResult, an unauthorized answer leaving the command pending, bad arguments
 * never reaching the network, and resetToReady keeping the version.
 */
#include "vorda_sdk/services/purchasing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "services/services_fixture.h"
#include "vorda_sdk/core/service_entry_points.h"

namespace vorda::test {
namespace {

using nlohmann::json;
using ravo::test::FakeOnlineServices;
using ravo::test::ScriptedResponse;

constexpr const char* kPurchasesPath = FakeOnlineServices::kPurchasesPath;
// The id "ord 7" from NeedToFinalize, with its space encoded as %20.
constexpr const char* kFinalizePath = "/purchase/v1/purchases/ord%207/finalize";

class PurchasingTest : public ServicesTest {
 protected:
  void Start() { StartSignedIn("purchase"); }
  // The service is looked up by subsystem id and cast to its concrete type.
  Purchasing& Store() { return static_cast<Purchasing&>(*Service(SubSystemId::Purchasing)); }
  // Each command against `answer`; a failure is still stored (no tick yet).
  ErrorStatus Make(const ScriptedResponse& answer) {
    return CommandAnswered(Store(), kPurchasesPath, answer,
                           [this] { return purchasing::makePurchase("offer 1", "price/1", context_); });
  }
  ErrorStatus Finalize(const ScriptedResponse& answer) {
    return CommandAnswered(Store(), kFinalizePath, answer, [this] { return purchasing::finalizePurchase(context_); });
  }
  // A 202 that asks for "ord 7", version 12, to be finalized.
  void NeedToFinalize() {
    // Id "ord 7" and version 12 are the values later checks expect to survive answers that do not
    // replace them.
    ASSERT_EQ(Make(FakeOnlineServices::JsonAnswer({{"id", "ord 7"}, {"version", 12}}, 202)), ErrorStatus::Ok);
    ASSERT_EQ(Store().purchaseResult(), PurchaseResult::NeedToFinalize);
  }
};

TEST_F(PurchasingTest, APurchaseThatNeedsFinalizingIsFinalizedWithItsIdAndVersion) {
  Start();
  // Attached before any command, so every completion event below is counted.
  StatusRecorder events;
  events.Attach(purchasing::getStatusListeners(context_));
  // The fake's own answer to a purchase: 201.
  ASSERT_EQ(purchasing::makePurchase("offer 1", "price/1", context_), ErrorStatus::Ok);
  ASSERT_TRUE(WaitForAnswer(Store()));
  EXPECT_EQ(Store().getErrorStatus(), ErrorStatus::Ok);
  EXPECT_EQ(purchasing::getPurchaseResult(context_), PurchaseResult::PurchaseSuccessful);
  const std::vector<ServiceRequestSeen> made = SentTo(kPurchasesPath);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].method, "POST");
  // The body holds the offer and pricing ids under fixed keys, in this order.
  EXPECT_EQ(made[0].body, R"({"offerId":"offer 1","pricingId":"price/1"})");
  // Header lines in order: user agent, JSON content type, no-cache and the bearer token of the
  // signed-in user.
  EXPECT_EQ(made[0].ServiceLines(),
            (std::vector<std::string>{std::string("User-Agent: ") + kUserAgent, "Content-Type: application/json",
                                      "Cache-Control: no-cache", std::string("Authorization: Bearer ") + kAccessToken}));

  NeedToFinalize();
  // The 202 answer logs its code, a body line and the JSON body itself, each exactly once.
  EXPECT_EQ(LinesHolding("[Purchasing] MakePurchaseResponse response code: 202").size(), 1u);
  EXPECT_EQ(LinesHolding("[Purchasing] MakePurchaseResponse response body: ").size(), 1u);  // the 201 had none
  EXPECT_EQ(LinesHolding(R"([Purchasing] {"id":"ord 7","version":12})").size(), 1u);
  EXPECT_STREQ(purchasing::getPurchaseId(context_), "ord 7");
  EXPECT_EQ(purchasing::getPurchaseVersion(context_), 12);
  // A 204 to the finalize request turns NeedToFinalize into a successful purchase.
  ASSERT_EQ(Finalize(FakeOnlineServices::PurchaseAnswer(204)), ErrorStatus::Ok);
  EXPECT_EQ(purchasing::getPurchaseResult(context_), PurchaseResult::PurchaseSuccessful);
  const std::vector<ServiceRequestSeen> finalized = SentTo(kFinalizePath);
  ASSERT_EQ(finalized.size(), 1u);
  EXPECT_EQ(finalized[0].method, "POST");
  // The finalize body carries only the version taken from the 202 answer.
  EXPECT_EQ(finalized[0].body, R"({"version":12})");
  Tick();
  // Three completions: the first purchase, the purchase answered 202, and the finalize.
  EXPECT_EQ(events.Count(StatusEventKind::Completed), 3u);
  EXPECT_EQ(events.Events().back(),
            (StatusRecorder::Event{Purchasing::kFinalizePurchase, StatusEventKind::Completed}));
}

// Whatever the store says completes the command; the result comes from the
// status in its mode, or from the body's "code". Each row starts from a
// known result: NeedToFinalize.
TEST_F(PurchasingTest, TheStoresAnswerBecomesThePurchaseResult) {
  UseInMemoryRequests();
  Start();
  struct Row {
    const char* name;
    bool finalize;
    ScriptedResponse answer;
    PurchaseResult expected;
  };
  using FOS = FakeOnlineServices;
  // "unlisted code" and "negative code" leave NeedToFinalize standing, and so does the 202 whose
  // version is text. The row names' codes are mapped as the table expects, with no reading of
  // their meaning.
  const Row rows[] = {
      {"204 to make, with a code", false, FOS::PurchaseAnswer(204, 40405014), PurchaseResult::PricingNotFound},
      {"204 to make, without one", false, FOS::PurchaseAnswer(204), PurchaseResult::PurchaseFailed},
      {"201 to finalize, without a body", true, FOS::PurchaseAnswer(201), PurchaseResult::PurchaseFailed},
      {"400 code", false, FOS::PurchaseAnswer(409, 400), PurchaseResult::AlreadyOwned},
      {"code of a store error", false, FOS::PurchaseAnswer(400, 40005012), PurchaseResult::SteamIdTokenExtractFailed},
      {"last code", true, FOS::PurchaseAnswer(500, 50005018), PurchaseResult::MisconfiguredOffer},
      {"unlisted code", false, FOS::PurchaseAnswer(400, 40005013), PurchaseResult::NeedToFinalize},
      {"negative code", false, FOS::PurchaseAnswer(400, -1), PurchaseResult::NeedToFinalize},
      {"code as text", false, FOS::PurchaseAnswer(400, "40405014"), PurchaseResult::PurchaseFailed},
      {"500 not JSON", false, FOS::CountedAnswer("oops", std::nullopt, 500), PurchaseResult::PurchaseFailed},
      {"202 with the version as text", false, FOS::JsonAnswer({{"id", "x"}, {"version", "3"}}, 202),
       PurchaseResult::NeedToFinalize},
      {"202 to finalize", true, FOS::JsonAnswer({{"id", "x"}, {"version", 3}}, 202), PurchaseResult::PurchaseFailed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts again from NeedToFinalize, so a row that sets no result shows that value.
    NeedToFinalize();
    const ErrorStatus status = row.finalize ? Finalize(row.answer) : Make(row.answer);
    // Every answer in the table, even 400 and 500, completes the command without an error status.
    EXPECT_EQ(status, ErrorStatus::Ok);
    EXPECT_EQ(Store().getFsm().getCurrent(), FsmState::Completed);
    EXPECT_EQ(Store().purchaseResult(), row.expected) << PurchaseResultName(Store().purchaseResult());
    // No row changes the stored id or version, not even the 202 rows whose id is "x".
    EXPECT_STREQ(Store().purchaseId().c_str(), "ord 7");
    EXPECT_EQ(Store().purchaseVersion(), 12);
  }
}

// A 401 is stored as Unauthorized with the command left pending and the previous result untouched;
// only the tick returns the service to Ready.
TEST_F(PurchasingTest, ARefusedTokenLeavesTheCommandOpenAndTheResultAsItWas) {
  UseInMemoryRequests();
  Start();
  NeedToFinalize();
  EXPECT_EQ(Make(FakeOnlineServices::PurchaseAnswer(401, 40405014)), ErrorStatus::WebResponse_Unauthorized);
  EXPECT_EQ(Store().getFsm().getCurrent(), FsmState::ResponsePending);
  EXPECT_EQ(Store().purchaseResult(), PurchaseResult::NeedToFinalize);
  Tick();
  EXPECT_EQ(Store().getFsm().getCurrent(), FsmState::Ready);
  EXPECT_EQ(Store().getMode(), 0u);
}

// Finalizing with nothing pending, an empty offer id and a null pricing id are each refused at the
// call, leaving the service Ready with no stored error.
TEST_F(PurchasingTest, BadArgumentsAreRefusedWithoutBeingStoredOrSent) {
  UseInMemoryRequests();
  Start();
  EXPECT_EQ(purchasing::finalizePurchase(context_), ErrorStatus::Purchasing_InvalidPurchase);
  EXPECT_EQ(purchasing::makePurchase("", "price", context_), ErrorStatus::Purchasing_InvalidPurchase);
  EXPECT_EQ(purchasing::makePurchase("offer", nullptr, context_), ErrorStatus::Purchasing_InvalidPurchase);
  EXPECT_EQ(Store().getErrorStatus(), ErrorStatus::Ok);
  EXPECT_EQ(Store().getFsm().getCurrent(), FsmState::Ready);
  // No request of any kind reached the purchase paths; only sign-in traffic was sent.
  for (const SentRequest& request : FakeWebRequests::Sent()) {
    EXPECT_EQ(request.url.find("/purchase/"), std::string::npos) << request.url;
  }
}

// resetToReady clears the result and the id but leaves version 12 in place.
TEST_F(PurchasingTest, ClearingResultsKeepsTheVersion) {
  UseInMemoryRequests();
  Start();
  NeedToFinalize();
  ASSERT_EQ(Store().resetToReady(), ErrorStatus::Ok);
  EXPECT_EQ(Store().purchaseResult(), PurchaseResult::Unset);
  EXPECT_TRUE(Store().purchaseId().empty());
  EXPECT_EQ(Store().purchaseVersion(), 12);
  // With the id gone there is nothing to finalize.
  EXPECT_EQ(purchasing::finalizePurchase(context_), ErrorStatus::Purchasing_InvalidPurchase);
}

}  // namespace
}  // namespace vorda::test
