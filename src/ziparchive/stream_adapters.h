// The plain stream adapters that all zip data moves through: a read window
// into another input stream, an input stream that keeps the CRC-32 of what
// was read through it, a sink that drops everything, and a chunked copy.
// Nothing here throws except allocation failures; a failing base stream
// shows as end of data on the adapter.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <streambuf>
#include <vector>

namespace ziparchive {

inline constexpr std::size_t kStreamBufferSize = 0x8000;
inline constexpr std::size_t kCopyChunkSize = 1048576;
inline constexpr std::uint32_t kWindowToEnd = 0xFFFFFFFF;

// Read-only window [start, start + length) of a base stream (not owned; it
// must outlive the window). Every refill seeks the base first, so several
// windows over one base can be read in turn. No seeking, no put area.
template <class CharT, class Traits = std::char_traits<CharT>>
class sub_streambuf : public std::basic_streambuf<CharT, Traits> {
 public:
  using base_type = std::basic_streambuf<CharT, Traits>;
  using int_type = typename base_type::int_type;
  using pos_type = typename base_type::pos_type;
  using off_type = typename base_type::off_type;

  sub_streambuf(std::basic_istream<CharT, Traits>& base, pos_type start, std::uint32_t length)
      : base_(base),
        current_(start),
        end_(static_cast<off_type>(start) + static_cast<off_type>(length)),
        buffer_(new CharT[kStreamBufferSize]) {}

 protected:
  int_type underflow() override {
    if (this->gptr() < this->egptr()) return Traits::to_int_type(*this->gptr());
    const off_type current = static_cast<off_type>(current_);
    if (current >= end_) return Traits::eof();
    // A previous short read leaves the shared base at end of file; clear it
    // so that this window's seek is not refused.
    base_.clear();
    base_.seekg(current_);
    if (base_.fail()) {
      base_.clear();
      return Traits::eof();
    }
    const auto want = static_cast<std::streamsize>(
        std::min<off_type>(end_ - current, static_cast<off_type>(kStreamBufferSize)));
    base_.read(buffer_.get(), want);
    const std::streamsize got = base_.gcount();
    base_.clear();
    if (got <= 0) return Traits::eof();
    current_ = static_cast<pos_type>(current + got);
    this->setg(buffer_.get(), buffer_.get(), buffer_.get() + got);
    return Traits::to_int_type(*this->gptr());
  }

 private:
  std::basic_istream<CharT, Traits>& base_;
  pos_type current_;
  off_type end_;
  std::unique_ptr<CharT[]> buffer_;
};

// An input stream that owns one window over `base`.
template <class CharT, class Traits = std::char_traits<CharT>>
class basic_isubstream : public std::basic_istream<CharT, Traits> {
 public:
  using pos_type = typename Traits::pos_type;
  basic_isubstream(std::basic_istream<CharT, Traits>& base, pos_type start, std::uint32_t length)
      : std::basic_istream<CharT, Traits>(nullptr), buf_(base, start, length) {
    this->init(&buf_);
  }

 private:
  sub_streambuf<CharT, Traits> buf_;
};

// Input buffer over a source stream (not owned) that keeps the CRC-32 of
// exactly the bytes handed out to the reader. The CRC of the bytes consumed
// from the get area is folded in lazily, which gives the same value as
// counting byte by byte without a refill per byte.
template <class CharT, class Traits = std::char_traits<CharT>>
class crc32_streambuf : public std::basic_streambuf<CharT, Traits> {
  static_assert(sizeof(CharT) == 1, "CRC-32 is defined over bytes");

 public:
  using base_type = std::basic_streambuf<CharT, Traits>;
  using int_type = typename base_type::int_type;

  explicit crc32_streambuf(std::basic_istream<CharT, Traits>& source) : source_(source) {
    this->setg(buffer_, buffer_, buffer_);
  }

  std::uint32_t get_crc32() {
    Fold();
    return crc_;
  }

 protected:
  int_type underflow() override {
    if (this->gptr() < this->egptr()) return Traits::to_int_type(*this->gptr());
    Fold();
    source_.read(buffer_, sizeof buffer_);
    const std::streamsize got = source_.gcount();
    counted_ = buffer_;
    if (got <= 0) {
      this->setg(buffer_, buffer_, buffer_);
      return Traits::eof();
    }
    this->setg(buffer_, buffer_, buffer_ + got);
    return Traits::to_int_type(*this->gptr());
  }

 private:
  // Adds the bytes taken since the last fold to the CRC.
  void Fold() {
    CharT* taken = this->gptr();
    if (taken > counted_) {
      crc_ = static_cast<std::uint32_t>(::crc32(crc_, reinterpret_cast<const Bytef*>(counted_),
                                                static_cast<uInt>(taken - counted_)));
      counted_ = taken;
    }
  }

  std::basic_istream<CharT, Traits>& source_;
  CharT buffer_[kStreamBufferSize];
  CharT* counted_ = buffer_;
  std::uint32_t crc_ = 0;
};

// An input stream holding one CRC buffer (about 32 KiB: make it locally).
template <class CharT, class Traits = std::char_traits<CharT>>
class basic_crc32stream : public std::basic_istream<CharT, Traits> {
 public:
  explicit basic_crc32stream(std::basic_istream<CharT, Traits>& source)
      : std::basic_istream<CharT, Traits>(nullptr), buf_(source) {
    this->init(&buf_);
  }
  // CRC-32 of all bytes read through this stream so far.
  std::uint32_t get_crc32() { return buf_.get_crc32(); }

 private:
  crc32_streambuf<CharT, Traits> buf_;
};

// Accepts bulk writes and drops them; reads give nothing. Single-character
// output fails, as on a buffer without a put area.
template <class CharT, class Traits = std::char_traits<CharT>>
class null_streambuf : public std::basic_streambuf<CharT, Traits> {
 protected:
  std::streamsize xsputn(const CharT*, std::streamsize n) override { return n; }
  std::streamsize xsgetn(CharT*, std::streamsize) override { return 0; }
};

template <class CharT, class Traits = std::char_traits<CharT>>
class basic_nullstream : public std::basic_iostream<CharT, Traits> {
 public:
  basic_nullstream() : std::basic_iostream<CharT, Traits>(nullptr) { this->init(&buf_); }

 private:
  null_streambuf<CharT, Traits> buf_;
};

// Copies `input` to `output` in pieces of at most `chunk_size`, stopping
// after the first short read. A short write sets the output's bad state;
// callers inspect the streams' states.
template <class CharT, class Traits>
void copy_stream_chunked(std::basic_istream<CharT, Traits>& input, std::basic_ostream<CharT, Traits>& output,
                         std::size_t chunk_size) {
  // The first piece is small and the whole chunk is allocated only when the
  // data fills it: most entries are small, and a chunk per entry dominated
  // saving archives of many of them. Left uninitialised: only bytes just read
  // are ever written out.
  std::size_t size = std::min(chunk_size, kStreamBufferSize);
  std::unique_ptr<CharT[]> buffer(new CharT[size]);
  for (;;) {
    input.read(buffer.get(), static_cast<std::streamsize>(size));
    const std::streamsize got = input.gcount();
    if (got > 0) output.write(buffer.get(), got);
    if (got < static_cast<std::streamsize>(size)) break;
    if (size < chunk_size) {
      size = chunk_size;
      buffer.reset(new CharT[size]);
    }
  }
}

using isubstream = basic_isubstream<char>;
using crc32stream = basic_crc32stream<char>;
using nullstream = basic_nullstream<char>;

}  // namespace ziparchive
