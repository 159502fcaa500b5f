// Compression methods: each bundles an encoder, a decoder, their property
// records and the zip method id it stands for. Methods are always created
// and held through shared ownership of the concrete class.
#pragma once

#include <memory>

#include "ziparchive/compression_interface.h"

namespace ziparchive {

class ICompressionMethod {
 public:
  using encoder_type = compression_encoder_interface;
  using decoder_type = compression_decoder_interface;

  // Normalise the property record in place and return it.
  virtual compression_encoder_properties_interface& EncoderSettings() = 0;
  virtual compression_decoder_properties_interface& DecoderSettings() = 0;
  virtual MethodTag DescribeMethod() const = 0;

  const std::shared_ptr<encoder_type>& Encoder() const { return encoder_; }
  const std::shared_ptr<decoder_type>& Decoder() const { return decoder_; }
  void InstallEncoder(std::shared_ptr<encoder_type> encoder) { encoder_ = std::move(encoder); }
  void InstallDecoder(std::shared_ptr<decoder_type> decoder) { decoder_ = std::move(decoder); }

 protected:
  ICompressionMethod() = default;
  ~ICompressionMethod() = default;  // destroyed through its concrete class only
  ICompressionMethod(const ICompressionMethod&) = delete;
  ICompressionMethod& operator=(const ICompressionMethod&) = delete;

 private:
  std::shared_ptr<encoder_type> encoder_;
  std::shared_ptr<decoder_type> decoder_;
};

// Implements the three virtual operations over one pair of property records.
template <class EncoderProperties, class DecoderProperties>
class CompressionMethodBase : public ICompressionMethod {
 public:
  compression_encoder_properties_interface& EncoderSettings() override {
    encoder_properties.clamp();
    return encoder_properties;
  }
  compression_decoder_properties_interface& DecoderSettings() override {
    decoder_properties.clamp();
    return decoder_properties;
  }

  EncoderProperties encoder_properties;
  DecoderProperties decoder_properties;

 protected:
  ~CompressionMethodBase() = default;
};

class StoreMethod final : public CompressionMethodBase<store_encoder_properties, store_decoder_properties> {
 public:
  static const MethodTag kTag;
  StoreMethod();
  MethodTag DescribeMethod() const override { return kTag; }
};

class DeflateMethod final : public CompressionMethodBase<deflate_encoder_properties, deflate_decoder_properties> {
 public:
  static const MethodTag kTag;
  DeflateMethod();
  MethodTag DescribeMethod() const override { return kTag; }
};

class Bzip2Method final : public CompressionMethodBase<bzip2_encoder_properties, bzip2_decoder_properties> {
 public:
  static const MethodTag kTag;
  Bzip2Method();
  MethodTag DescribeMethod() const override { return kTag; }
};

class LzmaMethod final : public CompressionMethodBase<lzma_encoder_properties, lzma_decoder_properties> {
 public:
  static const MethodTag kTag;
  LzmaMethod();
  MethodTag DescribeMethod() const override { return kTag; }
};

// A fresh method object for a zip method id (0, 8, 12, 14); null otherwise.
std::shared_ptr<ICompressionMethod> MakeMethodForId(std::uint16_t method_id);

}  // namespace ziparchive
