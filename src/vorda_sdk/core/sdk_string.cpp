/*
 * Implements the SdkString text type and its helpers. Every buffer comes from SdkAlloc through
 * reserve, the one place that grows memory and reports it to NoteAllocation. assign and append
 * copy bytes with the bounded SdkStrN functions and keep the buffer NUL-terminated at length_. An
 * unallocated string has a null buffer and reads as the empty text through c_str. concat and
 * AppendPercentEncoded work out the final length first and reserve once, so their appends fit
 * without growing again.
 */
#include "vorda_sdk/core/sdk_string.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "vorda_sdk/core/sdk_hooks.h"
#include "vorda_sdk/core/sdk_utils.h"

namespace vorda {

namespace detail {

// The first call on a flags byte only sets kAllocDone; each later call reports through the log or
// the assertion hook, depending on which of the other two bits are set.
void NoteAllocation(std::uint8_t& flags, const char* what) {
  if (flags & kAllocDone) {
    if (flags & kAllocLogged) SdkLogPrintf(kSdkLogError, "%s allocation!", what);
    if (flags & kAllocAsserts) SdkAssertFailed("false");
  }
  flags |= kAllocDone;
}

}  // namespace detail

// The text is measured up to its NUL; a null text leaves the buffer unallocated.
SdkString::SdkString(const char* text, std::uint8_t flags) : flags_(flags) {
  if (text) assign(text, SdkStrNLen(text, kSdkWholeText));
}

SdkString::SdkString(const SdkString& other, std::uint8_t flags) : flags_(flags) {
  assign(other.c_str(), other.length_);
}

// The flags travel with the buffer; the source keeps its own flags but holds no buffer afterwards.
SdkString::SdkString(SdkString&& other) noexcept
    : flags_(other.flags_),
      data_(std::exchange(other.data_, nullptr)),
      length_(std::exchange(other.length_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SdkString& SdkString::operator=(const SdkString& other) {
  if (this != &other) assign(other.c_str(), other.length_);
  return *this;
}

// This string keeps its own flags; only the buffer, length and capacity change hands.
SdkString& SdkString::operator=(SdkString&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    length_ = std::exchange(other.length_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

SdkString& SdkString::operator=(const char* text) {
  assign(text ? text : "", text ? SdkStrNLen(text, kSdkWholeText) : 0);
  return *this;
}

SdkString::~SdkString() { release(); }

void SdkString::reserve(std::uint32_t n) {
  // Computed in 64 bits, so an n of 0xFFFFFFFF gives 2^32 instead of wrapping to 0; an n of 5
  // makes the buffer exactly 6 bytes.
  const std::uint64_t bytes = static_cast<std::uint64_t>(n) + 1;
  if (capacity_ >= bytes) return;
  if (bytes > 0xFFFFFFFFu) throw std::bad_alloc();  // the length field could not describe it
  // Only an actual growth is noted: a reserve that already fits returns above without touching the
  // flags.
  detail::NoteAllocation(flags_, "String");
  char* grown = static_cast<char*>(SdkAlloc(bytes));
  if (length_ > 0) std::memcpy(grown, data_, length_);
  grown[length_] = '\0';
  SdkFree(data_);
  data_ = grown;
  capacity_ = static_cast<std::uint32_t>(bytes);
}

void SdkString::assign(const char* text, std::uint32_t length) {
  if (length == 0) {
    // An empty text needs no memory; an existing buffer just becomes empty.
    if (data_) data_[0] = '\0';
    length_ = 0;
    return;
  }
  // A text inside this buffer never moves here: it is shorter than the capacity.
  reserve(length);
  if (text != data_) SdkStrNCpy(data_, text, length);
  // Measured again from the copy, so a text holding a NUL before `length` ends the string there.
  length_ = SdkStrNLen(data_, length);
  data_[length_] = '\0';
}

void SdkString::append(const char* text) {
  if (text) append(text, SdkStrNLen(text, kSdkWholeText));
}

void SdkString::append(const char* text, std::uint32_t length) {
  if (!text || length == 0) return;
  // Appending a piece of this very string: find it again after a reallocation.
  const bool inside = data_ && text >= data_ && text < data_ + capacity_;
  const std::size_t offset = inside ? static_cast<std::size_t>(text - data_) : 0;
  // A sum beyond 32 bits is clamped to 0xFFFFFFFF, which reserve then rejects with std::bad_alloc.
  reserve(static_cast<std::uint32_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(length_) + length, 0xFFFFFFFFu)));
  if (inside) text = data_ + offset;
  SdkStrNCpy(data_ + length_, text, length);
  length_ += SdkStrNLen(data_ + length_, length);
  data_[length_] = '\0';
}

void SdkString::append(SdkString text) { append(text.c_str(), text.length_); }

void SdkString::release() {
  SdkFree(data_);
  data_ = nullptr;
  length_ = 0;
  capacity_ = 0;
}

bool SdkString::operator==(const char* text) const {
  // Compares up to the first NUL, so a null argument equals an empty or unallocated string.
  return SdkStrNCmp(c_str(), text ? text : "", kSdkWholeText) == 0;
}

SdkString concat(const SdkString& a, const SdkString& b) {
  SdkString result;
  // The sum is tested in 64 bits; two empty inputs skip the reserve and give a result with no
  // buffer at all.
  if (a.length() + static_cast<std::uint64_t>(b.length()) > 0) result.reserve(a.length() + b.length());
  result.append(a.c_str(), a.length());
  result.append(b.c_str(), b.length());
  return result;
}

SdkString concat(const SdkString& a, const char* b) {
  SdkString result;
  // A null b measures 0 and then appends nothing.
  const std::uint32_t length = SdkStrNLen(b, kSdkWholeText);
  if (a.length() + static_cast<std::uint64_t>(length) > 0) result.reserve(a.length() + length);
  result.append(a.c_str(), a.length());
  result.append(b, length);
  return result;
}

// Every 32-bit unsigned value fits a signed 64-bit one, so the widening keeps the number positive.
SdkString ToSdkString(std::uint32_t value) { return ToSdkString(static_cast<std::int64_t>(value)); }

SdkString ToSdkString(std::int64_t value) {
  char scratch[32];
  SdkFormatInt64(value, scratch);
  return SdkString(scratch);
}

namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

void AppendPercentEncoded(SdkString& out, const char* id) {
  if (!id) return;
  std::uint32_t encodedLength = 0;
  // One byte per kept character and three per escape: for "a b" that is 1 + 3 + 1 = 5.
  for (const char* p = id; *p != '\0'; ++p) encodedLength += IsUnreserved(static_cast<unsigned char>(*p)) ? 1 : 3;
  // One growth at most: a reserved URL keeps its buffer.
  out.reserve(out.length() + encodedLength);
  constexpr char kHex[] = "0123456789ABCDEF";
  for (const char* p = id; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (IsUnreserved(c)) {
      out.append(p, 1);
    } else {
      // The high and low nibble pick the two hex digits, so a space, 0x20, becomes %20.
      const char escaped[3] = {'%', kHex[c >> 4], kHex[c & 0x0F]};
      out.append(escaped, 3);
    }
  }
}

SdkString PercentEncoded(const char* id) {
  SdkString out;
  AppendPercentEncoded(out, id);
  return out;
}

}  // namespace vorda
