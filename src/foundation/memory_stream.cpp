#include "foundation/memory_stream.h"

#include <algorithm>
#include <limits>

namespace ravo {

namespace {

const MemoryStreamBuf::pos_type kBadPosition(MemoryStreamBuf::off_type(-1));

}  // namespace

MemoryStreamBuf::MemoryStreamBuf(std::span<char> bytes)
    : begin_(bytes.data()), end_(bytes.data() + bytes.size()), writable_(true) {
  setg(begin_, begin_, end_);
  setp(begin_, end_);
}

// The get area needs non-const pointers; nothing writes through them while
// the buffer is read-only (there is no put area, and putting back only steps
// over a byte that already holds the character).
MemoryStreamBuf::MemoryStreamBuf(std::span<const char> bytes)
    : begin_(const_cast<char*>(bytes.data())), end_(begin_ + bytes.size()), writable_(false) {
  setg(begin_, begin_, end_);
}

MemoryStreamBuf::int_type MemoryStreamBuf::overflow(int_type /*c*/) { return traits_type::eof(); }

MemoryStreamBuf::int_type MemoryStreamBuf::pbackfail(int_type c) {
  if (gptr() == eback()) return traits_type::eof();
  if (traits_type::eq_int_type(c, traits_type::eof())) {
    gbump(-1);
    return traits_type::not_eof(c);
  }
  if (!traits_type::eq(traits_type::to_char_type(c), gptr()[-1])) return traits_type::eof();
  gbump(-1);
  return c;
}

MemoryStreamBuf::pos_type MemoryStreamBuf::seekoff(off_type offset, std::ios_base::seekdir direction,
                                                   std::ios_base::openmode which) {
  const bool read = (which & std::ios_base::in) != 0;
  const bool write = (which & std::ios_base::out) != 0;
  if ((!read && !write) || (write && !writable_)) return kBadPosition;
  const off_type size = end_ - begin_;
  // The target of one position; -1 when it leaves the range.
  auto target = [&](off_type current) -> off_type {
    off_type base = direction == std::ios_base::beg ? 0 : direction == std::ios_base::end ? size : current;
    if (offset < -base || offset > size - base) return -1;
    return base + offset;
  };
  const off_type readTarget = read ? target(gptr() - eback()) : 0;
  const off_type writeTarget = write ? target(pptr() - pbase()) : 0;
  if (readTarget < 0 || writeTarget < 0) return kBadPosition;
  if (read) setg(begin_, begin_ + readTarget, end_);
  if (write) {
    setp(begin_, end_);
    // pbump takes an int: a range beyond 2 GiB is reached in steps.
    for (off_type left = writeTarget; left > 0;) {
      const int step = static_cast<int>(std::min<off_type>(left, std::numeric_limits<int>::max()));
      pbump(step);
      left -= step;
    }
  }
  return pos_type(read ? readTarget : writeTarget);
}

MemoryStreamBuf::pos_type MemoryStreamBuf::seekpos(pos_type position, std::ios_base::openmode which) {
  return seekoff(off_type(position), std::ios_base::beg, which);
}

MemoryIStream::MemoryIStream(const void* data, std::size_t size)
    : std::istream(nullptr), buffer_(std::span<const char>(static_cast<const char*>(data), size)) {
  init(&buffer_);
}

}  // namespace ravo
