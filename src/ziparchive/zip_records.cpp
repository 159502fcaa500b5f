/*
 * Reads and writes the little-endian records of a zip archive as the header declares them. Each
 * reader pulls a record's fixed part into an array in one read, decodes it field by field with
 * FieldReader, then reads the name, extra area and comment that follow. On any short read or wrong
 * signature it clears the stream's error state and returns false. Local and central records share
 * one field order, so the same helpers read and write both. The writers emit fields in table order
 * and take every length from the data itself.
 */
#include "ziparchive/zip_records.h"

#include <array>
#include <ctime>

namespace ziparchive {
namespace {

// Decodes little-endian fields from a fixed-size block read in one go.
class FieldReader {
 public:
  // Reads from a block the caller has already filled; it does no bounds checks, so each record
  // must size its array to fit every field it decodes.
  explicit FieldReader(const unsigned char* p) : p_(p) {}
  std::uint16_t u16() {
    // Low byte first: bytes 0x34 0x12 give 0x1234.
    std::uint16_t v = static_cast<std::uint16_t>(p_[0] | (p_[1] << 8));
    p_ += 2;
    return v;
  }
  std::uint32_t u32() {
    std::uint32_t v = static_cast<std::uint32_t>(p_[0]) | (static_cast<std::uint32_t>(p_[1]) << 8) |
                      (static_cast<std::uint32_t>(p_[2]) << 16) | (static_cast<std::uint32_t>(p_[3]) << 24);
    p_ += 4;
    return v;
  }

