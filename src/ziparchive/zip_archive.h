// A zip archive opened from a file: its end record, its entries in
// central-directory order, and the input stream of the file. Changes are
// kept in memory until save_zip_file writes a private temporary file beside
// the archive, flushes it and replaces the archive with one rename. Not
// locked: one thread at a time; always held through a shared pointer.
#pragma once

#include <istream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ziparchive/zip_archive_entry.h"
#include "ziparchive/zip_records.h"

namespace ravo::platform {
class InputFile;
}

namespace ziparchive {

class ZipArchive {
 public:
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // Builds an archive over `stream`; owns (deletes) it when `owns`. A stream
  // without an end record gives an archive without entries; null (an owned
  // stream deleted) when it holds a zip whose end record is missing or cut
  // short, as a download or copy that stopped early leaves it.
  static std::shared_ptr<ZipArchive> FromStream(std::istream* stream, bool owns);

  std::size_t CountEntries() const { return entries_.size(); }
  // `index` must be below CountEntries().
  std::shared_ptr<ZipArchiveEntry> EntryAt(std::size_t index) const { return entries_[index]; }
  // First entry whose stored path equals `name` byte for byte, or empty.
  std::shared_ptr<ZipArchiveEntry> FindEntry(const std::string& name) const;
  // A new empty entry appended at the end; empty when an entry's stored path
  // equals `name` as given, or when `name` is only separators.
  std::shared_ptr<ZipArchiveEntry> AddNewEntry(const std::string& name);
  // Removes the first entry whose stored path equals `name`; else nothing.
  void DeleteEntry(const std::string& name);

  const std::string& Comment() const { return end_record_.comment; }
  std::istream* Input() const { return input_; }
  // The archive file when open_zip_file opened it, for positioned reads
  // (EntryReader); null for an archive over another stream or once saved.
  const ravo::platform::InputFile* File() const { return file_; }

  // Scans from the current read position for `signature`, one byte at a
  // time backwards (or forwards); on success the stream stands at it.
  bool ScanForSignature(std::uint32_t signature, bool backwards);
  void LoadCentralDirectory();
  // Writes every local part, the central directory and the end record.
  // False when a write failed or the archive outgrew the 32-bit format.
  bool WriteArchive(std::ostream& output);
  // Deletes an owned input stream (closing the file) and forgets it.
  void ReleaseInput();

 private:
  ZipArchive() = default;

  EocdRecord end_record_;
  bool has_end_record_ = false;
  std::vector<std::shared_ptr<ZipArchiveEntry>> entries_;
  std::istream* input_ = nullptr;
  bool owns_input_ = false;
  const ravo::platform::InputFile* file_ = nullptr;  // the file under input_, when it is one

  friend std::shared_ptr<ZipArchive> open_zip_file(const std::u16string& path);
};

// Opens `path` (UTF-16) for reading, creating an empty file (mode 0600, never
// through a link to nothing) when nothing is there. The open never blocks: a
// FIFO, device or folder at the path is refused. Throws std::runtime_error
// "cannot open zip file" when the path holds no regular file that can be
// opened or created, and "cannot open zip file: its end record is cut off"
// when FromStream refuses it.
std::shared_ptr<ZipArchive> open_zip_file(const std::u16string& path);

// Writes `archive` to a temporary file created exclusively beside `path`,
// checking every write, flushes it to the disk and renames it over `path`.
// The new file keeps the permission bits of the regular file of the user it
// replaces (0600 when there is none, or anything else stands there: a link
// or a FIFO is replaced, never followed; a folder fails the save). On success the caller's reference is released and the
// archive is spent (its input is closed). On any failure throws
// std::runtime_error "cannot save zip file", removes the temporary file and
// leaves both the file at `path` and the archive unchanged.
void save_zip_file(std::shared_ptr<ZipArchive>& archive, const std::u16string& path);

}  // namespace ziparchive
