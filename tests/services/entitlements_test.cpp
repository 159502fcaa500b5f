/*
 * Tests the entitlements service through its entry points against scripted answers. A fetch reads
 * an array of items from an answer carrying an item-count header, and that count must match the
 * items read. A failed answer keeps the earlier list or replaces it, depending on whether the body
 * had been read. An answer with no command waiting is refused, a 401 is reported all the same, and
 * a consume sends its uses to a path with the id escaped. Fetch returns the status stored before
 * any tick, and Tick then lets the service recover to Ready.
 */
#include "vorda_sdk/services/entitlements.h"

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

constexpr const char* kEntitlementsPath = FakeOnlineServices::kEntitlementsPath;

// The answer carries `count` as its count header, or no count header when it is nullopt, as in the
// "no count" row.
ScriptedResponse Counted(const std::string& body, const std::optional<std::string>& count) {
  return FakeOnlineServices::CountedAnswer(body, count);
}

// A finished answer handed straight to a handler, as a late delivery is.
class FinishedAnswer : public WebRequest {
 public:
  FinishedAnswer(int code, const std::string& body) {
    SetResponseCode(code);
    AppendResponseBody(body.data(), body.size());
    SetStatus(WebRequestStatus::ResponseSuccessful);
  }
  bool SendRequest() override { return false; }
  bool ResetRequest() override { return false; }
  bool Poll() override { return false; }
};

class EntitlementsTest : public ServicesTest {
 protected:
  void Start() { StartSignedIn("entitlements"); }
  EntitlementsBase& Items() { return static_cast<EntitlementsBase&>(*Service(SubSystemId::Entitlements)); }
  // Fetches against `answer`; a failure is still stored (no tick yet).
  ErrorStatus Fetch(const ScriptedResponse& answer) {
    return CommandAnswered(Items(), kEntitlementsPath, answer,
                           [this] { return entitlements::fetchEntitlements(context_); });
  }
  std::vector<std::string> Ids() {
    std::vector<std::string> ids;
    // Copies the ids in list order, so rows can compare the whole list at once.
    for (const EntitlementItem& item : Items().entitlements()) ids.emplace_back(item.id.c_str());
    return ids;
  }
};

TEST_F(EntitlementsTest, FetchReadsEveryItemWithTheMembersItCarried) {
  Start();
  StatusRecorder events;
  events.Attach(entitlements::getStatusListeners(context_));
  // The third item's itemType is the string "3", not a number, so only its id is read: its
  // readMask is kIdBit alone and itemType keeps -1.
  const json body = json::array({{{"id", "a"}, {"itemType", 1}},
                                 {{"id", "b"}, {"itemType", 2}},
                                 {{"id", "c"}, {"itemType", "3"}}});
  ASSERT_EQ(Fetch(Counted(body.dump(), "3")), ErrorStatus::Ok);
  Tick();

  const SdkVector<EntitlementItem>* items = entitlements::getEntitlements(context_);
  ASSERT_NE(items, nullptr);
  ASSERT_EQ(items->size(), 3u);
  // Each member read from the answer sets its own bit in readMask.
  const std::uint64_t idAndType = EntitlementItem::kIdBit | EntitlementItem::kItemTypeBit;
  EXPECT_EQ((*items)[0].readMask, idAndType);
  EXPECT_EQ((*items)[1].readMask, idAndType);
  EXPECT_EQ((*items)[2].readMask, EntitlementItem::kIdBit);
  EXPECT_EQ((*items)[1].itemType, 2);
  EXPECT_EQ((*items)[2].itemType, -1);
  EXPECT_STREQ((*items)[2].id.c_str(), "c");
  EXPECT_EQ(Items().getFsm().getCurrent(), FsmState::Completed);
  EXPECT_EQ(events.Events(), (std::vector<StatusRecorder::Event>{
                                 {EntitlementsBase::kFetchEntitlements, StatusEventKind::Started},
                                 {EntitlementsBase::kFetchEntitlements, StatusEventKind::Completed}}));

  const std::vector<ServiceRequestSeen> sent = SentTo(kEntitlementsPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  // The same four header lines that the commerce fixture lists, in the same order.
  EXPECT_EQ(sent[0].ServiceLines(),
            (std::vector<std::string>{std::string("User-Agent: ") + kUserAgent, "Content-Type: application/json",
                                      "Cache-Control: no-cache", std::string("Authorization: Bearer ") + kAccessToken}));

  // A second answer replaces the items; an array element is read by
  // position, anything else leaves a default item.
  const json second = json::array({json::array({"p", "q", 3, 4}), 5});
  ASSERT_EQ(Fetch(Counted(second.dump(), "2")), ErrorStatus::Ok);
  // The pointer taken at the first fetch now shows the two replacing items, with no tick in
  // between.
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].readMask, 15u);
  EXPECT_STREQ((*items)[0].itemId.c_str(), "q");
  EXPECT_EQ((*items)[0].itemType, 3);
  EXPECT_EQ((*items)[0].uses, 4);
  EXPECT_EQ((*items)[1].readMask, 0u);
  EXPECT_TRUE((*items)[1].id.empty());
  EXPECT_EQ((*items)[1].itemType, -1);
}

