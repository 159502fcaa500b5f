/*
 * Sends create, read, update and delete commands for keyed cloud records, and turns the answers
 * into statuses and, for reads, into records handed to listeners. SendRecordCommand checks the
 * lockout, asks GetRequestTarget for the method, path and mode, and checks the id and record. It
 * then sends either a command with no body or record JSON built by WriteRecord. handleWebResponse
 * decodes the stored mode, scope * 4 + operation + 1, to pick the answer handler.
 * HandleRecordDownload parses one record object or an array of them through ParseRecord, lends the
 * records to recordListeners_ and deletes them afterwards.
 */
#include "vorda_sdk/services/cloud_data.h"

#include "vorda_sdk/core/service_entry_points.h"
#include "vorda_sdk/services/response_log.h"

namespace vorda {

namespace {

// Create and Update are the operations that carry a record body.
bool IsWrite(CloudRecordOperation operation) {
  return operation == CloudRecordOperation::Create || operation == CloudRecordOperation::Update;
}

// Encodes the blob as base64 into a temporary buffer and stores it as "blob". The buffer is freed
// whether or not SetString succeeded, and a failed allocation fails the whole write.
bool WriteBlob(JsonObject& root, const CloudRecord& record) {
  auto* text = static_cast<char*>(SdkAlloc(Base64EncodedSize(record.blobSize)));
  if (!text) return false;
  Base64Encode(record.blob, record.blobSize, text);
  const bool written = root.SetString("blob", text);
  SdkFree(text);
  return written;
}

// Adds an empty "properties" object, then sets one member per property by its type. A type outside
// the three cases leaves `written` false and fails the record.
bool WriteProperties(JsonObject& root, const CloudRecord& record) {
  JsonPtr<JsonObject> properties;
  if (!root.AddObject("properties") || !root.GetObject("properties", properties.out())) return false;
  for (const CloudRecordProperty& property : record.properties) {
    const char* name = property.name.c_str();
    bool written = false;
    switch (property.type) {
      case CloudRecordPropertyType::String: written = properties->SetString(name, property.text.c_str()); break;
      case CloudRecordPropertyType::Integer: written = properties->SetInt(name, property.integer); break;
      case CloudRecordPropertyType::Bool: written = properties->SetBool(name, property.boolean); break;
    }
    if (!written) return false;
  }
  return true;
}

bool WriteTags(JsonObject& root, const CloudRecord& record) {
  JsonPtr<JsonArray> tags;
  if (!root.AddArray("tags") || !root.GetArray("tags", tags.out())) return false;
  for (const SdkString& tag : record.tags) {
    // Each tag is appended as null, then overwritten with its text at the last index, Size() - 1.
    if (!tags->AddNull() || !tags->SetString(tags->Size() - 1, tag.c_str())) return false;
  }
  return true;
}

// The record JSON of `record` under `key`: "key", "blob" (base64) or
// "opaque", and "properties" and "tags" when it has any.
bool WriteRecord(JsonObject& root, const CloudRecord& record, const char* key) {
  if (!root.SetString("key", key)) return false;
  const bool content =
      record.kind == CloudRecordKind::Blob ? WriteBlob(root, record) : root.SetString("opaque", record.opaque.c_str());
  // Empty properties or tags are left out instead of being written as empty containers; && stops
  // at the first failed write.
  return content && (record.properties.empty() || WriteProperties(root, record)) &&
         (record.tags.empty() || WriteTags(root, record));
}

// A member of "properties": text, else a number read as a 32-bit integer,
// else a boolean; false for anything else (skipped).
bool ReadProperty(JsonObject& properties, const SdkString& name, CloudRecordProperty& out) {
  const char* text = nullptr;
  out.name = name;
  // The text test comes first, so a quoted number such as "7" stays a String property and is not
  // read as an Integer.
  if (JsonReadString(properties, name.c_str(), text)) {
    out.type = CloudRecordPropertyType::String;
    out.text = text;
    return true;
  }
  if (JsonReadInt(properties, name.c_str(), out.integer)) {
    out.type = CloudRecordPropertyType::Integer;
    return true;
  }
  if (JsonReadBool(properties, name.c_str(), out.boolean)) {
    out.type = CloudRecordPropertyType::Bool;
    return true;
  }
  return false;
}

// SdkDelete runs each record's destructor, which frees any blob the record owns. The vector is
// then emptied so it holds no freed pointers.
void DeleteRecords(SdkVector<CloudRecord*>& records) {
  for (CloudRecord* record : records) SdkDelete(record);
  records.clear();
}

}  // namespace

// Caller-built records that point at their own bytes leave ownsBlob false, so those bytes are not
// freed here.
CloudRecord::~CloudRecord() {
  if (ownsBlob) SdkFree(blob);
}

SubSystem* CloudDataTraits::Create() { return SdkNew<CloudData>(); }

// Game scope starts from gamePathPrefix_ and the user scopes from userPathPrefix_. UserProduct,
// for example, gives "/users/@account/products/@product/records".
SdkString CloudData::CollectionPath(CloudRecordScope scope) const {
  SdkString path(scope == CloudRecordScope::Game ? gamePathPrefix_ : userPathPrefix_);
  switch (scope) {
    case CloudRecordScope::UserGlobal: path.append("/@account/records"); break;
    case CloudRecordScope::UserProduct: path.append("/@account/products/@product/records"); break;
    case CloudRecordScope::Game: path.append("/games/@product/records"); break;
  }
  return path;
}

bool CloudData::GetRequestTarget(CloudRecordScope scope, CloudRecordOperation operation, const char* recordId,
                                 CloudRequestTarget& target) {
  // The scope is recorded before the range check, so even a refused call changes currentScope_.
  currentScope_ = static_cast<std::int32_t>(scope);
  const auto scopeValue = static_cast<std::int32_t>(scope);
  const auto operationValue = static_cast<std::int32_t>(operation);
  // Scope 0..2 and operation 0..3 keep ModeOf within 1..12, the modes that handleWebResponse
  // accepts.
  if (scopeValue < 0 || scopeValue > 2 || operationValue < 0 || operationValue > 3) return false;
  SdkString path = CollectionPath(scope);
  const char* id = recordId ? recordId : "";
  WebRequestMethod method = WebRequestMethod::Get;
  switch (operation) {
    case CloudRecordOperation::Create: method = WebRequestMethod::Post; break;
    case CloudRecordOperation::Read: method = WebRequestMethod::Get; break;
    case CloudRecordOperation::Update: method = WebRequestMethod::Patch; break;
    case CloudRecordOperation::Delete: method = WebRequestMethod::Delete; break;
  }
  // A read without an id reads the whole collection; a create posts to it.
  const bool withId = operation == CloudRecordOperation::Update || operation == CloudRecordOperation::Delete ||
                      (operation == CloudRecordOperation::Read && id[0] != '\0');
  // A Read of id "a b" in UserGlobal targets "/users/@account/records/a%20b". A Read with a null
  // or empty id, and every Create, targets the collection itself.
  if (withId) {
    path.append("/");
    AppendPercentEncoded(path, id);
  }
  // Game writes lose their path here while gameRecordsReadOnly_ is set. The return below reports
  // false when this leaves the path empty.
  if (gameRecordsReadOnly_ && scope == CloudRecordScope::Game && operation != CloudRecordOperation::Read) {
    path.release();
  }
  target.path = path;
  target.method = method;
  target.mode = ModeOf(scope, operation);
  return !target.path.empty();
}

ErrorStatus CloudData::SendRecordCommand(CloudRecordScope scope, CloudRecordOperation operation, const char* recordId,
                                         const CloudRecord* record) {
  if (ErrorStatus refused = CheckCommandLockout(); refused != ErrorStatus::Ok) return refused;
  CloudRequestTarget target;
  // A refused target, game writes under the read-only setting included, is reported as
  // CloudData_InvalidCrudType before the id or record is checked.
  if (!GetRequestTarget(scope, operation, recordId, target)) return ErrorStatus::CloudData_InvalidCrudType;
  const bool hasId = SdkStrHasText(recordId);
  const bool needsId = operation == CloudRecordOperation::Update || operation == CloudRecordOperation::Delete;
  if (needsId && !hasId) return ErrorStatus::CantExecuteCommand_InvalidArguments;
  if (IsWrite(operation)) {
    // An update may carry an empty key because the id stands in for it below; a create has no id
    // to fall back on.
    if (!record || (operation == CloudRecordOperation::Create && record->key.empty())) {
      return ErrorStatus::CantExecuteCommand_InvalidArguments;
    }
    // A blob record with a size but no bytes would have nothing to encode; a zero-size blob with
    // null bytes is allowed.
    if (record->kind == CloudRecordKind::Blob && !record->blob && record->blobSize > 0) {
      return ErrorStatus::CantExecuteCommand_InvalidArguments;
    }
  }
  if (!BeginRequest(target.path.c_str())) return getErrorStatus();
  // Reads and deletes send no body and do not use `record`.
  if (!IsWrite(operation)) return SendCommand(target.method, target.mode);
  // `record` is non-null here, since writes without one returned above.
  const char* key = record->key.empty() ? recordId : record->key.c_str();
  return SendJsonCommand(target.method, target.mode,
                         [&](JsonObject& root) { return WriteRecord(root, *record, key); });
}

ErrorStatus CloudData::handleWebResponse(WebRequest* webRequest) {
  const std::uint32_t mode = getMode();
  // Mode 0 means no command is pending, and a mode above 12 names no command. Both return the
  // stored status unchanged.
  if (mode == 0 || mode > ModeOf(CloudRecordScope::Game, CloudRecordOperation::Delete)) return getErrorStatus();
  // (mode - 1) % 4 recovers the operation: ModeOf(Game, Read) = 2 * 4 + 1 + 1 = 10, and (10 - 1) %
  // 4 = 1, a Read.
  switch (static_cast<CloudRecordOperation>((mode - 1) % 4)) {
    case CloudRecordOperation::Create: return SetErrorStatus(HandleRecordCreate(*webRequest, 201));
    case CloudRecordOperation::Read: return SetErrorStatus(HandleRecordDownload(*webRequest));
    case CloudRecordOperation::Update: return SetErrorStatus(HandleRecordCreate(*webRequest, 200));
    case CloudRecordOperation::Delete: return SetErrorStatus(HandleRecordCreate(*webRequest, 204));
  }
  return getErrorStatus();
}

// Serves creates, updates and deletes, each with its own success code: 201, 200 or 204. Success
// completes the command and clears the mode. 400 and 409 have their own statuses only for creates.
ErrorStatus CloudData::HandleRecordCreate(const WebRequest& response, int expectedCode) {
  const int code = response.GetResponseCode();
  LogResponseCode(*this, kSdkLogInfo, "HandleRecordCreate", code);
  if (code == expectedCode) {
    completeCommand();
    setMode(0);
    return ErrorStatus::Ok;
  }
  if (code == 401 || code == 403) return ErrorStatus::WebResponse_Unauthorized;
  if (expectedCode == 201 && code == 400) return ErrorStatus::CloudData_InvalidParameterOrBodyInRequest;
  if (expectedCode == 201 && code == 409) return ErrorStatus::CloudData_RecordAlreadyExists;
  return ErrorStatus::WebResponse_UnexpectedResponseCode;
}

ErrorStatus CloudData::HandleRecordDownload(const WebRequest& response) {
  const int code = response.GetResponseCode();
  LogResponseCode(*this, kSdkLogInfo, "HandleRecordDownload", code);
  // Status codes are checked before the body is touched, so a 404 needs no body.
  if (code == 401 || code == 403) return ErrorStatus::WebResponse_Unauthorized;
  if (code == 404) return ErrorStatus::CloudData_RecordNotFound;
  if (code != 200) return ErrorStatus::WebResponse_UnexpectedResponseCode;
  const char* body = response.GetResponseBody();
  if (!SdkStrHasText(body)) return ErrorStatus::WebResponse_BodyNotFound;
  LogResponseBody(*this, kSdkLogInfo, "CloudData::HandleRecordDownload : ", body);
  JsonPtr<JsonDocument> document(CreateJsonDocument());
  if (!document || !document->Parse(body)) return ErrorStatus::WebResponse_JsonParsingError;

  SdkVector<CloudRecord*> records;
  // A root object is one record and a root array is a list. A record without a text "key" is
  // skipped in either case, so a 200 answer can notify listeners with an empty list.
  if (document->GetRootType() == kJsonRootObject) {
    JsonPtr<JsonObject> root;
    document->GetRootObject(root.out());
    if (CloudRecord* record = ParseRecord(*root.get())) records.push_back(record);
  } else if (document->GetRootType() == kJsonRootArray) {
    JsonPtr<JsonArray> root;
    document->GetRootArray(root.out());
    records.reserve(root->Size());
    for (std::uint32_t i = 0; i < root->Size(); ++i) {
      JsonPtr<JsonObject> element;
      // One element that is not a record object spoils the answer: no listener hears of it.
      if (!root->GetObject(i, element.out())) {
        DeleteRecords(records);
        return ErrorStatus::WebResponse_JsonParsingError;
      }
      if (CloudRecord* record = ParseRecord(*element.get())) records.push_back(record);
    }
  } else {
    return ErrorStatus::WebResponse_JsonParsingError;  // a bare value is no record answer
  }
  // Listeners get the mode before setMode(0) clears it. The records are deleted right after the
  // call, so a listener must copy anything it keeps.
  recordListeners_.notify(getMode(), records);
  completeCommand();
  setMode(0);
  DeleteRecords(records);
  return ErrorStatus::Ok;
}

CloudRecord* CloudData::ParseRecord(JsonObject& object) {
  const char* key = nullptr;
  if (!JsonReadString(object, "key", key)) return nullptr;
  auto* record = SdkNew<CloudRecord>();
  record->key = key;
  const char* text = nullptr;
  if (JsonReadString(object, "blob", text)) {
    record->kind = CloudRecordKind::Blob;
    // Rounded up, so unpadded text has room for all of its bytes.
    const std::uint32_t room = Base64DecodedSize(SdkStrNLen(text, kSdkWholeText));
    // Empty base64 text gives room 0 and no allocation. A failed allocation likewise leaves blob
    // null and blobSize 0, while kind stays Blob.
    record->blob = room > 0 ? static_cast<std::uint8_t*>(SdkAlloc(room)) : nullptr;
    if (record->blob) {
      record->ownsBlob = true;
      // blobSize is the count the decoder returns, which can be below `room`.
      record->blobSize = static_cast<std::uint32_t>(Base64Decode(text, record->blob));
    }
  } else {
    // A record with neither "blob" nor a text "opaque" becomes an Opaque record with empty text.
    text = "";
    JsonReadString(object, "opaque", text);
    record->opaque = text;
  }
  JsonPtr<JsonObject> properties;
  if (JsonReadObject(object, "properties", properties)) {
    for (std::uint32_t i = 0; i < properties->Size(); ++i) {
      CloudRecordProperty property;
      // Members of other JSON types are dropped; the rest keep the object's member order.
      if (ReadProperty(*properties.get(), properties->GetKey(i), property)) record->properties.push_back(property);
    }
  }
  JsonPtr<JsonArray> tags;
  if (JsonReadArray(object, "tags", tags)) {
    for (std::uint32_t i = 0; i < tags->Size(); ++i) {
      // Tags that are not texts are skipped.
      if (tags->GetString(i, text)) record->tags.push_back(SdkString(text));
    }
  }
  return record;
}

VORDA_SERVICE_ENTRY_POINTS(cloudData, CloudDataTraits)

namespace cloudData {

ErrorStatus sendRecordCommand(CloudRecordScope scope, CloudRecordOperation operation, const char* recordId,
                              const CloudRecord* record, int context) {
  // The status of SendRecordCommand is passed through ForwardToService.
  return ForwardToService<CloudData>(context, [&](CloudData& service) {
    return service.SendRecordCommand(scope, operation, recordId, record);
  });
}

ErrorStatus setGameRecordsReadOnly(bool readOnly, int context) {
  return ForwardToService<CloudData>(context, [&](CloudData& service) {
    // Affects only commands sent later, since GetRequestTarget reads the setting when each command
    // is built.
    service.SetGameRecordsReadOnly(readOnly);
  });
}

}  // namespace cloudData

}  // namespace vorda
