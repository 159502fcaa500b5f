// The JSON adapters of the online-services layer (unit "adapters").
#include "yorl/json_adapters.h"

#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json_text.h"
#include "vorda_sdk/core/sdk_utils.h"

namespace ravo {

namespace {

using nlohmann::json;
using vorda::SdkString;

// A floating value converted toward zero, saturated at the target's limits (NaN gives 0).
template <typename Out>
Out FromDouble(double value) {
  // A double target takes the value unchanged, NaN and infinities included.
  if constexpr (std::is_same_v<Out, double>) {
    return value;
  } else if constexpr (std::is_same_v<Out, float>) {
    // Out-of-range values clamp to the largest finite float instead of becoming infinity: 1e300
    // and an infinity both give about 3.4e38.
    const double limit = std::numeric_limits<float>::max();
    // A float result keeps NaN; only integer targets turn it into 0.
    if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
    return static_cast<float>(value > limit ? limit : value < -limit ? -limit : value);
  } else {
    if (std::isnan(value)) return 0;
    // Both limits are powers of two (or 0), so the comparisons are exact.
    const double high = static_cast<double>(std::numeric_limits<Out>::max()) + 1.0;
    const double low = static_cast<double>(std::numeric_limits<Out>::min());
    // For int32 the bounds are 2147483648.0 and -2147483648.0: 3e9 gives 2147483647, 2147483647.9
    // is below the high bound and truncates to 2147483647, and -7.8 gives -7; for unsigned types
    // the low bound is 0, so -0.5 gives 0.
    if (value >= high) return std::numeric_limits<Out>::max();
    if (value <= low) return std::numeric_limits<Out>::min();
    return static_cast<Out>(value);
  }
}

// Any JSON number into `out`: integers keep their low bits, floating values
// truncate and saturate. Booleans and texts are not numbers.
template <typename Out>
bool ReadNumber(const json& value, Out& out) {
  // Unsigned is tested first because the library also counts unsigned numbers as integers; reading
  // 18446744073709551615 through int64 would give -1 before the conversion to a double target.
  if (value.is_number_unsigned()) {
    // The cast keeps the low bits: 4294967297 read as uint32 gives 1.
    out = static_cast<Out>(value.get<std::uint64_t>());
  } else if (value.is_number_integer()) {
    out = static_cast<Out>(value.get<std::int64_t>());
  } else if (value.is_number_float()) {
    out = FromDouble<Out>(value.get<double>());
  } else {
    return false;
  }
  return true;
}

bool ReadString(const json& value, const char*& out) {
  if (!value.is_string()) return false;
  // The pointer refers to the string held inside the tree, not to a copy, so it stays valid only
  // while that value is neither replaced nor removed and the document lives.
  out = value.get_ref<const std::string&>().c_str();
  return true;
}

bool ReadBool(const json& value, bool& out) {
  if (!value.is_boolean()) return false;
  out = value.get<bool>();
  return true;
}

// Writing a value recurses once per level of nesting: a value built deeper
// than any parsed text may be (platform/json_text.h) would exhaust the stack
// of whichever thread logs it.
constexpr std::size_t kMaxDumpDepth = platform::kMaxJsonDepth;

// The walk uses an explicit stack, so the check itself never recurses as deep as the value; the
// root counts as depth 1 and only arrays and objects are measured, so with a limit of 2 the value
// [[1]] passes and [[[1]]] fails.
bool NestedWithin(const json& value, std::size_t limit) {
  std::vector<std::pair<const json*, std::size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    const auto [current, depth] = pending.back();
    pending.pop_back();
    if (!current->is_structured()) continue;
    if (depth > limit) return false;
    for (const json& child : *current) pending.emplace_back(&child, depth + 1);
  }
  return true;
}

SdkString DumpValue(const json& value) {
  // A value too deep to write yields an empty string, never a partial text.
  if (!NestedWithin(value, kMaxDumpDepth)) return SdkString();
  // Texts set by callers may hold invalid UTF-8: replaced, never thrown.
  return SdkString(value.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
}

class JsonArrayAdapter;

// A view of one JSON object inside a document's tree; every call reads or changes that node in
// place, and each view handed out for a member is a further SdkNew allocation that the caller
// frees through DestroyJsonDocument.
class JsonObjectAdapter final : public vorda::JsonObject {
 public:
  explicit JsonObjectAdapter(json* value) : value_(value) {}

  bool IsValid() const override { return value_->is_object(); }
  // Unlike the array view, this does not check the type: a null node also counts as empty.
  bool IsEmpty() const override { return value_->empty(); }
  bool HasKey(const char* key) const override { return Find(key) != nullptr; }
  // erase by key reports how many members went, so a missing key gives false.
  bool RemoveKey(const char* key) override { return Usable(key) && value_->erase(key) > 0; }
  // Add refuses a key already present, so AddObject never replaces an existing member; the caller
  // reaches the new object through GetObject.
  bool AddObject(const char* key) override { return Add(key, json::object()); }
  bool AddArray(const char* key) override { return Add(key, json::array()); }
  bool GetObject(const char* key, vorda::JsonObject*& out) override;
  bool GetArray(const char* key, vorda::JsonArray*& out) override;
  // A null text is refused before any json value is built from it.
  bool SetString(const char* key, const char* text) override { return text && Set(key, json(text)); }
  // The float is stored widened to double, so 0.1f is later written as 0.10000000149011612.
  bool SetFloat(const char* key, float value) override { return Set(key, json(static_cast<double>(value))); }
  // The 32-bit setters widen to the 64-bit type of the same signedness, so unsigned values stay
  // unsigned numbers in the tree and signed values stay signed.
  bool SetUInt(const char* key, std::uint32_t value) override { return Set(key, json(static_cast<std::uint64_t>(value))); }
  bool SetUInt64(const char* key, std::uint64_t value) override { return Set(key, json(value)); }
  bool SetInt(const char* key, std::int32_t value) override { return Set(key, json(static_cast<std::int64_t>(value))); }
  bool SetInt64(const char* key, std::int64_t value) override { return Set(key, json(value)); }
  bool SetDouble(const char* key, double value) override { return Set(key, json(value)); }
  bool SetBool(const char* key, bool value) override { return Set(key, json(value)); }
  bool SetNull(const char* key) override { return Set(key, json(nullptr)); }
  bool GetString(const char* key, const char*& out) override { return Get(key, out, ReadString); }
  bool GetFloat(const char* key, float& out) override { return Get(key, out, ReadNumber<float>); }
  bool GetUInt(const char* key, std::uint32_t& out) override { return Get(key, out, ReadNumber<std::uint32_t>); }
  bool GetUInt64(const char* key, std::uint64_t& out) override { return Get(key, out, ReadNumber<std::uint64_t>); }
  bool GetInt(const char* key, std::int32_t& out) override { return Get(key, out, ReadNumber<std::int32_t>); }
  bool GetInt64(const char* key, std::int64_t& out) override { return Get(key, out, ReadNumber<std::int64_t>); }
  bool GetDouble(const char* key, double& out) override { return Get(key, out, ReadNumber<double>); }
  bool GetBool(const char* key, bool& out) override { return Get(key, out, ReadBool); }
  // Find never inserts, so a missing key gives false here; once a getter has asked for that key,
  // it holds a null and this gives true.
  bool IsNull(const char* key) const override {
    const json* value = Find(key);
    return value && value->is_null();
  }
  SdkString Dump() const override { return DumpValue(*value_); }
  // Any node that is not an object reports 0.
  std::uint32_t Size() const override { return IsValid() ? static_cast<std::uint32_t>(value_->size()) : 0; }
  SdkString GetKey(std::uint32_t index) const override {
    // An index past the end gives an empty string; because a non-object has Size 0, this check
    // also keeps KeyAt from being called on a node that is not an object.
    if (index >= Size()) return SdkString();
    return SdkString(KeyAt(index).c_str());
  }

 private:
  // Callers read every key by counting up the index; walking from the first
  // member each time made that quadratic. The last key handed out is kept,
  // and a later index counts on from it while the member count is the same.
  // The cursor holds a key, never an iterator: a member removed through
  // another adapter is never touched (indexes mean nothing stable across
  // such changes anyway), and a key that is gone sends the walk back to the
  // first member.
  const std::string& KeyAt(std::uint32_t index) const {
    const json::object_t& members = value_->get_ref<const json::object_t&>();
    auto it = members.end();
    // Example: with keys a, b and c, GetKey(0) records a at index 0, and GetKey(2) then finds a
    // and steps twice to reach c; a lower index or a changed member count skips the cursor.
    if (cursor_.valid && cursor_.size == members.size() && index >= cursor_.index) {
      it = members.find(cursor_.key);
      // A removed key makes find return end, so this loop never runs and the walk restarts below.
      for (std::uint32_t step = cursor_.index; it != members.end() && step < index; ++step) ++it;
    }
    // The fallback walks linearly from the first member, which is in range because GetKey has
    // checked the index against Size.
    if (it == members.end()) it = std::next(members.begin(), index);
    // The key is stored as a copy, so the cursor never refers into the tree.
    cursor_ = Cursor{true, index, members.size(), it->first};
    return it->first;
  }
  // Every keyed call passes through this test, which refuses a non-object node, a null key and the
  // empty key.
  bool Usable(const char* key) const { return IsValid() && key && key[0] != '\0'; }
  const json* Find(const char* key) const {
    if (!Usable(key)) return nullptr;
    auto it = value_->find(key);
    return it == value_->end() ? nullptr : &*it;
  }
  // The const_cast only shares the lookup; value_ itself points at a non-const node.
  json* Find(const char* key) { return const_cast<json*>(std::as_const(*this).Find(key)); }
  bool Add(const char* key, json value) {
    // contains, unlike indexing, does not insert a missing key.
    if (!Usable(key) || value_->contains(key)) return false;
    (*value_)[key] = std::move(value);
    return true;
  }
  bool Set(const char* key, json value) {
    if (!Usable(key)) return false;
    (*value_)[key] = std::move(value);
    return true;
  }
  // Getters index by inserting: a missing key is added with a null value.
  template <typename Out, typename Reader>
  bool Get(const char* key, Out& out, Reader read) {
    if (!Usable(key)) return false;
    // A missing key reaches the reader as a null and fails, yet it stays in the object, so Size
    // grows by one.
    return read((*value_)[key], out);
  }

  // Where KeyAt last stopped: the index, the member count at that moment, and the key found there.
  struct Cursor {
    bool valid = false;
    std::uint32_t index = 0;
    std::size_t size = 0;
    std::string key;
  };

  // Not owned: the node belongs to a document's tree.
  json* value_;
  // Mutable because GetKey is const yet moves the cursor.
  mutable Cursor cursor_;
};

// A view of one JSON array; unlike the object view, every read and write checks the index first,
// so nothing is inserted and Set never grows the array.
class JsonArrayAdapter final : public vorda::JsonArray {
 public:
  explicit JsonArrayAdapter(json* value) : value_(value) {}

  bool IsValid() const override { return value_->is_array(); }
  // A node that is not an array counts as empty.
  bool IsEmpty() const override { return !IsValid() || value_->empty(); }
  std::uint32_t Size() const override { return IsValid() ? static_cast<std::uint32_t>(value_->size()) : 0; }
  bool HasIndex(std::uint32_t index) const override { return index < Size(); }
  bool AddNull() override { return Append(json(nullptr)); }
  bool RemoveAt(std::uint32_t index) override {
    if (!HasIndex(index)) return false;
    // Later elements shift down by one: after RemoveAt(1) on [a, b, c], index 1 holds c.
    value_->erase(value_->begin() + index);
    return true;
  }
  bool AddObject() override { return Append(json::object()); }
  bool AddArray() override { return Append(json::array()); }
  bool GetObject(std::uint32_t index, vorda::JsonObject*& out) override {
    // `out` must be null on entry, so a view already held there is never overwritten; the new view
    // points at the element itself, not at a copy.
    if (out || !HasIndex(index) || !(*value_)[index].is_object()) return false;
    out = vorda::SdkNew<JsonObjectAdapter>(&(*value_)[index]);
    return true;
  }
  bool GetArray(std::uint32_t index, vorda::JsonArray*& out) override {
    if (out || !HasIndex(index) || !(*value_)[index].is_array()) return false;
    out = vorda::SdkNew<JsonArrayAdapter>(&(*value_)[index]);
    return true;
  }
  bool SetString(std::uint32_t index, const char* text) override { return text && Set(index, json(text)); }
  bool SetFloat(std::uint32_t index, float value) override { return Set(index, json(static_cast<double>(value))); }
  bool SetUInt(std::uint32_t index, std::uint32_t value) override { return Set(index, json(static_cast<std::uint64_t>(value))); }
  bool SetInt(std::uint32_t index, std::int32_t value) override { return Set(index, json(static_cast<std::int64_t>(value))); }
  bool SetUInt64(std::uint32_t index, std::uint64_t value) override { return Set(index, json(value)); }
  bool SetInt64(std::uint32_t index, std::int64_t value) override { return Set(index, json(value)); }
  bool SetDouble(std::uint32_t index, double value) override { return Set(index, json(value)); }
  bool SetBool(std::uint32_t index, bool value) override { return Set(index, json(value)); }
  bool SetNull(std::uint32_t index) override { return Set(index, json(nullptr)); }
  // HasIndex runs first, so indexing here never adds an element.
  bool GetString(std::uint32_t index, const char*& out) override { return HasIndex(index) && ReadString((*value_)[index], out); }
  bool GetFloat(std::uint32_t index, float& out) override { return HasIndex(index) && ReadNumber((*value_)[index], out); }
  bool GetUInt(std::uint32_t index, std::uint32_t& out) override { return HasIndex(index) && ReadNumber((*value_)[index], out); }
  bool GetInt(std::uint32_t index, std::int32_t& out) override { return HasIndex(index) && ReadNumber((*value_)[index], out); }
  bool GetUInt64(std::uint32_t index, std::uint64_t& out) override { return HasIndex(index) && ReadNumber((*value_)[index], out); }
  bool GetInt64(std::uint32_t index, std::int64_t& out) override { return HasIndex(index) && ReadNumber((*value_)[index], out); }
  bool GetDouble(std::uint32_t index, double& out) override { return HasIndex(index) && ReadNumber((*value_)[index], out); }
  bool GetBool(std::uint32_t index, bool& out) override { return HasIndex(index) && ReadBool((*value_)[index], out); }
  bool IsNull(std::uint32_t index) const override { return HasIndex(index) && (*value_)[index].is_null(); }
  SdkString Dump() const override { return DumpValue(*value_); }

 private:
  // Appends at the end; the new element's index is the Size before the call.
  bool Append(json value) {
    if (!IsValid()) return false;
    value_->push_back(std::move(value));
    return true;
  }
  bool Set(std::uint32_t index, json value) {
    // Only an existing position can be replaced, so SetInt(Size(), 5) fails; to append 5, call
    // AddNull and then SetInt(Size() - 1, 5).
    if (!HasIndex(index)) return false;
    (*value_)[index] = std::move(value);
    return true;
  }

  json* value_;
};

// Find, unlike the getters, never inserts, so asking for a missing member leaves the object
// unchanged.
bool JsonObjectAdapter::GetObject(const char* key, vorda::JsonObject*& out) {
  json* value = Find(key);
  // As in the array view, a non-null `out` is refused.
  if (out || !value || !value->is_object()) return false;
  out = vorda::SdkNew<JsonObjectAdapter>(value);
  return true;
}

bool JsonObjectAdapter::GetArray(const char* key, vorda::JsonArray*& out) {
  json* value = Find(key);
  if (out || !value || !value->is_array()) return false;
  out = vorda::SdkNew<JsonArrayAdapter>(value);
  return true;
}

// Owns the whole tree in root_; every view it hands out points into that tree.
class JsonDocumentAdapter final : public vorda::JsonDocument {
 public:
  // Replaces any earlier root, and everything under it, with an empty object.
  bool InitObject() override {
    root_ = json::object();
    return root_.is_object() && root_.empty();
  }
  bool InitArray() override {
    root_ = json::array();
    return root_.is_array() && root_.empty();
  }
  bool Parse(const char* text) override {
    if (!text) return false;
    // Answers come from servers: a text nested deeper than any real answer
    // would overflow the stack when a document is copied or written.
    json parsed = platform::ParseJsonText(text);
    // A text that does not parse leaves the earlier root as it was.
    if (parsed.is_discarded()) return false;
    root_ = std::move(parsed);
    // A parsed null still replaces the root but makes Parse return false; a parsed scalar such as
    // 3 returns true with the root type other.
    return IsValid();
  }
  SdkString Dump() const override { return DumpValue(root_); }
  // Only a null root is invalid, so a document holding a number or a text is valid.
  bool IsValid() const override { return !root_.is_null(); }
  int GetRootType() const override {
    // Null and every scalar count as kJsonRootOther.
    return root_.is_object() ? vorda::kJsonRootObject : root_.is_array() ? vorda::kJsonRootArray : vorda::kJsonRootOther;
  }
  bool GetRootObject(vorda::JsonObject*& out) override {
    if (out || GetRootType() != vorda::kJsonRootObject) return false;
    // The view points at root_ itself, so a later InitObject, InitArray or Parse changes what it
    // sees.
    out = vorda::SdkNew<JsonObjectAdapter>(&root_);
    return true;
  }
  bool GetRootArray(vorda::JsonArray*& out) override {
    if (out || GetRootType() != vorda::kJsonRootArray) return false;
    out = vorda::SdkNew<JsonArrayAdapter>(&root_);
    return true;
  }

 private:
  // Default-constructed as null, so a new document is invalid until Init or a successful Parse.
  json root_;
};

}  // namespace

// Allocated with SdkNew and released through DestroyJsonDocument with the matching SdkDelete.
vorda::JsonDocument* CreateJsonDocument() { return vorda::SdkNew<JsonDocumentAdapter>(); }

// A view holds only a plain pointer, so deleting it leaves the tree alone, while deleting a
// document takes root_ and its whole tree with it.
void DestroyJsonDocument(vorda::JsonHandle* handle) { vorda::SdkDelete(handle); }

}  // namespace ravo
