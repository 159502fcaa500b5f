/*
 * Runs the JSON adapter layer through a table of edge cases and a test of reading keys by index.
 * Both tests run under counting SDK hooks and end by checking that CountingAllocator reports no
 * live blocks, so every document and view a case opened must also be released. Doc bundles a
 * document with its root object and array views and frees the views first. Each check chains its
 * steps with &&, so the first failing step stops the case and later calls never run.
 */
#include "yorl/json_adapters.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "sdk_test_support.h"

namespace ravo {
namespace {

using vorda::JsonArray;
using vorda::JsonDocument;
using vorda::JsonObject;
using vorda::test::CountingAllocator;
using vorda::test::CountingHooks;
using vorda::test::ScopedSdkHooks;

// A document with its root object (or array) view, released in the right order.
struct Doc {
  // Created as a member initializer, so the constructor body always parses into a fresh document.
  JsonDocument* doc = CreateJsonDocument();
  JsonObject* root = nullptr;
  JsonArray* array = nullptr;
  // Both root views are requested whatever the text is, and a case uses the one that matches its
  // root. With a null text nothing is parsed and the document stays fresh.
  explicit Doc(const char* text) {
    if (text) doc->Parse(text);
    doc->GetRootObject(root);
    doc->GetRootArray(array);
  }
  // Views are destroyed before the document they look into. Both view pointers are passed even
  // when only one was filled.
  ~Doc() {
    ravo::DestroyJsonDocument(root);
    ravo::DestroyJsonDocument(array);
    ravo::DestroyJsonDocument(doc);
  }
  // The dump is copied through c_str into a std::string so cases compare contents, not pointers.
  std::string Dump() const { return doc->Dump().c_str(); }
};

TEST(JsonAdaptersTest, EdgeCases) {
  ScopedSdkHooks hooks(CountingHooks());
  struct Case {
    const char* name;
    const char* json;  // the document's text (null: a fresh document)
    std::function<bool(Doc&)> check;
  } cases[] = {
      {"null is not a valid root", "null", [](Doc& d) { return !d.doc->IsValid() && d.doc->GetRootType() == 0; }},
      {"a bare number is valid but neither object nor array", "5",
       [](Doc& d) { return d.doc->IsValid() && d.doc->GetRootType() == 0; }},
      {"a trailing comma or a comment leaves the previous root", R"({"a":1})",
       [](Doc& d) {
         // Four parses must each fail: a trailing comma, a comment, trailing garbage and a null
         // text. The final dump shows the first root survived all of them.
         return !d.doc->Parse(R"({"b":2,})") && !d.doc->Parse("{} // c") && !d.doc->Parse("{} x") &&
                !d.doc->Parse(nullptr) && d.Dump() == R"({"a":1})";
       }},
      {"keys are written in byte order without blanks", nullptr,
       [](Doc& d) {
         JsonObject* root = nullptr;
         // The keys are set as priority then eventId but dump as eventId then priority, because
         // 'e' sorts before 'p'. GetKey(2) on two members gives the empty text.
         bool ok = d.doc->InitObject() && d.doc->GetRootObject(root) && root->SetUInt("priority", 2) &&
                   root->SetString("eventId", "e") && d.Dump() == R"({"eventId":"e","priority":2})" &&
                   root->GetKey(0) == "eventId" && root->GetKey(1) == "priority" && root->GetKey(2) == "";
         // This second root view is separate from d.root and must be released on its own.
         ravo::DestroyJsonDocument(root);
         return ok;
       }},
      {"getters take only their kinds", R"({"n":5,"f":5.9,"one":1,"s":"x","b":true})",
       [](Doc& d) {
         const char* text = "unchanged";
         std::int32_t i = 0;
         bool b = false;
         float f = 0;
         // GetString on a number fails and leaves text untouched. GetInt on 5.9 gives 5. GetBool
         // on 1 fails, and GetInt on a string or a bool fails and leaves i at 5. GetFloat accepts
         // an integer.
         return !d.root->GetString("n", text) && std::string(text) == "unchanged" && d.root->GetInt("f", i) && i == 5 &&
                !d.root->GetBool("one", b) && !d.root->GetInt("s", i) && !d.root->GetInt("b", i) && i == 5 &&
                d.root->GetBool("b", b) && b && d.root->GetFloat("n", f) && f == 5.0f;
       }},
      {"a getter adds a missing key as null", R"({})",
       [](Doc& d) {
         std::int32_t i = 7;
         // The failed GetInt leaves i at 7 yet inserts "k" as null, which HasKey, IsNull and the
         // dump all show.
         return !d.root->HasKey("k") && !d.root->GetInt("k", i) && i == 7 && d.root->HasKey("k") && d.root->IsNull("k") &&
                d.Dump() == R"({"k":null})";
       }},
      {"adding an existing key fails, setting replaces", R"({"k":[1]})",
       [](Doc& d) {
         // Add on an existing key fails and changes nothing, while Set replaces the array with a
         // string. An empty key, a null key and a null value are refused.
         return !d.root->AddObject("k") && !d.root->AddArray("k") && d.Dump() == R"({"k":[1]})" &&
                d.root->SetString("k", "v") && d.Dump() == R"({"k":"v"})" && d.root->AddObject("o") &&
                !d.root->SetString("", "v") && !d.root->SetString(nullptr, "v") && !d.root->SetString("z", nullptr);
       }},
      {"a view getter wants a null out-pointer", R"({"o":{}})",
       [](Doc& d) {
         // A non-null out-pointer makes GetObject fail and stay unchanged. A view getter on a
         // missing key fails without adding it, unlike the scalar getters.
         JsonObject* sentinel = d.root;
         JsonObject* fresh = nullptr;
         bool ok = !d.root->GetObject("o", sentinel) && sentinel == d.root && d.root->GetObject("o", fresh) &&
                   fresh->IsValid() && fresh->IsEmpty() && !d.root->GetObject("missing", fresh);
         ravo::DestroyJsonDocument(fresh);
         return ok && !d.root->HasKey("missing");
       }},
      {"array indexes out of range fail and removal moves the rest down", "[1,2,3]",
       [](Doc& d) {
         std::int32_t value = 0;
         // Index 3 of a 3-element array is out of range. After removing index 0 the array is
         // [2,3], so index 0 holds 2 and index 2 fails.
         return !d.array->HasIndex(3) && !d.array->RemoveAt(3) && d.array->RemoveAt(0) && d.array->Size() == 2 &&
                d.array->GetInt(0, value) && value == 2 && !d.array->GetInt(2, value);
       }},
      {"appending other kinds goes through AddNull and a setter", "[]",
       [](Doc& d) {
         // AddNull appends a null that SetInt64 then overwrites with -1. The container adds append
         // empty values, giving [-1,{},[],null].
         return d.array->AddNull() && d.array->SetInt64(0, -1) && d.array->AddObject() && d.array->AddArray() &&
                d.array->AddNull() && d.array->IsNull(3) && d.Dump() == "[-1,{},[],null]";
       }},
      {"a float is written with its exact double value", R"({})",
       [](Doc& d) { return d.root->SetFloat("f", 0.1f) && d.Dump() == R"({"f":0.10000000149011612})"; }},
      {"a view whose value was replaced is no longer valid", R"({"o":{"a":1}})",
       [](Doc& d) {
         // inner views "o". Once SetInt replaces "o" with 3, the view reports size 0 and an empty
         // key, and refuses writes.
         JsonObject* inner = nullptr;
         bool ok = d.root->GetObject("o", inner) && inner->Size() == 1 && d.root->SetInt("o", 3) && !inner->IsValid() &&
                   inner->Size() == 0 && inner->GetKey(0) == "" && !inner->SetBool("x", true);
         // An invalidated view still has to be released.
         ravo::DestroyJsonDocument(inner);
         return ok;
       }},
      {"integers keep their low bits and floating values saturate", R"({"big":4294967301,"neg":-1,"huge":1e300,"low":-1e300})",
       [](Doc& d) {
         // u64 starts at 1 so that reading 0 shows GetUInt64 wrote it. 4294967301 is 2^32+5, so 32
         // low bits give 5, and -1 gives 0xFFFFFFFF. ±1e300 clamps to each target type's limits,
         // and to 0 for unsigned.
         std::uint32_t u = 0;
         std::int32_t i = 0;
         std::int64_t i64 = 0;
         std::uint64_t u64 = 1;
         float f = 0;
         return d.root->GetUInt("big", u) && u == 5 && d.root->GetUInt("neg", u) && u == 0xFFFFFFFFu &&
                d.root->GetInt("huge", i) && i == std::numeric_limits<std::int32_t>::max() && d.root->GetInt64("low", i64) &&
                i64 == std::numeric_limits<std::int64_t>::min() && d.root->GetUInt64("low", u64) && u64 == 0 &&
                d.root->GetFloat("huge", f) && f == std::numeric_limits<float>::max();
       }},
      {"invalid UTF-8 is replaced when dumped", R"({})",
       [](Doc& d) { return d.root->SetString("t", "a\xff" "b") && d.Dump() == "{\"t\":\"a\xEF\xBF\xBD" "b\"}"; }},
      {"non-ASCII text is written as it is", R"({"t":"\u00e9"})", [](Doc& d) { return d.Dump() == "{\"t\":\"\xC3\xA9\"}"; }},
      {"invalid UTF-8 in a parsed text is a syntax error", nullptr,
       [](Doc& d) { return !d.doc->Parse("\"a\xff\"") && !d.doc->IsValid(); }},
      {"a text nested deeper than the limit is refused and leaves the previous root", nullptr,
       [](Doc& d) {
         // 512 nested brackets parse and round-trip, but 513 are refused, as are 100000 inside an
         // object. The last dump shows the 512-deep root was kept.
         const std::string deepest = std::string(512, '[') + std::string(512, ']');
         const std::string deeper = std::string(513, '[') + std::string(513, ']');
         const std::string deepest100k = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
         return d.doc->Parse(deepest.c_str()) && d.Dump() == deepest && !d.doc->Parse(deeper.c_str()) &&
                !d.doc->Parse(deepest100k.c_str()) && d.Dump() == deepest;
       }},
      {"a value built too deep to write is dumped as the empty text", nullptr,
       [](Doc& d) {
         // Builds 600 nested arrays by appending an array at index 0 and descending into it. Each
         // level's view is released before moving on.
         JsonArray* level = nullptr;
         bool ok = d.doc->InitArray() && d.doc->GetRootArray(level);
         for (int i = 0; ok && i < 600; ++i) {
           JsonArray* inner = nullptr;
           ok = level->AddArray() && level->GetArray(0, inner);
           ravo::DestroyJsonDocument(level);
           level = inner;
         }
         ravo::DestroyJsonDocument(level);
         return ok && d.Dump().empty();
       }},
  };
  // Each case gets its own Doc, destroyed at the end of its iteration.
  for (auto& c : cases) {
    Doc doc(c.json);
    EXPECT_TRUE(c.check(doc)) << c.name;
  }
  EXPECT_EQ(CountingAllocator::Live(), 0u) << "every document and view was released";
}

// Keys are read by counting up an index; the adapter counts on from the key
// it handed out last. Whatever the order of the calls and whatever changes
// in between, each index names the member the object holds there now.
TEST(JsonAdaptersTest, KeysByIndexFollowTheObjectAsItChanges) {
  ScopedSdkHooks hooks(CountingHooks());
  // Walks indexes 0 up to Size()-1, joining each key with a trailing comma.
  auto keysOf = [](const JsonObject& object) {
    std::string keys;
    for (std::uint32_t i = 0; i < object.Size(); ++i) keys += std::string(object.GetKey(i).c_str()) + ",";
    return keys;
  };
  {
    // Members parsed out of order come back in byte order.
    Doc d(R"({"d":4,"b":2,"a":1,"c":3,"e":5})");
    ASSERT_NE(d.root, nullptr);
    // Both views see one object, so removals through other must show up through d.root.
    JsonObject* other = nullptr;  // a second view of the same object
    ASSERT_TRUE(d.doc->GetRootObject(other));
    EXPECT_EQ(keysOf(*d.root), "a,b,c,d,e,");
    EXPECT_EQ(d.root->GetKey(4), "e");
    EXPECT_EQ(d.root->GetKey(1), "b") << "an index below the last one asked for";
    EXPECT_EQ(d.root->GetKey(3), "d") << "a jump forward";
    EXPECT_EQ(d.root->GetKey(5), "") << "past the end";
    EXPECT_TRUE(other->RemoveKey("b"));
    // After removing b the members are a,c,d,e, so index 3 is now e.
    EXPECT_EQ(d.root->GetKey(3), "e") << "a member removed through the other view";
    EXPECT_TRUE(other->RemoveKey("e"));
    // After removing e only a,c,d remain, so index 3 is past the end.
    EXPECT_EQ(d.root->GetKey(3), "") << "the key last handed out is gone";
    EXPECT_TRUE(d.root->SetInt("aa", 0));
    // "aa" sorts between "a" and "c".
    EXPECT_EQ(keysOf(*d.root), "a,aa,c,d,");
    std::int32_t value = 0;
    EXPECT_FALSE(d.root->GetInt("ab", value)) << "a getter adds the missing key with a null value";
    EXPECT_EQ(keysOf(*d.root), "a,aa,ab,c,d,");
    ravo::DestroyJsonDocument(other);
  }
  {
    std::string text = "{";
    // All keys have the same length, k100000 to k102999, so byte order matches numeric order and
    // index i must name k(100000+i).
    for (int i = 0; i < 3000; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(100000 + i) + "\":" + std::to_string(i);
    Doc wide((text + "}").c_str());
    ASSERT_NE(wide.root, nullptr);
    ASSERT_EQ(wide.root->Size(), 3000u);
    for (std::uint32_t i = 0; i < wide.root->Size(); ++i) {
      ASSERT_EQ(wide.root->GetKey(i), ("k" + std::to_string(100000 + i)).c_str()) << i;
    }
  }
  EXPECT_EQ(CountingAllocator::Live(), 0u);
}

}  // namespace
}  // namespace ravo
