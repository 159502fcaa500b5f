// The coder interface that every encoder and decoder implements, the
// property records of the four methods, and the two stream buffers through
// which data is pushed into an encoder and pulled out of a decoder.
// Coders report nothing by exceptions: a write failure shows as the output
// stream's bad state, a decode failure as an early end of data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <streambuf>
#include <vector>

namespace ziparchive {

// The zip method id and the "version needed to extract" of a method.
struct MethodTag {
  std::uint16_t method_id = 0;
  std::uint16_t version_needed = 0;
  bool operator==(const MethodTag&) const = default;
};

inline constexpr std::int32_t kDefaultBufferCapacity = 32768;

// The chunk size a coder allocates for a configured capacity: at least one.
inline std::size_t chunk_capacity(std::int32_t buffer_capacity) {
  return buffer_capacity > 0 ? static_cast<std::size_t>(buffer_capacity) : 1;
}

struct compression_properties_interface {
  virtual ~compression_properties_interface() = default;
  // Normalises the values in place.
  virtual void clamp() {}
};
struct compression_encoder_properties_interface : compression_properties_interface {};
struct compression_decoder_properties_interface : compression_properties_interface {};

struct store_encoder_properties : compression_encoder_properties_interface {
  std::int32_t buffer_capacity = kDefaultBufferCapacity;
};
struct store_decoder_properties : compression_decoder_properties_interface {
  std::int32_t buffer_capacity = kDefaultBufferCapacity;
};
struct deflate_encoder_properties : compression_encoder_properties_interface {
  std::int32_t buffer_capacity = kDefaultBufferCapacity;
  std::int32_t compression_level = 6;
  void clamp() override;
};
struct deflate_decoder_properties : compression_decoder_properties_interface {
  std::int32_t buffer_capacity = kDefaultBufferCapacity;
};
struct bzip2_encoder_properties : compression_encoder_properties_interface {
  std::int32_t buffer_capacity = kDefaultBufferCapacity;
  std::int32_t block_size = 6;
  std::int32_t work_factor = 30;
  void clamp() override;
};
struct bzip2_decoder_properties : compression_decoder_properties_interface {
  std::int32_t buffer_capacity = kDefaultBufferCapacity;
};
// The LZMA encoder's chunks are the SDK's own input buffers, so it has no
// buffer capacity. The thread flag is accepted; the SDK is single-threaded.
struct lzma_encoder_properties : compression_encoder_properties_interface {
  bool is_multithreaded = true;
  std::int32_t compression_level = 5;
  void clamp() override;
};
struct lzma_decoder_properties : compression_decoder_properties_interface {
  std::int32_t buffer_capacity = kDefaultBufferCapacity;
};

// Base of all coders. A coder is idle until started, and may be restarted.
template <class CharT, class Traits = std::char_traits<CharT>>
class compression_interface_basic {
 public:
  virtual ~compression_interface_basic() = default;
  virtual bool is_ready() const = 0;
  virtual std::uint32_t total_in() const = 0;
  virtual std::uint32_t total_out() const = 0;
  // Encoders: where the caller puts the next input. Decoders: where the last
  // decoded chunk lies. Null when the coder has no buffer.
  virtual CharT* chunk_begin() = 0;
  virtual CharT* chunk_end() = 0;
};

template <class CharT, class Traits = std::char_traits<CharT>>
class compression_encoder_interface_basic : public compression_interface_basic<CharT, Traits> {
 public:
  // (Re)starts on `output` (not owned): resets the totals, (re)allocates the
  // chunk buffers and initialises the library state.
  virtual void start(std::basic_ostream<CharT, Traits>& output,
                     const compression_encoder_properties_interface& properties) = 0;
  virtual void start_default(std::basic_ostream<CharT, Traits>& output) = 0;
  // Encodes the first n bytes of the chunk; n below the chunk's capacity
  // ends the data. Pushes after the end produce nothing.
  virtual void push_chunk(std::size_t n) = 0;
  // Completes the encoding (ends the data if no short push did, joins the
  // LZMA encoder's thread) and frees the chunk and the library state, so a
  // finished encoder holds no memory until its next start.
  virtual void finish() = 0;
};

template <class CharT, class Traits = std::char_traits<CharT>>
class compression_decoder_interface_basic : public compression_interface_basic<CharT, Traits> {
 public:
  virtual void start(std::basic_istream<CharT, Traits>& input,
                     const compression_decoder_properties_interface& properties) = 0;
  virtual void start_default(std::basic_istream<CharT, Traits>& input) = 0;
  // Decodes the next piece into the chunk buffer; 0 means the data ended or
  // cannot be decoded.
  virtual std::size_t pull_chunk() = 0;
  // The size the data decodes to, when known (an entry's uncompressed size);
  // a decoder may bound its memory by it. Applies from the next start.
  virtual void expect_output_size(std::uint32_t /*size*/) {}
};

// The buffers and totals of a decoder that reads its input a chunk at a time
// and decodes into an output chunk of the same capacity; the decoded chunk is
// the output buffer up to the last pull's count.
template <class CharT, class Traits = std::char_traits<CharT>>
class basic_chunked_decoder : public compression_decoder_interface_basic<CharT, Traits> {
 public:
  bool is_ready() const override { return !output_buffer_.empty(); }
  std::uint32_t total_in() const override { return total_in_; }
  std::uint32_t total_out() const override { return total_out_; }
  CharT* chunk_begin() override { return output_buffer_.empty() ? nullptr : output_buffer_.data(); }
  CharT* chunk_end() override { return chunk_begin() == nullptr ? nullptr : output_buffer_.data() + last_chunk_; }

