/*
 * Tests the library's small utilities: bounded text copy, compare and search, number parsing and
 * formatting, Base64, monotonic and elapsed time, and percentage sampling. Time tests route the
 * monotonic clock hook to FakeClock, so every reading is exact. Elapsed time and sampling keep
 * process-wide state that starts on first use, so those tests run their checks through a
 * death-test assertion in a newly started copy of the program. Sampling results are compared
 * against a linear congruential sequence that the test recomputes itself.
 */
#include "vorda_sdk/core/sdk_utils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "sdk_test_support.h"
#include "vorda_sdk/core/sdk_string.h"

namespace vorda {
namespace {

using test::FakeClock;
using test::LogRecorder;
using test::ScopedSdkHooks;

TEST(SdkTextTest, CopyWritesAtMostBoundCharactersAndOneNul) {
  struct Case {
    const char* source;
    std::uint32_t bound;
    std::string expected;  // the destination's first 6 bytes ('#' = untouched)
  } cases[] = {
      {"abc", 2, std::string("ab\0###", 6)},
      {"ab", 5, std::string("ab\0###", 6)},  // no padding after the NUL
      {"abc", 0, std::string("\0#####", 6)},
      {"abc", 3, std::string("abc\0##", 6)},
  };
  // Filling with '#' first shows which bytes the copy touched: for "abc" with bound 2 only "ab"
  // and a NUL change, and the rest stay '#'.
  for (const auto& c : cases) {
    char destination[6];
    std::memset(destination, '#', sizeof destination);
    EXPECT_EQ(SdkStrNCpy(destination, c.source, c.bound), destination);
    EXPECT_EQ(std::string(destination, 6), c.expected) << c.source << " bound " << c.bound;
  }
}

TEST(SdkTextTest, CompareSearchAndLength) {
  // Only the first 2 characters are compared, so the difference in the third is ignored.
  EXPECT_EQ(SdkStrNCmp("abc", "abd", 2), 0);
  // The result is exactly -1, 0 or 1, not a byte difference.
  EXPECT_EQ(SdkStrNCmp("abc", "abd", 3), -1);
  EXPECT_EQ(SdkStrNCmp("abd", "abc", 3), 1);
  // The shorter text's NUL compares below 'c', giving -1 even with a bound past both lengths.
  EXPECT_EQ(SdkStrNCmp("ab", "abc", 5), -1);
  EXPECT_EQ(SdkStrNCmp("abc", "xyz", 0), 0);
  EXPECT_EQ(SdkStrNCmp("\x80", "a", 1), -1) << "characters compare as signed bytes";

  const char* text = "a<b";
  EXPECT_EQ(SdkStrNStr(text, "<", 3), text + 1);
  // A bound of 2 stops before the '<' at index 2, so nothing is found.
  EXPECT_EQ(SdkStrNStr("ab<", "<", 2), nullptr);
  EXPECT_EQ(SdkStrNStr("abc", "bc", 2), nullptr) << "the needle must lie wholly within the bound";
  // An empty needle finds nothing, and neither does any search in an empty text.
  EXPECT_EQ(SdkStrNStr("abc", "", kSdkWholeText), nullptr);
  EXPECT_EQ(SdkStrNStr("", "a", kSdkWholeText), nullptr);

  // The length stops at the bound: 4 of the six characters.
  EXPECT_EQ(SdkStrNLen("abcdef", 4), 4u);
  EXPECT_EQ(SdkStrNLen("ab", kSdkWholeText), 2u);
  EXPECT_TRUE(SdkStrHasText("x"));
  EXPECT_FALSE(SdkStrHasText(""));
  EXPECT_FALSE(SdkStrHasText(nullptr));

  char buffer[5];
  // The 5-byte buffer holds four characters and the NUL, so "12-abcdef" is cut to "12-a"; the call
  // returns the buffer.
  EXPECT_STREQ(SdkSnprintf(buffer, sizeof buffer, "%d-%s", 12, "abcdef"), "12-a");
}

// Parsing reads leading digits and stops at the first other character, as "123abc" gives 123; 20
// digits always fail, as does a '-' followed by 19, and 19 digits fail when above the int64
// maximum.
TEST(SdkNumberTest, Parse64FollowsTheLengthRuleAndFailsOnOverflow) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t value;
  } cases[] = {
      {"123abc", true, 123},
      {"-42", true, -42},
      {"0", true, 0},
      {"9223372036854775807", true, std::numeric_limits<std::int64_t>::max()},  // 19 digits
      {"9223372036854775808", false, 0},   // 19 digits, above the largest value
      {"9999999999999999999", false, 0},   // 19 digits that would wrap
      {"12345678901234567890", false, 0},  // any 20 digits
      {"00000000000000000001", false, 0},
      {"-999999999999999999", true, -999999999999999999},  // 18 digits after '-'
      {"-1000000000000000000", false, 0},  // 19 digits after '-' are too long
      {"-", false, 0},
      {"", false, 0},
      {"x1", false, 0},
      {"+1", false, 0},
      {" 1", false, 0},
  };
  for (const auto& c : cases) {
    // Starting at 77 makes any write on failure visible.
    std::int64_t out = 77;
    EXPECT_EQ(SdkParseInt64(c.text, out), c.ok) << c.text;
    EXPECT_EQ(out, c.ok ? c.value : 77) << c.text << ": a failure leaves the output alone";
  }
}

