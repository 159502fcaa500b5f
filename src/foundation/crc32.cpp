#include "foundation/crc32.h"

#include <array>
#include <fstream>
#include <optional>
#include <string>

#include "foundation/text_mode_file.h"

namespace ravo {

namespace {

using CrcTable = std::array<std::uint32_t, 256>;

// Built once under the runtime's thread-safe static initialisation and only
// read afterwards, so Crc32 may run on many threads at once.
const CrcTable& Table() {
  static const CrcTable table = [] {
    CrcTable t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  return table;
}

}  // namespace

std::uint32_t Crc32(const void* bytes, std::size_t length, std::uint32_t crc) {
  if (length == 0) return crc;
  const CrcTable& table = Table();
  const auto* p = static_cast<const unsigned char*>(bytes);
  std::uint32_t c = ~crc;
  for (std::size_t i = 0; i < length; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}

std::uint32_t Crc32(std::string_view text) { return Crc32(text.data(), text.size(), 0); }

bool AppendCrcStamp(const std::filesystem::path& path) {
  try {
    std::optional<std::string> text = ReadTextModeFile(path);
    if (!text) return false;
    std::uint32_t crc = Crc32(*text);
    std::string trailer(kCrcStampMarker);
    trailer += '\0';
    for (int i = 0; i < 4; ++i) trailer += static_cast<char>((crc >> (8 * i)) & 0xFF);
    // Append only: the file must exist already, so nothing is created here.
    std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out | std::ios::ate);
    if (!out) return false;
    std::string bytes = EncodeTextMode(trailer);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    return static_cast<bool>(out);
  } catch (...) {
    return false;
  }
}

bool VerifyCrcStamp(const std::filesystem::path& path) {
  try {
    std::error_code ec;
    std::uintmax_t diskSize = std::filesystem::file_size(path, ec);
    if (ec) return false;
    std::optional<std::string> text = ReadTextModeFile(path);
    if (!text) return false;
    std::size_t pos = text->find(kCrcStampMarker);
    if (pos == std::string::npos) return false;
    if (text->size() - pos < kCrcStampTextBytes || diskSize < pos + kCrcStampTextBytes) return false;
    std::uint32_t stored = 0;
    for (int i = 0; i < 4; ++i) {
      stored |= static_cast<std::uint32_t>(static_cast<unsigned char>((*text)[pos + 5 + i])) << (8 * i);
    }
    return stored == Crc32(text->data(), pos, 0);
  } catch (...) {
    return false;
  }
}

}  // namespace ravo
