/*
 * Tests the cloud data service, which sends create, read, update and delete commands for records
 * in three scopes: user global, user per product and game. Each scope has its own collection path
 * under kBase. Start signs in and attaches a FakeRecordStore to the fake server, so records
 * written by commands are kept and can be read back. Run and ReadAnswered wait for each answer
 * without ticking, so the tests tick between commands to move the state machine on. RecordRecorder
 * copies what the record listeners receive into HeardRecord values, and OwnRecord keeps a blob's
 * bytes alive for as long as its record.
 */
#include "vorda_sdk/services/cloud_data.h"

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "services/services_fixture.h"
#include "support/fake_record_store.h"
#include "vorda_sdk/core/service_entry_points.h"

namespace vorda::test {
namespace {

using nlohmann::json;
using ravo::test::FakeOnlineServices;
using ravo::test::FakeRecordStore;
using ravo::test::ScriptedResponse;
using Scope = CloudRecordScope;
using Op = CloudRecordOperation;

// Every path below sits under this base. "@account" and "@product" appear literally in the paths
// the tests expect.
constexpr const char* kBase = "/clouddata/v1";
const std::string kUserGlobal = std::string(kBase) + "/users/@account/records";
const std::string kUserProduct = std::string(kBase) + "/users/@account/products/@product/records";
const std::string kGame = std::string(kBase) + "/games/@product/records";

// A record as the listeners saw it, copied out.
struct HeardRecord {
  std::string key;
  CloudRecordKind kind;
  std::string content;  // the opaque text or the blob's bytes
  std::vector<std::string> properties;  // "name:type:value"
  std::vector<std::string> tags;

  // A blob is copied by its size, so bytes such as 0x00 survive. Opaque text is copied only up to
  // its first NUL.
  explicit HeardRecord(const CloudRecord& record) : key(record.key.c_str()), kind(record.kind) {
    content = kind == CloudRecordKind::Blob
                  ? std::string(reinterpret_cast<const char*>(record.blob), record.blobSize)
                  : std::string(record.opaque.c_str());
    for (const CloudRecordProperty& property : record.properties) {
      std::string value;
      // Each property becomes "name:type:value". For example, an Integer property b_level of -7
      // becomes "b_level:i:-7".
      switch (property.type) {
        case CloudRecordPropertyType::String: value = "s:" + std::string(property.text.c_str()); break;
        case CloudRecordPropertyType::Integer: value = "i:" + std::to_string(property.integer); break;
        case CloudRecordPropertyType::Bool: value = property.boolean ? "b:true" : "b:false"; break;
      }
      properties.push_back(std::string(property.name.c_str()) + ":" + value);
    }
    for (const SdkString& tag : record.tags) tags.emplace_back(tag.c_str());
  }
};

// Every call of a service's record listeners: its mode, records and thread.
class RecordRecorder {
 public:
  struct Call {
    std::uint32_t mode;
    std::vector<HeardRecord> records;
    std::thread::id thread;
  };

  // Registers itself when constructed and removes itself by target when destroyed. A recorder
  // declared inside a loop body therefore hears only that iteration's calls.
  explicit RecordRecorder(CloudData& service) : service_(service) {
    service.GetRecordListeners().add(this, &RecordRecorder::OnRecords);
  }
  ~RecordRecorder() { service_.GetRecordListeners().removeTarget(this); }

  std::vector<Call> calls;

 private:
  // Records are copied while the call lasts, because only pointers to the service's records
  // arrive.
  void OnRecords(std::uint32_t mode, const SdkVector<CloudRecord*>& records) {
    Call call{mode, {}, std::this_thread::get_id()};
    for (const CloudRecord* record : records) call.records.emplace_back(*record);
    calls.push_back(std::move(call));
  }

  CloudData& service_;
};

// A record the caller builds, with bytes of its own for a blob.
struct OwnRecord {
  CloudRecord record;
  std::vector<std::uint8_t> bytes;

