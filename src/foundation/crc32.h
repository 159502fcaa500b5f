// CRC-32 (IEEE 802.3, as in zip and zlib) and the CRC stamp of data files.
//
// The stamp is a trailer appended to a file: the marker 07 43 52 4D 00 and the
// CRC-32 of all text before it, least significant byte first. Both the CRC and
// the trailer are taken in text mode (see text_mode_file.h), so CR LF counts
// as LF and a trailer byte 0A is stored as 0D 0A. All functions are
// thread-safe; the stamp functions must not race a writer of the same file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace ravo {

// The first four bytes of the stamp marker; the fifth (NUL) is written but never examined.
inline constexpr std::string_view kCrcStampMarker{"\x07" "CRM", 4};
inline constexpr std::size_t kCrcStampTextBytes = 9;

// Continues `crc` over `length` more bytes; start with 0. Feeding a file in
// pieces and passing each result on gives the CRC of the whole.
std::uint32_t Crc32(const void* bytes, std::size_t length, std::uint32_t crc);

// The CRC of a whole text; 0 for the empty text.
std::uint32_t Crc32(std::string_view text);

// Appends the stamp to an existing file. False (and no file created) when the
// file cannot be read; false when the append fails. Never throws.
bool AppendCrcStamp(const std::filesystem::path& path);

// True when the file's first trailer holds the CRC of the text before it.
// The trailer's own bytes are read as written (a CRC byte 1A does not end
// them); a 1A in the text before the trailer never verifies. Every failure
// (missing file, short or absent trailer, mismatch) is false.
bool VerifyCrcStamp(const std::filesystem::path& path);

}  // namespace ravo
