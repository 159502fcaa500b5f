/*
 * Builds the member descriptions of reflected records and reads parsed JSON into records through
 * them. A description list owns its descriptions, and each description owns a nested list that
 * serves either as a record list's element members or as members reached from the same record.
 * Reading starts at DeserializeReflectedObject, which matches each JSON key to a description. It
 * stores scalars through StoreScalar and hands arrays and objects to the array, field and
 * record-list readers, which recurse back into it. Each reader answers a mask made of the bits of
 * the descriptions it stored, with nested masks merged in.
 */
#include "vorda_sdk/services/reflected_records.h"

#include "vorda_sdk/core/json_util.h"
#include "vorda_sdk/core/sdk_utils.h"

namespace vorda {

// Each description takes its nested list with it.
ReflectedFieldList::~ReflectedFieldList() {
  // Each description owns its nested list, so deleting the description frees that list as well.
  for (ReflectedField* field : fields_) SdkDelete(field);
}

ReflectedField& ReflectedFieldList::addField(const char* name, const ReflectedMember& member, std::uint32_t size) {
  ReflectedField* field = SdkNew<ReflectedField>();
  // The id equals the index, so the first description owns bit 0, the second bit 1, and so on. For
  // example, reading the descriptions with ids 0 and 2 yields mask 5.
  field->id = fields_.size();
  // The check only logs. A 65th description is still appended, and bit() gives it 0, so it never
  // shows in a mask.
  SdkCheck(field->id < 64, "i->id < 64");
  field->name = name;
  field->member = member;
  field->size = size;
  fields_.push_back(field);
  return *field;
}

const ReflectedField* ReflectedFieldList::findField(const char* key) const {
  if (!key) return nullptr;
  // A key that itself contains '<' is only ever compared whole, and so is any description without
  // '<'.
  const bool keyHasElement = SdkStrNStr(key, "<", kSdkWholeText) != nullptr;
  for (const ReflectedField* field : fields_) {
    const char* element = SdkStrNStr(field->name, "<", kSdkWholeText);
    if (keyHasElement || !element) {
      if (SdkStrNCmp(key, field->name, kSdkWholeText) == 0) return field;
      continue;
    }
    // A record list also answers to its base name and anything that extends it.
    const auto baseLength = static_cast<std::uint32_t>(element - field->name);
    // The first matching description wins, so the order in which descriptions are added decides
    // which one answers an ambiguous key.
    if (SdkStrNCmp(key, field->name, baseLength) == 0) return field;
  }
  return nullptr;
}

ReflectedClass::ReflectedClass(const char* name, void (*fill)(ReflectedFieldList& fields)) : name_(name) {
  fill(fields_);
}

namespace {

bool IsScalar(ReflectedType type) {
  // The range runs from Bool (1) through UInt64 (9). RecordList (12) falls outside it, so a record
  // list is never stored as a value.
  return static_cast<std::uint32_t>(type) >= static_cast<std::uint32_t>(ReflectedType::Bool) &&
         static_cast<std::uint32_t>(type) <= static_cast<std::uint32_t>(ReflectedType::UInt64);
}

// Reads the value at `at` (a key of an object or an index of an array) by
// the description's type straight into its member; false, nothing written,
// when the value is of another kind.
template <typename Source, typename At>
bool StoreScalar(Source& source, At at, const ReflectedField& field, void* record) {
  // A description without an accessor is treated like a non-scalar, so nothing is written and the
  // call answers false.
  if (!IsScalar(field.type()) || !field.member.address) return false;
  void* member = field.member.address(record);
  switch (field.type()) {
    case ReflectedType::Bool:
      return source.GetBool(at, *static_cast<bool*>(member));
    case ReflectedType::CharArray: {
      const char* text = nullptr;
      if (!source.GetString(at, text)) return false;
      // Cut to the array's room, always NUL-ended: nothing is written past the member.
      char* characters = static_cast<char*>(member);
      // The copy is limited to capacity - 1 characters, and the last byte is set to NUL. For a
      // char[8], a 20-character text keeps 7 characters.
      SdkStrNCpy(characters, text, field.member.capacity - 1);
      characters[field.member.capacity - 1] = '\0';
      return true;
    }
    case ReflectedType::String: {
      const char* text = nullptr;
      if (!source.GetString(at, text)) return false;
      *static_cast<SdkString*>(member) = text;
      return true;
    }
    case ReflectedType::Float:
      return source.GetFloat(at, *static_cast<float*>(member));
    case ReflectedType::Double:
      return source.GetDouble(at, *static_cast<double*>(member));
    case ReflectedType::Int32:
      return source.GetInt(at, *static_cast<std::int32_t*>(member));
    case ReflectedType::UInt32:
      return source.GetUInt(at, *static_cast<std::uint32_t*>(member));
    case ReflectedType::Int64:
      return source.GetInt64(at, *static_cast<std::int64_t*>(member));
    case ReflectedType::UInt64:
      return source.GetUInt64(at, *static_cast<std::uint64_t*>(member));
    // A record list is turned away earlier by IsScalar, but the case still ends in false.
    case ReflectedType::RecordList:
      break;
  }
  return false;
}

// Every element of `array` becomes a new element of the list; the
// elements' own read masks are not kept.
void ReadRecordList(JsonArray& array, const ReflectedField& list, void* record) {
  const std::uint32_t count = array.Size();
  for (std::uint32_t j = 0; j < count; ++j) {
    // The element is appended before its JSON is read. When a non-object element meets a list with
    // several descriptions, a default element is therefore still added.
    void* element = CreateReflectedElement(list, record);
    // A list that cannot append is skipped element by element, so the JSON array is walked without
    // effect.
    if (!element) continue;
    JsonPtr<JsonObject> object;
    // An object element is read into the new element through the list's element descriptions, and
    // its mask is dropped.
    if (array.GetObject(j, object.out())) {
      DeserializeReflectedObject(*object.get(), element, list.fields);
    } else if (list.fields.size() == 1) {
      // Only a list with exactly one element description can read a bare value or array, and it
      // reads through that single description.
      DeserializeReflectedField(array, j, element, list.fields[0]);
    }
  }
}

}  // namespace

std::uint64_t DeserializeReflectedObject(JsonObject& object, void* record, const ReflectedFieldList& fields) {
  std::uint64_t mask = 0;
  const std::uint32_t count = object.Size();
  for (std::uint32_t i = 0; i < count; ++i) {
    // The key comes from the object itself, so the getters below never add one.
    const SdkString key = object.GetKey(i);
    // Keys without a description are ignored and add nothing to the mask.
    const ReflectedField* field = fields.findField(key.c_str());
    if (!field) continue;
    // StoreScalar fails for a non-scalar description or a value of another kind, so an array or
    // object value falls through to the branches below.
    if (StoreScalar(object, key.c_str(), *field, record)) mask |= field->bit();
    JsonPtr<JsonArray> array;
    JsonPtr<JsonObject> nested;
    if (object.GetArray(key.c_str(), array.out())) {
      // For a record list, its own bit is set as soon as an array arrives, even an empty one, and
      // each element gets a new list element.
      if (field->type() == ReflectedType::RecordList) {
        mask |= field->bit();
        ReadRecordList(*array.get(), *field, record);
      } else {
        // A non-list description fed an array reads it by position into its nested descriptions,
        // and those descriptions contribute the bits.
        mask |= DeserializeReflectedArray(*array.get(), record, field->fields);
      }
    } else if (field->type() != ReflectedType::RecordList && object.GetObject(key.c_str(), nested.out())) {
      // Nested descriptions reach their members from the same record.
      mask |= DeserializeReflectedObject(*nested.get(), record, field->fields);
    }
  }
  return mask;
}

std::uint64_t DeserializeReflectedArray(JsonArray& array, void* record, const ReflectedFieldList& fields) {
  std::uint64_t mask = 0;
  const std::uint32_t count = array.Size();
  // Reading stops at whichever runs out first. With 3 elements and 2 descriptions, elements 0 and
  // 1 are read and element 2 is ignored.
  for (std::uint32_t i = 0; i < count && i < fields.size(); ++i) {
    mask |= DeserializeReflectedField(array, i, record, fields[i]);
  }
  return mask;
}

std::uint64_t DeserializeReflectedField(JsonArray& array, std::uint32_t index, void* record,
                                        const ReflectedField& field) {
  JsonPtr<JsonObject> object;
  // An object or array element sets no bit of its own; only the nested descriptions that store a
  // value do.
  if (array.GetObject(index, object.out())) return DeserializeReflectedObject(*object.get(), record, field.fields);
  JsonPtr<JsonArray> inner;
  if (array.GetArray(index, inner.out())) return DeserializeReflectedArray(*inner.get(), record, field.fields);
  return StoreScalar(array, index, field, record) ? field.bit() : 0;
}

void* CreateReflectedElement(const ReflectedField& list, void* record) {
  // Null when the description is not a record list or lacks either accessor, and callers skip the
  // element in that case.
  if (list.type() != ReflectedType::RecordList || !list.member.address || !list.member.appendElement) return nullptr;
  // The member accessor finds the list inside the record, and the append accessor adds a default
  // element to it and gives back that element.
  return list.member.appendElement(list.member.address(record));
}

}  // namespace vorda
