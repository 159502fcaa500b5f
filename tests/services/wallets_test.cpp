/*
 * Tests the wallets service against answers scripted on a fake online service. Each fetch goes
 * through CommandAnswered with a command that calls fetchWallets, and the helper returns the
 * status the service holds once the answer is in. A good answer appends its wallets to the list
 * and sets the total from the count sent with it. A failed answer leaves the total alone, keeps
 * any wallets parsed before the bad element, and is cleared by the next tick. resetToReady empties
 * both the list and the total.
 */
#include "vorda_sdk/services/wallets.h"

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

constexpr const char* kWalletsPath = FakeOnlineServices::kWalletsPath;

json WalletJson(const std::string& id, const json& balance) {
  return {{"id", id}, {"accountId", "acc"}, {"productId", "prod"}, {"currencyCode", "GEM"}, {"balance", balance}};
}

// A nullopt count builds an answer with no count at all, which the "no count" row relies on.
ScriptedResponse Counted(const json& body, const std::optional<std::string>& count) {
  return FakeOnlineServices::CountedAnswer(body.dump(), count);
}

class WalletsTest : public ServicesTest {
 protected:
  void Start() { StartSignedIn("wallet"); }
  Wallets& Purse() { return static_cast<Wallets&>(*Service(SubSystemId::Wallets)); }
  // Fetches against `answer`; a failure is still stored (no tick yet).
  ErrorStatus Fetch(const ScriptedResponse& answer) {
    return CommandAnswered(Purse(), kWalletsPath, answer, [this] { return wallets::fetchWallets(context_); });
  }
  std::vector<std::string> Ids() {
    std::vector<std::string> ids;
    // Ids copies each id through c_str, so comparisons are against std::string whatever string
    // type the SDK uses.
    for (const Wallet& wallet : Purse().wallets()) ids.emplace_back(wallet.id.c_str());
    return ids;
  }
};

TEST_F(WalletsTest, EachAcceptedAnswerAppendsItsWalletsAndSetsTheTotal) {
  Start();
  StatusRecorder events;
  events.Attach(wallets::getStatusListeners(context_));
  // The fractional balance 3.9 is expected to read as 3, and 18446744073709551615 (2^64-1) to be
  // kept exactly, so balances hold the full unsigned 64-bit range.
  ASSERT_EQ(Fetch(Counted(json::array({WalletJson("w1", 3.9), WalletJson("w2", 18446744073709551615ULL)}), "2")),
            ErrorStatus::Ok);
  Tick();
  EXPECT_EQ(events.Events(),
            (std::vector<StatusRecorder::Event>{{Wallets::kFetchWallets, StatusEventKind::Started},
                                                {Wallets::kFetchWallets, StatusEventKind::Completed}}));
  const SdkVector<Wallet>* wallets = wallets::getWallets(context_);
  ASSERT_NE(wallets, nullptr);
  ASSERT_EQ(wallets->size(), 2u);
  EXPECT_EQ(wallets::getTotalCount(context_), 2);
  const Wallet& first = (*wallets)[0];
  EXPECT_STREQ(first.accountId.c_str(), "acc");
  EXPECT_STREQ(first.productId.c_str(), "prod");
  EXPECT_STREQ(first.currencyCode.c_str(), "GEM");
  EXPECT_EQ(first.balance, 3u);
  EXPECT_EQ((*wallets)[1].balance, 18446744073709551615ULL);

  const std::vector<ServiceRequestSeen> sent = SentTo(kWalletsPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].ServiceLines(),
            (std::vector<std::string>{std::string("User-Agent: ") + kUserAgent, "Content-Type: application/json",
                                      "Cache-Control: no-cache", std::string("Authorization: Bearer ") + kAccessToken}));

  // Digits followed by text read as the digits; the list grows.
  ASSERT_EQ(Fetch(Counted(json::array({WalletJson("w3", 1)}), "12abc")), ErrorStatus::Ok);
  EXPECT_EQ(Ids(), (std::vector<std::string>{"w1", "w2", "w3"}));
  // The total is replaced by the newest count (12), not added to the earlier 2, while the ids from
  // both answers stay.
  EXPECT_EQ(wallets::getTotalCount(context_), 12);

  // A reset empties the list and the total.
  ASSERT_EQ(Purse().resetToReady(), ErrorStatus::Ok);
  EXPECT_TRUE(Purse().wallets().empty());
  EXPECT_EQ(Purse().totalCount(), 0);
}

