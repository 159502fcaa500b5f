#include "foundation/crc32.h"

#include <zlib.h>

#include <optional>
#include <string>

#include "foundation/text_mode_file.h"
#include "platform/file_io.h"

namespace ravo {

namespace {

// Every CR LF pair as LF; unlike a text-mode read, a 1A byte is kept.
std::string DecodeCrLf(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    out += bytes[i];
  }
  return out;
}

}  // namespace

std::uint32_t Crc32(const void* bytes, std::size_t length, std::uint32_t crc) {
  if (length == 0) return crc;
  // zlib's CRC-32 is the same function (same polynomial, same pre- and
  // post-complement, so a running value carries over), computed several
  // bytes at a time: installing and checking files reads every byte through it.
  return static_cast<std::uint32_t>(crc32_z(crc, static_cast<const Bytef*>(bytes), length));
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
    platform::OutputFile out;
    if (!out.Open(path, platform::OutputFile::Mode::kAppendExisting)) return false;
    out.Write(EncodeTextMode(trailer));
    return out.Close();
  } catch (...) {
    return false;
  }
}

bool VerifyCrcStamp(const std::filesystem::path& path) {
  try {
    auto file = platform::ReadRegularFile(path, kMaxStampedFileBytes);
    if (file.status != platform::ReadFileStatus::kOk) return false;
    const std::string_view bytes = file.bytes;
    const std::size_t marker = bytes.find(kCrcStampMarker);
    if (marker == std::string_view::npos) return false;
    // The text before the trailer is taken in text mode. An end-of-file byte
    // in it would hide the rest of that text from the CRC: such a file never
    // verifies.
    const std::string_view body = bytes.substr(0, marker);
    if (body.find('\x1A') != std::string_view::npos) return false;
    // The trailer is read from the bytes themselves, undoing only the CR that
    // a text-mode write puts before an LF. Read in text mode it would end at
    // a CRC byte 1A, and about one stamp in sixty-four could never verify.
    const std::string trailer = DecodeCrLf(bytes.substr(marker));
    if (trailer.size() < kCrcStampTextBytes) return false;
    std::uint32_t stored = 0;
    for (int i = 0; i < 4; ++i) {
      stored |= static_cast<std::uint32_t>(static_cast<unsigned char>(trailer[5 + i])) << (8 * i);
    }
    return stored == Crc32(DecodeTextMode(body));
  } catch (...) {
    return false;
  }
}

}  // namespace ravo
