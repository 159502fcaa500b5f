// Cloud records: keyed records in three collections, the signed-in user's
// own ("/users/@account/records"), the user's for this product
// ("/users/@account/products/@product/records") and the product's game
// records ("/games/@product/records"), each created, read, updated and
// deleted at the "clouddata" endpoint; "@account" and "@product" are sent as
// they stand, for the server to resolve from the bearer token. A read hands
// its records to the record listeners. Game records are read-only unless
// the program allows writing them.
//
// Threads: the ticking thread (commands, answers and listeners; the record
// listeners run with their list's lock held).
#pragma once

#include <cstdint>

#include "vorda_sdk/core/listener_list.h"
#include "vorda_sdk/core/sdk_string.h"
#include "vorda_sdk/core/sdk_vector.h"
#include "vorda_sdk/services/service_template.h"

namespace vorda {

enum class CloudRecordScope : std::int32_t { UserGlobal = 0, UserProduct = 1, Game = 2 };
enum class CloudRecordOperation : std::int32_t { Create = 0, Read = 1, Update = 2, Delete = 3 };
enum class CloudRecordKind : std::int32_t { Opaque = 1, Blob = 2 };
enum class CloudRecordPropertyType : std::int32_t { String = 0, Integer = 1, Bool = 2 };

struct CloudRecordProperty {
  CloudRecordPropertyType type = CloudRecordPropertyType::String;
  SdkString name;
  SdkString text;            // String
  std::int32_t integer = 0;  // Integer
  bool boolean = false;      // Bool
};

// One record. Blob bytes are the record's own when `ownsBlob` (freed with
// it, SdkFree); a record built by the caller may point at bytes it keeps.
struct CloudRecord {
  CloudRecord() = default;
  ~CloudRecord();
  CloudRecord(const CloudRecord&) = delete;
  CloudRecord& operator=(const CloudRecord&) = delete;

  SdkString key;
  CloudRecordKind kind = CloudRecordKind::Opaque;
  SdkString opaque;
  std::uint8_t* blob = nullptr;
  std::uint32_t blobSize = 0;
  bool ownsBlob = false;
  SdkVector<CloudRecordProperty> properties;  // in the order of the JSON members
  SdkVector<SdkString> tags;
};

// Method and path of one record command, relative to the endpoint.
struct CloudRequestTarget {
  SdkString path;
  WebRequestMethod method = WebRequestMethod::None;
  std::uint32_t mode = 0;
};

// (mode, the records of a read): lent for the call only.
using CloudRecordListeners = ListenerList<std::uint32_t, const SdkVector<CloudRecord*>&>;

struct CloudDataTraits : StandardServiceTraits {
  static constexpr SubSystemId kId = SubSystemId::CloudData;
  static constexpr const char* kModeNames[] = {"None", "UserGlobalCreate", "UserGlobalRead", "UserGlobalUpdate",
                                               "UserGlobalDelete", "UserProductCreate", "UserProductRead",
                                               "UserProductUpdate", "UserProductDelete", "GameCreate", "GameRead",
                                               "GameUpdate", "GameDelete", nullptr};
  static SubSystem* Create();
};

class CloudData final : public StandardService<CloudDataTraits> {
 public:
  // The scope before any command.
  static constexpr std::int32_t kNoScope = 3;

  // The mode of (scope, operation): scope * 4 + operation + 1.
  static constexpr std::uint32_t ModeOf(CloudRecordScope scope, CloudRecordOperation operation) {
    return static_cast<std::uint32_t>(scope) * 4 + static_cast<std::uint32_t>(operation) + 1;
  }

  // One record command, after the lockout (its refusal stored): a target
  // that GetRequestTarget refuses gives CloudData_InvalidCrudType (112), a
  // create without a keyed `record`, an update without an id or a record, a
  // delete without an id CantExecuteCommand_InvalidArguments (101); both are
  // returned, not stored, and nothing is sent. A read with an empty id reads
  // the whole collection. Creates and updates send `record` as record JSON
  // (an update's key is the id when the record has none).
  ErrorStatus SendRecordCommand(CloudRecordScope scope, CloudRecordOperation operation, const char* recordId,
                                const CloudRecord* record);
  ErrorStatus handleWebResponse(WebRequest* webRequest) override;

  // Fills `target` with the method, path and mode of (scope, operation) on
  // `recordId` (null counts as empty) and records the scope. False, with
  // `target` unchanged, for a scope or operation out of range; false with an
  // empty path for game writes while game records are read-only.
  virtual bool GetRequestTarget(CloudRecordScope scope, CloudRecordOperation operation, const char* recordId,
                                CloudRequestTarget& target);

  // One record object read into a new record (SdkNew), or null without a text "key".
  static CloudRecord* ParseRecord(JsonObject& object);

  CloudRecordListeners& GetRecordListeners() { return recordListeners_; }
  std::int32_t currentScope() const { return currentScope_; }
  bool gameRecordsReadOnly() const { return gameRecordsReadOnly_; }
  void SetGameRecordsReadOnly(bool readOnly) { gameRecordsReadOnly_ = readOnly; }

 private:
  ErrorStatus HandleRecordCreate(const WebRequest& response, int expectedCode);
  ErrorStatus HandleRecordDownload(const WebRequest& response);
  // The scope's collection path.
  SdkString CollectionPath(CloudRecordScope scope) const;

  SdkString userPathPrefix_{"/users"};
  SdkString gamePathPrefix_;
  std::int32_t currentScope_ = kNoScope;
  bool gameRecordsReadOnly_ = true;
  CloudRecordListeners recordListeners_;
};

namespace cloudData {
ErrorStatus sendRecordCommand(CloudRecordScope scope, CloudRecordOperation operation, const char* recordId,
                              const CloudRecord* record, int context);
ErrorStatus setGameRecordsReadOnly(bool readOnly, int context);
}  // namespace cloudData

}  // namespace vorda