  static std::unique_ptr<OwnRecord> Opaque(const char* key, const char* text) {
    auto own = std::make_unique<OwnRecord>();
    own->record.key = key;
    own->record.opaque = text;
    return own;
  }
  // The record points into bytes owned by the same heap object, and the unique_ptr keeps that
  // address fixed. The bytes are moved into the member before data() is taken, so the pointer
  // refers to the member rather than the parameter.
  static std::unique_ptr<OwnRecord> Blob(const char* key, std::vector<std::uint8_t> bytes) {
    auto own = std::make_unique<OwnRecord>();
    own->record.key = key;
    own->record.kind = CloudRecordKind::Blob;
    own->bytes = std::move(bytes);
    own->record.blob = own->bytes.data();
    own->record.blobSize = static_cast<std::uint32_t>(own->bytes.size());
    return own;
  }
};

class CloudDataTest : public ServicesTest {
 protected:
  void Start() {
    StartSignedIn("clouddata");
    // The store serves record requests under kBase on the fake server and is given the session's
    // access token. It must exist before any command the test expects to succeed.
    store_ = std::make_unique<FakeRecordStore>(services_.Server(), kBase, kAccessToken);
  }
  CloudData& Cloud() { return static_cast<CloudData&>(*Service(SubSystemId::CloudData)); }
  // Sends one command and waits for its answer without a tick: the
  // command's refusal, or the status its answer left.
  ErrorStatus Run(Scope scope, Op operation, const char* id, const CloudRecord* record = nullptr) {
    // A refusal returns at once, with nothing to wait for. Otherwise the service's mode must
    // already be the one for this scope and operation.
    const ErrorStatus sent = cloudData::sendRecordCommand(scope, operation, id, record, context_);
    if (sent != ErrorStatus::Ok) return sent;
    EXPECT_EQ(Cloud().getMode(), CloudData::ModeOf(scope, operation));
    EXPECT_TRUE(WaitForAnswer(Cloud()));
    return Cloud().getErrorStatus();
  }
  // Reads the user's global collection against the body `answer` gives.
  ErrorStatus ReadAnswered(const ScriptedResponse& answer) {
    // The read uses an empty id, so it targets the collection path kUserGlobal itself.
    return CommandAnswered(Cloud(), kUserGlobal, answer, [this] {
      return cloudData::sendRecordCommand(Scope::UserGlobal, Op::Read, "", nullptr, context_);
    });
  }
  std::size_t RequestCount() { return services_.Server().Requests().size(); }

