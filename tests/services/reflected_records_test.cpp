/*
 * Tests reading JSON into plain records through reflection. A ReflectedFieldList describes a
 * record's members by name, member pointer and size. DeserializeReflectedObject or
 * DeserializeReflectedArray writes matching values into a record given as a raw pointer and
 * returns a mask with one bit per description id it set. Probe holds one member of each kind, and
 * FillProbe registers them in a fixed order so each id and bit is known. The fixture installs the
 * JSON document hooks for each test and builds the Probe description on top of them.
 */
#include "vorda_sdk/services/reflected_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sdk/sdk_test_support.h"
#include "vorda_sdk/core/json_util.h"
#include "yorl/json_adapters.h"

namespace vorda::test {
namespace {

// Its value defaults to 7, so an element whose value was not read shows 7.
struct Element {
  std::int32_t value = 7;
  SdkString name;
};

// Every kind of member, with neighbours around the character array so a
// write past it shows.
struct Probe {
  bool flag = false;
  char before[4] = "bbb";
  // Four bytes: at most three characters and the terminating NUL.
  char code[4] = "";
  char after[4] = "aaa";
  SdkString text;
  float ratio = 0;
  double precise = 0;
  std::int32_t count = -1;
  std::uint32_t unsignedCount = 0;
  std::int64_t big = 0;
  std::uint64_t bigUnsigned = 0;
  SdkVector<Element> list;
  SdkVector<Element> single;
  std::int32_t group = 0;
  std::int32_t inner = 0;
};

// Ids 0 to 12 in this order; "group" holds "inner" (id 0 of its own list).
void FillProbe(ReflectedFieldList& fields) {
  fields.addField("flag", ReflectMember<&Probe::flag>(), 1);
  fields.addField("code", ReflectMember<&Probe::code>(), 4);
  fields.addField("text", ReflectMember<&Probe::text>(), 32);
  fields.addField("ratio", ReflectMember<&Probe::ratio>(), 4);
  fields.addField("precise", ReflectMember<&Probe::precise>(), 8);
  fields.addField("count", ReflectMember<&Probe::count>(), 4);
  fields.addField("unsignedCount", ReflectMember<&Probe::unsignedCount>(), 4);
  fields.addField("big", ReflectMember<&Probe::big>(), 8);
  fields.addField("bigUnsigned", ReflectMember<&Probe::bigUnsigned>(), 8);
  // Only the part before "<" matters when matching keys: "list", "listing" and "list<Element:0>"
  // read it, while "lis" and "list<Other:0>" do not.
  ReflectedField& list = fields.addField("list<Element:0>", ReflectMember<&Probe::list>(), 80);
  list.fields.addField("value", ReflectMember<&Element::value>(), 4);
  list.fields.addField("name", ReflectMember<&Element::name>(), 32);
  // A list with a single element description, so elements that are not objects are read through
  // that one description.
  fields.addField("single<Element:0>", ReflectMember<&Probe::single>(), 80)
      .fields.addField("value", ReflectMember<&Element::value>(), 4);
  // The nested description "inner" has id 0 in its own list, so reading it sets bit 0, the same
  // bit as "flag".
  fields.addField("group", ReflectMember<&Probe::group>(), 4)
      .fields.addField("inner", ReflectMember<&Probe::inner>(), 4);
}

// Mask bit of a description id; for example, count has id 5, so Bit(5) is 32.
std::uint64_t Bit(int id) { return std::uint64_t{1} << id; }

class ReflectedRecordsTest : public ::testing::Test {
 protected:
  // Gives the SDK the JSON adapter's functions for creating and destroying documents.
  static SdkHooks JsonHooks() {
    SdkHooks hooks;
    hooks.createJsonDocument = &ravo::CreateJsonDocument;
    hooks.destroyJsonDocument = &ravo::DestroyJsonDocument;
    return hooks;
  }

  // A parse failure is recorded as a test failure and returns mask 0 without touching the record.
  std::uint64_t ReadObject(const std::string& text, void* record, const ReflectedFieldList& fields) {
    JsonPtr<JsonDocument> document;
    JsonPtr<JsonObject> root;
    EXPECT_TRUE(ParseJsonObject(text.c_str(), document, root)) << text;
    return root ? DeserializeReflectedObject(*root.get(), record, fields) : 0;
  }
  std::uint64_t ReadArray(const std::string& text, void* record, const ReflectedFieldList& fields) {
    JsonPtr<JsonDocument> document;
    JsonPtr<JsonArray> root;
    EXPECT_TRUE(ParseJsonArray(text.c_str(), document, root)) << text;
    return root ? DeserializeReflectedArray(*root.get(), record, fields) : 0;
  }

