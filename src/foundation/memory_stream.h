// A stream buffer over bytes the caller owns, and an input stream that owns
// such a buffer: the vault hands a cipher text to the zip library through
// them without copying it into a string stream first.
//
// The range never grows or moves: reads run from its start to its end,
// writes overwrite it from its start and fail at its end. Not thread-safe;
// the caller keeps the bytes alive and unchanged in size while it is used.
#pragma once

#include <cstddef>
#include <istream>
#include <span>
#include <streambuf>

namespace ravo {

class MemoryStreamBuf : public std::streambuf {
 public:
  // Reads and writes `bytes`.
  explicit MemoryStreamBuf(std::span<char> bytes);
  // Reads `bytes`; every write fails.
  explicit MemoryStreamBuf(std::span<const char> bytes);
  MemoryStreamBuf(const MemoryStreamBuf&) = delete;
  MemoryStreamBuf& operator=(const MemoryStreamBuf&) = delete;

 protected:
  // A write past the end of the range fails (eof).
  int_type overflow(int_type c) override;
  // Putting back is allowed only over the byte just read when it equals `c`
  // (or for eof, which steps back without a character); else eof.
  int_type pbackfail(int_type c) override;
  // Moves the read and/or write position (`which`) from the start, the
  // current position or the end. A target outside [0, size] moves nothing
  // and answers -1; so does a write position on a read-only buffer.
  pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override;
  pos_type seekpos(pos_type position, std::ios_base::openmode which) override;

 private:
  char* begin_;
  char* end_;
  bool writable_;
};

// An input stream over bytes the caller owns.
class MemoryIStream : public std::istream {
 public:
  MemoryIStream(const void* data, std::size_t size);
  MemoryIStream(const MemoryIStream&) = delete;
  MemoryIStream& operator=(const MemoryIStream&) = delete;

 private:
  MemoryStreamBuf buffer_;
};

}  // namespace ravo
