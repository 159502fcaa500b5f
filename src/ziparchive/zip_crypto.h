// Traditional PKWARE zip encryption: a stream cipher with three 32-bit keys
// updated through CRC-32. The stream buffer decrypts an entry's stored bytes
// while they are read (after its 12-byte header was read and checked) and
// encrypts them while they are written (the header goes first).
#pragma once

#include <zlib.h>

#include <array>
#include <cstdint>
#include <istream>
#include <ostream>
#include <random>
#include <streambuf>
#include <string>
#include <vector>

#include "ziparchive/stream_adapters.h"

namespace ziparchive {

inline constexpr std::size_t kCryptHeaderSize = 12;

template <class CharT, class Traits = std::char_traits<CharT>>
class zip_crypto_streambuf : public std::basic_streambuf<CharT, Traits> {
  static_assert(sizeof(CharT) == 1, "the cipher works on bytes");

 public:
  using int_type = typename Traits::int_type;

  explicit zip_crypto_streambuf(std::basic_istream<CharT, Traits>& input) : input_(&input) {}
  explicit zip_crypto_streambuf(std::basic_ostream<CharT, Traits>& output) : output_(&output) {}
  ~zip_crypto_streambuf() override {
    // An encrypted entry always holds its header, even with empty data.
    if (output_ != nullptr && set_up_) WriteHeaderOnce();
  }
  zip_crypto_streambuf(const zip_crypto_streambuf&) = delete;
  zip_crypto_streambuf& operator=(const zip_crypto_streambuf&) = delete;

  // Keys from the password, a fresh header ending in `check_byte`, and the
  // read buffer.
  void setup(const std::string& password, std::uint8_t check_byte) {
    seed_keys(password);
    check_byte_ = check_byte;
    // The header's random bytes hide the key stream's start; they come from
    // the system's random source rather than from the clock.
    std::random_device device;
    std::mt19937 generator(device());
    for (std::size_t i = 0; i < 3; ++i) {
      const std::uint32_t draw = generator();
      for (std::size_t b = 0; b < 4; ++b) header_[i * 4 + b] = static_cast<std::uint8_t>(draw >> (8 * b));
    }
    header_[kCryptHeaderSize - 1] = check_byte;
    if (input_ != nullptr) buffer_.assign(kStreamBufferSize, CharT());
    header_done_ = false;
    set_up_ = true;
  }

  // Reads and decrypts the 12-byte header; true (and reading enabled) when
  // its last byte equals the check byte.
  bool read_header() {
    if (input_ == nullptr || !set_up_) return false;
    CharT bytes[kCryptHeaderSize];
    input_->read(bytes, kCryptHeaderSize);
    if (input_->gcount() != static_cast<std::streamsize>(kCryptHeaderSize)) return false;
    std::uint8_t plain = 0;
    for (CharT c : bytes) plain = decipher_byte(static_cast<std::uint8_t>(c));
    header_done_ = plain == check_byte_;
    return header_done_;
  }

  void seed_keys(const std::string& password) {
    keys_ = {0x12345678u, 0x23456789u, 0x34567890u};
    for (char c : password) UpdateKeys(static_cast<std::uint8_t>(c));
  }

  std::uint8_t cipher_byte(std::uint8_t plain) {
    const std::uint8_t cipher = plain ^ KeyStreamByte();
    UpdateKeys(plain);
    return cipher;
  }

  std::uint8_t decipher_byte(std::uint8_t cipher) {
    const std::uint8_t plain = cipher ^ KeyStreamByte();
    UpdateKeys(plain);
    return plain;
  }

 protected:
  int_type underflow() override {
    if (this->gptr() < this->egptr()) return Traits::to_int_type(*this->gptr());
    if (input_ == nullptr || !header_done_ || buffer_.empty()) return Traits::eof();
    input_->read(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    const std::streamsize got = input_->gcount();
    if (got <= 0) return Traits::eof();
    for (std::streamsize i = 0; i < got; ++i) {
      buffer_[i] = static_cast<CharT>(decipher_byte(static_cast<std::uint8_t>(buffer_[i])));
    }
    this->setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
    return Traits::to_int_type(*this->gptr());
  }

  int_type overflow(int_type c) override {
    if (Traits::eq_int_type(c, Traits::eof())) return Traits::not_eof(c);
    const CharT one = Traits::to_char_type(c);
    return xsputn(&one, 1) == 1 ? c : Traits::eof();
  }

  std::streamsize xsputn(const CharT* s, std::streamsize n) override {
    if (output_ == nullptr || !set_up_) return 0;
    WriteHeaderOnce();
    std::vector<CharT> cipher(static_cast<std::size_t>(n));
    for (std::streamsize i = 0; i < n; ++i) {
      cipher[static_cast<std::size_t>(i)] = static_cast<CharT>(cipher_byte(static_cast<std::uint8_t>(s[i])));
    }
    output_->write(cipher.data(), n);
    return output_->good() ? n : 0;
  }

  int sync() override {
    if (output_ == nullptr) return 0;
    if (set_up_) WriteHeaderOnce();
    output_->flush();
    return output_->good() ? 0 : -1;
  }

 private:
  void WriteHeaderOnce() {
    if (header_done_) return;
    header_done_ = true;
    CharT cipher[kCryptHeaderSize];
    for (std::size_t i = 0; i < kCryptHeaderSize; ++i) cipher[i] = static_cast<CharT>(cipher_byte(header_[i]));
    output_->write(cipher, kCryptHeaderSize);
  }

  std::uint8_t KeyStreamByte() const {
    const std::uint32_t temp = (keys_[2] | 2) & 0xFFFF;
    return static_cast<std::uint8_t>((temp * (temp ^ 1)) >> 8);
  }

  static std::uint32_t CrcByte(std::uint32_t crc, std::uint8_t b) {
    static const z_crc_t* table = get_crc_table();
    return table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  }

  void UpdateKeys(std::uint8_t plain) {
    keys_[0] = CrcByte(keys_[0], plain);
    keys_[1] = (keys_[1] + (keys_[0] & 0xFF)) * 134775813u + 1;
    keys_[2] = CrcByte(keys_[2], static_cast<std::uint8_t>(keys_[1] >> 24));
  }

  std::basic_istream<CharT, Traits>* input_ = nullptr;
  std::basic_ostream<CharT, Traits>* output_ = nullptr;
  std::array<std::uint32_t, 3> keys_{};
  std::array<std::uint8_t, kCryptHeaderSize> header_{};
  std::uint8_t check_byte_ = 0;
  bool header_done_ = false;
  bool set_up_ = false;
  std::vector<CharT> buffer_;
};

// Input-output stream over one crypto buffer, made for reading or writing.
template <class CharT, class Traits = std::char_traits<CharT>>
class basic_zip_cryptostream : public std::basic_iostream<CharT, Traits> {
 public:
  explicit basic_zip_cryptostream(std::basic_istream<CharT, Traits>& input)
      : std::basic_iostream<CharT, Traits>(nullptr), buf_(input) {
    this->init(&buf_);
  }
  explicit basic_zip_cryptostream(std::basic_ostream<CharT, Traits>& output)
      : std::basic_iostream<CharT, Traits>(nullptr), buf_(output) {
    this->init(&buf_);
  }
  void setup(const std::string& password, std::uint8_t check_byte) { buf_.setup(password, check_byte); }
  bool read_header() { return buf_.read_header(); }

 private:
  zip_crypto_streambuf<CharT, Traits> buf_;
};

using zip_cryptostream = basic_zip_cryptostream<char>;

}  // namespace ziparchive
