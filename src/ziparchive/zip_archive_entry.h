// One member of a ZipArchive: a file or a directory with its stored path,
// its records, the streams its data is read through, and the new data
// attached for the next save. Held by shared ownership only; it keeps a
// plain pointer to its archive and must not outlive it or its save. Not
// locked: one thread at a time changes or reads it through its own streams;
// its const accessors may be used from several threads while nothing
// changes it (EntryReader reads entries that way).
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <sstream>
#include <string>

#include "ziparchive/compression_method.h"
#include "ziparchive/zip_records.h"

namespace ziparchive {

class ZipArchive;
class EntryReader;

// kEncodeNow: encode the source at once into memory (the source may go).
// kEncodeOnSave: keep the source and encode it while the archive is saved.
enum AttachMode : int { kEncodeNow = 0, kEncodeOnSave = 1 };

class ZipArchiveEntry {
 public:
  // Empty when `name` holds no character other than '/' and '\'.
  static std::shared_ptr<ZipArchiveEntry> MakeNew(ZipArchive* archive, const std::string& name);
  static std::shared_ptr<ZipArchiveEntry> FromCentralRecord(ZipArchive* archive, const CentralDirectoryRecord& record);
  static bool IsUsableName(const std::string& name);

  ~ZipArchiveEntry();
  ZipArchiveEntry(const ZipArchiveEntry&) = delete;
  ZipArchiveEntry& operator=(const ZipArchiveEntry&) = delete;

  // "/"-separated, no leading "/", a trailing "/" exactly for a directory.
  const std::string& EntryPath() const { return central_.name; }
  // The name exactly as the archive's central record stores it, before the
  // separators are normalised (so a leading '/' or a '\' still shows);
  // empty for an entry made since opening. Installers judge names by it.
  const std::string& StoredName() const;
  std::uint32_t UncompressedSize() const { return central_.uncompressed_size; }
  std::uint32_t StoredCrc32() const { return central_.crc32; }
  bool IsDirectory() const { return (central_.external_attributes & kAttributeDirectory) != 0; }
  const CentralDirectoryRecord& CentralRecord() const { return central_; }
  // The central record marks a field as too large for 32 bits (0xFFFFFFFF)
  // and carries the ZIP64 extra field with the real value: this library
  // reads and copies only 32-bit entries, so such an entry gives no data.
  bool NeedsZip64() const;

  // The uncompressed (and decrypted) data, owned by the entry until
  // DropStreams; null for version needed above 63, a ZIP64 entry, an
  // encrypted entry without (or with a wrong) password, an unknown method,
  // an unreadable local record, new data not yet encoded, or while an
  // earlier open is alive.
  std::istream* OpenDataStream();
  void DropStreams();

  // Attaches new data from `source` (not owned) encoded with `method` (null:
  // stored). With kEncodeOnSave the source must stay valid until the archive
  // is saved. With a password the data is read twice, so the source must be
  // able to go back to where it stands; false when kEncodeNow could not
  // encode it (a save then fails until other data is attached). Without a
  // password the new data is plain, whatever the replaced data was.
  bool AttachSource(std::istream* source, std::shared_ptr<ICompressionMethod> method, AttachMode mode);

  // Password of the traditional encryption: entries with flag bit 0 are
  // decrypted with it, and new data is encrypted with it when not empty.
  void SetPassword(std::string password);

  // Used by the archive while saving. False when the entry's bytes could not
  // be written completely (the output's state or a short copy).
  bool WriteLocalPart(std::ostream& output);
  void WriteCentralRecord(std::ostream& output);
  std::streamoff LocalRecordPosition() const;

 private:
  friend class EntryReader;
  // What an entry needs only once it is read, given new data or saved:
  // kept apart so that the entries of a large archive that is only listed
  // or read stay small.
  struct Work;
  struct MakeSharedKey {};

 public:
  ZipArchiveEntry(MakeSharedKey, ZipArchive* archive);

 private:
  Work& work();
  const std::string& Password() const;
  // True when OpenDataStream gives nothing whatever the archive file holds.
  bool DataUnreadable() const;
  // The entry's data is the one in the archive file: it came from there and
  // no data was attached since.
  bool DataIsInFile() const;
  void AssignPath(const std::string& name);
  void ApplyAttributes(std::uint32_t requested);
  void LoadLocalRecord();
  std::streamoff LocateData();
  std::shared_ptr<std::istream> OpenStoredBytes();
  bool EncodeSource(std::istream& source, std::ostream& output);
  bool ComputeSourceCrc();
  std::uint8_t CryptCheckByte() const;
  void RaiseVersionNeeded();
  // Sets the encryption flag when new data is encrypted and clears it when
  // it is not: replaced data never keeps the flag of the data it replaces.
  void MarkEncryption();

  ZipArchive* archive_;
  std::unique_ptr<Work> work_;
  CentralDirectoryRecord central_;
  // The stored name when it differs from the normalised path; see StoredName.
  std::string stored_name_;
  bool stored_name_differs_ = false;
  bool in_archive_ = false;
  bool pending_ = false;
};

// The streams that turn an entry's stored bytes into its data: the
// decrypting stream when the entry is encrypted and the decoder when it is
// compressed, over a raw window that the caller owns and keeps alive.
struct DecodingStreams {
  std::shared_ptr<std::istream> crypto;
  std::shared_ptr<std::istream> decoder;
  std::istream* top = nullptr;  // where the data is read: decoder, crypto or the raw window
};

// Builds the streams over `raw` for an entry with `central`'s flags and
// method, decoding with `method` (a method of that id whose decoder is idle;
// it is restarted) or, when null, with a new one. False (nothing kept) when
// the password's check byte does not match or the method is not one of 0,
// 8, 12 and 14.
bool MakeDecodingStreams(const CentralDirectoryRecord& central, const std::string& password, std::uint8_t check_byte,
                         std::istream& raw, DecodingStreams& out,
                         std::shared_ptr<ICompressionMethod> method = nullptr);

// The check byte of the traditional encryption's header for an entry with
// these records: the high byte of the DOS time with a data descriptor,
// otherwise of the CRC-32.
std::uint8_t CryptCheckByteOf(const CentralDirectoryRecord& central);

}  // namespace ziparchive
