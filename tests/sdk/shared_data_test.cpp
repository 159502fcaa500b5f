/*
 * Tests the account record's JSON form and how the message system routes messages. AccountInfo is
 * written through the program's own JSON adapters and then compared with nlohmann::json values, so
 * every member name, type and default is checked exactly. Reading the record back is checked to be
 * all or nothing. A probe service answers a fixed status and counts what it receives; several
 * probes sit in one SubSystemTable to show where a broadcast goes and where it stops. The last
 * test sends to an empty slot and to an id past the table, and only the second one logs an error.
 */
#include "vorda_sdk/core/shared_data.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test_service.h"
#include "vorda_sdk/core/json_util.h"
#include "vorda_sdk/core/message_system.h"

namespace vorda::test {
namespace {

using nlohmann::json;

class SharedDataTest : public ServiceTest {
 protected:
  // The JSON form of `account`, through the program's adapters.
  static json ToJson(const AccountInfo& account) {
    // Both checks are EXPECT rather than ASSERT because gtest's ASSERT needs a void function, and
    // this helper returns the parsed json.
    JsonPtr<JsonDocument> document(CreateJsonDocument());
    JsonPtr<JsonObject> object;
    EXPECT_TRUE(document->InitObject() && document->GetRootObject(object.out()));
    EXPECT_TRUE(account.ToJson(*object.get()));
    return json::parse(document->Dump().c_str());
  }
  // Reads `text` into `account`; the answer of FromJson.
  static bool FromJson(AccountInfo& account, const json& text) {
    JsonPtr<JsonDocument> document;
    JsonPtr<JsonObject> object;
    // Because of &&, FromJson only runs on an object that parsed. A parse failure answers false
    // without touching `account`.
    return ParseJsonObject(text.dump().c_str(), document, object) && account.FromJson(*object.get());
  }
};

TEST_F(SharedDataTest, AccountJsonHasExactlyTheTenMembers) {
  AccountInfo account;
  // Reset("abc") gives the defaults checked below: accountType 1, isInitialized true, the
  // application header "Application abc", and empty, false or zero for the rest.
  account.Reset("abc");
  EXPECT_EQ(ToJson(account), (json{{"accountId", ""},
                                  {"parentAccountId", ""},
                                  {"accountType", 1},
                                  {"applicationAuthorizationHeaderString", "Application abc"},
                                  {"bearerAuthorizationHeaderString", ""},
                                  {"isBanned", false},
                                  {"isLinked", false},
                                  {"isLoggedIn", false},
                                  {"accessTokenExpirationTime", 0},
                                  {"isInitialized", true}}));

  account.accountId = "acc-1";
  account.parentAccountId = "parent-1";
  account.accountType = 2;
  account.bearerAuthorizationHeaderString = "Bearer t";
  account.isBanned = account.isLinked = account.isLoggedIn = true;
  // This is about 1.7e12, far above 2^32 (about 4.29e9), so the round trip shows that the 64-bit
  // member keeps its full value.
  account.accessTokenExpirationTime = 1'700'000'000'123;
  AccountInfo copy;
  ASSERT_TRUE(FromJson(copy, ToJson(account)));
  // Comparing the two JSON forms checks all ten members at once after the round trip.
  EXPECT_EQ(ToJson(copy), ToJson(account));
}

TEST_F(SharedDataTest, AnAccountObjectMissingAnyMemberChangesNothing) {
  AccountInfo source;
  source.Reset("abc");
  source.accountId = "acc-1";
  const json whole = ToJson(source);
  // Each member is broken twice, once by erasing it and once by giving it the wrong type. A string
  // member becomes 1, and any other member becomes "text".
  for (const auto& [key, value] : whole.items()) {
    SCOPED_TRACE(key);
    AccountInfo target;
    // Reset("before") fills the target with values unlike the source's, so a partial copy would
    // show up in the comparison below.
    target.Reset("before");
    const json before = ToJson(target);
    json missing = whole;
    missing.erase(key);
    EXPECT_FALSE(FromJson(target, missing));
    json wrongType = whole;
    wrongType[key] = value.is_string() ? json(1) : json("text");
    EXPECT_FALSE(FromJson(target, wrongType));
    // The target must still match its own earlier form after both refusals, so a failed read must
    // leave every member as it was.
    EXPECT_EQ(ToJson(target), before);
  }
}

// Answers a chosen status to every message and counts them.
class MessageProbe final : public SubSystem {
 public:
  MessageProbe(SubSystemId id, ErrorStatus answer) : id_(id), answer_(answer) {}
  // It ignores the message type and payload, so every delivery is counted and gets the same
  // answer.
  ErrorStatus HandleMessage(MessageType, JsonObject*) override {
    ++received;
    return answer_;
  }
  ErrorStatus handleWebResponse(WebRequest*) override { return ErrorStatus::Ok; }
  SubSystemId getSubSystemId() const override { return id_; }
  const char* const* getModeNames() const override {
    // This is a null-ended list of mode names with just one mode.
    static constexpr const char* kNames[] = {"None", nullptr};
    return kNames;
  }
  int received = 0;

