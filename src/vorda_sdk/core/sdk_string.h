// The library's text type: a NUL-terminated byte string (UTF-8 by
// convention) whose memory comes only from SdkAlloc/SdkFree. It grows to
// exactly the size asked (callers that build long texts reserve once), and its
// allocation flags can make every reallocation after the first one visible in
// the log, which is how code that must not allocate is watched.
//
// Not thread-safe: one owner at a time.
#pragma once

#include <cstdint>

namespace vorda {

// Allocation flags of SdkString and SdkVector (one byte, replaced as a whole).
inline constexpr std::uint8_t kAllocDone = 1;     // set by the object's first allocation
inline constexpr std::uint8_t kAllocLogged = 2;   // a later reallocation logs "<what> allocation!"
inline constexpr std::uint8_t kAllocAsserts = 4;  // a later reallocation logs the failed assertion "false"

namespace detail {
// Marks an allocation in `flags` and reports it when it is a reallocation
// the flags watch; `what` is "String" or "Vector".
void NoteAllocation(std::uint8_t& flags, const char* what);
}  // namespace detail

class SdkString {
 public:
  SdkString() = default;
  explicit SdkString(std::uint8_t flags) : flags_(flags) {}
  // A null text gives the empty string (no allocation).
  explicit SdkString(const char* text, std::uint8_t flags = 0);
  // Copies take the flags they are given, not the source's.
  SdkString(const SdkString& other, std::uint8_t flags = 0);
  SdkString(SdkString&& other) noexcept;
  SdkString& operator=(const SdkString& other);
  SdkString& operator=(SdkString&& other) noexcept;
  SdkString& operator=(const char* text);
  virtual ~SdkString();

  // Room for n characters plus the NUL: exactly n + 1 bytes when it grows.
  void reserve(std::uint32_t n);
  void append(const char* text);
  void append(const char* text, std::uint32_t length);
  // Takes the argument by value; its buffer goes with it.
  void append(SdkString text);
  // Frees the buffer; the string is empty and unallocated again.
  void release();

  // Never null: the empty text while nothing was allocated.
  const char* c_str() const { return data_ ? data_ : ""; }
  const char* data() const { return data_; }
  std::uint32_t length() const { return length_; }
  std::uint32_t capacity() const { return capacity_; }
  bool empty() const { return length_ == 0; }
  std::uint8_t flags() const { return flags_; }
  void setFlags(std::uint8_t flags) { flags_ = flags; }

  bool operator==(const char* text) const;
  bool operator==(const SdkString& other) const { return *this == other.c_str(); }

 private:
  void assign(const char* text, std::uint32_t length);

  std::uint8_t flags_ = 0;
  char* data_ = nullptr;
  std::uint32_t length_ = 0;
  std::uint32_t capacity_ = 0;
};

SdkString concat(const SdkString& a, const SdkString& b);
SdkString concat(const SdkString& a, const char* b);

// Decimal text of a number, as SdkFormatInt64 writes it.
SdkString ToSdkString(std::uint32_t value);
SdkString ToSdkString(std::int64_t value);

// Appends `id` to `out` with every byte outside A-Z a-z 0-9 - . _ ~ written
// as "%XX" (upper-case hex), so an id from the server or the caller can
// never add a path segment, a query or a fragment. Null appends nothing.
void AppendPercentEncoded(SdkString& out, const char* id);
SdkString PercentEncoded(const char* id);

}  // namespace vorda