  // Declared before probeClass_, so the hooks are installed before the description is built and
  // removed after it is destroyed.
  ScopedSdkHooks hooks_{JsonHooks()};
  ReflectedClass probeClass_{"Probe", FillProbe};
};

TEST_F(ReflectedRecordsTest, ReadsEachMemberByItsKindAndSetsItsBit) {
  struct Row {
    const char* json;
    std::uint64_t mask;
    std::function<void(const Probe&)> check;
  };
  // Worked cases: 4294967298 is 2^32 + 2 and truncates to 2; -1 into the unsigned member becomes
  // 4294967295; 1 for the bool is not a boolean and is skipped.
  const Row rows[] = {
      // Numbers convert as the JSON getters do; other kinds are skipped.
      {R"({"count":"2"})", 0, [](const Probe& p) { EXPECT_EQ(p.count, -1); }},
      {R"({"count":2.9})", Bit(5), [](const Probe& p) { EXPECT_EQ(p.count, 2); }},
      {R"({"count":-2.9})", Bit(5), [](const Probe& p) { EXPECT_EQ(p.count, -2); }},
      {R"({"count":4294967298})", Bit(5), [](const Probe& p) { EXPECT_EQ(p.count, 2); }},
      {R"({"count":true})", 0, [](const Probe& p) { EXPECT_EQ(p.count, -1); }},
      {R"({"unsignedCount":-1})", Bit(6), [](const Probe& p) { EXPECT_EQ(p.unsignedCount, 4294967295u); }},
      {R"({"flag":1})", 0, [](const Probe& p) { EXPECT_FALSE(p.flag); }},
      {R"({"flag":true})", Bit(0), [](const Probe& p) { EXPECT_TRUE(p.flag); }},
      {R"({"ratio":0.1})", Bit(3), [](const Probe& p) { EXPECT_EQ(p.ratio, 0.1f); }},
      {R"({"precise":7})", Bit(4), [](const Probe& p) { EXPECT_EQ(p.precise, 7.0); }},
      {R"({"big":-9007199254740993})", Bit(7), [](const Probe& p) { EXPECT_EQ(p.big, -9007199254740993LL); }},
      {R"({"bigUnsigned":18446744073709551615})", Bit(8),
       [](const Probe& p) { EXPECT_EQ(p.bigUnsigned, 18446744073709551615ULL); }},
      {R"({"text":"h\u00e9"})", Bit(2), [](const Probe& p) { EXPECT_STREQ(p.text.c_str(), "h\xC3\xA9"); }},
      {R"({"text":5})", 0, [](const Probe& p) { EXPECT_TRUE(p.text.empty()); }},
      // A character array takes what fits and stays NUL-ended; its neighbours are untouched.
      {R"({"code":"ABCDEFG"})", Bit(1),
       [](const Probe& p) {
         // "ABCDEFG" keeps its first three characters plus the NUL, and the arrays on either side
         // keep their contents.
         EXPECT_STREQ(p.code, "ABC");
         EXPECT_STREQ(p.before, "bbb");
         EXPECT_STREQ(p.after, "aaa");
       }},
      {R"({"code":"XY"})", Bit(1), [](const Probe& p) { EXPECT_STREQ(p.code, "XY"); }},
      // Record lists: an array sets the bit (even an empty one), an object does not.
      {R"({"list":[]})", Bit(9), [](const Probe& p) { EXPECT_TRUE(p.list.empty()); }},
      {R"({"list":{}})", 0, [](const Probe& p) { EXPECT_TRUE(p.list.empty()); }},
      {R"({"list":[{"value":1,"name":"one"},{"name":"two"}]})", Bit(9),
       [](const Probe& p) {
         // The second element has no "value" key, so it keeps its default 7 while its name is
         // read.
         ASSERT_EQ(p.list.size(), 2u);
         EXPECT_EQ(p.list[0].value, 1);
         EXPECT_STREQ(p.list[0].name.c_str(), "one");
         EXPECT_EQ(p.list[1].value, 7);
         EXPECT_STREQ(p.list[1].name.c_str(), "two");
       }},
      // A key extending the list's base name reads the list; one stopping short does not.
      {R"({"listing":[{"value":3}]})", Bit(9),
       [](const Probe& p) {
         // "listing" begins with the base name "list", so its array fills the list.
         ASSERT_EQ(p.list.size(), 1u);
         EXPECT_EQ(p.list[0].value, 3);
       }},
      {R"({"lis":[{"value":3}]})", 0, [](const Probe& p) { EXPECT_TRUE(p.list.empty()); }},
      {R"({"list<Element:0>":[{}]})", Bit(9), [](const Probe& p) { EXPECT_EQ(p.list.size(), 1u); }},
      {R"({"list<Other:0>":[{}]})", 0, [](const Probe& p) { EXPECT_TRUE(p.list.empty()); }},
      // Elements that are not objects: defaults with several element
      // descriptions, read by the one description otherwise.
      {R"({"list":[1,2]})", Bit(9),
       [](const Probe& p) {
         // The list has two element descriptions, so the bare numbers create default elements.
         ASSERT_EQ(p.list.size(), 2u);
         EXPECT_EQ(p.list[0].value, 7);
         EXPECT_EQ(p.list[1].value, 7);
       }},
      {R"({"single":[4,"x"]})", Bit(10),
       [](const Probe& p) {
         // 4 is read into value through the one description; "x" is not a number, so that element
         // keeps its default.
         ASSERT_EQ(p.single.size(), 2u);
         EXPECT_EQ(p.single[0].value, 4);
         EXPECT_EQ(p.single[1].value, 7);
       }},
      // An object goes to the nested descriptions, written into the same
      // record; the bit is the nested description's own.
      {R"({"group":{"inner":5}})", Bit(0),
       [](const Probe& p) {
         // inner is written into the Probe itself; group keeps 0 and flag stays false, though bit
         // 0 is set.
         EXPECT_EQ(p.inner, 5);
         EXPECT_EQ(p.group, 0);
         EXPECT_FALSE(p.flag);
       }},
      {R"({"group":[6,9]})", Bit(0), [](const Probe& p) { EXPECT_EQ(p.inner, 6); }},
      {R"({"count":[9]})", 0, [](const Probe& p) { EXPECT_EQ(p.count, -1); }},
      {R"({"unknown":1,"other":[1],"Count":2})", 0, [](const Probe& p) { EXPECT_EQ(p.count, -1); }},
      {R"({"count":3,"flag":false,"text":"t"})", Bit(0) | Bit(2) | Bit(5),
       [](const Probe& p) {
         // The mask is 1 | 4 | 32 = 37, and flag's bit is set even though its value, false,
         // matches the default.
         EXPECT_EQ(p.count, 3);
         EXPECT_STREQ(p.text.c_str(), "t");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    // A fresh Probe per row, so each row starts from the defaults.
    Probe probe;
    EXPECT_EQ(ReadObject(row.json, &probe, probeClass_.fields()), row.mask);
    row.check(probe);
  }
}

TEST_F(ReflectedRecordsTest, AnArrayIsReadByPositionWhileDescriptionsLast) {
  struct Five {
    std::int32_t a = 0, b = 0, c = 0, d = 0, e = 0;
  };
  ReflectedFieldList fields;
  fields.addField("a", ReflectMember<&Five::a>(), 4);
  fields.addField("b", ReflectMember<&Five::b>(), 4);
  fields.addField("c", ReflectMember<&Five::c>(), 4);
  Five five;
  // Three descriptions take positions 0 to 2, giving mask 1 | 2 | 4 = 7; positions 3 and 4 are
  // ignored.
  EXPECT_EQ(ReadArray("[1,2,3,4,5]", &five, fields), 7u);
  EXPECT_EQ(five.c, 3);
  EXPECT_EQ(five.d, 0);
  EXPECT_EQ(five.e, 0);

  Five shorter;
  // "two" is not a number, so b stays 0 and only a's bit is set.
  EXPECT_EQ(ReadArray(R"([1,"two"])", &shorter, fields), 1u);
  EXPECT_EQ(shorter.a, 1);
  EXPECT_EQ(shorter.b, 0);
}

TEST_F(ReflectedRecordsTest, ASixtyFifthDescriptionIsReportedAndReadWithoutABit) {
  struct Wide {
    std::int32_t value = 0;
  };
  std::vector<std::string> names;
  for (int i = 0; i < 65; ++i) names.push_back("f" + std::to_string(i));
  ReflectedFieldList fields;
  for (const std::string& name : names) fields.addField(name.c_str(), ReflectMember<&Wide::value>(), 4);
  // The 65th description trips the logged check once; its id is still assigned.
  EXPECT_EQ(LogRecorder::Count("i->id < 64"), 1u);
  EXPECT_EQ(fields[64].id, 64u);
  // Id 64 is beyond a 64-bit mask, so its bit is 0.
  EXPECT_EQ(fields[64].bit(), 0u);

  Wide wide;
  // The value is still written, but nothing appears in the mask.
  EXPECT_EQ(ReadObject(R"({"f64":3})", &wide, fields), 0u);
  EXPECT_EQ(wide.value, 3);
  // Id 63 is the highest that fits and takes the mask's top bit.
  EXPECT_EQ(ReadObject(R"({"f63":4})", &wide, fields), Bit(63));
  EXPECT_EQ(wide.value, 4);
}

TEST_F(ReflectedRecordsTest, OnlyARecordListDescriptionCreatesElements) {
  Probe probe;
  const ReflectedField* list = probeClass_.fields().findField("list");
  ASSERT_NE(list, nullptr);
  // Appends one default-built element to probe.list and returns a pointer into the list.
  auto* element = static_cast<Element*>(CreateReflectedElement(*list, &probe));
  ASSERT_EQ(probe.list.size(), 1u);
  EXPECT_EQ(element, &probe.list[0]);
  EXPECT_EQ(element->value, 7);
  // A plain member description creates nothing and returns null.
  EXPECT_EQ(CreateReflectedElement(*probeClass_.fields().findField("count"), &probe), nullptr);
}

}  // namespace
}  // namespace vorda::test
