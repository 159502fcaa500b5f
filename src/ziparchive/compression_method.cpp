/*
 * Supplies the per-method pieces that the header declares. It normalises the deflate, bzip2 and
 * LZMA encoder properties, gives each method its tag, and gives each method object its own new
 * encoder and decoder. A factory maps a zip method id to a new method object. The ids in the
 * factory's switch match the first number of each tag.
 */
#include "ziparchive/compression_method.h"

#include <algorithm>

#include "ziparchive/bzip2_coder.h"
#include "ziparchive/deflate_coder.h"
#include "ziparchive/lzma_coder.h"
#include "ziparchive/store_coder.h"

namespace ziparchive {

// Forces the level into zlib's 0..9 range, so 12 becomes 9 and -3 becomes 0; EncoderSettings and
// the encoder's start both call this.
void deflate_encoder_properties::clamp() { compression_level = std::clamp(compression_level, 0, 9); }

void bzip2_encoder_properties::clamp() {
  // Both values are clamped separately: a block size of 0 becomes 1, and a work factor of 300
  // becomes 250.
  block_size = std::clamp(block_size, 1, 9);
  work_factor = std::clamp(work_factor, 0, 250);
}

// The SDK's rule: a negative level means its default, 5; the SDK clamps
// levels above 9 itself.
void lzma_encoder_properties::clamp() {
  if (compression_level < 0) compression_level = 5;
}

// The first number of each tag is the zip method id that MakeMethodForId switches on, so keep the
// two in step.
const MethodTag StoreMethod::kTag{0, 10};
const MethodTag DeflateMethod::kTag{8, 20};
const MethodTag Bzip2Method::kTag{12, 46};
const MethodTag LzmaMethod::kTag{14, 63};

StoreMethod::StoreMethod() {
  // Each method object owns separate coder instances, so two method objects never share coder
  // state.
  InstallEncoder(std::make_shared<store_encoder>());
  InstallDecoder(std::make_shared<store_decoder>());
}

DeflateMethod::DeflateMethod() {
  InstallEncoder(std::make_shared<deflate_encoder>());
  InstallDecoder(std::make_shared<deflate_decoder>());
}

Bzip2Method::Bzip2Method() {
  InstallEncoder(std::make_shared<bzip2_encoder>());
  InstallDecoder(std::make_shared<bzip2_decoder>());
}

LzmaMethod::LzmaMethod() {
  InstallEncoder(std::make_shared<lzma_encoder>());
  InstallDecoder(std::make_shared<lzma_decoder>());
}

std::shared_ptr<ICompressionMethod> MakeMethodForId(std::uint16_t method_id) {
  switch (method_id) {
    case 0: return std::make_shared<StoreMethod>();
    case 8: return std::make_shared<DeflateMethod>();
    case 12: return std::make_shared<Bzip2Method>();
    case 14: return std::make_shared<LzmaMethod>();
    // Unknown ids give null; EntryReader::MethodFor caches only non-null results.
    default: return nullptr;
  }
}

}  // namespace ziparchive