  std::unique_ptr<FakeRecordStore> store_;
};

TEST_F(CloudDataTest, EachOfTheTwelveModesSendsItsMethodAndPath) {
  Start();
  store_->Put(FakeRecordStore::kGame, {{"key", "g1"}, {"opaque", "level"}});
  // With read-only off, game writes are sent, so the table checks the store's own refusals.
  ASSERT_EQ(cloudData::setGameRecordsReadOnly(false, context_), ErrorStatus::Ok);
  const auto record = OwnRecord::Opaque("r1", "first");
  struct Case {
    Scope scope;
    Op operation;
    const char* method;
    std::string path;
    ErrorStatus outcome;
  } cases[] = {
      {Scope::UserGlobal, Op::Create, "POST", kUserGlobal, ErrorStatus::Ok},
      {Scope::UserGlobal, Op::Read, "GET", kUserGlobal + "/r1", ErrorStatus::Ok},
      {Scope::UserGlobal, Op::Update, "PATCH", kUserGlobal + "/r1", ErrorStatus::Ok},
      {Scope::UserGlobal, Op::Delete, "DELETE", kUserGlobal + "/r1", ErrorStatus::Ok},
      {Scope::UserProduct, Op::Create, "POST", kUserProduct, ErrorStatus::Ok},
      {Scope::UserProduct, Op::Read, "GET", kUserProduct + "/r1", ErrorStatus::Ok},
      {Scope::UserProduct, Op::Update, "PATCH", kUserProduct + "/r1", ErrorStatus::Ok},
      {Scope::UserProduct, Op::Delete, "DELETE", kUserProduct + "/r1", ErrorStatus::Ok},
      // The store lets players only read game records.
      {Scope::Game, Op::Create, "POST", kGame, ErrorStatus::WebResponse_Unauthorized},
      {Scope::Game, Op::Read, "GET", kGame + "/g1", ErrorStatus::Ok},
      {Scope::Game, Op::Update, "PATCH", kGame + "/g1", ErrorStatus::WebResponse_Unauthorized},
      {Scope::Game, Op::Delete, "DELETE", kGame + "/g1", ErrorStatus::WebResponse_Unauthorized},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // Game rows use "g1", the record put above. The other rows use "r1", which the Create rows
    // create and the Delete rows remove.
    const char* id = c.scope == Scope::Game ? "g1" : "r1";
    const std::size_t before = SentTo(c.path).size();
    EXPECT_EQ(Run(c.scope, c.operation, id, &record->record), c.outcome);
    const std::vector<ServiceRequestSeen> sent = SentTo(c.path);
    // Each command sends exactly one request to its path, and currentScope records the scope it
    // used.
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().method, c.method);
    EXPECT_EQ(Cloud().currentScope(), static_cast<std::int32_t>(c.scope));
    // A command that succeeds clears the mode back to 0.
    if (c.outcome == ErrorStatus::Ok) {
      EXPECT_EQ(Cloud().getMode(), 0u);
    }
    Tick();
  }
  // The first request to the global collection, the Create, carries these four service lines in
  // this order.
  EXPECT_EQ(SentTo(kUserGlobal)[0].ServiceLines(),
            (std::vector<std::string>{std::string("User-Agent: ") + kUserAgent, "Content-Type: application/json",
                                      "Cache-Control: no-cache", std::string("Authorization: Bearer ") + kAccessToken}));
  // Both user collections are empty again, because each r1 was created and then deleted.
  EXPECT_TRUE(store_->Records(FakeRecordStore::kUserGlobal).empty());
  EXPECT_TRUE(store_->Records(FakeRecordStore::kUserProduct).empty());

