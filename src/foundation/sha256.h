// SHA-256 of files and byte ranges, as the lower-case hex "hash text" that
// package hashes are published in. Downloaded and local packages are accepted
// only when the text of the file equals the published one (callers compare).
// Stateless and thread-safe.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <iterator>
#include <string>
#include <string_view>

namespace ravo {

inline constexpr std::size_t kSha256DigestBytes = 32;
using Sha256Digest = std::array<unsigned char, kSha256DigestBytes>;

// Running SHA-256 over pieces of input; Final gives the digest of everything
// fed so far. One object per message; not for concurrent use.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  void Update(const void* bytes, std::size_t length);
  Sha256Digest Final();

 private:
  struct State;
  State* state_;
};

// The digest of the bytes [first, last), its first min(32, outLast - outFirst)
// bytes written to [outFirst, outLast). Callers pass a 32-byte output.
template <typename InIt, typename OutIt>
void Sha256(InIt first, InIt last, OutIt outFirst, OutIt outLast) {
  Sha256Hasher hasher;
  unsigned char piece[4096];
  std::size_t used = 0;
  for (; first != last; ++first) {
    piece[used++] = static_cast<unsigned char>(*first);
    if (used == sizeof piece) {
      hasher.Update(piece, used);
      used = 0;
    }
  }
  hasher.Update(piece, used);
  Sha256Digest digest = hasher.Final();
  for (std::size_t i = 0; i < digest.size() && outFirst != outLast; ++i, ++outFirst) {
    *outFirst = static_cast<typename std::iterator_traits<OutIt>::value_type>(digest[i]);
  }
}

// Hashes everything still readable from `stream` (through its stream buffer,
// so formatting flags play no part) in 1 MiB pieces. A read error ends the
// input; the digest covers what was read.
template <typename OutIt>
void HashStreamSha256(std::istream& stream, OutIt outFirst, OutIt outLast);
Sha256Digest HashStreamSha256(std::istream& stream);

// The hash text of a file: 64 lower-case hex digits, read in 1 MiB pieces
// through platform::InputFile. A file that is not a regular file (a folder,
// a FIFO, a device: never waited on), missing, or unreadable gives the empty
// text.
std::string HashFileSha256(const std::filesystem::path& path);

// The hash text of bytes in memory.
std::string HashTextSha256(std::string_view bytes);

// 64 lower-case hex digits, first digest byte first.
std::string Sha256HashText(const Sha256Digest& digest);

template <typename OutIt>
void HashStreamSha256(std::istream& stream, OutIt outFirst, OutIt outLast) {
  Sha256Digest digest = HashStreamSha256(stream);
  for (std::size_t i = 0; i < digest.size() && outFirst != outLast; ++i, ++outFirst) {
    *outFirst = static_cast<typename std::iterator_traits<OutIt>::value_type>(digest[i]);
  }
}

}  // namespace ravo