// Each answer follows a good one of two items: a failure before the body
// is read keeps them; once the body is read they are replaced by what it held.
TEST_F(EntitlementsTest, AFailedAnswerKeepsOrReplacesTheListByHowFarItGot) {
  UseInMemoryRequests();
  Start();
  const std::string previous = json::array({{{"id", "p1"}}, {{"id", "p2"}}}).dump();
  const std::string two = json::array({{{"id", "n1"}}, {{"id", "n2"}}}).dump();
  const std::string one = json::array({{{"id", "n1"}}}).dump();
  const std::vector<std::string> kept = {"p1", "p2"};
  const std::vector<std::string> read = {"n1", "n2"};
  ScriptedResponse lowerCase = FakeOnlineServices::CountedAnswer(two, "2", 200, "x-tarvi-result-count");
  struct Row {
    const char* name;
    ScriptedResponse answer;
    ErrorStatus expected;
    std::vector<std::string> ids;
  };
  // When the count disagrees with the items but the body was read ("fewer" or "more"), the list is
  // replaced. Failures on the header itself (missing, -1, 2147483648, empty, "two") and a 404, a
  // missing body or a 403 keep p1 and p2. A body that is not JSON, or is null, leaves an empty
  // list. "2 items" is accepted, and an object body gives Ok with no items.
  const Row rows[] = {
      {"fewer items than counted", Counted(one, "2"), ErrorStatus::WebResponse_ErrorWithResponseHeader, {"n1"}},
      {"more items than counted", Counted(two, "1"), ErrorStatus::WebResponse_ErrorWithResponseHeader, read},
      {"no count", Counted(two, std::nullopt), ErrorStatus::WebResponse_ErrorWithResponseHeader, kept},
      {"negative count", Counted(two, "-1"), ErrorStatus::WebResponse_ErrorWithResponseHeader, kept},
      {"count above 2^31-1", Counted(two, "2147483648"), ErrorStatus::WebResponse_ErrorWithResponseHeader, kept},
      {"empty count", Counted(two, ""), ErrorStatus::WebResponse_ErrorWithResponseHeader, kept},
      {"count not a number", Counted(two, "two"), ErrorStatus::WebResponse_ErrorWithResponseHeader, kept},
      {"count with trailing text", Counted(two, "2 items"), ErrorStatus::Ok, read},
      {"count header in lower case", lowerCase, ErrorStatus::Ok, read},
      {"status 404", FakeOnlineServices::CountedAnswer(two, "2", 404), ErrorStatus::WebResponse_UnexpectedResponseCode,
       kept},
      {"no body", Counted("", "0"), ErrorStatus::WebResponse_BodyNotFound, kept},
      {"body not JSON", Counted("[{", "0"), ErrorStatus::WebResponse_BodyMalformed, {}},
      {"body null", Counted("null", "0"), ErrorStatus::WebResponse_BodyMalformed, {}},
      {"body an object", Counted("{}", "0"), ErrorStatus::Ok, {}},
      {"body an empty array", Counted("[]", "0"), ErrorStatus::Ok, {}},
      {"403 with a message", FakeOnlineServices::CountedAnswer(R"({"message":"expired"})", "0", 403),
       ErrorStatus::WebResponse_InvalidAccessToken, kept},
      {"403 not JSON", FakeOnlineServices::CountedAnswer("denied", "0", 403), ErrorStatus::WebResponse_JsonParsingError,
       kept},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from a good two-item answer, so "kept" always means p1 and p2.
    ASSERT_EQ(Fetch(Counted(previous, "2")), ErrorStatus::Ok);
    EXPECT_EQ(Fetch(row.answer), row.expected);
    EXPECT_EQ(Ids(), row.ids);
    Tick();  // a failure is recoverable: back to Ready
    EXPECT_EQ(Items().getErrorStatus(), ErrorStatus::Ok);
  }
  // Across all rows, only the 403 whose body holds a message logs it, exactly once.
  EXPECT_EQ(LinesHolding("Forbidden access: expired").size(), 1u);
}

