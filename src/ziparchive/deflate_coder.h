// Coders of zip method 8 over zlib's raw deflate (window bits -15, no zlib
// header).
#pragma once

#include <zlib.h>

#include "ziparchive/coder_memory.h"
#include "ziparchive/library_coder.h"

namespace ziparchive {
namespace detail {

// This policy is what basic_library_encoder and basic_library_decoder call for zlib. It names
// z_stream and the deflate property records, and it turns zlib's result codes into library_step.
struct deflate_library {
  using stream_type = z_stream;
  using encoder_properties = deflate_encoder_properties;
  using decoder_properties = deflate_decoder_properties;

  static voidpf allocate(voidpf, uInt items, uInt size) {
    // The count is widened before multiplying, so 65536 items of 65536 bytes ask for 4 GiB instead
    // of wrapping to 0 in uInt.
    return detail::CoderAlloc(static_cast<std::size_t>(items) * size);
  }
  static void release(voidpf, voidpf block) { detail::CoderFree(block); }
  // Both callbacks must be set before deflateInit2 or inflateInit2, because zlib records them at
  // init and uses them until the matching End call.
  static void use_counted_memory(z_stream& stream) {
    stream.zalloc = allocate;
    stream.zfree = release;
  }

  static bool init_encoder(z_stream& stream, const deflate_encoder_properties& properties) {
    use_counted_memory(stream);
    // A window of -15 means raw deflate with a 32 KiB window, and 8 is zlib's usual memLevel. The
    // level has already been clamped to 0..9 by the encoder's start.
    return deflateInit2(&stream, properties.compression_level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  // Z_FINISH is passed only for the short final push; the encoder keeps calling this while zlib
  // fills the whole output buffer.
  static void encode(z_stream& stream, bool last) { deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH); }
  static void end_encoder(z_stream& stream) { deflateEnd(&stream); }

  static bool init_decoder(z_stream& stream) {
    use_counted_memory(stream);
    return inflateInit2(&stream, -15) == Z_OK;
  }
  static library_step decode(z_stream& stream) {
    const int result = inflate(&stream, Z_NO_FLUSH);
    // A buffer error only means no progress this step, not damage.
    if (result < 0 && result != Z_BUF_ERROR) return library_step::failed;
    // Z_STREAM_END stops further input reads, while Z_OK and a stalled step keep the decoder
    // pulling.
    return result == Z_STREAM_END ? library_step::ended : library_step::more;
  }
  static void end_decoder(z_stream& stream) { inflateEnd(&stream); }
};

}  // namespace detail

// These templates only fix the zlib policy, and the char aliases below are what DeflateMethod
// installs.
template <class CharT, class Traits = std::char_traits<CharT>>
class basic_deflate_encoder : public basic_library_encoder<CharT, Traits, detail::deflate_library> {};

template <class CharT, class Traits = std::char_traits<CharT>>
class basic_deflate_decoder : public basic_library_decoder<CharT, Traits, detail::deflate_library> {};

using deflate_encoder = basic_deflate_encoder<char>;
using deflate_decoder = basic_deflate_decoder<char>;

}  // namespace ziparchive
