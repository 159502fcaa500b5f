#include "ziparchive/entry_reader.h"

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_machine.h"
#include "support/zip_peers.h"
#include "zip_fixtures.h"
#include "ziparchive/zip_archive.h"

namespace ziparchive {
namespace {

namespace fs = std::filesystem;
using ravo::test::ReadFile;
using ravo::test::RunCommand;
using ravo::test::ShellQuote;
using ravo::test::TempDir;
using ravo::test::WriteFile;
using test::Crc;
using test::OpenArchive;


// The entry's data read through `reader` in pieces of `piece` bytes;
// "<null>" when the reader gives no stream.
std::string ReadThrough(EntryReader& reader, const ZipArchiveEntry& entry, std::size_t piece) {
  std::istream* stream = reader.Open(entry);
  if (stream == nullptr) return "<null>";
  std::string data;
  std::string buffer(piece, '\0');
  while (data.size() < entry.UncompressedSize()) {
    stream->read(buffer.data(), static_cast<std::streamsize>(std::min<std::size_t>(piece, entry.UncompressedSize() - data.size())));
    if (stream->gcount() <= 0) break;
    data.append(buffer, 0, static_cast<std::size_t>(stream->gcount()));
  }
  reader.Close();
  return data;
}

// Every peer archive is opened once; four threads, each with its own reader,
// read all its entries at the same time in different orders and piece sizes
// (a piece above the read buffer goes straight into the caller's memory).
TEST(EntryReaderTest, PeerArchivesReadByteExactFromSeveralThreadsAtOnce) {
  TempDir dir;
  const auto archives = test::MakePeerArchives(dir.path());
  const fs::path src = dir.path() / "src";
  const std::size_t pieces[] = {1048576, 1000, 65536, 7};
  for (const auto& peer : archives) {
    SCOPED_TRACE(peer.path.filename().string());
    auto archive = OpenArchive(peer.path);
    const std::size_t count = archive->CountEntries();
    ASSERT_GT(count, 0u);
    std::vector<std::vector<std::string>> read(4, std::vector<std::string>(count));
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        EntryReader reader(*archive);
        for (std::size_t k = 0; k < count; ++k) {
          const std::size_t i = (k + t) % count;
          read[t][i] = ReadThrough(reader, *archive->EntryAt(i), pieces[t]);
        }
      });
    }
    for (auto& thread : threads) thread.join();
    for (std::size_t i = 0; i < count; ++i) {
      const auto entry = archive->EntryAt(i);
      SCOPED_TRACE(entry->EntryPath());
      const std::string expected = entry->IsDirectory() ? "" : test::ExpectedContent(src, entry->EntryPath());
      for (std::size_t t = 0; t < 4; ++t) {
        EXPECT_EQ(read[t][i].size(), entry->UncompressedSize()) << "thread " << t;
        EXPECT_EQ(Crc(read[t][i]), entry->StoredCrc32()) << "thread " << t;
        EXPECT_TRUE(read[t][i] == expected) << "thread " << t;
      }
    }
    // The archive's own stream was never moved: its entries still read.
    std::shared_ptr<ZipArchiveEntry> first;
    for (std::size_t i = 0; i < count && !first; ++i) {
      if (archive->EntryAt(i)->UncompressedSize() > 0) first = archive->EntryAt(i);
    }
    ASSERT_TRUE(first);
    std::istream* own = first->OpenDataStream();
    ASSERT_NE(own, nullptr);
    std::string data(first->UncompressedSize(), '\0');
    own->read(data.data(), static_cast<std::streamsize>(data.size()));
    EXPECT_EQ(Crc(data), first->StoredCrc32());
    first->DropStreams();
  }
}

// A reader opens only data that is in the archive file and that the entry
// itself would open: nothing for an encrypted entry without its password,
// data attached since opening, a new entry, a damaged local record or an
// archive that is not over a file.
TEST(EntryReaderTest, OpensOnlyTheFilesDataThatTheEntryWouldOpen) {
  TempDir dir;
  const fs::path src = test::MakeSourceFiles(dir.path());
  const fs::path path = dir.path() / "enc.zip";
  auto r = RunCommand("cd " + ShellQuote(src.string()) + " && zip -q " + ShellQuote(path.string()) +
                      " random.bin empty.txt && zip -q -P pw " + ShellQuote(path.string()) + " alpha.txt");
  ASSERT_EQ(r.exit_code, 0) << r.output;

  auto archive = OpenArchive(path);
  EntryReader reader(*archive);
  auto secret = archive->FindEntry("alpha.txt");
  EXPECT_EQ(ReadThrough(reader, *secret, 4096), "<null>");
  secret->SetPassword("pw");
  EXPECT_TRUE(ReadThrough(reader, *secret, 4096) == ReadFile(src / "alpha.txt"));

  std::istringstream source("new bytes");
  auto replaced = archive->FindEntry("random.bin");
  replaced->AttachSource(&source, std::make_shared<StoreMethod>(), kEncodeNow);
  EXPECT_EQ(ReadThrough(reader, *replaced, 4096), "<null>");
  EXPECT_EQ(ReadThrough(reader, *archive->AddNewEntry("new.txt"), 4096), "<null>");
  EXPECT_EQ(ReadThrough(reader, *archive->FindEntry("empty.txt"), 4096), "");

  // The local record of random.bin loses its signature.
  const std::uint32_t at = archive->FindEntry("random.bin")->CentralRecord().local_offset;
  std::string bytes = ReadFile(path);
  bytes[at] = 'X';
  WriteFile(dir.path() / "damaged.zip", bytes);
  auto damaged = OpenArchive(dir.path() / "damaged.zip");
  EntryReader damagedReader(*damaged);
  EXPECT_EQ(ReadThrough(damagedReader, *damaged->FindEntry("random.bin"), 4096), "<null>");
  EXPECT_EQ(ReadThrough(damagedReader, *damaged->FindEntry("empty.txt"), 4096), "");

  auto overStream = ZipArchive::FromStream(new std::istringstream(ReadFile(path)), true);
  ASSERT_TRUE(overStream);
  EntryReader streamReader(*overStream);
  EXPECT_EQ(ReadThrough(streamReader, *overStream->FindEntry("random.bin"), 4096), "<null>");
}

}  // namespace
}  // namespace ziparchive