  // Read-only again: game writes are refused with nothing sent; reads go on.
  ASSERT_EQ(cloudData::setGameRecordsReadOnly(true, context_), ErrorStatus::Ok);
  const std::size_t sent = RequestCount();
  // With read-only back on, the service refuses game writes itself. No request goes out and the
  // stored status stays Ok.
  for (Op operation : {Op::Create, Op::Update, Op::Delete}) {
    EXPECT_EQ(cloudData::sendRecordCommand(Scope::Game, operation, "g1", &record->record, context_),
              ErrorStatus::CloudData_InvalidCrudType);
  }
  EXPECT_EQ(RequestCount(), sent);
  EXPECT_EQ(Cloud().getErrorStatus(), ErrorStatus::Ok);
  // A read with an empty id goes to kGame itself. kGame has now seen the table's POST and this
  // GET, which makes 2.
  EXPECT_EQ(Run(Scope::Game, Op::Read, ""), ErrorStatus::Ok);
  EXPECT_EQ(SentTo(kGame).size(), 2u);
}

TEST_F(CloudDataTest, RequestTargetsAddressTheCollectionsAndEncodeIds) {
  Start();
  CloudData& service = Cloud();
  CloudRequestTarget target;
  // The target paths here are relative to kBase.
  ASSERT_TRUE(service.GetRequestTarget(Scope::UserGlobal, Op::Read, nullptr, target));
  EXPECT_STREQ(target.path.c_str(), "/users/@account/records");
  EXPECT_EQ(target.method, WebRequestMethod::Get);
  // The expected modes fit four modes per scope, in the order Create, Read, Update, Delete,
  // counted from 1. UserGlobal Read gives 0*4+1+1 = 2, UserProduct Update gives 1*4+2+1 = 7, Game
  // Delete gives 2*4+3+1 = 12, and Game Read gives 10.
  EXPECT_EQ(target.mode, 2u);
  ASSERT_TRUE(service.GetRequestTarget(Scope::UserProduct, Op::Update, "a/b c%", target));
  // The id is percent-encoded, with "%" itself becoming %25.
  EXPECT_STREQ(target.path.c_str(), "/users/@account/products/@product/records/a%2Fb%20c%25");
  EXPECT_EQ(target.method, WebRequestMethod::Patch);
  EXPECT_EQ(target.mode, 7u);
  // Game delete is refused while game records are read-only. The path is cleared but the mode is
  // still set.
  EXPECT_FALSE(service.GetRequestTarget(Scope::Game, Op::Delete, "g1", target));
  EXPECT_TRUE(target.path.empty());
  EXPECT_EQ(target.mode, 12u);

  // Out of range: false, the target untouched, the scope still recorded.
  ASSERT_TRUE(service.GetRequestTarget(Scope::Game, Op::Read, "", target));
  // Scope 3, scope -1 and operation 4 lie outside the ranges. currentScope still takes the raw
  // scope value, -1 included.
  for (auto [scope, operation] : {std::pair{3, 1}, std::pair{-1, 1}, std::pair{0, 4}}) {
    EXPECT_FALSE(service.GetRequestTarget(static_cast<Scope>(scope), static_cast<Op>(operation), "x", target));
    EXPECT_STREQ(target.path.c_str(), "/games/@product/records");
    EXPECT_EQ(target.mode, 10u);
    EXPECT_EQ(service.currentScope(), scope);
  }
}

// Commands check the lockout first (its refusal stored), then their
// arguments (returned, not stored); nothing is sent for either.
TEST_F(CloudDataTest, CommandsRefuseBadArgumentsWithoutSending) {
  Start();
  const auto keyed = OwnRecord::Opaque("r1", "x");
  const auto keyless = OwnRecord::Opaque("", "x");
  // This blob claims 3 bytes but has no pointer, and it must be refused.
  auto dangling = OwnRecord::Blob("r2", {});
  dangling->record.blob = nullptr;
  dangling->record.blobSize = 3;
  struct Case {
    const char* name;
    Scope scope;
    Op operation;
    const char* id;
    const CloudRecord* record;
    ErrorStatus refused;
  } cases[] = {
      {"scope out of range", static_cast<Scope>(3), Op::Read, "r1", nullptr, ErrorStatus::CloudData_InvalidCrudType},
      {"operation out of range", Scope::UserGlobal, static_cast<Op>(4), "r1", nullptr,
       ErrorStatus::CloudData_InvalidCrudType},
      {"create without a record", Scope::UserGlobal, Op::Create, nullptr, nullptr,
       ErrorStatus::CantExecuteCommand_InvalidArguments},
      {"create of a keyless record", Scope::UserGlobal, Op::Create, nullptr, &keyless->record,
       ErrorStatus::CantExecuteCommand_InvalidArguments},
      {"blob without its bytes", Scope::UserGlobal, Op::Create, nullptr, &dangling->record,
       ErrorStatus::CantExecuteCommand_InvalidArguments},
      {"update without an id", Scope::UserProduct, Op::Update, "", &keyed->record,
       ErrorStatus::CantExecuteCommand_InvalidArguments},
      {"update without a record", Scope::UserProduct, Op::Update, "r1", nullptr,
       ErrorStatus::CantExecuteCommand_InvalidArguments},
      {"delete without an id", Scope::UserGlobal, Op::Delete, nullptr, nullptr,
       ErrorStatus::CantExecuteCommand_InvalidArguments},
  };
  const std::size_t sent = RequestCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cloudData::sendRecordCommand(c.scope, c.operation, c.id, c.record, context_), c.refused);
    // Argument refusals are not stored, and the mode stays at 0.
    EXPECT_EQ(Cloud().getErrorStatus(), ErrorStatus::Ok);
    EXPECT_EQ(Cloud().getMode(), 0u);
  }
  // Context 99 is not the fixture's, and both entry points refuse it.
  EXPECT_EQ(cloudData::sendRecordCommand(Scope::UserGlobal, Op::Read, "", nullptr, 99),
            ErrorStatus::VordaProvider_InvalidContext);
  EXPECT_EQ(cloudData::setGameRecordsReadOnly(false, 99), ErrorStatus::VordaProvider_InvalidContext);
  SignOut();
  // Signed out, even the out-of-range scope gets the lockout code, and that code is stored. So the
  // lockout is checked before the arguments.
  EXPECT_EQ(cloudData::sendRecordCommand(static_cast<Scope>(3), Op::Read, "", nullptr, context_),
            ErrorStatus::CantExecuteCommand_SsoMustBeLoggedIn);
  EXPECT_EQ(Cloud().getErrorStatus(), ErrorStatus::CantExecuteCommand_SsoMustBeLoggedIn);
  // No case sent a request.
  EXPECT_EQ(RequestCount(), sent);
}

