/*
 * Tests the library's own string and vector containers through the allocation and log hooks.
 * CountingHooks installs an allocator that records every request size and the blocks still live,
 * so tests can state exact growth sizes and check that every block comes back when objects die.
 * SdkString grows to exactly the length asked plus its terminator, while SdkVector starts at eight
 * elements and grows by half; allocation flags make growth write log lines that the recorder
 * captures. Every test opens a ScopedSdkHooks first, so hooks and recorded lines start clean.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk_test_support.h"
#include "vorda_sdk/core/sdk_string.h"
#include "vorda_sdk/core/sdk_vector.h"

namespace vorda {
namespace {

using test::CountingAllocator;
using test::CountingHooks;
using test::LogRecorder;
using test::ScopedSdkHooks;

// Copies each element's text into a std::string so whole vectors can be compared with EXPECT_EQ.
std::vector<std::string> Texts(const SdkVector<SdkString>& strings) {
  std::vector<std::string> texts;
  for (const SdkString& s : strings) texts.emplace_back(s.c_str());
  return texts;
}

TEST(SdkStringTest, GrowsToExactlyTheSizeAsked) {
  ScopedSdkHooks hooks(CountingHooks());
  // A null source leaves the string with no buffer at all: data() is null, yet c_str() still
  // yields an empty text.
  SdkString fromNull(static_cast<const char*>(nullptr));
  EXPECT_EQ(fromNull.length(), 0u);
  EXPECT_EQ(fromNull.data(), nullptr);
  EXPECT_STREQ(fromNull.c_str(), "");

  SdkString text;
  // "ab" takes 3 bytes (two characters and the NUL); appending "c" takes a new block of exactly 4,
  // so the sizes are 3 then 4 with no spare room.
  text.append("ab");
  text.append("c");
  EXPECT_STREQ(text.c_str(), "abc");
  EXPECT_EQ(text.capacity(), 4u);
  EXPECT_EQ(CountingAllocator::Sizes(), (std::vector<std::size_t>{3, 4}));
  EXPECT_EQ(CountingAllocator::Live(), 1u) << "the first buffer was returned";

  // Appending nothing and building or copying an empty text add no entry to Sizes.
  text.append("");
  SdkString empty(static_cast<const char*>(""));
  SdkString emptyCopy(empty);
  EXPECT_EQ(CountingAllocator::Sizes().size(), 2u) << "empty texts allocate nothing";

  // release frees the buffer and resets data and capacity, leaving no block live.
  text.release();
  EXPECT_EQ(text.data(), nullptr);
  EXPECT_EQ(text.capacity(), 0u);
  EXPECT_EQ(CountingAllocator::Live(), 0u);
}

TEST(SdkStringTest, CopiesConcatenatesAndAppendsItself) {
  ScopedSdkHooks hooks(CountingHooks());
  {
    SdkString a("hello", kAllocLogged);
    // The copy does not inherit kAllocLogged from its source; it holds the flags passed in, plus
    // kAllocDone.
    SdkString copy(a, kAllocAsserts);
    EXPECT_EQ(copy.flags(), kAllocAsserts | kAllocDone) << "a copy takes the flags it is given";
    EXPECT_TRUE(copy == "hello");
    // Self-assignment must leave the text intact.
    copy = copy;
    EXPECT_STREQ(copy.c_str(), "hello");

    SdkString joined = concat(a, " world");
    EXPECT_STREQ(joined.c_str(), "hello world");
    // concat allocates just enough: 11 characters plus the NUL.
    EXPECT_EQ(joined.capacity(), 12u);
    EXPECT_STREQ(concat(a, SdkString("!")).c_str(), "hello!");

    // The source points into a's own buffer, and growing from 6 to 10 bytes replaces that block;
    // the expected text shows the piece still arrives whole.
    a.append(a.c_str() + 1);  // a piece of itself, across a reallocation
    EXPECT_STREQ(a.c_str(), "helloello");
    a.append(SdkString("xyz"));
    EXPECT_STREQ(a.c_str(), "helloelloxyz");
    a = "hi";
    EXPECT_STREQ(a.c_str(), "hi");
    EXPECT_EQ(a.length(), 2u);
  }
  // Leaving the scope destroys every string, so no block may stay live.
  EXPECT_EQ(CountingAllocator::Live(), 0u);
}

TEST(SdkAllocationFlagsTest, ReportEveryReallocationAfterTheFirstAllocation) {
  struct Case {
    std::uint8_t flags;
    bool reserveFirstThenSix;  // the owner pattern: reserve, then set the flags to 6
    std::vector<test::LogLine> expected;
  } cases[] = {
      {0, false, {}},
      {kAllocLogged, false, {{kSdkLogError, "String allocation!"}, {kSdkLogError, "String allocation!"}}},
      {kAllocAsserts, false, {{kSdkLogError, "false"}, {kSdkLogError, "false"}}},
      {kAllocLogged | kAllocAsserts, true, {{kSdkLogError, "String allocation!"}, {kSdkLogError, "false"}}},
  };
  // Without a reserve, the appends need 2, 4 and 7 bytes, so each allocates; the first allocation
  // is never reported, and the second and third write one line per flag: "String allocation!" for
  // kAllocLogged and "false" for kAllocAsserts.
  for (const auto& c : cases) {
    ScopedSdkHooks hooks;
    SdkString text(c.flags);
    if (c.reserveFirstThenSix) {
      text.reserve(1);
      text.setFlags(kAllocLogged | kAllocAsserts);
    }
    text.append("a");
    text.append("bb");
    text.append("ccc");
    // With the flags replaced after a reserve, the first growth is silent and the second is not.
    EXPECT_EQ(LogRecorder::Lines(), c.expected) << int(c.flags);
    text.append("");  // within the capacity: never reported
    EXPECT_EQ(LogRecorder::Lines().size(), c.expected.size());
  }

  ScopedSdkHooks hooks;
  SdkVector<int> numbers(kAllocLogged);
  for (int i = 0; i < 9; ++i) numbers.push_back(i);  // 8, then 12
  // Only the growth from 8 to 12 writes a line, the same first-allocation rule as for strings.
  EXPECT_EQ(LogRecorder::Lines(), (std::vector<test::LogLine>{{kSdkLogError, "Vector allocation!"}}));
}

TEST(SdkVectorTest, GrowsByTheRuleAndReserveIsExact) {
  ScopedSdkHooks hooks(CountingHooks());
  SdkVector<std::int32_t> one;
  std::vector<std::uint32_t> capacities;
  for (std::int32_t i = 0; i < 19; ++i) {
    one.push_back(i);
    if (capacities.empty() || capacities.back() != one.capacity()) capacities.push_back(one.capacity());
  }
  // Capacity starts at 8 and grows by half each time: 8, 12, 18, 27; the nineteenth element needs
  // the fourth block.
  EXPECT_EQ(capacities, (std::vector<std::uint32_t>{8, 12, 18, 27}));
  // Each block is capacity times four bytes, e.g. 27 × 4 = 108.
  EXPECT_EQ(CountingAllocator::Sizes(), (std::vector<std::size_t>{32, 48, 72, 108}));
  for (std::int32_t i = 0; i < 19; ++i) EXPECT_EQ(one[i], i);

  SdkVector<std::int32_t> bulk;
  std::vector<std::int32_t> twenty(20, 5);
  // A range insert into an empty vector allocates exactly the 20 elements asked, not a step of the
  // growth sequence.
  bulk.insert(bulk.end(), twenty.begin(), twenty.end());
  EXPECT_EQ(bulk.capacity(), 20u);

  SdkVector<std::int32_t> reserved;
  reserved.reserve(6);
  EXPECT_EQ(reserved.capacity(), 6u);
  // After a reserve of 6, the seventh push grows to 8 rather than 6 × 1.5 = 9, so growth does not
  // simply scale a reserved capacity.
  for (std::int32_t i = 0; i < 7; ++i) reserved.push_back(i);
  EXPECT_EQ(reserved.capacity(), 8u) << "8, not 9";
  reserved.reserve(3);
  EXPECT_EQ(reserved.capacity(), 8u) << "reserve never shrinks";
}

TEST(SdkVectorTest, StringElementsConstructCopyAndDestroyProperly) {
  ScopedSdkHooks hooks(CountingHooks());
  {
    SdkVector<SdkString> strings;
    for (const char* text : {"a", "b", "d", "e"}) strings.push_back(SdkString(text));
    // Four pushes left a capacity of 8, so this insert only shifts d and e one place right.
    strings.insert(strings.begin() + 2, SdkString("c"));  // within the capacity, moves the tail
    EXPECT_EQ(Texts(strings), (std::vector<std::string>{"a", "b", "c", "d", "e"}));

    // strings[4] is "e" and the insert shifts it; the expected texts show both copies carry the
    // value as it was before the shift.
    strings.insert(strings.begin(), 2, strings[4]);  // a value that the insertion itself moves
    EXPECT_EQ(Texts(strings), (std::vector<std::string>{"e", "e", "a", "b", "c", "d", "e"}));

    // Ten elements exceed the capacity of 8, so the block is replaced while strings[2] ("a") still
    // lives in it; all three copies still read "a".
    strings.insert(strings.begin() + 1, 3, strings[2]);  // grows past 8 while reading its own element
    EXPECT_EQ(Texts(strings), (std::vector<std::string>{"e", "a", "a", "a", "e", "a", "b", "c", "d", "e"}));

    // Removing the first and last elements leaves eight.
    strings.erase(strings.begin());
    strings.erase(strings.end() - 1);
    EXPECT_EQ(Texts(strings), (std::vector<std::string>{"a", "a", "a", "e", "a", "b", "c", "d"}));

    SdkVector<SdkString> copy(strings);
    SdkVector<SdkString> assigned;
    assigned.push_back(SdkString("old"));
    // Assigning over a non-empty vector drops "old"; changing copy afterwards leaves assigned
    // equal to strings.
    assigned = copy;
    copy[0] = "changed";
    EXPECT_EQ(Texts(assigned), Texts(strings)) << "copies are deep";
    SdkVector<SdkString> shorter;
    for (int i = 0; i < 10; ++i) shorter.push_back(SdkString("x"));
    shorter = copy;  // fewer elements than before: the surplus is destroyed
    EXPECT_EQ(shorter.size(), copy.size());
    EXPECT_STREQ(shorter[0].c_str(), "changed");

    // The move leaves its source empty and the target with all eight elements.
    SdkVector<SdkString> moved(std::move(copy));
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(moved.size(), 8u);
  }
  EXPECT_EQ(CountingAllocator::Live(), 0u) << "every string and every storage block was returned";
}

}  // namespace
}  // namespace vorda
