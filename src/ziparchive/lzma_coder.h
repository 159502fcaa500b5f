// Coders of zip method 14 (LZMA, zip form: 09 16 05 00, the 5 SDK property
// bytes, then the raw stream without end marker). The encoder's chunks are
// the SDK's own input buffers, filled in place by the encoder stream; the
// SDK encoder runs on a thread of the encoder's own, joined by finish().
// The decoder reserves the dictionary the data's header names, bounded by the
// expected output size and detail::kMaxLzmaDictionary; above that it gives
// no data.
#pragma once

#include <vector>

#include "ziparchive/compression_interface.h"
#include "ziparchive/lzma_bridge.h"

namespace ziparchive {

template <class CharT, class Traits = std::char_traits<CharT>>
class basic_lzma_encoder : public compression_encoder_interface_basic<CharT, Traits> {
  static_assert(sizeof(CharT) == 1, "the LZMA SDK works on bytes");

 public:
  bool is_ready() const override { return output_ != nullptr; }
  std::uint32_t total_in() const override { return bridge_.total_in(); }
  std::uint32_t total_out() const override { return bridge_.total_out(); }
  CharT* chunk_begin() override { return reinterpret_cast<CharT*>(bridge_.chunk_begin()); }
  CharT* chunk_end() override { return reinterpret_cast<CharT*>(bridge_.chunk_end()); }

  void start(std::basic_ostream<CharT, Traits>& output,
             const compression_encoder_properties_interface& properties) override {
    lzma_encoder_properties own;
    if (const auto* given = dynamic_cast<const lzma_encoder_properties*>(&properties)) own = *given;
    own.clamp();
    output_ = &output;
    bridge_.start(own.compression_level, own.is_multithreaded, [this](const char* data, std::size_t size) {
      // Count what actually reached the stream; a short count stops the SDK.
      const auto before = output_->tellp();
      output_->write(reinterpret_cast<const CharT*>(data), static_cast<std::streamsize>(size));
      if (!output_->good()) return std::size_t{0};
      const auto after = output_->tellp();
      if (before == decltype(before)(-1) || after == decltype(after)(-1)) return size;
      return static_cast<std::size_t>(after - before);
    });
  }
  void start_default(std::basic_ostream<CharT, Traits>& output) override {
    start(output, lzma_encoder_properties{});
  }
  void push_chunk(std::size_t n) override { bridge_.push_chunk(n); }
  void finish() override { bridge_.finish(); }

 private:
  std::basic_ostream<CharT, Traits>* output_ = nullptr;
  detail::lzma_encoder_bridge bridge_;
};

template <class CharT, class Traits = std::char_traits<CharT>>
class basic_lzma_decoder : public basic_chunked_decoder<CharT, Traits> {
  static_assert(sizeof(CharT) == 1, "the LZMA SDK works on bytes");

 public:
  void start(std::basic_istream<CharT, Traits>& input,
             const compression_decoder_properties_interface& properties) override {
    lzma_decoder_properties own;
    if (const auto* given = dynamic_cast<const lzma_decoder_properties*>(&properties)) own = *given;
    position_ = filled_ = 0;
    this->restart(input, own.buffer_capacity);
    failed_ = false;
    // The 4 version and size bytes are skipped unchecked; 5 property bytes follow.
    CharT header[9];
    input.read(header, sizeof header);
    const std::streamsize got = input.gcount();
    this->total_in_ += static_cast<std::uint32_t>(got < 0 ? 0 : got);
    if (got != static_cast<std::streamsize>(sizeof header) ||
        !state_.init(reinterpret_cast<const unsigned char*>(header + 4), output_size_)) {
      state_.release();
      failed_ = true;
    }
  }
  void start_default(std::basic_istream<CharT, Traits>& input) override {
    start(input, lzma_decoder_properties{});
  }
  // Bounds the dictionary the data's header asks for.
  void expect_output_size(std::uint32_t size) override { output_size_ = size; }

  std::size_t pull_chunk() override {
    if (failed_ || this->input_ == nullptr) return 0;
    for (;;) {
      bool fresh_input = false;
      if (position_ == filled_) {
        this->input_->read(this->input_buffer_.data(), static_cast<std::streamsize>(this->input_buffer_.size()));
        filled_ = static_cast<std::size_t>(this->input_->gcount());
        position_ = 0;
        this->total_in_ += static_cast<std::uint32_t>(filled_);
        fresh_input = filled_ != 0;
      }
      std::size_t out_len = this->output_buffer_.size();
      std::size_t in_len = filled_ - position_;
      bool finished = false;
      const bool ok = state_.decode(reinterpret_cast<char*>(this->output_buffer_.data()), &out_len,
                                    reinterpret_cast<const char*>(this->input_buffer_.data() + position_), &in_len,
                                    &finished);
      position_ += in_len;
      this->total_out_ += static_cast<std::uint32_t>(out_len);
      this->last_chunk_ = out_len;
      if (!ok || finished) failed_ = true;  // nothing more comes after this step
      if (out_len != 0) return out_len;
      if (failed_) return 0;
      if (in_len == 0 && !fresh_input) return 0;
    }
  }

 private:
  detail::lzma_decoder_state state_;
  std::uint32_t output_size_ = 0xFFFFFFFF;  // unknown: only the maximum bounds the dictionary
  bool failed_ = false;
  std::size_t position_ = 0;
  std::size_t filled_ = 0;
};

using lzma_encoder = basic_lzma_encoder<char>;
using lzma_decoder = basic_lzma_decoder<char>;

}  // namespace ziparchive
