// One member of a ZipArchive: a file or a directory with its stored path,
// its records, the streams its data is read through, and the new data
// attached for the next save. Held by shared ownership only; it keeps a
// plain pointer to its archive and must not outlive it or its save. Not
// locked: one thread at a time.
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

// kEncodeNow: encode the source at once into memory (the source may go).
// kEncodeOnSave: keep the source and encode it while the archive is saved.
enum AttachMode : int { kEncodeNow = 0, kEncodeOnSave = 1 };

class ZipArchiveEntry : public std::enable_shared_from_this<ZipArchiveEntry> {
 public:
  // Empty when `name` holds no character other than '/' and '\'.
  static std::shared_ptr<ZipArchiveEntry> MakeNew(ZipArchive* archive, const std::string& name);
  static std::shared_ptr<ZipArchiveEntry> FromCentralRecord(ZipArchive* archive, const CentralDirectoryRecord& record);
  static bool IsUsableName(const std::string& name);

  // "/"-separated, no leading "/", a trailing "/" exactly for a directory.
  const std::string& EntryPath() const { return central_.name; }
  // The name exactly as the archive's central record stores it, before the
  // separators are normalised (so a leading '/' or a '\' still shows);
  // empty for an entry made since opening. Installers judge names by it.
  const std::string& StoredName() const { return stored_name_; }
  std::uint32_t UncompressedSize() const { return central_.uncompressed_size; }
  std::uint32_t StoredCrc32() const { return central_.crc32; }
  bool IsDirectory() const { return (central_.external_attributes & kAttributeDirectory) != 0; }
  const CentralDirectoryRecord& CentralRecord() const { return central_; }

  // The uncompressed (and decrypted) data, owned by the entry until
  // DropStreams; null for version needed above 63, an encrypted entry without
  // (or with a wrong) password, an unknown method, an unreadable local
  // record, new data not yet encoded, or while an earlier open is alive.
  std::istream* OpenDataStream();
  void DropStreams();

  // Attaches new data from `source` (not owned) encoded with `method` (null:
  // stored). With kEncodeOnSave the source must stay valid until the archive
  // is saved. With a password the data is read twice, so the source must be
  // able to go back to where it stands; false when kEncodeNow could not
  // encode it (a save then fails until other data is attached).
  bool AttachSource(std::istream* source, std::shared_ptr<ICompressionMethod> method, AttachMode mode);

  // Password of the traditional encryption: entries with flag bit 0 are
  // decrypted with it, and new data is encrypted with it when not empty.
  void SetPassword(std::string password) { password_ = std::move(password); }

  // Used by the archive while saving. False when the entry's bytes could not
  // be written completely (the output's state or a short copy).
  bool WriteLocalPart(std::ostream& output);
  void WriteCentralRecord(std::ostream& output);
  std::streamoff LocalRecordPosition() const { return local_position_; }

 private:
  explicit ZipArchiveEntry(ZipArchive* archive) : archive_(archive) {}

  void AssignPath(const std::string& name);
  void ApplyAttributes(std::uint32_t requested);
  void LoadLocalRecord();
  std::streamoff LocateData();
  std::shared_ptr<std::istream> OpenStoredBytes();
  bool EncodeSource(std::istream& source, std::ostream& output);
  bool ComputeSourceCrc();
  std::uint8_t CryptCheckByte() const;
  void RaiseVersionNeeded();

  ZipArchive* archive_;
  std::shared_ptr<std::istream> stored_bytes_;
  std::shared_ptr<std::istream> data_stream_;
  std::shared_ptr<std::istream> crypto_stream_;
  std::shared_ptr<std::istream> raw_window_;
  std::shared_ptr<std::stringstream> encoded_;
  std::istream* source_ = nullptr;
  std::streampos source_start_ = std::streampos(-1);
  std::shared_ptr<ICompressionMethod> method_;
  AttachMode mode_ = kEncodeNow;
  bool in_archive_ = false;
  bool pending_ = false;
  bool local_prepared_ = false;
  bool local_readable_ = false;
  bool source_read_ = false;  // a save has read the deferred source
  bool failed_ = false;       // the last attach could not encode its source
  LocalFileRecord local_;
  CentralDirectoryRecord central_;
  std::string stored_name_;
  std::streamoff data_position_ = 0;
  std::streamoff local_position_ = 0;
  std::string password_;
};

}  // namespace ziparchive
