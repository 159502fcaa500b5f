/*
 * Checks UUID text and the timing helpers. MakeUuid must give lower-case 8-4-4-4-12 hex text, the
 * version-4 form from the system or well-formed distinct text from the random fallback when
 * simulated system calls fail. Stopwatch and ScopedTimer take their time from an injected
 * nanosecond clock, which FakeClock lets a test advance exactly. SteadyNanoseconds is tied to
 * std::chrono's steady clock.
 */
#include <chrono>
#include <cstdint>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "foundation/timing.h"
#include "foundation/uuid.h"
#include "support/test_machine.h"

namespace ravo {
namespace {

bool IsUuidText(const std::string& text) {
  // Compiled once across calls. regex_match needs the whole string to fit, so upper case or extra
  // characters fail.
  static const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  return std::regex_match(text, shape);
}

class UuidTest : public test::MachineTest {};

TEST_F(UuidTest, SystemUuidIsLowerCaseVersionFour) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto id = MakeUuid();
    EXPECT_TRUE(IsUuidText(id)) << id;
    // Index 14 is the first digit of the third group, which holds the version.
    EXPECT_EQ(id[14], '4') << id;  // the system's UUIDs are random ones
    seen.insert(id);
  }
  // Twenty distinct values show the ids are not repeated.
  EXPECT_EQ(seen.size(), 20u);
}

TEST_F(UuidTest, FailedSystemCallsGiveTheRandomForm) {
  // Each set of facts makes one system call fail with the given code, and MakeUuid must still
  // return ten well-formed, distinct ids.
  for (const char* facts : {R"({"failures": {"UuidCreate": 1824}})", R"({"failures": {"UuidCreate": 1739}})",
                            R"({"failures": {"UuidToStringA": 14}})"}) {
    WriteMachineFacts(facts);
    std::set<std::string> seen;
    for (int i = 0; i < 10; ++i) {
      auto id = MakeUuid();
      ASSERT_EQ(id.size(), 36u);
      EXPECT_TRUE(IsUuidText(id)) << id;
      seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 10u) << facts;
  }
}

TEST(RandomUuidTextTest, DashesAtNineFourteenNineteenTwentyFour) {
  for (int i = 0; i < 50; ++i) {
    auto id = RandomUuidText();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t pos = 0; pos < id.size(); ++pos) {
      // These zero-based positions are the 9th, 14th, 19th and 24th characters, the 8-4-4-4-12
      // boundaries.
      bool dash = pos == 8 || pos == 13 || pos == 18 || pos == 23;
      if (dash) {
        EXPECT_EQ(id[pos], '-');
      } else {
        EXPECT_NE(std::string("0123456789abcdef").find(id[pos]), std::string::npos) << id;
      }
    }
  }
}

// A clock the test moves by hand.
struct FakeClock {
  std::int64_t now = 1000;
  NanosecondClock Get() {
    // The returned clock captures this, so the FakeClock must outlive every stopwatch or timer
    // that uses it.
    return [this] { return now; };
  }
};

TEST(TimingTest, StopwatchGivesWholeMilliseconds) {
  FakeClock clock;
  Stopwatch watch(clock.Get());
  EXPECT_EQ(watch.ElapsedMilliseconds(), 0.0);
  clock.now += 1999900;  // 1.9999 ms
  // 1999900 ns is truncated to whole milliseconds, giving 1. Adding 100 reaches 2000000 ns, which
  // is exactly 2.
  EXPECT_EQ(watch.ElapsedMilliseconds(), 1.0);
  clock.now += 100;
  EXPECT_EQ(watch.ElapsedMilliseconds(), 2.0);
}

TEST(TimingTest, ScopedTimerReportsMicrosecondResolutionOnce) {
  FakeClock clock;
  int calls = 0;
  std::string label;
  double elapsed = -1;
  {
    ScopedTimer timer(
        "download",
        [&](const std::string& l, double ms) {
          ++calls;
          label = l;
          elapsed = ms;
        },
        clock.Get());
    clock.now += 1999900;
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(label, "download");
  // The callback runs once, when the timer leaves scope, with microsecond resolution: 1999900 ns
  // becomes 1999 µs, which is 1.999 ms.
  EXPECT_DOUBLE_EQ(elapsed, 1.999);
}

TEST(TimingTest, ScopedTimerSwallowsCallbackExceptionsAndAllowsNoCallback) {
  FakeClock clock;
  // The callback's exception does not escape the timer's destructor, and a null callback is
  // skipped.
  EXPECT_NO_THROW({ ScopedTimer timer("x", [](const std::string&, double) { throw std::runtime_error("no"); }, clock.Get()); });
  EXPECT_NO_THROW({ ScopedTimer timer("x", nullptr, clock.Get()); });
}

// The clock of every stopwatch and speed sample is the steady clock counted
// in nanoseconds: a reading lies between two readings of std::chrono's
// steady clock taken around it (a wall clock or another unit would not).
TEST(TimingTest, SteadyNanosecondsReadsTheSteadyClockInNanoseconds) {
  const auto ns = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  };
  const auto before = ns(std::chrono::steady_clock::now());
  const std::int64_t reading = SteadyNanoseconds();
  const auto after = ns(std::chrono::steady_clock::now());
  EXPECT_LE(before, reading);
  EXPECT_LE(reading, after);
}

}  // namespace
}  // namespace ravo
