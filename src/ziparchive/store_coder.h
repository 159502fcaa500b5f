// Coders of zip method 0: the data is stored unchanged.
#pragma once

#include <vector>

#include "ziparchive/compression_interface.h"

namespace ziparchive {

// The caller fills chunk_begin() to chunk_end() in place, then push_chunk(n) writes the first n
// bytes to the output unchanged, so total_in and total_out always rise together by the same n.
template <class CharT, class Traits = std::char_traits<CharT>>
class basic_store_encoder : public compression_encoder_interface_basic<CharT, Traits> {
 public:
  bool is_ready() const override { return output_ != nullptr; }
  std::uint32_t total_in() const override { return total_in_; }
  std::uint32_t total_out() const override { return total_out_; }
  // Null before start and after finish, because both leave the buffer empty.
  CharT* chunk_begin() override { return buffer_.empty() ? nullptr : buffer_.data(); }
  CharT* chunk_end() override { return chunk_begin() == nullptr ? nullptr : buffer_.data() + buffer_.size(); }

  void start(std::basic_ostream<CharT, Traits>& output,
             const compression_encoder_properties_interface& properties) override {
    const auto* own = dynamic_cast<const store_encoder_properties*>(&properties);
    const store_encoder_properties defaults;
    // Properties of any other type fall back to the default buffer_capacity.
    const std::int32_t capacity = (own ? own : &defaults)->buffer_capacity;
    output_ = &output;
    // Totals are reset on each start, so one encoder can be started again for another entry.
    total_in_ = total_out_ = 0;
    buffer_.assign(chunk_capacity(capacity), CharT());
  }
  void start_default(std::basic_ostream<CharT, Traits>& output) override {
    start(output, store_encoder_properties{});
  }
  void push_chunk(std::size_t n) override {
    // A push before start, after finish, or with n of zero writes nothing and leaves the totals as
    // they are.
    if (output_ == nullptr || n == 0 || buffer_.empty()) return;
    output_->write(buffer_.data(), static_cast<std::streamsize>(n));
    total_in_ += static_cast<std::uint32_t>(n);
    total_out_ += static_cast<std::uint32_t>(n);
  }
  // Frees the chunk; the totals stay readable.
  void finish() override { std::vector<CharT>().swap(buffer_); }

 private:
  std::basic_ostream<CharT, Traits>* output_ = nullptr;
  std::vector<CharT> buffer_;
  std::uint32_t total_in_ = 0;
  std::uint32_t total_out_ = 0;
};

// Each pull_chunk overwrites the same buffer, so a chunk is only valid until the next pull.
template <class CharT, class Traits = std::char_traits<CharT>>
class basic_store_decoder : public compression_decoder_interface_basic<CharT, Traits> {
 public:
  bool is_ready() const override { return !buffer_.empty(); }
  std::uint32_t total_in() const override { return total_; }
  // Stored data is copied one to one, so one counter serves as both totals.
  std::uint32_t total_out() const override { return total_; }
  CharT* chunk_begin() override { return buffer_.empty() ? nullptr : buffer_.data(); }
  // The end comes from last_ rather than the buffer size, so the chunk holds only bytes actually
  // read.
  CharT* chunk_end() override { return chunk_begin() == nullptr ? nullptr : buffer_.data() + last_; }

  void start(std::basic_istream<CharT, Traits>& input,
             const compression_decoder_properties_interface& properties) override {
    const auto* own = dynamic_cast<const store_decoder_properties*>(&properties);
    const store_decoder_properties defaults;
    const std::int32_t capacity = (own ? own : &defaults)->buffer_capacity;
    input_ = &input;
    total_ = 0;
    last_ = 0;
    buffer_.assign(chunk_capacity(capacity), CharT());
  }
  void start_default(std::basic_istream<CharT, Traits>& input) override {
    start(input, store_decoder_properties{});
  }
  // A short read still returns its count. For example, with an 8-byte buffer and 5 bytes left, one
  // call returns 5 and the next returns 0, which marks the end.
  std::size_t pull_chunk() override {
    if (input_ == nullptr) return 0;
    input_->read(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    last_ = static_cast<std::size_t>(input_->gcount());
    total_ += static_cast<std::uint32_t>(last_);
    return last_;
  }

 private:
  std::basic_istream<CharT, Traits>* input_ = nullptr;
  std::vector<CharT> buffer_;
  std::size_t last_ = 0;
  std::uint32_t total_ = 0;
};

using store_encoder = basic_store_encoder<char>;
using store_decoder = basic_store_decoder<char>;

}  // namespace ziparchive
