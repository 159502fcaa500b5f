/*
 * Implements the library's small helpers without the C string functions. Allocation goes through
 * the hooks, text routines stop at a NUL or after n characters, and base64 uses the standard
 * alphabet. Time is read from the monotonic clock hook in microseconds and then converted to the
 * asked unit. Both integer parsers share one bounded decimal reading and one two's complement
 * step. Only the elapsed-time origin and the sampling state persist between calls, each held in an
 * atomic updated by compare-and-exchange.
 */
#include "vorda_sdk/core/sdk_utils.h"

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <limits>

#include "vorda_sdk/core/sdk_hooks.h"

namespace vorda {

void* SdkAlloc(std::size_t size) { return detail::HookAlloc(size); }

bool SdkFree(void* memory) {
  // A null pointer never reaches the free hook.
  if (!memory) return false;
  detail::HookFree(memory);
  return true;
}

std::uint32_t SdkStrNLen(const char* text, std::uint32_t n) {
  if (!text) return 0;
  std::uint32_t length = 0;
  while (length < n && text[length] != '\0') ++length;
  return length;
}

char* SdkStrNCpy(char* destination, const char* source, std::uint32_t n) {
  for (std::uint32_t i = 0; i < n; ++i) {
    destination[i] = source[i];
    // Stops right after copying the NUL: the rest of the destination keeps its old contents.
    if (source[i] == '\0') return destination;
  }
  destination[n] = '\0';
  return destination;
}

int SdkStrNCmp(const char* a, const char* b, std::uint32_t n) {
  for (std::uint32_t i = 0; i < n; ++i) {
    // Signed comparison puts bytes of 0x80 and above before every ASCII character; an n of 0
    // compares nothing and gives 0.
    auto ca = static_cast<signed char>(a[i]);
    auto cb = static_cast<signed char>(b[i]);
    if (ca != cb) return ca > cb ? 1 : -1;
    if (ca == '\0') return 0;
  }
  return 0;
}

const char* SdkStrNStr(const char* text, const char* needle, std::uint32_t n) {
  if (!SdkStrHasText(text) || !SdkStrHasText(needle)) return nullptr;
  const std::uint32_t length = SdkStrNLen(text, n);
  const std::uint32_t needleLength = SdkStrNLen(needle, kSdkWholeText);
  if (needleLength > length) return nullptr;
  // With length 5 and a 3-character needle only starts 0, 1 and 2 are tried, so a match ending
  // past the n-th character is never reported.
  for (std::uint32_t start = 0; start + needleLength <= length; ++start) {
    std::uint32_t i = 0;
    while (i < needleLength && text[start + i] == needle[i]) ++i;
    if (i == needleLength) return text + start;
  }
  return nullptr;
}

bool SdkStrHasText(const char* text) { return text && text[0] != '\0'; }

char* SdkSnprintf(char* buffer, std::size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The count vsnprintf returns is dropped; the caller gets back only the buffer.
  std::vsnprintf(buffer, size, format, args);
  va_end(args);
  return buffer;
}

void SdkFormatInt64(std::int64_t value, char* buffer) {
  if (value == 0) {
    buffer[0] = '0';
    buffer[1] = '\0';
    return;
  }
  // The magnitude in unsigned arithmetic, so the most negative value keeps all its digits.
  const bool negative = value < 0;
  // For -120: magnitude 120, three digits, the NUL at index 4, digits written from index 3 down to
  // 1, then '-' at index 0.
  const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  int digits = 0;
  for (std::uint64_t rest = magnitude; rest != 0; rest /= 10) ++digits;
  const int start = negative ? 1 : 0;
  buffer[start + digits] = '\0';
  std::uint64_t rest = magnitude;
  for (int i = start + digits - 1; i >= start; --i) {
    buffer[i] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  }
  if (negative) buffer[0] = '-';
}

namespace {

// The sign, the digits and the character that stopped the reading may take
// at most this many characters.
constexpr int kMaxNumberCharacters = 20;

struct DecimalReading {
  bool negative = false;
  bool lengthOk = false;
  int digits = 0;
  std::uint64_t magnitude = 0;
};

DecimalReading ReadDecimal(const char* text) {
  DecimalReading reading;
  if (!text) return reading;
  int consumed = 0;
  const char* p = text;
  if (*p == '-') {
    reading.negative = true;
    ++p;
    ++consumed;
  }
  // Reading stops as soon as the text is too long, so the accumulator never wraps.
  while (*p >= '0' && *p <= '9' && consumed < kMaxNumberCharacters) {
    reading.magnitude = reading.magnitude * 10 + static_cast<std::uint64_t>(*p - '0');
    ++reading.digits;
    ++p;
    ++consumed;
  }
  // For "12x" the loop ends with consumed 2; counting the 'x' gives 3, with digits 2 and magnitude
  // 12.
  ++consumed;  // the stopping character, NUL included
  // Nineteen digits count 20 together with their stopping character and pass; twenty digits count
  // 21 and fail.
  reading.lengthOk = consumed <= kMaxNumberCharacters;
  return reading;
}

std::uint64_t SignedBits(const DecimalReading& reading) {
  // Negates in unsigned arithmetic: a negative 5 gives 2^64 - 5, whose bits read as -5 once cast
  // to a signed 64-bit integer.
  return reading.negative ? 0 - reading.magnitude : reading.magnitude;
}

}  // namespace

bool SdkParseInt64(const char* text, std::int64_t& out) {
  const DecimalReading reading = ReadDecimal(text);
  if (!reading.lengthOk || reading.digits == 0) return false;
  // A negative value may reach 2^63, the magnitude of the most negative signed 64-bit number.
  const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (reading.negative ? 1 : 0);
  if (reading.magnitude > limit) return false;
  out = static_cast<std::int64_t>(SignedBits(reading));
  return true;
}

bool SdkParseInt32(const char* text, std::uint32_t& out) {
  const DecimalReading reading = ReadDecimal(text);
  if (!reading.lengthOk) return false;
  const std::uint64_t value = SignedBits(reading);
  // Stored before the range check, so a rejected value still leaves its low 32 bits in out.
  out = static_cast<std::uint32_t>(value);
  // Any negative non-zero value sets the high 32 bits and fails, while "-0" passes as 0.
  return reading.digits > 0 && (value >> 32) == 0;
}

std::uint32_t Base64DecodedSize(std::uint32_t n) {
  // Widened so an n near the 32-bit limit cannot wrap; 6 characters give (6 + 3) / 4 * 3 = 6
  // bytes, more than the 4 they decode to.
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(n) + 3) / 4 * 3);
}