TEST_F(EntitlementsTest, AnAccessRefusalIsReportedEvenWhenNoAnswerIsAwaited) {
  UseInMemoryRequests();
  Start();
  // Ready, so no answer is awaited when the finished answers below are handed over.
  ASSERT_EQ(Items().getFsm().getCurrent(), FsmState::Ready);
  FinishedAnswer unauthorized(401, "");
  EXPECT_EQ(Items().handleWebResponse(&unauthorized), ErrorStatus::WebResponse_Unauthorized);
  FinishedAnswer late(200, R"([{"id":"x"}])");
  // A 200 arriving with no command running is refused, and its item is not stored.
  EXPECT_EQ(Items().handleWebResponse(&late), ErrorStatus::WebResponse_ResponseFailed);
  EXPECT_TRUE(Items().entitlements().empty());
}

TEST_F(EntitlementsTest, ConsumeSpendsUsesOfOneItem) {
  UseInMemoryRequests();
  // Before sign-in the command is refused, and the refusal stored.
  AnswerDiscovery(json::array({FakeOnlineServices::Endpoint("sso"), FakeOnlineServices::Endpoint("entitlements")}));
  StartContext();
  EXPECT_EQ(entitlements::consumeEntitlement("item", 1, context_), ErrorStatus::CantExecuteCommand_SsoMustBeLoggedIn);
  EXPECT_EQ(Items().getErrorStatus(), ErrorStatus::CantExecuteCommand_SsoMustBeLoggedIn);
  Items().SetErrorStatus(ErrorStatus::Ok);  // not recoverable by itself: the caller clears it
  SignIn();

  // An empty id is refused without being stored; nothing goes out.
  EXPECT_EQ(entitlements::consumeEntitlement("", 1, context_), ErrorStatus::Entitlements_InvalidRequestIdString);
  EXPECT_EQ(entitlements::consumeEntitlement(nullptr, 1, context_), ErrorStatus::Entitlements_InvalidRequestIdString);
  EXPECT_EQ(Items().getErrorStatus(), ErrorStatus::Ok);

  // The id "a/b 7" is escaped in the path: '/' becomes %2F and the space becomes %20.
  const std::string path = "/entitlements/v1/entitlements/a%2Fb%207/consume";
  struct Row {
    int status;
    ErrorStatus expected;
    FsmState state;
  };
  // A 200 completes the consume; a 404 stores WebResponse_UnexpectedResponseCode and leaves the
  // state at ResponsePending. Both keep kConsumeEntitlements as the mode.
  const Row rows[] = {{200, ErrorStatus::Ok, FsmState::Completed},
                      {404, ErrorStatus::WebResponse_UnexpectedResponseCode, FsmState::ResponsePending}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    Answer(path, row.status, "");
    ASSERT_EQ(entitlements::consumeEntitlement("a/b 7", 2, context_), ErrorStatus::Ok);
    ASSERT_TRUE(WaitForAnswer(Items()));
    EXPECT_EQ(Items().getErrorStatus(), row.expected);
    EXPECT_EQ(Items().getFsm().getCurrent(), row.state);
    EXPECT_EQ(Items().getMode(), EntitlementsBase::kConsumeEntitlements);
    Tick();
  }
  const std::vector<ServiceRequestSeen> sent = SentTo(path);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "POST");
  // The body carries the uses argument, 2, as given.
  EXPECT_EQ(sent[0].body, R"({"uses":2})");
  std::size_t toTheService = 0;
  // Every sent request to any entitlements path is counted, so the refused calls (before sign-in,
  // empty or null id) are shown to have sent nothing at all.
  for (const SentRequest& request : FakeWebRequests::Sent()) {
    toTheService += request.url.find("/entitlements/v1/") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(toTheService, 2u);  // the refused commands sent nothing
}

TEST_F(EntitlementsTest, TenThousandItemsAndAVeryLongIdAreReadWhole) {
  Start();
  // 65,536 characters, to show that ids are not cut to a fixed size.
  const std::string longId(64 * 1024, 'k');
  json body = json::array();
  for (int i = 0; i < 10'000; ++i) {
    // Item i has uses i and itemId "x"; only the last item, index 9,999, gets the long id.
    body.push_back({{"id", i == 9'999 ? longId : "item-" + std::to_string(i)}, {"itemId", "x"}, {"uses", i}});
  }
  ASSERT_EQ(Fetch(Counted(body.dump(), "10000")), ErrorStatus::Ok);
  const SdkVector<EntitlementItem>& items = Items().entitlements();
  ASSERT_EQ(items.size(), 10'000u);
  EXPECT_STREQ(items[5'000].id.c_str(), "item-5000");
  EXPECT_EQ(items[5'000].uses, 5'000);
  // No itemType was given, so only the id, itemId and uses bits are set.
  EXPECT_EQ(items[5'000].readMask, EntitlementItem::kIdBit | EntitlementItem::kItemIdBit | EntitlementItem::kUsesBit);
  // The id is compared as a std::string, so all 65,536 characters are checked.
  EXPECT_EQ(std::string(items[9'999].id.c_str()), longId);
}

}  // namespace
}  // namespace vorda::test