 private:
  const unsigned char* p_;
};

template <std::size_t N>
bool ReadBlock(std::istream& in, std::array<unsigned char, N>& block) {
  in.read(reinterpret_cast<char*>(block.data()), N);
  // True only when all N bytes arrived. A short read leaves the array partly stale.
  return static_cast<std::size_t>(in.gcount()) == N && !in.fail();
}

// Stream positions of the extra area: the record readers need its end to
// find the comment (central) or the data (local) whatever the fields hold.
std::streamoff Position(std::istream& in) { return static_cast<std::streamoff>(in.tellg()); }

// Reads a record's fixed part and checks its signature; on failure the
// stream is cleared so the caller can go on using it.
template <std::size_t N>
bool ReadSignedBlock(std::istream& in, std::array<unsigned char, N>& block, std::uint32_t expected) {
  // The signature is the first four bytes of every signed record. Callers decode it again with a
  // fresh FieldReader.
  if (ReadBlock(in, block) && FieldReader(block.data()).u32() == expected) return true;
  in.clear();
  return false;
}

// The fields that local and central records share, in the order both hold
// them: from the version needed to the uncompressed size.
template <class Record>
void ReadEntryFields(FieldReader& f, Record& record) {
  // These eight fields take 22 bytes. The local block is 4 + 22 + 4 = 30 bytes, and the central
  // block is 4 + 2 + 22 + 6 + 4 + 8 = 46.
  record.version_needed = f.u16();
  record.flags = f.u16();
  record.method = f.u16();
  record.mod_time = f.u16();
  record.mod_date = f.u16();
  record.crc32 = f.u32();
  record.compressed_size = f.u32();
  record.uncompressed_size = f.u32();
}

template <class Record>
void WriteEntryFields(std::ostream& out, const Record& record) {
  write_u16(out, record.version_needed);
  write_u16(out, record.flags);
  write_u16(out, record.method);
  write_u16(out, record.mod_time);
  write_u16(out, record.mod_date);
  write_u32(out, record.crc32);
  write_u32(out, record.compressed_size);
  write_u32(out, record.uncompressed_size);
}

// Reads the name and then the extra area, leaving the stream at the area's
// end. False (stream cleared) when the name is cut short.
bool ReadNameAndExtraArea(std::istream& in, std::uint16_t name_length, std::uint16_t extra_length,
                          std::string& name, std::vector<ExtraFieldRecord>& extra_fields) {
  name = read_fixed_string(in, name_length);
  if (name.size() != name_length) {
    in.clear();
    return false;
  }
  // The end is computed before parsing, so the seek below always lands after the declared area,
  // even when fields stop early. For example, a 9-byte area holding one 4-byte field leaves 1
  // byte, which is too short for a header and is skipped.
  const std::streamoff extra_end = Position(in) + extra_length;
  extra_fields.clear();
  // This only fails softly, because ReadExtraArea clears the stream itself.
  ReadExtraArea(in, extra_end, extra_fields);
  in.seekg(extra_end);
  return true;
}

}  // namespace

std::string read_fixed_string(std::istream& in, std::size_t length) {
  std::string bytes(length, '\0');
  // Returns without touching the stream, so a zero length never changes its state.
  if (length == 0) return bytes;
  in.read(bytes.data(), static_cast<std::streamsize>(length));
  // A short read shrinks the string, and callers detect truncation by comparing sizes.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

void write_u16(std::ostream& out, std::uint16_t value) {
  const char bytes[2] = {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
  out.write(bytes, 2);
}

void write_u32(std::ostream& out, std::uint32_t value) {
  const char bytes[4] = {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF),
                         static_cast<char>((value >> 16) & 0xFF), static_cast<char>(value >> 24)};
  out.write(bytes, 4);
}

bool ExtraFieldRecord::ReadFrom(std::istream& in, std::streamoff end) {
  const std::streamoff start = Position(in);
  // tellg gives -1 on a failed stream. Fewer than four bytes before `end` cannot hold a tag and
  // size.
  if (start < 0 || end - start < 4) return false;
  std::array<unsigned char, 4> header{};
  if (!ReadBlock(in, header)) return false;
  FieldReader fields(header.data());
  const std::uint16_t read_tag = fields.u16();
  const std::uint16_t size = fields.u16();
  // The size is checked against `end` before reading, so a field never consumes bytes past the
  // extra area.
  if (end - (start + 4) < size) return false;
  std::string bytes = read_fixed_string(in, size);
  if (bytes.size() != size) return false;
  // Members are assigned only after the whole field is read, so a failed call leaves the record
  // unchanged.
  tag = read_tag;
  data = std::move(bytes);
  return true;
}

void ExtraFieldRecord::WriteTo(std::ostream& out) const {
  write_u16(out, tag);
  write_u16(out, static_cast<std::uint16_t>(data.size()));
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

void ReadExtraArea(std::istream& in, std::streamoff end, std::vector<ExtraFieldRecord>& fields) {
  for (;;) {
    ExtraFieldRecord field;
    if (!field.ReadFrom(in, end)) break;
    fields.push_back(std::move(field));
  }
  // The loop ends on a failed read, so the error state is cleared for the caller's seek.
  in.clear();
}

std::uint16_t ExtraAreaLength(const std::vector<ExtraFieldRecord>& fields) {
  std::size_t total = 0;
  // Each field costs a 4-byte header plus its data: fields with 5 and 0 data bytes give 9 + 4 =
  // 13.
  for (const auto& f : fields) total += 4 + f.data.size();
  return static_cast<std::uint16_t>(total);
}

bool EocdRecord::ReadFrom(std::istream& in) {
  // 22 bytes: a 4-byte signature, four 2-byte counts, two 4-byte values and a 2-byte comment
  // length.
  std::array<unsigned char, 22> block{};
  if (!ReadBlock(in, block)) {
    in.clear();
    return false;
  }
  FieldReader f(block.data());
  signature = f.u32();
  disk_number = f.u16();
  central_directory_disk = f.u16();
  entries_on_disk = f.u16();
  entries_total = f.u16();
  central_directory_size = f.u32();
  central_directory_offset = f.u32();
  const std::uint16_t comment_length = f.u16();
  comment = read_fixed_string(in, comment_length);
  if (comment.size() != comment_length) {
    in.clear();
    return false;
  }
  return true;
}

void EocdRecord::WriteTo(std::ostream& out) const {
  write_u32(out, signature);
  write_u16(out, disk_number);
  write_u16(out, central_directory_disk);
  write_u16(out, entries_on_disk);
  write_u16(out, entries_total);
  write_u32(out, central_directory_size);
  write_u32(out, central_directory_offset);
  write_u16(out, static_cast<std::uint16_t>(comment.size()));
  out.write(comment.data(), static_cast<std::streamsize>(comment.size()));
}

bool CentralDirectoryRecord::ReadFrom(std::istream& in) {
  std::array<unsigned char, 46> block{};
  // A wrong signature is how the caller learns the directory has ended, not an error.
  if (!ReadSignedBlock(in, block, kCentralSignature)) return false;
  FieldReader f(block.data());
  signature = f.u32();
  version_made_by = f.u16();
  ReadEntryFields(f, *this);
  const std::uint16_t name_length = f.u16();
  const std::uint16_t extra_length = f.u16();
  const std::uint16_t comment_length = f.u16();
  disk_number = f.u16();
  internal_attributes = f.u16();
  external_attributes = f.u32();
  local_offset = f.u32();

  if (!ReadNameAndExtraArea(in, name_length, extra_length, name, extra_fields)) return false;
  // Read after the extra area because the seek in ReadNameAndExtraArea leaves the stream at the
  // area's end. If that seek failed, this read comes up short and the record is rejected.
  comment = read_fixed_string(in, comment_length);
  if (comment.size() != comment_length) {
    in.clear();
    return false;
  }
  return true;
}

void CentralDirectoryRecord::WriteTo(std::ostream& out) const {
  write_u32(out, signature);
  write_u16(out, version_made_by);
  WriteEntryFields(out, *this);
  // The length fields are written from the sizes of the data, so they always match the bytes that
  // follow.
  write_u16(out, static_cast<std::uint16_t>(name.size()));
  write_u16(out, ExtraAreaLength(extra_fields));
  write_u16(out, static_cast<std::uint16_t>(comment.size()));
  write_u16(out, disk_number);
  write_u16(out, internal_attributes);
  write_u32(out, external_attributes);
  write_u32(out, local_offset);
  out.write(name.data(), static_cast<std::streamsize>(name.size()));
  for (const auto& field : extra_fields) field.WriteTo(out);
  out.write(comment.data(), static_cast<std::streamsize>(comment.size()));
}

// These are the three values a data descriptor carries (see WriteDescriptor), which the central
// record needs once the data is written.
void CentralDirectoryRecord::CopyFromLocal(const LocalFileRecord& local) {
  crc32 = local.crc32;
  compressed_size = local.compressed_size;
  uncompressed_size = local.uncompressed_size;
}

bool LocalFileRecord::ReadFrom(std::istream& in) {
  std::array<unsigned char, 30> block{};
  if (!ReadSignedBlock(in, block, kLocalSignature)) return false;
  FieldReader f(block.data());
  signature = f.u32();
  ReadEntryFields(f, *this);
  const std::uint16_t name_length = f.u16();
  const std::uint16_t extra_length = f.u16();
  if (!ReadNameAndExtraArea(in, name_length, extra_length, name, extra_fields)) return false;
  // Reports a failed seek past the extra area, which ReadNameAndExtraArea does not check.
  return !in.fail();
}

void LocalFileRecord::WriteTo(std::ostream& out) const {
  write_u32(out, signature);
  WriteEntryFields(out, *this);
  write_u16(out, static_cast<std::uint16_t>(name.size()));
  write_u16(out, ExtraAreaLength(extra_fields));
  out.write(name.data(), static_cast<std::streamsize>(name.size()));
  for (const auto& field : extra_fields) field.WriteTo(out);
}

void LocalFileRecord::WriteDescriptor(std::ostream& out) const {
  // 16 bytes: the signature, then the CRC-32 and both sizes, in the order they appear in the
  // record.
  write_u32(out, kDescriptorSignature);
  write_u32(out, crc32);
  write_u32(out, compressed_size);
  write_u32(out, uncompressed_size);
}

// The signature is not copied, so the record stays a local one.
void LocalFileRecord::CopyFromCentral(const CentralDirectoryRecord& central) {
  version_needed = central.version_needed;
  flags = central.flags;
  method = central.method;
  mod_time = central.mod_time;
  mod_date = central.mod_date;
  crc32 = central.crc32;
  compressed_size = central.compressed_size;
  uncompressed_size = central.uncompressed_size;
  name = central.name;
}

DosDateTime ToDosDateTime(int year, int month, int day, int hour, int minute, int second) {
  DosDateTime dos;
  // The hour goes in bits 11–15, the minute in 5–10 and half the seconds in 0–4. For 13:45:31 that
  // is 26624 + 1440 + 15 = 28079; odd seconds round down.
  dos.time = static_cast<std::uint16_t>(hour * 2048 + minute * 32 + second / 2);
  // The year counts from 1980 in bits 9–15, the month in 5–8 and the day in 0–4. For example,
  // 1990-01-01 gives 5120 + 32 + 1 = 5153.
  dos.date = static_cast<std::uint16_t>((year - 1980) * 512 + month * 32 + day);
  return dos;
}

DosDateTime DosDateTimeNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets below.
  localtime_r(&now, &local);
  return ToDosDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                       local.tm_sec);
}

}  // namespace ziparchive