 private:
  SubSystemId id_;
  ErrorStatus answer_;
};

TEST_F(SharedDataTest, ABroadcastStopsAtTheLowestFailingService) {
  // Each probe below is stored at the slot of its own id, and set answers false if that slot is
  // not accepted.
  SubSystemTable table{SharedSettings{}};
  MessageSystem messages(&table);
  MessageProbe sender(SubSystemId::SingleSignOn, ErrorStatus::UnknownError);
  MessageProbe first(SubSystemId::SsoRefresh, ErrorStatus::Ok);
  MessageProbe failing(SubSystemId::Telemetry, ErrorStatus::Sso_FailedToDeserializeAccountInfo);
  MessageProbe later(SubSystemId::Discovery, ErrorStatus::Ok);
  for (MessageProbe* probe : {&sender, &first, &failing, &later}) {
    ASSERT_TRUE(table.set(static_cast<std::uint32_t>(probe->getSubSystemId()), probe));
  }
  // SingleSignOn is the sender here. The broadcast returns the status of the probe that failed,
  // not Ok.
  EXPECT_EQ(messages.BroadcastMessage(SubSystemId::SingleSignOn, MessageType::AccountInfoBroadcast, nullptr),
            ErrorStatus::Sso_FailedToDeserializeAccountInfo);
  // The sender never receives its own broadcast.
  EXPECT_EQ(sender.received, 0);
  EXPECT_EQ(first.received, 1);
  EXPECT_EQ(failing.received, 1);
  // No probe after the failing one is reached, so the broadcast stops at the first non-Ok answer.
  EXPECT_EQ(later.received, 0);
  EXPECT_TRUE(table.isRegistered(SubSystemId::Telemetry));
  // Wallets was never set, so its slot reports as unregistered.
  EXPECT_FALSE(table.isRegistered(SubSystemId::Wallets));
}

TEST_F(SharedDataTest, AMessageBeyondTheTableIsLoggedAndFindsNobody) {
  SubSystemTable table{SharedSettings{}};
  MessageSystem messages(&table);
  // Wallets lies inside the table but its slot is empty. It gets the not-found status, and no
  // error is logged.
  EXPECT_EQ(messages.SendMessage(SubSystemId::Wallets, MessageType::DiscoveryEntry, nullptr),
            ErrorStatus::SendMessage_DestinationSubSystemNotFound);
  EXPECT_TRUE(LogRecorder::Texts(kSdkLogError).empty());
  // An id of 30 is past the table. It gets the same status, but this time one error line is
  // logged.
  EXPECT_EQ(messages.SendMessage(static_cast<SubSystemId>(30), MessageType::DiscoveryEntry, nullptr),
            ErrorStatus::SendMessage_DestinationSubSystemNotFound);
  EXPECT_EQ(LogRecorder::Texts(kSdkLogError), std::vector<std::string>{"The subSystemIdentifier is out of range!"});
}

}  // namespace
}  // namespace vorda::test
