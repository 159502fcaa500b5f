#include "foundation/sha256.h"

#include <istream>
#include <memory>
#include <stdexcept>
#include <vector>

#include <openssl/evp.h>

#include "platform/file_io.h"

namespace ravo {

namespace {

// Pieces in which streams are hashed: one buffer of this size per call keeps
// the memory bounded for packages of any size.
constexpr std::size_t kStreamPieceBytes = 1048576;

}  // namespace

struct Sha256Hasher::State {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256Hasher::Sha256Hasher() : state_(new State) {
  state_->ctx = EVP_MD_CTX_new();
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(state_->ctx);
    delete state_;
    throw std::runtime_error("SHA-256 is not available");
  }
}

Sha256Hasher::~Sha256Hasher() {
  EVP_MD_CTX_free(state_->ctx);
  delete state_;
}

void Sha256Hasher::Update(const void* bytes, std::size_t length) {
  if (length) EVP_DigestUpdate(state_->ctx, bytes, length);
}

Sha256Digest Sha256Hasher::Final() {
  Sha256Digest digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(state_->ctx, digest.data(), &size);
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
  return digest;
}

Sha256Digest HashStreamSha256(std::istream& stream) {
  Sha256Hasher hasher;
  std::streambuf* buffer = stream.rdbuf();
  if (!buffer) return hasher.Final();
  std::vector<char> piece(kStreamPieceBytes);
  for (;;) {
    std::streamsize got = 0;
    try {
      // Gather a whole piece; a short count means the end (or a read error).
      while (got < static_cast<std::streamsize>(piece.size())) {
        std::streamsize n = buffer->sgetn(piece.data() + got, static_cast<std::streamsize>(piece.size()) - got);
        if (n <= 0) break;
        got += n;
      }
    } catch (...) {
      // A failing stream buffer ends the input like a read error.
      hasher.Update(piece.data(), static_cast<std::size_t>(got));
      break;
    }
    hasher.Update(piece.data(), static_cast<std::size_t>(got));
    if (got < static_cast<std::streamsize>(piece.size())) break;
  }
  return hasher.Final();
}

std::string HashFileSha256(const std::filesystem::path& path) {
  try {
    // Only a regular file has content to hash; a FIFO or device in its place
    // is refused without waiting on it.
    platform::InputFile file;
    if (file.Open(path) != platform::ReadFileStatus::kOk) return {};
    Sha256Hasher hasher;
    std::vector<char> piece(kStreamPieceBytes);
    for (std::uint64_t at = 0;;) {
      const long long got = file.ReadAt(at, piece.data(), piece.size());
      if (got < 0) return {};  // a hash of part of the file would only mislead
      if (got == 0) break;
      hasher.Update(piece.data(), static_cast<std::size_t>(got));
      at += static_cast<std::uint64_t>(got);
    }
    return Sha256HashText(hasher.Final());
  } catch (...) {
    return {};
  }
}

std::string HashTextSha256(std::string_view bytes) {
  Sha256Hasher hasher;
  hasher.Update(bytes.data(), bytes.size());
  return Sha256HashText(hasher.Final());
}

std::string Sha256HashText(const Sha256Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (unsigned char byte : digest) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0F];
  }
  return text;
}

}  // namespace ravo