namespace {

constexpr const char* kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::uint8_t, 256> MakeBase64Table() {
  std::array<std::uint8_t, 256> table{};  // '=' and foreign characters stay 0
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
  return table;
}

constexpr std::array<std::uint8_t, 256> kBase64Table = MakeBase64Table();

}  // namespace

int Base64Decode(const char* text, std::uint8_t* out) {
  if (!text || text[0] == '=') return 0;
  std::uint8_t group[4];
  int inGroup = 0;
  int written = 0;
  for (const char* p = text; *p != '\0' && *p != '='; ++p) {
    group[inGroup++] = kBase64Table[static_cast<unsigned char>(*p)];
    if (inGroup == 4) {
      out[written++] = static_cast<std::uint8_t>(group[0] << 2 | group[1] >> 4);
      out[written++] = static_cast<std::uint8_t>(group[1] << 4 | group[2] >> 2);
      out[written++] = static_cast<std::uint8_t>(group[2] << 6 | group[3]);
      inGroup = 0;
    }
  }
  // A leftover pair of characters yields one byte and a trio yields two; a single leftover
  // character yields nothing.
  if (inGroup >= 2) out[written++] = static_cast<std::uint8_t>(group[0] << 2 | group[1] >> 4);
  if (inGroup == 3) out[written++] = static_cast<std::uint8_t>(group[1] << 4 | group[2] >> 2);
  return written;
}

