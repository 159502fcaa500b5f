/*
 * Reads a file through the platform's size-bounded reader and converts between raw bytes and the
 * text a text-mode stream shows. Any failure or exception while reading becomes nullopt.
 */
#include "foundation/text_mode_file.h"

#include "platform/file_io.h"

namespace ravo {

std::optional<std::string> ReadTextModeFile(const std::filesystem::path& path) {
  try {
    platform::ReadFileResult read = platform::ReadRegularFile(path, kMaxStampedFileBytes);
    if (read.status != platform::ReadFileStatus::kOk) return std::nullopt;
    return DecodeTextMode(read.bytes);
  } catch (...) {
    return std::nullopt;
  }
}

std::string DecodeTextMode(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c == '\x1A') break;  // end-of-file character: nothing after it is read
    // A CR is dropped only when an LF follows it: "a\r\r\nb" decodes to "a\r\nb".
    if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    text += c;
  }
  return text;
}

std::string EncodeTextMode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    // A CR already before an LF gains another, so "\r\n" is stored as "\r\r\n", which decodes back
    // to "\r\n".
    if (c == '\n') bytes += '\r';
    bytes += c;
  }
  return bytes;
}

}  // namespace ravo
