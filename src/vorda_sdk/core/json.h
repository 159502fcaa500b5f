// The library reads and writes JSON only through these interfaces; the
// program implements them and hands documents out through the hooks
// CreateJsonDocument/DestroyJsonDocument (sdk_hooks.h).
//
// A document owns one value (its root). Objects and arrays handed out are
// views into a document's tree: they own nothing, must be destroyed with
// DestroyJsonDocument before their document, and dangle once the value they
// view is removed. Nothing here throws or logs: wrong kinds, missing keys,
// indexes out of range and invalid views give false or an empty result.
// Getters of an object add a missing key with a null value before they fail.
// A getter that hands out a view wants a null pointer and fails otherwise.
// Not thread-safe: one document belongs to one thread at a time.
#pragma once

#include <cstdint>

#include "vorda_sdk/core/sdk_string.h"

namespace vorda {

// What DestroyJsonDocument takes: a document or a view.
class JsonHandle {
 public:
  virtual ~JsonHandle() = default;
};

class JsonObject;
class JsonArray;

inline constexpr int kJsonRootOther = 0;
inline constexpr int kJsonRootObject = 1;
inline constexpr int kJsonRootArray = 2;

class JsonDocument : public JsonHandle {
 public:
  virtual bool InitObject() = 0;
  virtual bool InitArray() = 0;
  // Strict JSON; on success the result replaces the root and the answer is
  // IsValid ("null" gives false). On a syntax error the root stays, as it
  // does for a text that is not UTF-8 or is nested more than 512 levels deep.
  virtual bool Parse(const char* text) = 0;
  // Compact, keys in byte order; invalid UTF-8 in texts is replaced. A
  // value nested more than 512 levels deep gives the empty text.
  virtual SdkString Dump() const = 0;
  virtual bool IsValid() const = 0;  // the root is not null
  virtual int GetRootType() const = 0;
  virtual bool GetRootObject(JsonObject*& out) = 0;
  virtual bool GetRootArray(JsonArray*& out) = 0;
};

class JsonObject : public JsonHandle {
 public:
  virtual bool IsValid() const = 0;
  virtual bool IsEmpty() const = 0;
  virtual bool HasKey(const char* key) const = 0;
  virtual bool RemoveKey(const char* key) = 0;
  virtual bool AddObject(const char* key) = 0;  // false when the key exists
  virtual bool AddArray(const char* key) = 0;
  virtual bool GetObject(const char* key, JsonObject*& out) = 0;
  virtual bool GetArray(const char* key, JsonArray*& out) = 0;
  virtual bool SetString(const char* key, const char* text) = 0;
  virtual bool SetFloat(const char* key, float value) = 0;
  virtual bool SetUInt(const char* key, std::uint32_t value) = 0;
  virtual bool SetUInt64(const char* key, std::uint64_t value) = 0;
  virtual bool SetInt(const char* key, std::int32_t value) = 0;
  virtual bool SetInt64(const char* key, std::int64_t value) = 0;
  virtual bool SetDouble(const char* key, double value) = 0;
  virtual bool SetBool(const char* key, bool value) = 0;
  virtual bool SetNull(const char* key) = 0;
  // The text stays valid until the value changes or the document goes.
  virtual bool GetString(const char* key, const char*& out) = 0;
  // Numbers of any kind convert: integers keep their low bits, floating
  // values truncate toward zero and saturate at the type's limits.
  virtual bool GetFloat(const char* key, float& out) = 0;
  virtual bool GetUInt(const char* key, std::uint32_t& out) = 0;
  virtual bool GetUInt64(const char* key, std::uint64_t& out) = 0;
  virtual bool GetInt(const char* key, std::int32_t& out) = 0;
  virtual bool GetInt64(const char* key, std::int64_t& out) = 0;
  virtual bool GetDouble(const char* key, double& out) = 0;
  virtual bool GetBool(const char* key, bool& out) = 0;  // only a JSON boolean
  virtual bool IsNull(const char* key) const = 0;
  virtual SdkString Dump() const = 0;
  virtual std::uint32_t Size() const = 0;
  // The key at `index` in byte order; empty when out of range.
  virtual SdkString GetKey(std::uint32_t index) const = 0;
};

class JsonArray : public JsonHandle {
 public:
  virtual bool IsValid() const = 0;
  virtual bool IsEmpty() const = 0;
  virtual std::uint32_t Size() const = 0;
  virtual bool HasIndex(std::uint32_t index) const = 0;
  virtual bool AddNull() = 0;
  virtual bool RemoveAt(std::uint32_t index) = 0;
  virtual bool AddObject() = 0;
  virtual bool AddArray() = 0;
  virtual bool GetObject(std::uint32_t index, JsonObject*& out) = 0;
  virtual bool GetArray(std::uint32_t index, JsonArray*& out) = 0;
  virtual bool SetString(std::uint32_t index, const char* text) = 0;
  virtual bool SetFloat(std::uint32_t index, float value) = 0;
  virtual bool SetUInt(std::uint32_t index, std::uint32_t value) = 0;
  virtual bool SetInt(std::uint32_t index, std::int32_t value) = 0;
  virtual bool SetUInt64(std::uint32_t index, std::uint64_t value) = 0;
  virtual bool SetInt64(std::uint32_t index, std::int64_t value) = 0;
  virtual bool SetDouble(std::uint32_t index, double value) = 0;
  virtual bool SetBool(std::uint32_t index, bool value) = 0;
  virtual bool SetNull(std::uint32_t index) = 0;
  virtual bool GetString(std::uint32_t index, const char*& out) = 0;
  virtual bool GetFloat(std::uint32_t index, float& out) = 0;
  virtual bool GetUInt(std::uint32_t index, std::uint32_t& out) = 0;
  virtual bool GetInt(std::uint32_t index, std::int32_t& out) = 0;
  virtual bool GetUInt64(std::uint32_t index, std::uint64_t& out) = 0;
  virtual bool GetInt64(std::uint32_t index, std::int64_t& out) = 0;
  virtual bool GetDouble(std::uint32_t index, double& out) = 0;
  virtual bool GetBool(std::uint32_t index, bool& out) = 0;
  virtual bool IsNull(std::uint32_t index) const = 0;
  virtual SdkString Dump() const = 0;
};

}  // namespace vorda