// Records written through the commands come back through a read whole:
// opaque text, blob bytes (any byte), typed properties and tags.
TEST_F(CloudDataTest, WrittenRecordsReadBackWhole) {
  Start();
  RecordRecorder heard(Cloud());
  auto save = OwnRecord::Opaque("save.1", "progress");
  // Each property sets only the member its type uses. The others stay empty, 0 or false.
  save->record.properties.push_back({CloudRecordPropertyType::String, SdkString("a_name"), SdkString("ash"), 0, false});
  save->record.properties.push_back({CloudRecordPropertyType::Integer, SdkString("b_level"), SdkString(), -7, false});
  save->record.properties.push_back({CloudRecordPropertyType::Bool, SdkString("c_done"), SdkString(), 0, true});
  save->record.tags.push_back(SdkString("alpha"));
  save->record.tags.push_back(SdkString("beta"));
  const auto blob = OwnRecord::Blob("blob_1", {0x00, 'h', 'i', 0xFF});
  ASSERT_EQ(Run(Scope::UserProduct, Op::Create, nullptr, &save->record), ErrorStatus::Ok);
  ASSERT_EQ(Run(Scope::UserProduct, Op::Create, nullptr, &blob->record), ErrorStatus::Ok);
  // The store keeps the blob's bytes as text under "blob", not under "opaque".
  EXPECT_EQ(store_->Records(FakeRecordStore::kUserProduct).at("blob_1"), json({{"key", "blob_1"}, {"blob", "AGhp/w=="}}));
  // The create body carries the properties as one object mapping each name to a typed value, and
  // the tags as an array.
  EXPECT_EQ(json::parse(SentTo(kUserProduct)[0].body),
            json({{"key", "save.1"},
                  {"opaque", "progress"},
                  {"properties", {{"a_name", "ash"}, {"b_level", -7}, {"c_done", true}}},
                  {"tags", {"alpha", "beta"}}}));

  // An update without a key of its own is sent with the id as its key.
  const auto changed = OwnRecord::Opaque("", "later");
  // The update record has no key, so "save.1" is sent as its key, and only key and opaque go out.
  ASSERT_EQ(Run(Scope::UserProduct, Op::Update, "save.1", &changed->record), ErrorStatus::Ok);
  EXPECT_EQ(json::parse(SentTo(kUserProduct + "/save.1").back().body), json({{"key", "save.1"}, {"opaque", "later"}}));

  // The one read gives one listener call, on the calling thread, with both records and blob_1
  // first.
  ASSERT_EQ(Run(Scope::UserProduct, Op::Read, ""), ErrorStatus::Ok);
  ASSERT_EQ(heard.calls.size(), 1u);
  const RecordRecorder::Call& call = heard.calls[0];
  EXPECT_EQ(call.mode, CloudData::ModeOf(Scope::UserProduct, Op::Read));
  EXPECT_EQ(call.thread, std::this_thread::get_id());
  ASSERT_EQ(call.records.size(), 2u);
  const HeardRecord& readBlob = call.records[0];
  EXPECT_EQ(readBlob.key, "blob_1");
  EXPECT_EQ(readBlob.kind, CloudRecordKind::Blob);
  // The length is given because the bytes start with a NUL.
  EXPECT_EQ(readBlob.content, std::string("\0hi\xFF", 4));
  const HeardRecord& readSave = call.records[1];
  EXPECT_EQ(readSave.key, "save.1");
  EXPECT_EQ(readSave.kind, CloudRecordKind::Opaque);
  // The opaque text is the updated "later". The properties and tags from the create remain,
  // because the update body carried none.
  EXPECT_EQ(readSave.content, "later");
  EXPECT_EQ(readSave.properties, (std::vector<std::string>{"a_name:s:ash", "b_level:i:-7", "c_done:b:true"}));
  EXPECT_EQ(readSave.tags, (std::vector<std::string>{"alpha", "beta"}));

  // After the delete the service is Completed with mode 0, and the store no longer holds save.1.
  ASSERT_EQ(Run(Scope::UserProduct, Op::Delete, "save.1"), ErrorStatus::Ok);
  EXPECT_EQ(Cloud().getFsm().getCurrent(), FsmState::Completed);
  EXPECT_EQ(Cloud().getMode(), 0u);
  EXPECT_EQ(store_->Records(FakeRecordStore::kUserProduct).count("save.1"), 0u);
}

