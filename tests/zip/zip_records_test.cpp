/*
 * Tests the zip record readers and writers, and the helpers beneath them. One test makes archives
 * with peer tools, walks each central directory with this library's readers, and compares every
 * field with the JSON that ravo::test::ZipInfoJson returns for the same file. The other tests
 * write records to a string stream and read them back, feed the readers truncated or malformed
 * bytes, and fix the exact bytes of the data descriptor, the DOS date and time, and the
 * little-endian writers. The input tests also check that a refused read leaves the stream without
 * its fail bit, so the caller can keep reading.
 */
#include "ziparchive/zip_records.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_machine.h"
#include "support/zip_peers.h"
#include "zip_fixtures.h"

namespace ziparchive {
namespace {

using ravo::test::HexOf;
using ravo::test::TempDir;

// Walks the central directory the way the archive does: the end record is
// the last signature in the file, the central records follow its offset.
std::vector<CentralDirectoryRecord> WalkCentralDirectory(const std::string& bytes, EocdRecord& eocd) {
  std::vector<CentralDirectoryRecord> records;
  // Searching from the end takes the last match, so signature-like bytes earlier in entry data are
  // passed over.
  const auto pos = bytes.rfind(std::string("PK\x05\x06", 4));
  if (pos == std::string::npos) return records;
  std::istringstream in(bytes);
  in.seekg(static_cast<std::streamoff>(pos));
  eocd.ReadFrom(in);
  // A set fail bit would make the following seekg do nothing, so any bits left by the end record's
  // read are reset first.
  in.clear();
  in.seekg(eocd.central_directory_offset);
  // The walk stops at the first refused record; in a well-formed archive that is the end record,
  // whose signature the central reader rejects.
  for (;;) {
    CentralDirectoryRecord record;
    if (!record.ReadFrom(in)) break;
    records.push_back(record);
  }
  return records;
}

// Fields are compared by position, so the JSON entries must be in central-directory order; byte
// strings are compared as hex.
void ExpectMatchesPython(const std::filesystem::path& archive) {
  SCOPED_TRACE(archive.filename().string());
  const auto json = nlohmann::json::parse(ravo::test::ZipInfoJson(archive));
  EocdRecord eocd;
  const auto records = WalkCentralDirectory(ravo::test::ReadFile(archive), eocd);
  EXPECT_EQ(HexOf(eocd.comment), json["comment"]);
  ASSERT_EQ(records.size(), json["entries"].size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    const auto& e = json["entries"][i];
    SCOPED_TRACE(r.name);
    EXPECT_EQ(HexOf(r.name), e["name"]);
    EXPECT_EQ(r.version_made_by, e["version_made_by"]);
    EXPECT_EQ(r.version_needed, e["version_needed"]);
    EXPECT_EQ(r.flags, e["flags"]);
    EXPECT_EQ(r.method, e["method"]);
    EXPECT_EQ(r.mod_time, e["dos_time"]);
    EXPECT_EQ(r.mod_date, e["dos_date"]);
    EXPECT_EQ(r.crc32, e["crc"]);
    EXPECT_EQ(r.compressed_size, e["compressed_size"]);
    EXPECT_EQ(r.uncompressed_size, e["file_size"]);
    EXPECT_EQ(r.local_offset, e["header_offset"]);
    EXPECT_EQ(r.internal_attributes, e["internal_attr"]);
    EXPECT_EQ(r.external_attributes, e["external_attr"]);
    // Extra fields are written back and joined in order so they can be compared with the raw extra
    // bytes as one hex string.
    std::string extra;
    for (const auto& field : r.extra_fields) {
      std::ostringstream out;
      field.WriteTo(out);
      extra += out.str();
    }
    EXPECT_EQ(HexOf(extra), e["extra"]);
    EXPECT_EQ(HexOf(r.comment), e["comment"]);
    EXPECT_EQ(r.disk_number, e["disk"]);
  }
}

TEST(ZipRecordsTest, PeerCentralDirectoriesMatchPythonZipInfo) {
  TempDir dir;
  const auto archives = test::MakePeerArchives(dir.path());
  ASSERT_GE(archives.size(), 14u);
  for (const auto& archive : archives) ExpectMatchesPython(archive.path);
}

TEST(ZipRecordsTest, RecordsWrittenAndReadBackAreIdentical) {
  CentralDirectoryRecord central;
  // In the zip format's version-made-by field, high byte 3 is the Unix host and low byte 0x3F is
  // version 6.3; 0x0800 is the UTF-8 name flag.
  central.version_made_by = 0x033F;
  central.version_needed = 46;
  central.flags = kFlagDataDescriptor | 0x0800;
  central.method = 12;
  central.mod_time = 0xBF7D;
  central.mod_date = 0xEF9F;
  central.crc32 = 0xDEADBEEF;
  central.compressed_size = 123456;
  central.uncompressed_size = 654321;
  central.disk_number = 0;
  central.internal_attributes = 1;
  // The high half 0x81A4 is Unix mode 0100644 (a regular file); the low byte 0x20 is the DOS
  // archive bit.
  central.external_attributes = 0x81A40020;
  central.local_offset = 0x01020304;
  central.name = "dir/file name.txt";
  central.extra_fields = {{0x5455, std::string("\x03\x01\x02\x03\x04", 5)}, {0xCAFE, ""}};
  central.comment = "entry comment";

  LocalFileRecord local;
  local.CopyFromCentral(central);
  // The local record gets its own 16-byte extra field under tag 0x0001, so local and central
  // extras must round-trip independently.
  local.extra_fields = {{0x0001, std::string(16, '\x07')}};

  EocdRecord eocd;
  eocd.entries_on_disk = eocd.entries_total = 1;
  eocd.central_directory_size = 99;
  eocd.central_directory_offset = 1000;
  eocd.comment = "archive comment";

  std::stringstream stream;
  local.WriteTo(stream);
  central.WriteTo(stream);
  eocd.WriteTo(stream);

  LocalFileRecord local2;
  CentralDirectoryRecord central2;
  EocdRecord eocd2;
  ASSERT_TRUE(local2.ReadFrom(stream));
  ASSERT_TRUE(central2.ReadFrom(stream));
  ASSERT_TRUE(eocd2.ReadFrom(stream));

  std::stringstream again;
  local2.WriteTo(again);
  central2.WriteTo(again);
  eocd2.WriteTo(again);
  // A byte-identical second write shows that no field was lost or altered in the read.
  EXPECT_EQ(again.str(), stream.str());
  EXPECT_EQ(central2.name, central.name);
  EXPECT_EQ(central2.comment, central.comment);
  ASSERT_EQ(central2.extra_fields.size(), 2u);
  EXPECT_EQ(central2.extra_fields[0].data, central.extra_fields[0].data);
  EXPECT_EQ(eocd2.comment, "archive comment");
  EXPECT_EQ(local2.crc32, 0xDEADBEEF);
}

TEST(ZipRecordsTest, ExtraFieldRunningPastItsAreaIsDroppedAndCommentStillRead) {
  CentralDirectoryRecord central;
  central.name = "x";
  central.comment = "after extras";
  // First field fits (4 + 2 bytes); the second claims 100 bytes of a 4-byte remainder.
  central.extra_fields = {{0x1111, "ab"}, {0x2222, std::string(0, '\0')}};
  std::ostringstream out;
  central.WriteTo(out);
  std::string bytes = out.str();
  // Patch the second field's size (at name end + 6 + 2) to 100.
  const std::size_t second = 46 + 1 + 6;
  bytes[second + 2] = 100;
  // A trailing end signature gives the following read a record it must refuse.
  bytes += std::string("PK\x05\x06", 4);

  std::istringstream in(bytes);
  CentralDirectoryRecord read;
  ASSERT_TRUE(read.ReadFrom(in));
  ASSERT_EQ(read.extra_fields.size(), 1u);
  EXPECT_EQ(read.extra_fields[0].tag, 0x1111);
  EXPECT_EQ(read.extra_fields[0].data, "ab");
  EXPECT_EQ(read.comment, "after extras");
  // The stream stays usable and stands at the next record.
  CentralDirectoryRecord next;
  EXPECT_FALSE(next.ReadFrom(in));
  EXPECT_TRUE(in.good());
}

TEST(ZipRecordsTest, ReadersRefuseWrongSignatureAndShortInputWithoutFailingTheStream) {
  // The three inputs are a central signature with only 5 more bytes, 46 bytes with no signature,
  // and nothing at all.
  for (const std::string& bytes : {std::string("PK\x01\x02short", 9), std::string(46, 'x'), std::string()}) {
    std::istringstream in(bytes);
    CentralDirectoryRecord central;
    EXPECT_FALSE(central.ReadFrom(in));
    EXPECT_FALSE(in.fail());
    std::istringstream in2(bytes);
    LocalFileRecord local;
    EXPECT_FALSE(local.ReadFrom(in2));
    EXPECT_FALSE(in2.fail());
    // An end record is found by its signature; only a cut-short one is refused.
    std::istringstream in3(bytes);
    EocdRecord eocd;
    EXPECT_FALSE(eocd.ReadFrom(in3));
    EXPECT_FALSE(in3.fail());
  }
}

TEST(ZipRecordsTest, EndRecordWithItsCommentCutShortIsRefused) {
  EocdRecord eocd;
  eocd.comment = "comment";
  std::ostringstream out;
  eocd.WriteTo(out);
  const std::string bytes = out.str();
  std::istringstream whole(bytes);
  EXPECT_TRUE(EocdRecord().ReadFrom(whole));
  // Dropping only the last comment byte checks that the comment length is enforced and not just
  // the fixed part.
  std::istringstream cut(bytes.substr(0, bytes.size() - 1));
  EXPECT_FALSE(EocdRecord().ReadFrom(cut));
  EXPECT_FALSE(cut.fail());
}

TEST(ZipRecordsTest, DataDescriptorHoldsCrcAndSizes) {
  LocalFileRecord local;
  local.crc32 = 0x11223344;
  local.compressed_size = 5;
  local.uncompressed_size = 0x01000000;
  std::ostringstream out;
  local.WriteDescriptor(out);
  // After the signature, the CRC and both sizes are 4-byte little-endian values, so 0x01000000
  // becomes 00 00 00 01.
  EXPECT_EQ(out.str(), std::string("PK\x07\x08\x44\x33\x22\x11\x05\x00\x00\x00\x00\x00\x00\x01", 16));
}

TEST(ZipRecordsTest, DosDateTimeOfLastSecondOf2099) {
  const DosDateTime dos = ToDosDateTime(2099, 12, 31, 23, 59, 59);
  // Date: (2099-1980)<<9 = 0xEE00, plus 12<<5 = 0x180, plus 31 = 0x1F, gives 0xEF9F; time: 23<<11
  // = 0xB800, plus 59<<5 = 0x760, plus 59/2 = 29 = 0x1D, gives 0xBF7D.
  EXPECT_EQ(dos.date, 0xEF9F);
  EXPECT_EQ(dos.time, 0xBF7D);
}

TEST(ZipRecordsTest, ReadFixedStringAndLittleEndianWriters) {
  std::istringstream in("abcdef");
  EXPECT_EQ(read_fixed_string(in, 0), "");
  EXPECT_EQ(read_fixed_string(in, 4), "abcd");
  // Only two bytes remain, and a short read returns them.
  EXPECT_EQ(read_fixed_string(in, 4), "ef");
  std::ostringstream out;
  write_u16(out, 0x0102);
  write_u32(out, 0x03040506);
  // Each value is written low byte first.
  EXPECT_EQ(out.str(), std::string("\x02\x01\x06\x05\x04\x03", 6));
}

}  // namespace
}  // namespace ziparchive
