// The library's own small foundation: memory, bounded text over 8-bit
// NUL-terminated strings, decimal numbers, base64, monotonic time and the
// sampling draw. Every other part of the library uses these instead of the
// C library, so memory and time always come through the program's hooks.
//
// Everything here is thread-safe; only GetElapsedTime and ShouldSample keep
// process-wide state, both advanced atomically.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace vorda {

// `size` bytes from the allocation hook (not cleared). Exhaustion throws
// std::bad_alloc; callers never test for null.
void* SdkAlloc(std::size_t size);
// Returns memory from SdkAlloc; true, or false (nothing freed) for null.
bool SdkFree(void* memory);

// Constructs a T in SdkAlloc memory / destroys it and returns the memory.
template <typename T, typename... Args>
T* SdkNew(Args&&... args) {
  void* memory = SdkAlloc(sizeof(T));
  try {
    return new (memory) T(std::forward<Args>(args)...);
  } catch (...) {
    SdkFree(memory);
    throw;
  }
}
// Through a base pointer the whole object's memory is returned.
template <typename T>
void SdkDelete(T* object) {
  if (!object) return;
  void* memory;
  if constexpr (std::is_polymorphic_v<T>) {
    memory = dynamic_cast<void*>(object);
  } else {
    memory = object;
  }
  object->~T();
  SdkFree(memory);
}

// Pass as `n` to take the whole text.
inline constexpr std::uint32_t kSdkWholeText = 0xFFFFFFFFu;

// Characters before the first NUL, at most n.
std::uint32_t SdkStrNLen(const char* text, std::uint32_t n);
// Copies up to n characters of `source` including its NUL; when n characters
// were copied without a NUL, writes one at destination[n] (so the destination
// holds n + 1 bytes). Never pads. Gives `destination`.
char* SdkStrNCpy(char* destination, const char* source, std::uint32_t n);
// Compares at most n characters as signed 8-bit values: 0, 1 or -1.
int SdkStrNCmp(const char* a, const char* b, std::uint32_t n);
// The first `needle` lying wholly within the first n characters of `text`;
// null when not found or when either text is empty.
const char* SdkStrNStr(const char* text, const char* needle, std::uint32_t n);
// Non-null and not empty.
bool SdkStrHasText(const char* text);
// snprintf rules: cut to size - 1 characters, NUL-terminated when size > 0.
[[gnu::format(printf, 3, 4)]] char* SdkSnprintf(char* buffer, std::size_t size, const char* format, ...);

// Decimal text of `value` into `buffer` (21 bytes), the most negative value included.
void SdkFormatInt64(std::int64_t value, char* buffer);
// An optional '-' then digits, ending at the first non-digit. False without a
// digit, when the text runs past 19 digits (18 after a '-'), or when the value
// does not fit a signed 64-bit integer; `out` is written only on success.
bool SdkParseInt64(const char* text, std::int64_t& out);
// The same reading; true for 0..4294967295. Unless the text is too long, the
// low 32 bits are stored even when the value does not fit.
bool SdkParseInt32(const char* text, std::uint32_t& out);

// Room for the bytes of n characters of base64, padded or not (rounds up).
std::uint32_t Base64DecodedSize(std::uint32_t n);
// Decodes standard-alphabet text up to its NUL or first '=' into `out`;
// characters outside the alphabet count as 0. Gives the bytes written.
int Base64Decode(const char* text, std::uint8_t* out);
// Room for the padded base64 text of n bytes and its NUL.
std::size_t Base64EncodedSize(std::size_t n);
// Writes the padded standard-alphabet text of `size` bytes and a NUL into
// `out` (Base64EncodedSize(size) bytes); gives the text's length.
std::size_t Base64Encode(const std::uint8_t* bytes, std::size_t size, char* out);

enum class SdkTimeUnit : int { Microseconds = 0, Milliseconds = 1, Seconds = 2 };

// The monotonic clock (the clock hook) in `unit`, truncated. Another unit
// logs the assertion "0" and gives microseconds.
std::int64_t GetMonotonicTime(SdkTimeUnit unit);
// Monotonic time since the process's first call (which gives 0).
std::int64_t GetElapsedTime(SdkTimeUnit unit);

// One draw of the process-wide linear congruential generator (state 1 at
// start): true when the draw modulo 100 is below `percent`. Draws from
// several threads each advance the state once; none is lost or repeated.
bool ShouldSample(std::uint32_t percent);

}  // namespace vorda
