// Coders of zip method 8 over zlib's raw deflate (window bits -15, no zlib
// header). Each coder owns its zlib state and releases it when restarted or
// destroyed.
#pragma once

#include <zlib.h>

#include <climits>
#include <vector>

#include "ziparchive/compression_interface.h"

namespace ziparchive {

template <class CharT, class Traits = std::char_traits<CharT>>
class basic_deflate_encoder : public compression_encoder_interface_basic<CharT, Traits> {
  static_assert(sizeof(CharT) == 1, "zlib works on bytes");

 public:
  basic_deflate_encoder() = default;
  basic_deflate_encoder(const basic_deflate_encoder&) = delete;
  basic_deflate_encoder& operator=(const basic_deflate_encoder&) = delete;
  ~basic_deflate_encoder() override { Release(); }

  bool is_ready() const override { return output_ != nullptr; }
  std::uint32_t total_in() const override { return total_in_; }
  std::uint32_t total_out() const override { return total_out_; }
  CharT* chunk_begin() override { return input_.empty() ? nullptr : input_.data(); }
  CharT* chunk_end() override { return input_.empty() ? nullptr : input_.data() + input_.size(); }

  void start(std::basic_ostream<CharT, Traits>& output,
             const compression_encoder_properties_interface& properties) override {
    deflate_encoder_properties own;
    if (const auto* given = dynamic_cast<const deflate_encoder_properties*>(&properties)) own = *given;
    own.clamp();
    output_ = &output;
    total_in_ = total_out_ = 0;
    const std::size_t capacity = own.buffer_capacity > 0 ? static_cast<std::size_t>(own.buffer_capacity) : 1;
    Release();
    input_.assign(capacity, CharT());
    output_buffer_.assign(capacity, CharT());
    stream_ = z_stream{};
    ready_ = deflateInit2(&stream_, own.compression_level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  void start_default(std::basic_ostream<CharT, Traits>& output) override {
    start(output, deflate_encoder_properties{});
  }

  void push_chunk(std::size_t n) override {
    if (output_ == nullptr) return;
    total_in_ += static_cast<std::uint32_t>(n);
    // An encoder whose zlib state could not be set up writes nothing.
    if (!ready_) return;
    stream_.next_in = reinterpret_cast<Bytef*>(input_.data());
    stream_.avail_in = static_cast<uInt>(n);
    const int flush = n < input_.size() ? Z_FINISH : Z_NO_FLUSH;
    do {
      stream_.next_out = reinterpret_cast<Bytef*>(output_buffer_.data());
      stream_.avail_out = static_cast<uInt>(output_buffer_.size());
      deflate(&stream_, flush);
      const std::size_t produced = output_buffer_.size() - stream_.avail_out;
      if (produced != 0) {
        output_->write(output_buffer_.data(), static_cast<std::streamsize>(produced));
        total_out_ += static_cast<std::uint32_t>(produced);
      }
    } while (stream_.avail_out == 0);
  }
  void finish() override {}

 private:
  void Release() {
    if (ready_) deflateEnd(&stream_);
    ready_ = false;
  }

  z_stream stream_{};
  bool ready_ = false;
  std::basic_ostream<CharT, Traits>* output_ = nullptr;
  std::vector<CharT> input_;
  std::vector<CharT> output_buffer_;
  std::uint32_t total_in_ = 0;
  std::uint32_t total_out_ = 0;
};

template <class CharT, class Traits = std::char_traits<CharT>>
class basic_deflate_decoder : public compression_decoder_interface_basic<CharT, Traits> {
  static_assert(sizeof(CharT) == 1, "zlib works on bytes");

 public:
  basic_deflate_decoder() = default;
  basic_deflate_decoder(const basic_deflate_decoder&) = delete;
  basic_deflate_decoder& operator=(const basic_deflate_decoder&) = delete;
  ~basic_deflate_decoder() override { Release(); }

  bool is_ready() const override { return !output_buffer_.empty(); }
  std::uint32_t total_in() const override { return total_in_; }
  std::uint32_t total_out() const override { return total_out_; }
  CharT* chunk_begin() override { return output_buffer_.empty() ? nullptr : output_buffer_.data(); }
  CharT* chunk_end() override { return chunk_begin() == nullptr ? nullptr : output_buffer_.data() + last_chunk_; }

  void start(std::basic_istream<CharT, Traits>& input,
             const compression_decoder_properties_interface& properties) override {
    deflate_decoder_properties own;
    if (const auto* given = dynamic_cast<const deflate_decoder_properties*>(&properties)) own = *given;
    input_ = &input;
    ended_ = false;
    last_read_ = last_chunk_ = 0;
    total_in_ = total_out_ = 0;
    const std::size_t capacity = own.buffer_capacity > 0 ? static_cast<std::size_t>(own.buffer_capacity) : 1;
    Release();
    input_buffer_.assign(capacity, CharT());
    output_buffer_.assign(capacity, CharT());
    stream_ = z_stream{};
    // The first pull begins by reading input.
    stream_.avail_out = UINT_MAX;
    ready_ = inflateInit2(&stream_, -15) == Z_OK;
  }
  void start_default(std::basic_istream<CharT, Traits>& input) override {
    start(input, deflate_decoder_properties{});
  }

  std::size_t pull_chunk() override {
    if (!ready_ || input_ == nullptr) return 0;
    std::size_t produced = 0;
    for (;;) {
      if (stream_.avail_out != 0) {
        if (ended_) return 0;
        input_->read(input_buffer_.data(), static_cast<std::streamsize>(input_buffer_.size()));
        last_read_ = static_cast<std::size_t>(input_->gcount());
        total_in_ += static_cast<std::uint32_t>(last_read_);
        stream_.next_in = reinterpret_cast<Bytef*>(input_buffer_.data());
        stream_.avail_in = static_cast<uInt>(last_read_);
        if (last_read_ < input_buffer_.size()) ended_ = true;
      }
      stream_.next_out = reinterpret_cast<Bytef*>(output_buffer_.data());
      stream_.avail_out = static_cast<uInt>(output_buffer_.size());
      const int result = inflate(&stream_, Z_NO_FLUSH);
      if (result < 0 && result != Z_BUF_ERROR) {
        // Damaged data ends the data; later pulls give nothing either.
        ended_ = true;
        stream_.avail_out = 1;
        last_chunk_ = 0;
        return 0;
      }
      const std::size_t step = output_buffer_.size() - stream_.avail_out;
      produced += step;
      total_out_ += static_cast<std::uint32_t>(step);
      if (result == Z_STREAM_END) ended_ = true;
      last_chunk_ = produced;
      if (produced != 0) return produced;
    }
  }

 private:
  void Release() {
    if (ready_) inflateEnd(&stream_);
    ready_ = false;
  }

  z_stream stream_{};
  bool ready_ = false;
  std::basic_istream<CharT, Traits>* input_ = nullptr;
  bool ended_ = false;
  std::size_t last_read_ = 0;
  std::size_t last_chunk_ = 0;
  std::vector<CharT> input_buffer_;
  std::vector<CharT> output_buffer_;
  std::uint32_t total_in_ = 0;
  std::uint32_t total_out_ = 0;
};

using deflate_encoder = basic_deflate_encoder<char>;
using deflate_decoder = basic_deflate_decoder<char>;

}  // namespace ziparchive