TEST(SdkNumberTest, Parse32AcceptsOnlyTheUnsigned32BitRange) {
  struct Case {
    const char* text;
    bool ok;
    std::uint32_t stored;  // what `out` holds afterwards (from 77)
  } cases[] = {
      {"4294967295", true, 4294967295u},
      {"4294967296", false, 0},  // the low 32 bits are stored
      {"12x", true, 12},
      {"-1", false, 0xFFFFFFFFu},
      {"", false, 0},
      {"123456789012345678901", false, 77},  // too long: nothing stored
  };
  // Unlike Parse64, a failure here can still write: 4294967296 stores its low 32 bits (0), "-1"
  // stores 0xFFFFFFFF, and an empty text stores 0; only a text past the length limit leaves 77.
  for (const auto& c : cases) {
    std::uint32_t out = 77;
    EXPECT_EQ(SdkParseInt32(c.text, out), c.ok) << c.text;
    EXPECT_EQ(out, c.stored) << c.text;
  }
}

TEST(SdkNumberTest, FormatsEverySignedValueWhole) {
  struct Case {
    std::int64_t value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-7, "-7"},
      {1234567890, "1234567890"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    // 21 bytes fit the longest text, "-9223372036854775808" (20 characters), and its NUL.
    char buffer[21];
    SdkFormatInt64(c.value, buffer);
    EXPECT_STREQ(buffer, c.text);
    // ToSdkString produces the same text as a library string.
    EXPECT_STREQ(ToSdkString(c.value).c_str(), c.text);
  }
  EXPECT_STREQ(ToSdkString(std::uint32_t{4294967295u}).c_str(), "4294967295") << "widened without sign";
}

TEST(SdkBase64Test, DecodesPaddedAndUnpaddedText) {
  struct Case {
    const char* text;
    std::string bytes;
  } cases[] = {
      {"YWJj", "abc"},
      {"YWI=", "ab"},
      {"YQ==", "a"},
      {"YWI", "ab"},  // unpadded
      {"YQ", "a"},
      {"Y", ""},  // a single left-over character gives nothing
      {"=YWJj", ""},
      {"", ""},
      {"YWJjZGVm", "abcdef"},
      {"YW=Jj", "a"},  // decoding ends at the first '='
  };
  for (const auto& c : cases) {
    const std::uint32_t length = static_cast<std::uint32_t>(std::strlen(c.text));
    // Base64Decode takes no length, so it runs until the text ends or a '=' appears; the extra
    // 0xEE byte guards the end of the promised size.
    std::vector<std::uint8_t> out(Base64DecodedSize(length) + 1, 0xEE);
    const int written = Base64Decode(c.text, out.data());
    EXPECT_EQ(std::string(out.begin(), out.begin() + written), c.bytes) << c.text;
    EXPECT_LE(static_cast<std::uint32_t>(written), Base64DecodedSize(length)) << c.text;
    EXPECT_EQ(out[Base64DecodedSize(length)], 0xEE) << c.text << ": nothing written past the reserved size";
  }
  // Eight characters are two groups of four, giving 2 × 3 = 6 bytes.
  EXPECT_EQ(Base64DecodedSize(8), 6u);
  EXPECT_EQ(Base64DecodedSize(0), 0u);
  // Unpadded text of any length fits: n characters decode to at most 3n/4 bytes.
  for (std::uint32_t n = 0; n < 20; ++n) EXPECT_GE(Base64DecodedSize(n), n * 3 / 4) << n;
  // 4294967295 × 3 / 4, rounded up, is 3221225472 (0xC0000000), a product that a 32-bit n * 3
  // would overflow before reaching.
  EXPECT_EQ(Base64DecodedSize(0xFFFFFFFFu), 0xC0000000u) << "no wrap-around for huge lengths";
}