// What one read answer gives the listeners, or the failure that keeps it from them.
TEST_F(CloudDataTest, ReadAnswersBecomeRecordsOrFailWithoutListenerCalls) {
  struct Case {
    const char* name;
    std::string body;
    ErrorStatus outcome;
    std::vector<std::string> keys;  // of the one listener call; none when it fails
  } cases[] = {
      {"one record object", R"({"key":"k","opaque":"o"})", ErrorStatus::Ok, {"k"}},
      {"keyless records left out", R"([{"key":"a"},{"opaque":"x"},{"key":"c"},{"key":5}])", ErrorStatus::Ok,
       {"a", "c"}},
      {"an empty collection", "[]", ErrorStatus::Ok, {}},
      {"a non-object element", R"([{"key":"a"},"b"])", ErrorStatus::WebResponse_JsonParsingError, {}},
      {"a bare value", "5", ErrorStatus::WebResponse_JsonParsingError, {}},
      {"not JSON", "{key", ErrorStatus::WebResponse_JsonParsingError, {}},
      {"no body", "", ErrorStatus::WebResponse_BodyNotFound, {}},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordRecorder heard(Cloud());
    ScriptedResponse answer;
    answer.headers = {{"Content-Type", "application/json"}};
    answer.body = c.body;
    EXPECT_EQ(ReadAnswered(answer), c.outcome);
    // On failure the listeners get no call at all. An empty collection still gives one call with
    // no records.
    if (c.outcome != ErrorStatus::Ok) {
      EXPECT_TRUE(heard.calls.empty());
    } else {
      ASSERT_EQ(heard.calls.size(), 1u);
      std::vector<std::string> keys;
      for (const HeardRecord& record : heard.calls[0].records) keys.push_back(record.key);
      EXPECT_EQ(keys, c.keys);
    }
    Tick();
  }
}

