// Coders of zip method 12 over libbzip2's stream interface. Each coder owns
// its bzip2 state and releases it when restarted or destroyed.
#pragma once

#include <bzlib.h>

#include <climits>
#include <vector>

#include "ziparchive/compression_interface.h"

namespace ziparchive {

template <class CharT, class Traits = std::char_traits<CharT>>
class basic_bzip2_encoder : public compression_encoder_interface_basic<CharT, Traits> {
  static_assert(sizeof(CharT) == 1, "libbzip2 works on bytes");

 public:
  basic_bzip2_encoder() = default;
  basic_bzip2_encoder(const basic_bzip2_encoder&) = delete;
  basic_bzip2_encoder& operator=(const basic_bzip2_encoder&) = delete;
  ~basic_bzip2_encoder() override { Release(); }

  bool is_ready() const override { return output_ != nullptr; }
  std::uint32_t total_in() const override { return total_in_; }
  std::uint32_t total_out() const override { return total_out_; }
  CharT* chunk_begin() override { return input_.empty() ? nullptr : input_.data(); }
  CharT* chunk_end() override { return input_.empty() ? nullptr : input_.data() + input_.size(); }

  void start(std::basic_ostream<CharT, Traits>& output,
             const compression_encoder_properties_interface& properties) override {
    bzip2_encoder_properties own;
    if (const auto* given = dynamic_cast<const bzip2_encoder_properties*>(&properties)) own = *given;
    own.clamp();
    output_ = &output;
    total_in_ = total_out_ = 0;
    const std::size_t capacity = own.buffer_capacity > 0 ? static_cast<std::size_t>(own.buffer_capacity) : 1;
    Release();
    input_.assign(capacity, CharT());
    output_buffer_.assign(capacity, CharT());
    stream_ = bz_stream{};
    work_factor_ = own.work_factor;
    ready_ = BZ2_bzCompressInit(&stream_, own.block_size, 0, own.work_factor) == BZ_OK;
  }
  void start_default(std::basic_ostream<CharT, Traits>& output) override {
    start(output, bzip2_encoder_properties{});
  }

  void push_chunk(std::size_t n) override {
    if (output_ == nullptr) return;
    total_in_ += static_cast<std::uint32_t>(n);
    if (!ready_) return;
    stream_.next_in = reinterpret_cast<char*>(input_.data());
    stream_.avail_in = static_cast<unsigned>(n);
    const int action = n < input_.size() ? BZ_FINISH : BZ_RUN;
    do {
      stream_.next_out = reinterpret_cast<char*>(output_buffer_.data());
      stream_.avail_out = static_cast<unsigned>(output_buffer_.size());
      BZ2_bzCompress(&stream_, action);
      const std::size_t produced = output_buffer_.size() - stream_.avail_out;
      if (produced != 0) {
        output_->write(output_buffer_.data(), static_cast<std::streamsize>(produced));
        total_out_ += static_cast<std::uint32_t>(produced);
      }
    } while (stream_.avail_out == 0);
  }
  void finish() override {}

  // The work factor handed to the library at the last start.
  std::int32_t work_factor() const { return work_factor_; }

 private:
  void Release() {
    if (ready_) BZ2_bzCompressEnd(&stream_);
    ready_ = false;
  }

  bz_stream stream_{};
  bool ready_ = false;
  std::int32_t work_factor_ = 0;
  std::basic_ostream<CharT, Traits>* output_ = nullptr;
  std::vector<CharT> input_;
  std::vector<CharT> output_buffer_;
  std::uint32_t total_in_ = 0;
  std::uint32_t total_out_ = 0;
};

template <class CharT, class Traits = std::char_traits<CharT>>
class basic_bzip2_decoder : public compression_decoder_interface_basic<CharT, Traits> {
  static_assert(sizeof(CharT) == 1, "libbzip2 works on bytes");

 public:
  basic_bzip2_decoder() = default;
  basic_bzip2_decoder(const basic_bzip2_decoder&) = delete;
  basic_bzip2_decoder& operator=(const basic_bzip2_decoder&) = delete;
  ~basic_bzip2_decoder() override { Release(); }

  bool is_ready() const override { return !output_buffer_.empty(); }
  std::uint32_t total_in() const override { return total_in_; }
  std::uint32_t total_out() const override { return total_out_; }
  CharT* chunk_begin() override { return output_buffer_.empty() ? nullptr : output_buffer_.data(); }
  CharT* chunk_end() override { return chunk_begin() == nullptr ? nullptr : output_buffer_.data() + last_chunk_; }

  void start(std::basic_istream<CharT, Traits>& input,
             const compression_decoder_properties_interface& properties) override {
    bzip2_decoder_properties own;
    if (const auto* given = dynamic_cast<const bzip2_decoder_properties*>(&properties)) own = *given;
    input_ = &input;
    ended_ = false;
    last_read_ = last_chunk_ = 0;
    total_in_ = total_out_ = 0;
    const std::size_t capacity = own.buffer_capacity > 0 ? static_cast<std::size_t>(own.buffer_capacity) : 1;
    Release();
    input_buffer_.assign(capacity, CharT());
    output_buffer_.assign(capacity, CharT());
    stream_ = bz_stream{};
    // The first pull begins by reading input.
    stream_.avail_out = UINT_MAX;
    ready_ = BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK;
  }
  void start_default(std::basic_istream<CharT, Traits>& input) override {
    start(input, bzip2_decoder_properties{});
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
        stream_.next_in = reinterpret_cast<char*>(input_buffer_.data());
        stream_.avail_in = static_cast<unsigned>(last_read_);
        if (last_read_ < input_buffer_.size()) ended_ = true;
      }
      stream_.next_out = reinterpret_cast<char*>(output_buffer_.data());
      stream_.avail_out = static_cast<unsigned>(output_buffer_.size());
      const int result = BZ2_bzDecompress(&stream_);
      if (result < 0) {
        ended_ = true;
        stream_.avail_out = 1;
        last_chunk_ = 0;
        return 0;
      }
      const std::size_t step = output_buffer_.size() - stream_.avail_out;
      produced += step;
      total_out_ += static_cast<std::uint32_t>(step);
      if (result == BZ_STREAM_END) ended_ = true;
      last_chunk_ = produced;
      if (produced != 0) return produced;
    }
  }

 private:
  void Release() {
    if (ready_) BZ2_bzDecompressEnd(&stream_);
    ready_ = false;
  }

  bz_stream stream_{};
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

using bzip2_encoder = basic_bzip2_encoder<char>;
using bzip2_decoder = basic_bzip2_decoder<char>;

}  // namespace ziparchive