 protected:
  // Takes `input` (not owned), zeroes the totals and (re)allocates both
  // buffers; a decoder restarted with the same capacity keeps them as they
  // are (only bytes decoded since are ever handed out).
  void restart(std::basic_istream<CharT, Traits>& input, std::int32_t buffer_capacity) {
    input_ = &input;
    last_chunk_ = 0;
    total_in_ = total_out_ = 0;
    const std::size_t capacity = chunk_capacity(buffer_capacity);
    if (input_buffer_.size() != capacity) input_buffer_.assign(capacity, CharT());
    if (output_buffer_.size() != capacity) output_buffer_.assign(capacity, CharT());
  }

  std::basic_istream<CharT, Traits>* input_ = nullptr;
  std::size_t last_chunk_ = 0;
  std::vector<CharT> input_buffer_;
  std::vector<CharT> output_buffer_;
  std::uint32_t total_in_ = 0;
  std::uint32_t total_out_ = 0;
};

using compression_encoder_interface = compression_encoder_interface_basic<char>;
using compression_decoder_interface = compression_decoder_interface_basic<char>;

// Output buffer that fills the encoder's chunk in place and pushes it when
// full. The put area is one byte shorter than the chunk, so the byte that
// fills it arrives through overflow and the push is always a full chunk
// during the data. A flush (sync) ends the data; do it once, at the end.
template <class CharT, class Traits = std::char_traits<CharT>>
class compression_encoder_streambuf : public std::basic_streambuf<CharT, Traits> {
 public:
  using encoder_type = compression_encoder_interface_basic<CharT, Traits>;
  using int_type = typename Traits::int_type;

  compression_encoder_streambuf(std::shared_ptr<encoder_type> encoder, std::basic_ostream<CharT, Traits>& output,
                                const compression_encoder_properties_interface& properties)
      : encoder_(std::move(encoder)) {
    encoder_->start(output, properties);
    ResetPutArea();
  }
  ~compression_encoder_streambuf() override {
    PushPending();
    encoder_->finish();
  }
  compression_encoder_streambuf(const compression_encoder_streambuf&) = delete;
  compression_encoder_streambuf& operator=(const compression_encoder_streambuf&) = delete;