TEST(SdkBase64Test, EncodesPaddedTextThatDecodesBack) {
  struct Case {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},   {"foob", "Zm9vYg=="},  {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},  // the last two letters and a NUL byte
      {"\xfb\xff", "+/8="},
  };
  for (const auto& c : cases) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
    // The text is read as a C string and the last '#' must survive, so the size from
    // Base64EncodedSize has room for the NUL too: at least 5 for "Zg==".
    std::vector<char> out(Base64EncodedSize(c.bytes.size()) + 1, '#');
    // The return value is the text length without the NUL.
    EXPECT_EQ(Base64Encode(bytes, c.bytes.size(), out.data()), std::strlen(c.text)) << c.text;
    EXPECT_STREQ(out.data(), c.text);
    EXPECT_EQ(out.back(), '#') << c.text << ": nothing written past the reserved size";
    std::vector<std::uint8_t> decoded(Base64DecodedSize(static_cast<std::uint32_t>(std::strlen(c.text))) + 1);
    const int written = Base64Decode(out.data(), decoded.data());
    EXPECT_EQ(std::string(decoded.begin(), decoded.begin() + written), c.bytes) << c.text;
  }
}

TEST(SdkTimeTest, MonotonicTimeInEachUnitAndForeignUnits) {
  SdkHooks hooks;
  hooks.monotonicNanoseconds = &FakeClock::Now;
  ScopedSdkHooks scoped(hooks);
  FakeClock::Set(12'345'678'999);
  EXPECT_EQ(GetMonotonicTime(SdkTimeUnit::Microseconds), 12'345'678);
  EXPECT_EQ(GetMonotonicTime(SdkTimeUnit::Milliseconds), 12'345);
  EXPECT_EQ(GetMonotonicTime(SdkTimeUnit::Seconds), 12);
  EXPECT_TRUE(LogRecorder::Lines().empty());
  // An unknown unit falls back to microseconds, as 12'345'678 shows, and each of the two calls
  // logs "0" at error level.
  for (int unit : {3, -1, 1000}) {
    LogRecorder::Clear();
    EXPECT_EQ(GetMonotonicTime(static_cast<SdkTimeUnit>(unit)), 12'345'678) << unit;
    EXPECT_GE(GetElapsedTime(static_cast<SdkTimeUnit>(unit)), 0);
    EXPECT_EQ(LogRecorder::Lines(), (std::vector<test::LogLine>{{kSdkLogError, "0"}, {kSdkLogError, "0"}})) << unit;
  }
}

// Runs `check` in a freshly started copy of this test program, where the
// process-wide sampling state and elapsed-time origin are still untouched.
void ExpectInFreshProcess(bool (*check)()) {
  // The threadsafe style runs the check in a newly started copy of the test binary rather than a
  // plain fork, so the library's statics begin untouched.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 0 means check returned true; the empty pattern accepts any output.
  EXPECT_EXIT(std::exit(check() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// In a fresh process: the library's clock becomes the fake one, at `nanoseconds`.
void UseFakeClockAt(std::int64_t nanoseconds) {
  SdkHooks hooks;
  hooks.monotonicNanoseconds = &FakeClock::Now;
  // Only the monotonic clock is set; every other hook keeps what a default SdkHooks holds.
  InstallSdkHooks(hooks);
  FakeClock::Set(nanoseconds);
}

TEST(SdkTimeTest, ElapsedTimeCountsFromTheFirstCall) {
  ExpectInFreshProcess([] {
    UseFakeClockAt(50'000'000'000);
    // The first call fixes the origin, so it reads 0; 2.5 s later whole seconds truncate to 2.
    bool ok = GetElapsedTime(SdkTimeUnit::Seconds) == 0;
    FakeClock::Advance(2'500'000'000);
    ok = ok && GetElapsedTime(SdkTimeUnit::Seconds) == 2 && GetElapsedTime(SdkTimeUnit::Milliseconds) == 2500 &&
         GetElapsedTime(SdkTimeUnit::Microseconds) == 2'500'000;
    return ok;
  });
}

TEST(SdkTimeTest, RacingFirstCallsAgreeOnOneOrigin) {
  ExpectInFreshProcess([] {
    UseFakeClockAt(7'000'000'000);
    std::vector<std::thread> threads;
    std::atomic<bool> allZero{true};
    for (int i = 0; i < 8; ++i) {
      // All eight first calls see the same fake time and must read 0; after 1000 ns a single
      // origin gives exactly 1 µs.
      threads.emplace_back([&] {
        if (GetElapsedTime(SdkTimeUnit::Microseconds) != 0) allZero = false;
      });
    }
    for (auto& t : threads) t.join();
    FakeClock::Advance(1000);
    return allZero && GetElapsedTime(SdkTimeUnit::Microseconds) == 1;
  });
}

// The generator's reference sequence of draws (modulo 100), from state 1.
std::vector<std::uint32_t> ReferenceDraws(std::size_t count) {
  std::vector<std::uint32_t> draws;
  std::uint32_t state = 1;
  for (std::size_t i = 0; i < count; ++i) {
    // One step in unsigned 32-bit arithmetic, wrapping modulo 2^32; bits 16 to 30 of the state
    // form the draw, reduced modulo 100.
    state = state * 1103515245u + 12345u;
    draws.push_back(((state >> 16) & 0x7FFFu) % 100);
  }
  return draws;
}

TEST(SdkSamplingTest, AFreshProcessDrawsTheFixedSequence) {
  ExpectInFreshProcess([] {
    const auto reference = ReferenceDraws(200);
    // The recomputed first two draws are checked before the library is touched, so a wrong
    // reference fails here rather than later.
    if (reference[0] != 38 || reference[1] != 58) return false;
    // 50 samples at 38 and not at 58; 0 never samples and 100 always does.
    if (!ShouldSample(50) || ShouldSample(50)) return false;
    for (std::size_t i = 2; i < reference.size(); ++i) {
      // From index 2 the percent rotates through 50, 0 and 100, and a sample is expected exactly
      // when the draw is below the percent.
      const std::uint32_t percent = static_cast<std::uint32_t>(i % 3 == 0 ? 0 : i % 3 == 1 ? 100 : 50);
      const bool expected = reference[i] < percent;
      if (ShouldSample(percent) != expected) return false;
    }
    return true;
  });
}

TEST(SdkSamplingTest, ConcurrentDrawsNeitherRepeatNorLoseAState) {
  ExpectInFreshProcess([] {
    constexpr int kThreads = 4;
    constexpr int kDrawsEach = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([] {
        // The results are ignored; only the number of states consumed matters.
        for (int i = 0; i < kDrawsEach; ++i) ShouldSample(50);
      });
    }
    for (auto& t : threads) t.join();
    // Exactly kThreads * kDrawsEach states were used: the next 64 draws are
    // the reference sequence's next 64 (a lost or repeated state shifts them).
    const auto reference = ReferenceDraws(kThreads * kDrawsEach + 64);
    // A percent just above the draw must sample and one equal to it must not.
    for (std::size_t i = kThreads * kDrawsEach; i + 1 < reference.size(); i += 2) {
      // Each pass consumes two library draws, for indexes i and i + 1, so the 64 extra reference
      // draws cover 32 passes.
      if (!ShouldSample(reference[i] + 1) || ShouldSample(reference[i + 1])) return false;
    }
    return true;
  });
}

}  // namespace
}  // namespace vorda
