// The bytes of a file as the Windows C runtime's text-mode streams see them.
// Stamped data files (the CRC stamp, ".crcmap") are defined over that view,
// so this platform reproduces it exactly:
//   reading: each CR LF becomes LF, a lone CR stays, the first 1A ends the text;
//   writing: each LF is stored as CR LF, every other byte as it is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ravo {

// Stamped files are maps and lists; no real one comes near this.
inline constexpr std::uint64_t kMaxStampedFileBytes = 256u * 1024 * 1024;

// The text of the file as read in text mode; nullopt when it cannot be opened
// or read (missing, not a regular file: never waited on, no permission, more
// than kMaxStampedFileBytes).
std::optional<std::string> ReadTextModeFile(const std::filesystem::path& path);

// The text that a text-mode read of `bytes` gives.
std::string DecodeTextMode(std::string_view bytes);

// The bytes that a text-mode write of `text` stores.
std::string EncodeTextMode(std::string_view text);

}  // namespace ravo
