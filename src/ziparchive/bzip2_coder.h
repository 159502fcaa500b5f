// Coders of zip method 12 over libbzip2's stream interface.
#pragma once

#include <bzlib.h>

#include "ziparchive/coder_memory.h"
#include "ziparchive/library_coder.h"

namespace ziparchive {
namespace detail {

// Adapter that binds libbzip2's bz_stream calls to the generic library coders: stream and property
// types, counted allocation, and init, step and end functions for each direction.
struct bzip2_library {
  using stream_type = bz_stream;
  using encoder_properties = bzip2_encoder_properties;
  using decoder_properties = bzip2_decoder_properties;

  // Rejects a negative count or size, then asks CoderAlloc for their product, so the block shows
  // in CoderMemoryInUse; for example, 4 items of 1000 bytes request 4000.
  static void* allocate(void*, int items, int size) {
    if (items < 0 || size < 0) return nullptr;
    return detail::CoderAlloc(static_cast<std::size_t>(items) * static_cast<std::size_t>(size));
  }
  static void release(void*, void* block) { detail::CoderFree(block); }
  // The hooks must be set before the Init calls below, because those calls already allocate.
  static void use_counted_memory(bz_stream& stream) {
    stream.bzalloc = allocate;
    stream.bzfree = release;
  }

  static bool init_encoder(bz_stream& stream, const bzip2_encoder_properties& properties) {
    use_counted_memory(stream);
    // Verbosity is 0. Any result other than BZ_OK reports failure.
    return BZ2_bzCompressInit(&stream, properties.block_size, 0, properties.work_factor) == BZ_OK;
  }
  // The library's return code is not checked here.
  static void encode(bz_stream& stream, bool last) { BZ2_bzCompress(&stream, last ? BZ_FINISH : BZ_RUN); }
  static void end_encoder(bz_stream& stream) { BZ2_bzCompressEnd(&stream); }

  static bool init_decoder(bz_stream& stream) {
    use_counted_memory(stream);
    // Verbosity 0, and small 0, which selects the faster decompressor that uses more memory.
    return BZ2_bzDecompressInit(&stream, 0, 0) == BZ_OK;
  }
  static library_step decode(bz_stream& stream) {
    const int result = BZ2_bzDecompress(&stream);
    // Negative libbzip2 codes are errors, such as BZ_DATA_ERROR (-4); BZ_STREAM_END ends the data,
    // and any other code asks for more.
    if (result < 0) return library_step::failed;
    return result == BZ_STREAM_END ? library_step::ended : library_step::more;
  }
  static void end_decoder(bz_stream& stream) { BZ2_bzDecompressEnd(&stream); }
};

}  // namespace detail

template <class CharT, class Traits = std::char_traits<CharT>>
class basic_bzip2_encoder : public basic_library_encoder<CharT, Traits, detail::bzip2_library> {
 public:
  void start(std::basic_ostream<CharT, Traits>& output,
             const compression_encoder_properties_interface& properties) override {
    basic_library_encoder<CharT, Traits, detail::bzip2_library>::start(output, properties);
    // Read after the base start runs, so it reflects this start's properties.
    work_factor_ = this->started_properties().work_factor;
  }

  // The work factor handed to the library at the last start.
  std::int32_t work_factor() const { return work_factor_; }

 private:
  // 0 until the first start.
  std::int32_t work_factor_ = 0;
};

template <class CharT, class Traits = std::char_traits<CharT>>
class basic_bzip2_decoder : public basic_library_decoder<CharT, Traits, detail::bzip2_library> {};

using bzip2_encoder = basic_bzip2_encoder<char>;
using bzip2_decoder = basic_bzip2_decoder<char>;

}  // namespace ziparchive
