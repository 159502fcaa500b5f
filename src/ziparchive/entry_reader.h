// Reading the entries of one archive from several threads at once.
//
// ZipArchiveEntry::OpenDataStream reads through the archive's one input
// stream, so one thread at a time. An EntryReader reads the archive file
// with positioned reads of its own instead and changes neither the archive
// nor its entries: give each thread its own reader, and the threads may read
// entries of one archive at the same time while nothing changes the archive
// (no entry added, replaced, deleted or saved). The first read of an entry
// brings in its local record together with the start of its data, so a
// small entry costs one read.
#pragma once

#include <istream>
#include <memory>
#include <utility>
#include <vector>

#include "ziparchive/zip_archive_entry.h"

namespace ziparchive {

class ZipArchive;

class EntryReader {
 public:
  // `archive` must outlive the reader. A reader over an archive that was not
  // opened from a file (open_zip_file) opens nothing.
  explicit EntryReader(const ZipArchive& archive);
  ~EntryReader();
  EntryReader(const EntryReader&) = delete;
  EntryReader& operator=(const EntryReader&) = delete;

  // The entry's uncompressed (and decrypted) data, as OpenDataStream gives
  // it and null in the same cases; the entry must belong to the reader's
  // archive. The stream belongs to the reader and stays valid until the
  // next Open or Close.
  std::istream* Open(const ZipArchiveEntry& entry);
  // Releases the streams of the last Open; the read buffer stays for the next.
  void Close();

 private:
  class Window;

  // The reader's method object for a compression method id, made on first
  // use; its decoder serves one entry after another.
  std::shared_ptr<ICompressionMethod> MethodFor(std::uint16_t method_id);

  const ZipArchive& archive_;
  std::unique_ptr<Window> window_;
  std::unique_ptr<std::istream> raw_;
  DecodingStreams decoding_;
  std::vector<std::pair<std::uint16_t, std::shared_ptr<ICompressionMethod>>> methods_;
};

}  // namespace ziparchive