// Four bytes need two groups: (4 + 2) / 3 * 4 = 8 characters, plus 1 for the NUL.
std::size_t Base64EncodedSize(std::size_t n) { return (n + 2) / 3 * 4 + 1; }

std::size_t Base64Encode(const std::uint8_t* bytes, std::size_t size, char* out) {
  std::size_t written = 0;
  for (std::size_t i = 0; i < size; i += 3) {
    const std::size_t left = size - i;
    const std::uint32_t group = static_cast<std::uint32_t>(bytes[i]) << 16 |
                                (left > 1 ? static_cast<std::uint32_t>(bytes[i + 1]) << 8 : 0) |
                                (left > 2 ? bytes[i + 2] : 0);
    out[written++] = kBase64Alphabet[group >> 18 & 0x3F];
    out[written++] = kBase64Alphabet[group >> 12 & 0x3F];
    // The last group of a 4-byte input has left 1, so it ends in two '='; a left of 2 gives one.
    out[written++] = left > 1 ? kBase64Alphabet[group >> 6 & 0x3F] : '=';
    out[written++] = left > 2 ? kBase64Alphabet[group & 0x3F] : '=';
  }
  out[written] = '\0';
  return written;
}

namespace {

std::int64_t FromMicroseconds(std::int64_t microseconds, SdkTimeUnit unit) {
  switch (unit) {
    case SdkTimeUnit::Microseconds: return microseconds;
    // Integer division truncates, so 1999 microseconds read as 1 millisecond.
    case SdkTimeUnit::Milliseconds: return microseconds / 1000;
    case SdkTimeUnit::Seconds: return microseconds / 1000000;
  }
  SdkAssertFailed("0");
  return microseconds;
}

// The smallest int64 marks an origin not yet set.
constexpr std::int64_t kOriginUnset = std::numeric_limits<std::int64_t>::min();
std::atomic<std::int64_t> g_elapsedOrigin{kOriginUnset};
std::atomic<std::uint32_t> g_samplingState{1};

}  // namespace

std::int64_t GetMonotonicTime(SdkTimeUnit unit) {
  return FromMicroseconds(SdkMonotonicNanoseconds() / 1000, unit);
}

std::int64_t GetElapsedTime(SdkTimeUnit unit) {
  const std::int64_t now = SdkMonotonicNanoseconds() / 1000;
  // A failed compare-and-exchange below writes the winning origin into `origin`, so every caller
  // ends up measuring from the same origin.
  std::int64_t origin = g_elapsedOrigin.load();
  // The first caller fixes the origin; a racing caller adopts the winner's.
  if (origin == kOriginUnset && g_elapsedOrigin.compare_exchange_strong(origin, now)) origin = now;
  // A caller that read the clock just before the winner would see a little below zero.
  const std::int64_t elapsed = now > origin ? now - origin : 0;
  return FromMicroseconds(elapsed, unit);
}

bool ShouldSample(std::uint32_t percent) {
  std::uint32_t state = g_samplingState.load(std::memory_order_relaxed);
  std::uint32_t next;
  // On failure compare_exchange_weak reloads state and the step is recomputed from that fresh
  // value, so each success advances the shared state exactly one step.
  do {
    next = state * 1103515245u + 12345u;
  } while (!g_samplingState.compare_exchange_weak(state, next, std::memory_order_relaxed));
  // Bits 16 to 30 give a draw from 0 to 32767. From start state 1 the first next is 1103527590,
  // whose draw 16838 leaves 38, so percent 39 or more samples it. Percent 0 never samples and 100
  // or more always does.
  const std::uint32_t draw = (next >> 16) & 0x7FFFu;
  return draw % 100 < percent;
}

}  // namespace vorda