// Record contents as read: blob text of any length decodes whole, missing
// opaque text is empty, properties keep text, integer and boolean values
// only, tags keep texts only.
TEST_F(CloudDataTest, RecordContentsAreReadByKind) {
  Start();
  RecordRecorder heard(Cloud());
  // The six records cover blob texts of three lengths, an empty blob, a record with no content
  // members, and properties and tags of mixed types.
  const json answer = json::array({
      {{"key", "b1"}, {"blob", "aGk"}},
      {{"key", "b2"}, {"blob", "YWJj"}},
      {{"key", "b3"}, {"blob", "YQ=="}},
      {{"key", "b4"}, {"blob", ""}},
      {{"key", "o1"}},
      {{"key", "p1"},
       {"opaque", "x"},
       {"properties",
        {{"a", "text"}, {"b", 42}, {"c", false}, {"d", json::object()}, {"e", nullptr}, {"f", json::array({1})}}},
       {"tags", json::array({"t1", 2, "t2", nullptr})}},
  });
  ASSERT_EQ(ReadAnswered(FakeOnlineServices::JsonAnswer(answer)), ErrorStatus::Ok);
  ASSERT_EQ(heard.calls.size(), 1u);
  const std::vector<HeardRecord>& records = heard.calls[0].records;
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[0].content, "hi");
  EXPECT_EQ(records[1].content, "abc");
  EXPECT_EQ(records[2].content, "a");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(records[i].kind, CloudRecordKind::Blob);
  EXPECT_EQ(records[3].content, "");
  EXPECT_EQ(records[4].kind, CloudRecordKind::Opaque);
  EXPECT_EQ(records[4].content, "");
  // Properties d (an object), e (null) and f (an array) are dropped. Integers and booleans keep
  // their types.
  EXPECT_EQ(records[5].properties, (std::vector<std::string>{"a:s:text", "b:i:42", "c:b:false"}));
  // The tags 2 and null are dropped, and the texts keep their order.
  EXPECT_EQ(records[5].tags, (std::vector<std::string>{"t1", "t2"}));
}

TEST_F(CloudDataTest, AnswerCodesGiveTheirStatuses) {
  const auto record = OwnRecord::Opaque("r1", "x");
  struct Case {
    Op operation;
    int status;
    ErrorStatus outcome;
  } cases[] = {
      {Op::Create, 201, ErrorStatus::Ok},
      {Op::Create, 409, ErrorStatus::CloudData_RecordAlreadyExists},
      {Op::Create, 400, ErrorStatus::CloudData_InvalidParameterOrBodyInRequest},
      {Op::Create, 200, ErrorStatus::WebResponse_UnexpectedResponseCode},
      {Op::Create, 401, ErrorStatus::WebResponse_Unauthorized},
      {Op::Read, 404, ErrorStatus::CloudData_RecordNotFound},
      {Op::Read, 403, ErrorStatus::WebResponse_Unauthorized},
      {Op::Read, 500, ErrorStatus::WebResponse_UnexpectedResponseCode},
      {Op::Update, 200, ErrorStatus::Ok},
      {Op::Update, 409, ErrorStatus::WebResponse_UnexpectedResponseCode},
      {Op::Update, 400, ErrorStatus::WebResponse_UnexpectedResponseCode},
      {Op::Update, 403, ErrorStatus::WebResponse_Unauthorized},
      {Op::Delete, 204, ErrorStatus::Ok},
      {Op::Delete, 200, ErrorStatus::WebResponse_UnexpectedResponseCode},
      {Op::Delete, 404, ErrorStatus::WebResponse_UnexpectedResponseCode},
      {Op::Delete, 401, ErrorStatus::WebResponse_Unauthorized},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.operation)) + " answered " + std::to_string(c.status));
    // Create posts to the collection; the other operations address r1.
    const std::string path = c.operation == Op::Create ? kUserGlobal : kUserGlobal + "/r1";
    ScriptedResponse answer;
    answer.status = c.status;
    EXPECT_EQ(CommandAnswered(Cloud(), path, answer,
                              [&] {
                                return cloudData::sendRecordCommand(Scope::UserGlobal, c.operation, "r1",
                                                                    &record->record, context_);
                              }),
              c.outcome);
    if (c.outcome == ErrorStatus::Ok) {
      EXPECT_EQ(Cloud().getMode(), 0u);
      EXPECT_EQ(Cloud().getFsm().getCurrent(), FsmState::Completed);
    }
    Tick();  // a failure is recoverable: back to Ready
    EXPECT_EQ(Cloud().getFsm().getCurrent(), c.outcome == ErrorStatus::Ok ? FsmState::Completed : FsmState::Ready);
  }
  // Create, update and delete answers share the "HandleRecordCreate" log text, giving 5 + 4 + 4 =
  // 13 of the 16 cases. The 3 reads log under "HandleRecordDownload".
  EXPECT_EQ(LinesHolding("HandleRecordCreate response code :").size(), 13u);
  EXPECT_EQ(LinesHolding("HandleRecordDownload response code :").size(), 3u);
}