 protected:
  int_type overflow(int_type c) override {
    if (!Traits::eq_int_type(c, Traits::eof())) {
      // An encoder without a buffer (its library could not start) takes
      // nothing; the stream then reports the failure.
      if (this->pptr() == nullptr) return Traits::eof();
      *this->pptr() = Traits::to_char_type(c);
      this->pbump(1);
    }
    PushPending();
    return Traits::not_eof(c);
  }

  int sync() override {
    PushPending();
    encoder_->finish();
    return 0;
  }

 private:
  void PushPending() {
    CharT* begin = this->pbase();
    const std::size_t pending = begin == nullptr ? 0 : static_cast<std::size_t>(this->pptr() - begin);
    encoder_->push_chunk(pending);
    ResetPutArea();
  }
  void ResetPutArea() {
    CharT* begin = encoder_->chunk_begin();
    CharT* end = encoder_->chunk_end();
    if (begin == nullptr || end <= begin) {
      this->setp(nullptr, nullptr);
    } else {
      this->setp(begin, end - 1);
    }
  }

  std::shared_ptr<encoder_type> encoder_;
};

template <class CharT, class Traits = std::char_traits<CharT>>
class basic_compression_encoder_stream : public std::basic_ostream<CharT, Traits> {
 public:
  using encoder_type = compression_encoder_interface_basic<CharT, Traits>;
  basic_compression_encoder_stream(std::shared_ptr<encoder_type> encoder, std::basic_ostream<CharT, Traits>& output,
                                   const compression_encoder_properties_interface& properties)
      : std::basic_ostream<CharT, Traits>(nullptr), buf_(std::move(encoder), output, properties) {
    this->init(&buf_);
  }

 private:
  compression_encoder_streambuf<CharT, Traits> buf_;
};

// Input buffer whose get area is the decoder's last decoded chunk.
template <class CharT, class Traits = std::char_traits<CharT>>
class compression_decoder_streambuf : public std::basic_streambuf<CharT, Traits> {
 public:
  using decoder_type = compression_decoder_interface_basic<CharT, Traits>;
  using int_type = typename Traits::int_type;

  compression_decoder_streambuf(std::shared_ptr<decoder_type> decoder, std::basic_istream<CharT, Traits>& input)
      : decoder_(std::move(decoder)) {
    decoder_->start_default(input);
  }

 protected:
  int_type underflow() override {
    if (this->gptr() < this->egptr()) return Traits::to_int_type(*this->gptr());
    const std::size_t count = decoder_->pull_chunk();
    if (count == 0) {
      this->setg(nullptr, nullptr, nullptr);
      return Traits::eof();
    }
    CharT* begin = decoder_->chunk_begin();
    this->setg(begin, begin, begin + count);
    return Traits::to_int_type(*this->gptr());
  }

 private:
  std::shared_ptr<decoder_type> decoder_;
};

// An input stream of decoded data. The properties are not used: every
// decoder starts with its default capacity of 32768.
template <class CharT, class Traits = std::char_traits<CharT>>
class basic_compression_decoder_stream : public std::basic_istream<CharT, Traits> {
 public:
  using decoder_type = compression_decoder_interface_basic<CharT, Traits>;
  basic_compression_decoder_stream(std::shared_ptr<decoder_type> decoder,
                                   const compression_decoder_properties_interface& /*properties*/,
                                   std::basic_istream<CharT, Traits>& input)
      : std::basic_istream<CharT, Traits>(nullptr), buf_(std::move(decoder), input) {
    this->init(&buf_);
  }

 private:
  compression_decoder_streambuf<CharT, Traits> buf_;
};

using compression_encoder_stream = basic_compression_encoder_stream<char>;
using compression_decoder_stream = basic_compression_decoder_stream<char>;

}  // namespace ziparchive
