// Reads JSON answers straight into plain records through static
// descriptions of the record types. A description names a member's JSON key
// and reaches the member through a typed accessor made from a pointer to
// member, so records need not be standard-layout and a description can never
// write a member as another type. Reading an object answers a 64-bit mask
// with bit `id` set for each member read, so a caller tells an absent member
// from one that carried the default value.
//
// Class records are built on first use (thread-safe) and only read
// afterwards; reading a record belongs to its owner's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "vorda_sdk/core/json.h"
#include "vorda_sdk/core/sdk_string.h"
#include "vorda_sdk/core/sdk_vector.h"

namespace vorda {

enum class ReflectedType : std::uint32_t {
  Bool = 1,
  CharArray = 2,  // a char array, written in place, cut to fit and NUL-ended
  String = 3,
  Float = 4,
  Double = 5,
  Int32 = 6,
  UInt32 = 7,
  Int64 = 8,
  UInt64 = 9,
  RecordList = 12,  // an SdkVector of records; each JSON element becomes a new element
};

// How a description reaches its member inside a record.
struct ReflectedMember {
  ReflectedType type = ReflectedType::Bool;
  // The member inside `record`, which must be the accessor's record type.
  void* (*address)(void* record) = nullptr;
  std::uint32_t capacity = 0;  // CharArray: the array's bytes, NUL included
  // RecordList: appends a default element to the list and gives it.
  void* (*appendElement)(void* list) = nullptr;
};

namespace detail {

template <typename T>
struct ReflectedTypeOf;
template <> struct ReflectedTypeOf<bool> { static constexpr ReflectedType value = ReflectedType::Bool; };
template <> struct ReflectedTypeOf<SdkString> { static constexpr ReflectedType value = ReflectedType::String; };
template <> struct ReflectedTypeOf<float> { static constexpr ReflectedType value = ReflectedType::Float; };
template <> struct ReflectedTypeOf<double> { static constexpr ReflectedType value = ReflectedType::Double; };
template <> struct ReflectedTypeOf<std::int32_t> { static constexpr ReflectedType value = ReflectedType::Int32; };
template <> struct ReflectedTypeOf<std::uint32_t> { static constexpr ReflectedType value = ReflectedType::UInt32; };
template <> struct ReflectedTypeOf<std::int64_t> { static constexpr ReflectedType value = ReflectedType::Int64; };
template <> struct ReflectedTypeOf<std::uint64_t> { static constexpr ReflectedType value = ReflectedType::UInt64; };
template <std::size_t N>
struct ReflectedTypeOf<char[N]> { static constexpr ReflectedType value = ReflectedType::CharArray; };
template <typename Element>
struct ReflectedTypeOf<SdkVector<Element>> { static constexpr ReflectedType value = ReflectedType::RecordList; };

template <typename Pointer>
struct MemberPointerParts;
template <typename Record, typename Member>
struct MemberPointerParts<Member Record::*> {
  using RecordType = Record;
  using MemberType = Member;
};

}  // namespace detail

// The accessor of `Member` (&Record::member); its type code follows from the member's C++ type.
template <auto Member>
ReflectedMember ReflectMember() {
  using Parts = detail::MemberPointerParts<decltype(Member)>;
  using Record = typename Parts::RecordType;
  using Type = typename Parts::MemberType;
  ReflectedMember member;
  member.type = detail::ReflectedTypeOf<Type>::value;
  member.address = [](void* record) -> void* { return &(static_cast<Record*>(record)->*Member); };
  if constexpr (std::is_array_v<Type>) member.capacity = sizeof(Type);
  if constexpr (detail::ReflectedTypeOf<Type>::value == ReflectedType::RecordList) {
    member.appendElement = [](void* list) -> void* {
      auto& elements = *static_cast<Type*>(list);
      elements.push_back({});
      return &elements.back();
    };
  }
  return member;
}

struct ReflectedField;

// An ordered list of member descriptions that owns them (and, through
// them, their nested lists).
class ReflectedFieldList {
 public:
  ReflectedFieldList() = default;
  ~ReflectedFieldList();
  ReflectedFieldList(const ReflectedFieldList&) = delete;
  ReflectedFieldList& operator=(const ReflectedFieldList&) = delete;

  // Appends a description whose id is its index. From the 65th on it logs
  // the assertion "i->id < 64" and is appended all the same, without a bit.
  // `name` must outlive the list (a literal). Gives the new description.
  ReflectedField& addField(const char* name, const ReflectedMember& member, std::uint32_t size);
  // The first description whose name matches `key`: as a whole, or, for a
  // "base<Element:0>" name and a key without '<', any key starting with "base".
  const ReflectedField* findField(const char* key) const;

  std::uint32_t size() const { return fields_.size(); }
  const ReflectedField& operator[](std::uint32_t index) const { return *fields_[index]; }

 private:
  SdkVector<ReflectedField*> fields_;
};

struct ReflectedField {
  std::uint64_t id = 0;
  const char* name = "";
  ReflectedMember member;
  std::uint32_t size = 0;  // kept as registered; reading does not use it
  ReflectedFieldList fields;  // a record list's element members, or nested members

  ReflectedType type() const { return member.type; }
  // The bit of this member in a read mask; none from id 64 on.
  std::uint64_t bit() const { return id < 64 ? std::uint64_t{1} << id : 0; }
};

// The class record of one reflected record type.
class ReflectedClass {
 public:
  // `fill` adds the record's descriptions once, here.
  ReflectedClass(const char* name, void (*fill)(ReflectedFieldList& fields));

  const SdkString& name() const { return name_; }
  const ReflectedFieldList& fields() const { return fields_; }

 private:
  SdkString name_;
  ReflectedFieldList fields_;
};

// Reading. `record` is the record the descriptions' accessors were made for
// (a list element for a record list's element descriptions); each answers
// the read mask. Every JSON handle taken is released before returning.
//
// Each member of the object with a matching description: a scalar value of
// the member's kind is stored (numbers convert as the JSON getters do);
// an array fills a record list (new elements appended, the list's bit set)
// or is read by position into the nested descriptions; an object is read
// into the nested descriptions of a member that is not a record list.
std::uint64_t DeserializeReflectedObject(JsonObject& object, void* record, const ReflectedFieldList& fields);
// Element i by description i, while both last.
std::uint64_t DeserializeReflectedArray(JsonArray& array, void* record, const ReflectedFieldList& fields);
// Element `index` by one description: an object or an array through its
// nested descriptions, anything else as the description's own value.
std::uint64_t DeserializeReflectedField(JsonArray& array, std::uint32_t index, void* record,
                                        const ReflectedField& field);
// A new default element appended to the record list that `list` describes
// inside `record`; null when `list` is not a record list.
void* CreateReflectedElement(const ReflectedField& list, void* record);

}  // namespace vorda