// The fake store's own refusals, as a user of the service meets them.
TEST_F(CloudDataTest, StoreRefusalsReachTheCaller) {
  Start();
  const auto record = OwnRecord::Opaque("r1", "x");
  const auto badKey = OwnRecord::Opaque("no spaces", "x");
  const auto otherKey = OwnRecord::Opaque("r2", "x");
  ASSERT_EQ(Run(Scope::UserGlobal, Op::Create, nullptr, &record->record), ErrorStatus::Ok);
  Tick();
  // Creating r1 a second time is refused by the store as a conflict.
  EXPECT_EQ(Run(Scope::UserGlobal, Op::Create, nullptr, &record->record), ErrorStatus::CloudData_RecordAlreadyExists);
  Tick();
  // The store refuses a key containing spaces, and the service maps that to an invalid parameter
  // or body.
  EXPECT_EQ(Run(Scope::UserGlobal, Op::Create, nullptr, &badKey->record),
            ErrorStatus::CloudData_InvalidParameterOrBodyInRequest);
  Tick();
  // The store refuses an update to r1 whose record carries the key r2. As the code table shows,
  // update refusals have no status of their own.
  EXPECT_EQ(Run(Scope::UserGlobal, Op::Update, "r1", &otherKey->record),
            ErrorStatus::WebResponse_UnexpectedResponseCode);
  Tick();
  // Reading the missing r9 gives RecordNotFound.
  EXPECT_EQ(Run(Scope::UserGlobal, Op::Read, "r9"), ErrorStatus::CloudData_RecordNotFound);
  Tick();
  // After all the refusals, r1 is unchanged.
  EXPECT_EQ(store_->Records(FakeRecordStore::kUserGlobal).at("r1"), json({{"key", "r1"}, {"opaque", "x"}}));
}

TEST_F(CloudDataTest, ALargeReadReachesTheListenersOnce) {
  // 10,000 records with 520 filler bytes each give a body of at least 5u << 20 = 5,242,880 bytes.
  // It must still reach the listeners in a single call holding every record.
  constexpr int kRecords = 10'000;
  json answer = json::array();
  const std::string filler(520, 'z');
  for (int i = 0; i < kRecords; ++i) answer.push_back({{"key", "k" + std::to_string(i)}, {"opaque", filler}});
  ASSERT_GE(answer.dump().size(), 5u << 20);
  Start();
  RecordRecorder heard(Cloud());
  ASSERT_EQ(ReadAnswered(FakeOnlineServices::JsonAnswer(answer)), ErrorStatus::Ok);
  ASSERT_EQ(heard.calls.size(), 1u);
  ASSERT_EQ(heard.calls[0].records.size(), static_cast<std::size_t>(kRecords));
  EXPECT_EQ(heard.calls[0].records.back().content, filler);
}

}  // namespace
}  // namespace vorda::test
