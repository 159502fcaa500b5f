// The on-disk records of a single-disk zip archive (no ZIP64): end of central
// directory, central directory record, local file record, data descriptor and
// extra field. All integers are little-endian; names, comments and extra data
// are kept as the bytes stored. Readers never throw: they return false and
// leave the stream usable (error state cleared). Writers report nothing: a
// failed write shows in the output stream's state.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace ziparchive {

inline constexpr std::uint32_t kEocdSignature = 0x06054B50;
inline constexpr std::uint32_t kCentralSignature = 0x02014B50;
inline constexpr std::uint32_t kLocalSignature = 0x04034B50;
inline constexpr std::uint32_t kDescriptorSignature = 0x08074B50;

inline constexpr std::uint16_t kFlagEncrypted = 0x0001;
inline constexpr std::uint16_t kFlagDataDescriptor = 0x0008;

inline constexpr std::uint32_t kAttributeDirectory = 0x10;
inline constexpr std::uint32_t kAttributeArchive = 0x20;

// Highest "version needed to extract" this library can read (LZMA).
inline constexpr std::uint16_t kMaxVersionNeeded = 63;

// Reads exactly `length` bytes (fewer only when the stream ends); "" for 0.
std::string read_fixed_string(std::istream& in, std::size_t length);
// Write 2 or 4 bytes little-endian; a short write sets the stream's bad state.
void write_u16(std::ostream& out, std::uint16_t value);
void write_u32(std::ostream& out, std::uint32_t value);

// One tagged extra field, kept opaque (never interpreted).
struct ExtraFieldRecord {
  std::uint16_t tag = 0;
  std::string data;

  // Reads one field when its header and its whole data lie before `end`;
  // false otherwise (the caller stops reading the extra area there).
  bool ReadFrom(std::istream& in, std::streamoff end);
  void WriteTo(std::ostream& out) const;
};

// Reads fields until fewer than 4 bytes remain before `end` or one does not
// fit; the fields that fit are appended to `fields`.
void ReadExtraArea(std::istream& in, std::streamoff end, std::vector<ExtraFieldRecord>& fields);
// Sum over the fields of 4 plus their data size.
std::uint16_t ExtraAreaLength(const std::vector<ExtraFieldRecord>& fields);

struct EocdRecord {
  std::uint32_t signature = kEocdSignature;
  std::uint16_t disk_number = 0;
  std::uint16_t central_directory_disk = 0;
  std::uint16_t entries_on_disk = 0;
  std::uint16_t entries_total = 0;
  std::uint32_t central_directory_size = 0;
  std::uint32_t central_directory_offset = 0;
  std::string comment;

  // Reads the fields in order at the stream's position; the record was found
  // by its signature, so that is not checked. False (stream cleared) when
  // the fixed part or the comment is cut short.
  bool ReadFrom(std::istream& in);
  // Writes the record with the comment length taken from `comment`.
  void WriteTo(std::ostream& out) const;
};

struct CentralDirectoryRecord;

struct LocalFileRecord {
  std::uint32_t signature = kLocalSignature;
  std::uint16_t version_needed = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t mod_time = 0;
  std::uint16_t mod_date = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t uncompressed_size = 0;
  std::string name;
  std::vector<ExtraFieldRecord> extra_fields;

  // False (stream cleared) when the fixed part cannot be read or the
  // signature differs. On success the stream stands at the entry's data.
  bool ReadFrom(std::istream& in);
  // Writes the record; its length fields come from `name` and `extra_fields`.
  void WriteTo(std::ostream& out) const;
  // Writes a 16-byte data descriptor with this record's CRC-32 and sizes.
  void WriteDescriptor(std::ostream& out) const;
  // Takes the fixed fields and the name from `central`; extra fields stay.
  void CopyFromCentral(const CentralDirectoryRecord& central);
};

struct CentralDirectoryRecord {
  std::uint32_t signature = kCentralSignature;
  std::uint16_t version_made_by = 0;
  std::uint16_t version_needed = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t mod_time = 0;
  std::uint16_t mod_date = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t uncompressed_size = 0;
  std::uint16_t disk_number = 0;
  std::uint16_t internal_attributes = 0;
  std::uint32_t external_attributes = 0;
  std::uint32_t local_offset = 0;
  std::string name;
  std::vector<ExtraFieldRecord> extra_fields;
  std::string comment;

  // False (stream cleared) when the fixed part or the variable parts cannot
  // be read or the signature differs: the end of the central directory.
  bool ReadFrom(std::istream& in);
  // Writes the record in table order; lengths come from the strings.
  void WriteTo(std::ostream& out) const;
  // Takes CRC-32 and both sizes from `local`.
  void CopyFromLocal(const LocalFileRecord& local);
};

// MS-DOS time and date of a local time, as zip records hold them.
struct DosDateTime {
  std::uint16_t time = 0;
  std::uint16_t date = 0;
};
DosDateTime ToDosDateTime(int year, int month, int day, int hour, int minute, int second);
DosDateTime DosDateTimeNow();

}  // namespace ziparchive
