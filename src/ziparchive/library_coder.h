// The encoder and decoder shared by the methods whose library works through a
// stream record with next_in/avail_in/next_out/avail_out (zlib, libbzip2).
// A `Library` policy names the record and properties and wraps the library
// calls; the coder owns the state and releases it when restarted or destroyed,
// and an encoder also when it finishes, so that finished encoders (one per
// entry of a large archive) hold no memory.
#pragma once

#include <climits>
#include <vector>

#include "ziparchive/compression_interface.h"

namespace ziparchive {

// How one library decoding step ended.
enum class library_step { more, ended, failed };

template <class CharT, class Traits, class Library>
class basic_library_encoder : public compression_encoder_interface_basic<CharT, Traits> {
  static_assert(sizeof(CharT) == 1, "the compression libraries work on bytes");

 public:
  using properties_type = typename Library::encoder_properties;

  basic_library_encoder() = default;
  basic_library_encoder(const basic_library_encoder&) = delete;
  basic_library_encoder& operator=(const basic_library_encoder&) = delete;
  ~basic_library_encoder() override { Release(); }

  bool is_ready() const override { return output_ != nullptr; }
  std::uint32_t total_in() const override { return total_in_; }
  std::uint32_t total_out() const override { return total_out_; }
  CharT* chunk_begin() override { return input_.empty() ? nullptr : input_.data(); }
  CharT* chunk_end() override { return input_.empty() ? nullptr : input_.data() + input_.size(); }

  void start(std::basic_ostream<CharT, Traits>& output,
             const compression_encoder_properties_interface& properties) override {
    if (const auto* given = dynamic_cast<const properties_type*>(&properties)) {
      started_ = *given;
    } else {
      started_ = properties_type{};
    }
    started_.clamp();
    output_ = &output;
    total_in_ = total_out_ = 0;
    const std::size_t capacity = chunk_capacity(started_.buffer_capacity);
    Release();
    input_.assign(capacity, CharT());
    output_buffer_.assign(capacity, CharT());
    stream_ = typename Library::stream_type{};
    ready_ = Library::init_encoder(stream_, started_);
    ended_ = false;
  }
  void start_default(std::basic_ostream<CharT, Traits>& output) override { start(output, properties_type{}); }

  void push_chunk(std::size_t n) override {
    if (output_ == nullptr) return;
    total_in_ += static_cast<std::uint32_t>(n);
    // An encoder whose library state could not be set up writes nothing.
    if (!ready_) return;
    stream_.next_in = reinterpret_cast<decltype(stream_.next_in)>(input_.data());
    stream_.avail_in = static_cast<decltype(stream_.avail_in)>(n);
    const bool last = n < input_.size();
    if (last) ended_ = true;
    do {
      stream_.next_out = reinterpret_cast<decltype(stream_.next_out)>(output_buffer_.data());
      stream_.avail_out = static_cast<decltype(stream_.avail_out)>(output_buffer_.size());
      Library::encode(stream_, last);
      const std::size_t produced = output_buffer_.size() - stream_.avail_out;
      if (produced != 0) {
        output_->write(output_buffer_.data(), static_cast<std::streamsize>(produced));
        total_out_ += static_cast<std::uint32_t>(produced);
      }
    } while (stream_.avail_out == 0);
  }
  // Ends the data unless a short push did, then frees the library state and
  // the buffers; the totals stay readable.
  void finish() override {
    if (ready_ && !ended_) push_chunk(0);
    Release();
    std::vector<CharT>().swap(input_);
    std::vector<CharT>().swap(output_buffer_);
  }

 protected:
  // The clamped properties of the last start.
  const properties_type& started_properties() const { return started_; }

 private:
  void Release() {
    if (ready_) Library::end_encoder(stream_);
    ready_ = false;
  }

  typename Library::stream_type stream_{};
  bool ready_ = false;
  bool ended_ = false;
  properties_type started_{};
  std::basic_ostream<CharT, Traits>* output_ = nullptr;
  std::vector<CharT> input_;
  std::vector<CharT> output_buffer_;
  std::uint32_t total_in_ = 0;
  std::uint32_t total_out_ = 0;
};

template <class CharT, class Traits, class Library>
class basic_library_decoder : public basic_chunked_decoder<CharT, Traits> {
  static_assert(sizeof(CharT) == 1, "the compression libraries work on bytes");

 public:
  using properties_type = typename Library::decoder_properties;

  basic_library_decoder() = default;
  basic_library_decoder(const basic_library_decoder&) = delete;
  basic_library_decoder& operator=(const basic_library_decoder&) = delete;
  ~basic_library_decoder() override { Release(); }

  void start(std::basic_istream<CharT, Traits>& input,
             const compression_decoder_properties_interface& properties) override {
    properties_type own;
    if (const auto* given = dynamic_cast<const properties_type*>(&properties)) own = *given;
    ended_ = false;
    last_read_ = 0;
    Release();
    this->restart(input, own.buffer_capacity);
    stream_ = typename Library::stream_type{};
    // The first pull begins by reading input.
    stream_.avail_out = UINT_MAX;
    ready_ = Library::init_decoder(stream_);
  }
  void start_default(std::basic_istream<CharT, Traits>& input) override { start(input, properties_type{}); }

  std::size_t pull_chunk() override {
    if (!ready_ || this->input_ == nullptr) return 0;
    std::size_t produced = 0;
    for (;;) {
      if (stream_.avail_out != 0) {
        if (ended_) return 0;
        this->input_->read(this->input_buffer_.data(), static_cast<std::streamsize>(this->input_buffer_.size()));
        last_read_ = static_cast<std::size_t>(this->input_->gcount());
        this->total_in_ += static_cast<std::uint32_t>(last_read_);
        stream_.next_in = reinterpret_cast<decltype(stream_.next_in)>(this->input_buffer_.data());
        stream_.avail_in = static_cast<decltype(stream_.avail_in)>(last_read_);
        if (last_read_ < this->input_buffer_.size()) ended_ = true;
      }
      stream_.next_out = reinterpret_cast<decltype(stream_.next_out)>(this->output_buffer_.data());
      stream_.avail_out = static_cast<decltype(stream_.avail_out)>(this->output_buffer_.size());
      const library_step step = Library::decode(stream_);
      if (step == library_step::failed) {
        // Damaged data ends the data; later pulls give nothing either.
        ended_ = true;
        stream_.avail_out = 1;
        this->last_chunk_ = 0;
        return 0;
      }
      const std::size_t got = this->output_buffer_.size() - stream_.avail_out;
      produced += got;
      this->total_out_ += static_cast<std::uint32_t>(got);
      if (step == library_step::ended) ended_ = true;
      this->last_chunk_ = produced;
      if (produced != 0) return produced;
    }
  }

 private:
  void Release() {
    if (ready_) Library::end_decoder(stream_);
    ready_ = false;
  }

  typename Library::stream_type stream_{};
  bool ready_ = false;
  bool ended_ = false;
  std::size_t last_read_ = 0;
};

}  // namespace ziparchive