// Each answer follows a good one of one wallet ("w0", total 1).
TEST_F(WalletsTest, AFailedAnswerLeavesTheTotalAndKeepsWhatWasAppended) {
  UseInMemoryRequests();
  Start();
  const json two = json::array({WalletJson("a", 1), WalletJson("b", 2)});
  json lacking = two;
  lacking[1].erase("productId");
  json textBalance = two;
  textBalance[1]["balance"] = "2";
  struct Row {
    const char* name;
    ScriptedResponse answer;
    ErrorStatus expected;
    std::vector<std::string> ids;
  };
  const std::vector<std::string> before = {"w0"};
  // A bad element keeps the elements before it ("a") but stops the append there. Count, status and
  // body failures append nothing. A count of 2147483648 is refused, so only counts from 0 to
  // 2^31-1 are accepted.
  const Row rows[] = {
      {"second without productId", Counted(lacking, "2"), ErrorStatus::WebResponse_BodyMalformed, {"w0", "a"}},
      {"balance as text", Counted(textBalance, "2"), ErrorStatus::WebResponse_BodyMalformed, {"w0", "a"}},
      {"element not an object", Counted(json::array({WalletJson("a", 1), 5}), "2"),
       ErrorStatus::WebResponse_BodyMalformed, {"w0", "a"}},
      {"no count", Counted(two, std::nullopt), ErrorStatus::WebResponse_ErrorWithResponseHeader, before},
      {"negative count", Counted(two, "-1"), ErrorStatus::WebResponse_ErrorWithResponseHeader, before},
      {"count above 2^31-1", Counted(two, "2147483648"), ErrorStatus::WebResponse_ErrorWithResponseHeader, before},
      {"status 500", FakeOnlineServices::CountedAnswer(two.dump(), "2", 500),
       ErrorStatus::WebResponse_UnexpectedResponseCode, before},
      {"no body", FakeOnlineServices::CountedAnswer("", "2"), ErrorStatus::WebResponse_BodyNotFound, before},
      {"body an object", Counted(json::object(), "0"), ErrorStatus::WebResponse_BodyMalformed, before},
      {"401", FakeOnlineServices::CountedAnswer("", "2", 401), ErrorStatus::WebResponse_Unauthorized, before},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Loading "w0" with total 1 first means each row fails against a non-empty list, so it shows
    // what a failure keeps.
    ASSERT_EQ(Fetch(Counted(json::array({WalletJson("w0", 0)}), "1")), ErrorStatus::Ok);
    EXPECT_EQ(Fetch(row.answer), row.expected);
    EXPECT_EQ(Ids(), row.ids);
    // The total stays 1 from the good answer even when a failed answer appended "a", so the list
    // size and the total can disagree.
    EXPECT_EQ(Purse().totalCount(), 1);
    Tick();  // recovery keeps what was appended
    EXPECT_EQ(Purse().getErrorStatus(), ErrorStatus::Ok);
    EXPECT_EQ(Ids(), row.ids);
    // An empty answer completes, so the reset can empty the list for the next row.
    ASSERT_EQ(Fetch(Counted(json::array(), "0")), ErrorStatus::Ok);
    // The reset only succeeds here because the empty fetch just completed, leaving the next row an
    // empty list and total 0.
    ASSERT_EQ(Purse().resetToReady(), ErrorStatus::Ok);
  }
}

}  // namespace
}  // namespace vorda::test
