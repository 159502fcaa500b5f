/*
 * Checks the ziparchive library against peer ZIP tools and against its own rules for reading,
 * writing and saving. Fixtures come from python3's zipfile, Info-ZIP zip, bsdtar and 7z, or from
 * the library itself. Results are checked with the same tools, with python3 scripts that read raw
 * record bytes, or by reopening the file. Small helpers do the shared steps: `ReadEntry` pulls out
 * an entry's data, `RawStoredData` hashes the stored bytes, `ReadLocalPart` parses a local record,
 * `WriteArchive` builds an archive, and `OneWayBuf` stands in for a stream that cannot seek. Each
 * archive is used as open, add or attach, then save. A successful save resets the caller's
 * pointer; a failed one leaves both the archive and the file on disk as they were.
 */
#include "ziparchive/zip_archive.h"

#include <zlib.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/fault_injection.h"
#include "support/fifo_release.h"
#include "support/file_size_limit.h"
#include "support/test_machine.h"
#include "support/zip_peers.h"
#include "zip_fixtures.h"
#include "ziparchive/coder_memory.h"

namespace ziparchive {
namespace {

namespace fs = std::filesystem;
using ravo::test::ReadFile;
using ravo::test::RunCommand;
using ravo::test::RunPython;
using ravo::test::ShellQuote;
using ravo::test::TempDir;
using ravo::test::WriteFile;

using test::Crc;
using test::OpenArchive;

using ravo::test::RandomBytes;

using test::TextBytes;

// Reads an entry's whole data the way the package installation does:
// UncompressedSize bytes from the data stream. "<null>" when there is none.
std::string ReadEntry(ZipArchiveEntry& entry) {
  // `OpenDataStream` gives null whenever the data cannot be read, for example while a stream is
  // already open, before a deferred source is saved, for a ZIP64 entry, or for an encrypted entry
  // without its password. The tests compare the "<null>" marker against those cases.
  std::istream* stream = entry.OpenDataStream();
  if (stream == nullptr) return "<null>";
  std::string data(entry.UncompressedSize(), '\0');
  stream->read(data.data(), static_cast<std::streamsize>(data.size()));
  // A stream that ends early leaves a shorter string, so a short read fails the callers' size and
  // content checks instead of being padded with NULs.
  data.resize(static_cast<std::size_t>(stream->gcount()));
  // The stream is released so the same entry can be opened again; a second open without this gives
  // null.
  entry.DropStreams();
  return data;
}

// The stored (compressed) bytes of every entry, as python3 finds them
// through the local records, keyed by name, plus the archive comment.
nlohmann::json RawStoredData(const fs::path& archive) {
  // For each entry, the script seeks to the local header, reads its 30 fixed bytes, and takes the
  // name and extra-field lengths from offsets 26 to 29 to find where the data starts. It then
  // hashes `compress_size` bytes. Equal results before and after a save show the stored bytes were
  // copied, not re-encoded.
  const auto result = RunPython(archive.parent_path(), R"PY(
import hashlib, json, struct, sys, zipfile
path = sys.argv[1]
out = {}
with zipfile.ZipFile(path) as zf, open(path, 'rb') as f:
    for i in zf.infolist():
        f.seek(i.header_offset)
        h = f.read(30)
        n, e = struct.unpack('<HH', h[26:30])
        f.seek(i.header_offset + 30 + n + e)
        out[i.filename] = [hashlib.sha256(f.read(i.compress_size)).hexdigest(), i.CRC, i.compress_size, i.file_size]
    out['<comment>'] = zf.comment.hex()
print(json.dumps(out))
)PY",
                                {archive.string()});
  EXPECT_EQ(result.exit_code, 0) << result.output;
  // A failed script yields an empty JSON value, so the comparison that follows fails without a
  // parse exception.
  return result.exit_code == 0 ? nlohmann::json::parse(result.output) : nlohmann::json();
}

// Hands out its bytes once and cannot seek, like a pipe.
class OneWayBuf : public std::streambuf {
 public:
  explicit OneWayBuf(std::string bytes) : bytes_(std::move(bytes)) {
    // The whole string is the get area. `underflow` is not overridden, so reading stops once it is
    // used up. `seekoff`/`seekpos` are not overridden either, so every seek fails as the
    // std::streambuf defaults do.
    setg(bytes_.data(), bytes_.data(), bytes_.data() + bytes_.size());
  }

 private:
  // The buffer owns the bytes, so the get-area pointers stay valid for the buffer's lifetime.
  std::string bytes_;
};

// The local record that `central` points at in the archive's bytes, and
// where the entry's data starts (-1 when the record cannot be read).
struct LocalPart {
  LocalFileRecord record;
  // -1 marks a local record that could not be parsed; callers assert it is non-negative before
  // using it as an offset.
  std::streamoff data = -1;
};
// Seeks to the offset the central record gives. The stream position after `ReadFrom` is taken as
// the start of the entry's data.
LocalPart ReadLocalPart(const std::string& bytes, const CentralDirectoryRecord& central) {
  std::istringstream in(bytes);
  in.seekg(central.local_offset);
  LocalPart part;
  if (part.record.ReadFrom(in)) part.data = in.tellg();
  return part;
}

// The archive is passed by reference because a successful `save_zip_file` resets the caller's
// pointer, which `WriteArchive` checks.
void Save(std::shared_ptr<ZipArchive>& archive, const fs::path& path) { save_zip_file(archive, path.u16string()); }

// Each peer archive is checked entry by entry against the peer's own listing, the stored CRC-32,
// and the source file it was built from.
TEST(ZipArchiveTest, PeerArchivesReadByteExactWithMatchingCrcs) {
  TempDir dir;
  const auto archives = test::MakePeerArchives(dir.path());
  const fs::path src = dir.path() / "src";
  for (const auto& peer : archives) {
    SCOPED_TRACE(peer.path.filename().string());
    const auto info = nlohmann::json::parse(ravo::test::ZipInfoJson(peer.path));
    auto archive = OpenArchive(peer.path);
    // The count must match what the peer's info dump lists.
    ASSERT_EQ(archive->CountEntries(), info["entries"].size());
    std::set<std::uint16_t> methods;
    for (std::size_t i = 0; i < archive->CountEntries(); ++i) {
      auto entry = archive->EntryAt(i);
      SCOPED_TRACE(entry->EntryPath());
      if (entry->IsDirectory()) {
        // Directory entries carry no data to read; they only need the trailing slash.
        EXPECT_EQ(entry->EntryPath().back(), '/');
        continue;
      }
      methods.insert(entry->CentralRecord().method);
      const std::string data = ReadEntry(*entry);
      EXPECT_EQ(data.size(), entry->UncompressedSize());
      EXPECT_EQ(Crc(data), entry->StoredCrc32());
      EXPECT_TRUE(data == test::ExpectedContent(src, entry->EntryPath()));
    }
    // Guards against a peer that quietly picked a different method, which would leave that decoder
    // untested.
    EXPECT_TRUE(methods.count(static_cast<std::uint16_t>(peer.method))) << "fixture lacks its method";
  }
}

// Sources of a written archive: one file per method and attach mode, a
// directory and a nested file.
struct WrittenEntry {
  std::string name;
  std::uint16_t method;
  AttachMode mode;
  std::string data;
};

// Builds one file for each method (0 stored, 8 deflate, 12 bzip2, optionally 14 LZMA) in each
// attach mode. Sizes differ per method: method 12, for example, gets 70012 text bytes followed by
// 40000 random ones, seeded by the method id. That gives 10 entries with LZMA and 8 without,
// before the directory `WriteArchive` adds.
std::vector<WrittenEntry> WrittenEntries(bool with_lzma) {
  std::vector<WrittenEntry> entries;
  std::vector<std::uint16_t> methods = {0, 8, 12};
  if (with_lzma) methods.push_back(14);
  for (std::uint16_t method : methods) {
    for (AttachMode mode : {kEncodeNow, kEncodeOnSave}) {
      const std::string name = "m" + std::to_string(method) + (mode == kEncodeNow ? "_now" : "_onsave") + ".bin";
      entries.push_back({name, method, mode, TextBytes(70000 + method) + RandomBytes(40000, method)});
    }
  }
  // The backslash name checks that separators are normalised to '/' on the way in.
  entries.push_back({"folder\\sub\\deep.txt", 8, kEncodeOnSave, TextBytes(5000)});
  // An empty file checks that zero-length data is written and extracted correctly.
  entries.push_back({"empty.txt", 8, kEncodeNow, ""});
  return entries;
}

// Writes `entries` plus a directory into a new archive at `path`; sources
// for deferred entries live in `sources` until the save.
void WriteArchive(const fs::path& path, const std::vector<WrittenEntry>& entries) {
  auto archive = OpenArchive(path);
  std::vector<std::unique_ptr<std::istringstream>> sources;
  // The directory is added first, so the archive holds one more entry than `entries`.
  ASSERT_TRUE(archive->AddNewEntry("folder/"));
  for (const auto& e : entries) {
    auto entry = archive->AddNewEntry(e.name);
    ASSERT_TRUE(entry);
    sources.push_back(std::make_unique<std::istringstream>(e.data));
    entry->AttachSource(sources.back().get(), MakeMethodForId(e.method), e.mode);
  }
  Save(archive, path);
  // A successful save resets the caller's pointer.
  EXPECT_EQ(archive, nullptr);
}

void ExpectExtractedTree(const fs::path& root, const std::vector<WrittenEntry>& entries) {
  for (const auto& e : entries) {
    std::string name = e.name;
    // Extractors create the normalised path, so `folder\sub\deep.txt` is looked up as
    // folder/sub/deep.txt.
    std::replace(name.begin(), name.end(), '\\', '/');
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::exists(root / name));
    EXPECT_TRUE(ReadFile(root / name) == e.data);
  }
  EXPECT_TRUE(fs::is_directory(root / "folder"));
}

// The archive is built twice, with and without LZMA. It is then tested and extracted by every peer
// tool, and finally read back by the library itself.
TEST(ZipArchiveTest, ArchivesWeWritePassEveryPeerTool) {
  TempDir dir;
  for (bool with_lzma : {true, false}) {
    SCOPED_TRACE(with_lzma ? "with lzma" : "without lzma");
    const auto entries = WrittenEntries(with_lzma);
    const fs::path archive = dir.path() / (with_lzma ? "all.zip" : "no_lzma.zip");
    // Start from an empty archive with a comment, which the save keeps.
    auto made = RunPython(dir.path(), "import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w') as z:\n  z.comment = b'kept'\n",
                          {archive.string()});
    ASSERT_EQ(made.exit_code, 0) << made.output;
    WriteArchive(archive, entries);
    // The comment python3 wrote before the library added entries must still be in the saved file.
    EXPECT_EQ(RawStoredData(archive)["<comment>"], ravo::test::HexOf("kept"));
    const std::string quoted = ShellQuote(archive.string());

    auto r = RunCommand("7z t " + quoted);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    r = RunCommand(ravo::test::Python3() + " -m zipfile -t " + quoted);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // python3's zipfile test can print a traceback without a failing exit code, so the output is
    // searched as well.
    EXPECT_EQ(r.output.find("Traceback"), std::string::npos) << r.output;
    if (!with_lzma) {  // unzip 6 has no LZMA
      r = RunCommand("unzip -tq " + quoted);
      EXPECT_EQ(r.exit_code, 0) << r.output;
    }
    // Each extractor writes into its own folder, so one tool's output cannot satisfy another's
    // check.
    const fs::path out_bsdtar = dir.path() / (archive.stem().string() + "_bsdtar");
    fs::create_directories(out_bsdtar);
    r = RunCommand("bsdtar -x -f " + quoted + " -C " + ShellQuote(out_bsdtar.string()));
    EXPECT_EQ(r.exit_code, 0) << r.output;
    ExpectExtractedTree(out_bsdtar, entries);
    const fs::path out_7z = dir.path() / (archive.stem().string() + "_7z");
    r = RunCommand("7z x -bd -y -o" + ShellQuote(out_7z.string()) + " " + quoted);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    ExpectExtractedTree(out_7z, entries);
    const fs::path out_py = dir.path() / (archive.stem().string() + "_py");
    r = RunCommand(ravo::test::Python3() + " -m zipfile -e " + quoted + " " + ShellQuote(out_py.string()));
    EXPECT_EQ(r.exit_code, 0) << r.output;
    ExpectExtractedTree(out_py, entries);

    // And we read back what we wrote.
    auto reread = OpenArchive(archive);
    // The extra entry is the "folder/" directory that `WriteArchive` adds.
    ASSERT_EQ(reread->CountEntries(), entries.size() + 1);
    for (const auto& e : entries) {
      std::string name = e.name;
      std::replace(name.begin(), name.end(), '\\', '/');
      auto entry = reread->FindEntry(name);
      ASSERT_TRUE(entry) << name;
      EXPECT_TRUE(ReadEntry(*entry) == e.data) << name;
      EXPECT_EQ(entry->CentralRecord().method, e.method);
    }
  }
}

// Opening a missing path creates the file. Saving it with no entries must give exactly the bytes
// python3 writes for an empty archive.
TEST(ZipArchiveTest, EmptyArchiveIsByteIdenticalToPythons) {
  TempDir dir;
  const fs::path ours = dir.path() / "ours.zip";
  auto archive = OpenArchive(ours);
  EXPECT_TRUE(fs::exists(ours));
  EXPECT_EQ(archive->CountEntries(), 0u);
  Save(archive, ours);
  const auto r = RunPython(dir.path(), "import zipfile, sys\nzipfile.ZipFile(sys.argv[1], 'w').close()\n",
                           {(dir.path() / "theirs.zip").string()});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // 22 bytes is the size of an end-of-central-directory record with no comment.
  EXPECT_EQ(ReadFile(ours).size(), 22u);
  EXPECT_EQ(ReadFile(ours), ReadFile(dir.path() / "theirs.zip"));
}

// Covers an entry encoded at attach time and an empty one encoded at save. Both must begin with
// the same four header bytes and carry version 63 in both records.
TEST(ZipArchiveTest, LzmaEntriesStartWithTheZipLzmaHeader) {
  TempDir dir;
  const fs::path path = dir.path() / "lzma.zip";
  WriteArchive(path, {{"a.txt", 14, kEncodeNow, TextBytes(1000)}, {"b.txt", 14, kEncodeOnSave, ""}});
  const std::string bytes = ReadFile(path);
  auto archive = OpenArchive(path);
  for (const char* name : {"a.txt", "b.txt"}) {
    auto entry = archive->FindEntry(name);
    ASSERT_TRUE(entry);
    const auto& central = entry->CentralRecord();
    EXPECT_EQ(central.version_needed, 63);
    // Data start is the local offset plus the 30 fixed header bytes plus the name; this assumes
    // the library writes no extra field.
    const std::size_t data = central.local_offset + 30 + central.name.size();
    EXPECT_EQ(bytes.substr(data, 4), std::string("\x09\x16\x05\x00", 4));
    // The local record's version-needed field must match the central value of 63.
    EXPECT_EQ(bytes.substr(central.local_offset + 4, 2), std::string("\x3F\x00", 2)) << "local version needed";
  }
}

// Opening a peer archive and saving it to a new path must keep every entry's stored bytes, CRC,
// sizes and the comment. The resaved copy must also be rejected by exactly the same set of tools
// as the original.
TEST(ZipArchiveTest, ResavingUnchangedPeerArchivesKeepsStoredDataAndComments) {
  TempDir dir;
  const auto archives = test::MakePeerArchives(dir.path());
  for (const auto& peer : archives) {
    SCOPED_TRACE(peer.path.filename().string());
    const auto before = RawStoredData(peer.path);
    const fs::path copy = dir.path() / ("resaved_" + peer.path.filename().string());
    auto archive = OpenArchive(peer.path);
    Save(archive, copy);
    const auto after = RawStoredData(copy);
    EXPECT_EQ(before, after);
    EXPECT_EQ(ravo::test::PeerToolsRejecting(copy), ravo::test::PeerToolsRejecting(peer.path));
  }
}

// Directory entries as peers write them when streaming (with a data
// descriptor) or when compressing everything (deflating nothing gives two
// bytes): every tool that accepts the original accepts the re-saved archive.
TEST(ZipArchiveTest, ResavedDirectoryEntriesStayAcceptableToPeerTools) {
  // Fixtures cover streamed output, where zip and bsdtar write through a pipe and python3 writes
  // through an unseekable wrapper. They also cover python3's deflate-everything output, where even
  // an empty directory gets two deflated bytes.
  TempDir dir;
  const fs::path src = test::MakeSourceFiles(dir.path());
  const std::string cd = "cd " + ShellQuote(src.string()) + " && ";
  const fs::path infozip = dir.path() / "infozip_pipe.zip";
  const fs::path bsdtar = dir.path() / "bsdtar_pipe.zip";
  // Piping through `cat` makes the output unseekable, which forces a data descriptor on each
  // entry.
  auto r = RunCommand(cd + "zip -q -r - sub alpha.txt | cat > " + ShellQuote(infozip.string()));
  ASSERT_EQ(r.exit_code, 0) << r.output;
  r = RunCommand(cd + "bsdtar --format zip -cf - sub alpha.txt | cat > " + ShellQuote(bsdtar.string()));
  ASSERT_EQ(r.exit_code, 0) << r.output;
  r = RunPython(dir.path(), R"PY(
import io, os, sys, zipfile
out = sys.argv[1]
class Unseekable(io.RawIOBase):
    def __init__(self, f): self.f = f
    def writable(self): return True
    def write(self, b): return self.f.write(b)
    def seekable(self): return False
def fill(zf):
    zf.writestr('deflated/', b'')
    zf.writestr('deflated/a.txt', b'a' * 1000)
    zf.writestr(zipfile.ZipInfo('stored/', (2020, 1, 1, 0, 0, 0)), b'')
    zf.writestr('z.txt', b'last entry')
with open(os.path.join(out, 'python_pipe.zip'), 'wb') as raw:
    with zipfile.ZipFile(Unseekable(raw), 'w', compression=zipfile.ZIP_DEFLATED) as zf:
        fill(zf)
with zipfile.ZipFile(os.path.join(out, 'python_deflated.zip'), 'w', compression=zipfile.ZIP_DEFLATED) as zf:
    fill(zf)
)PY",
                {dir.path().string()});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  for (const fs::path& original : {infozip, bsdtar, dir.path() / "python_pipe.zip", dir.path() / "python_deflated.zip"}) {
    SCOPED_TRACE(original.filename().string());
    const auto rejecting = ravo::test::PeerToolsRejecting(original);
    // The message is built only when the assertion fails, so `begin()` is dereferenced only on a
    // non-empty result.
    ASSERT_TRUE(rejecting.empty()) << *rejecting.begin() << " rejects the fixture";
    const fs::path copy = dir.path() / ("resaved_" + original.filename().string());
    auto archive = OpenArchive(original);
    const std::size_t count = archive->CountEntries();
    Save(archive, copy);
    // Tools must accept the resaved copy exactly as they accepted the original; here that means
    // none reject it.
    EXPECT_EQ(ravo::test::PeerToolsRejecting(copy), rejecting);
    auto reread = OpenArchive(copy);
    ASSERT_EQ(reread->CountEntries(), count);
    for (std::size_t i = 0; i < count; ++i) {
      auto entry = reread->EntryAt(i);
      if (!entry->IsDirectory()) {
        // Only file entries are checked; directory entries are matched by count alone.
        EXPECT_EQ(Crc(ReadEntry(*entry)), entry->StoredCrc32()) << entry->EntryPath();
      }
    }
  }
}

TEST(ZipArchiveTest, ResavedDescriptorEntryHasZeroLocalFieldsAndADescriptor) {
  TempDir dir;
  const fs::path src = dir.path() / "bsdtar.zip";
  test::MakeSourceFiles(dir.path());
  // `-a` picks the format from the ".zip" suffix. bsdtar then writes alpha.txt with a data
  // descriptor, the case this test needs.
  auto r = RunCommand("cd " + ShellQuote((dir.path() / "src").string()) + " && bsdtar -a -cf " + ShellQuote(src.string()) +
                      " alpha.txt");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  auto archive = OpenArchive(src);
  const fs::path out = dir.path() / "out.zip";
  Save(archive, out);
  const std::string bytes = ReadFile(out);
  auto reread = OpenArchive(out);
  auto entry = reread->FindEntry("alpha.txt");
  ASSERT_TRUE(entry);
  const auto& c = entry->CentralRecord();
  // The descriptor flag must survive the resave; the checks below depend on it.
  ASSERT_TRUE(c.flags & kFlagDataDescriptor);
  const LocalPart local = ReadLocalPart(bytes, c);
  ASSERT_GE(local.data, 0);
  // With a descriptor, the local record keeps CRC and sizes at zero, and the real values follow
  // the data.
  EXPECT_EQ(local.record.crc32, 0u);
  EXPECT_EQ(local.record.compressed_size, 0u);
  EXPECT_EQ(local.record.uncompressed_size, 0u);
  // The 16 bytes right after the compressed data are a descriptor with its signature and 32-bit
  // CRC and sizes.
  const std::string descriptor = bytes.substr(static_cast<std::size_t>(local.data) + c.compressed_size, 16);
  std::ostringstream expected;
  LocalFileRecord values;
  // The expected descriptor is built from the central record's values, so it must agree with the
  // central directory.
  values.CopyFromCentral(c);
  values.WriteDescriptor(expected);
  EXPECT_EQ(descriptor, expected.str());
  EXPECT_TRUE(ReadEntry(*entry) == ReadFile(dir.path() / "src" / "alpha.txt"));
}

// Each test starts from a saved store.zip holding folder/ and keep.txt, plus its exact bytes. A
// failed save must leave the file byte-identical and the in-memory archive able to save elsewhere.
class FailingSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() / "store.zip";
    WriteArchive(path_, {{"keep.txt", 8, kEncodeNow, TextBytes(3000)}});
    original_ = ReadFile(path_);
  }
  // Because this saves elsewhere.zip into the same folder, tests call
  // `ExpectOnlyTheArchiveInTheFolder` before it.
  void ExpectUnchangedAndUsable(std::shared_ptr<ZipArchive>& archive) {
    EXPECT_EQ(ReadFile(path_), original_);
    // A failed save must not reset the pointer, unlike a successful one.
    ASSERT_TRUE(archive);
    auto entry = archive->FindEntry("keep.txt");
    ASSERT_TRUE(entry);
    EXPECT_TRUE(ReadEntry(*entry) == TextBytes(3000));
    // The archive can still be saved elsewhere once the cause is gone.
    const fs::path elsewhere = dir_.path() / "elsewhere.zip";
    Save(archive, elsewhere);
    auto reread = OpenArchive(elsewhere);
    // Three entries means the pending added.txt survived the failed save. `source_` is a string
    // stream, so it can be read again.
    ASSERT_EQ(reread->CountEntries(), 3u);  // folder/, keep.txt, added.txt
    EXPECT_TRUE(ReadEntry(*reread->FindEntry("added.txt")) == "new data");
  }
  // Saving over path_ throws the one message callers show.
  void ExpectSaveFails(std::shared_ptr<ZipArchive>& archive) {
    try {
      Save(archive, path_);
      // Reached only if the save returned normally.
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "cannot save zip file");
    }
  }
  void ExpectOnlyTheArchiveInTheFolder() {
    std::vector<std::string> names;
    // Any leftover temporary file from the failed save would show up here next to store.zip.
    for (const auto& item : fs::directory_iterator(dir_.path())) names.push_back(item.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"store.zip"});
  }
  std::shared_ptr<ZipArchive> OpenAndChange() {
    auto archive = OpenArchive(path_);
    auto added = archive->AddNewEntry("added.txt");
    // `kEncodeOnSave` makes the save read `source_`, so every failing save runs with an entry
    // still to encode.
    added->AttachSource(&source_, std::make_shared<StoreMethod>(), kEncodeOnSave);
    return archive;
  }

  TempDir dir_;
  fs::path path_;
  std::string original_;
  // Declared after the other members and read only at save time, so it outlives every save the
  // fixture runs.
  std::istringstream source_{"new data"};
};

TEST_F(FailingSaveTest, TemporaryFileThatCannotBeCreatedThrows) {
  auto archive = OpenAndChange();
  // The parent folder does not exist, so no temporary file can be created next to the target.
  EXPECT_THROW(save_zip_file(archive, (dir_.path() / "missing" / "store.zip").u16string()), std::runtime_error);
  ExpectUnchangedAndUsable(archive);
}

TEST_F(FailingSaveTest, WriteErrorThrowsAndNeverReplacesTheArchive) {
  auto archive = OpenAndChange();
  // Writes past the first bytes fail as on a full disk.
  const int result = ravo::test::RunWithFileSizeLimit(64, [&] {
    try {
      Save(archive, path_);
      return 1;
    } catch (const std::runtime_error& e) {
      return std::string(e.what()) == "cannot save zip file" ? 0 : 2;
    }
  });
  EXPECT_EQ(result, 0);
  ExpectOnlyTheArchiveInTheFolder();
  ExpectUnchangedAndUsable(archive);
}

TEST_F(FailingSaveTest, FailedFlushToTheDiskThrowsAndNeverReplacesTheArchive) {
  auto archive = OpenAndChange();
  ravo::platform::FaultRule rule;
  rule.op = ravo::platform::FaultOp::kFlush;
  // Every flush fails while the rule is set. It is cleared before the checks, because they save
  // again and must succeed.
  ravo::platform::SetFaultRules({rule});
  EXPECT_THROW(Save(archive, path_), std::runtime_error);
  ravo::platform::ClearFaultRules();
  ExpectOnlyTheArchiveInTheFolder();
  ExpectUnchangedAndUsable(archive);
}

TEST_F(FailingSaveTest, RenameFailureThrowsAndKeepsTheArchive) {
  // A directory at the target cannot be replaced by a file.
  const fs::path target = dir_.path() / "target";
  // A non-empty directory at the target makes the final rename fail after the temporary file has
  // been written.
  fs::create_directories(target / "occupied");
  auto archive = OpenAndChange();
  EXPECT_THROW(save_zip_file(archive, target.u16string()), std::runtime_error);
  EXPECT_TRUE(fs::is_directory(target / "occupied"));
  // Removed before the folder check, which expects store.zip alone.
  fs::remove_all(target);
  ExpectOnlyTheArchiveInTheFolder();
  ExpectUnchangedAndUsable(archive);
}

// A source that cannot go back is read by the first save; a retry must not
// write what is left of it (nothing) as the entry.
TEST_F(FailingSaveTest, ARetryRefusesAOneWaySourceThatWasAlreadyRead) {
  // The first save fails at the rename, but by then it has already read the one-way source. A
  // retry must throw instead of writing the leftover empty stream as piped.txt.
  auto archive = OpenArchive(path_);
  OneWayBuf buf("streamed once");
  std::istream pipe(&buf);
  ASSERT_TRUE(archive->AddNewEntry("piped.txt")->AttachSource(&pipe, std::make_shared<DeflateMethod>(), kEncodeOnSave));
  const fs::path target = dir_.path() / "target";
  fs::create_directories(target / "occupied");
  EXPECT_THROW(save_zip_file(archive, target.u16string()), std::runtime_error);
  ExpectSaveFails(archive);
  // The refused retry must not have touched store.zip.
  EXPECT_EQ(ReadFile(path_), original_);

  // Read once, it saves like any other source.
  OneWayBuf again("streamed once");
  std::istream pipe2(&again);
  // A new source attached to the same entry replaces the used one. It is read only once, so the
  // save succeeds and reads back in full.
  ASSERT_TRUE(archive->FindEntry("piped.txt")->AttachSource(&pipe2, std::make_shared<DeflateMethod>(), kEncodeOnSave));
  Save(archive, path_);
  EXPECT_EQ(ReadEntry(*OpenArchive(path_)->FindEntry("piped.txt")), "streamed once");
}

// A link planted where a temporary file could be expected is neither
// followed nor renamed into place.
TEST_F(FailingSaveTest, SaveNeverWritesThroughAPlantedLink) {
  // A symlink sits at store.zip.tmp and points at victim. The save must succeed without changing
  // victim, and must leave a regular file at the archive path.
  const fs::path victim = dir_.path() / "victim";
  WriteFile(victim, "keep me");
  fs::create_symlink(victim, dir_.path() / "store.zip.tmp");
  auto archive = OpenAndChange();
  Save(archive, path_);
  EXPECT_EQ(ReadFile(victim), "keep me");
  EXPECT_FALSE(fs::is_symlink(path_));
  EXPECT_TRUE(ReadEntry(*OpenArchive(path_)->FindEntry("added.txt")) == "new data");
}

// Replacing a file keeps its mode bits. A file that did not exist is created readable and writable
// by its owner only.
TEST(ZipSaveTest, SavedArchiveKeepsThePermissionsOfTheFileItReplaces) {
  TempDir dir;
  struct Case {
    const char* name;
    std::optional<fs::perms> before;  // none: no file at the path
    fs::perms after;
  };
  using fs::perms;
  const std::vector<Case> cases = {
      {"shared.zip", perms::owner_read | perms::owner_write | perms::group_read | perms::others_read,
       perms::owner_read | perms::owner_write | perms::group_read | perms::others_read},
      {"group.zip", perms::owner_read | perms::owner_write | perms::group_read,
       perms::owner_read | perms::owner_write | perms::group_read},
      {"new.zip", std::nullopt, perms::owner_read | perms::owner_write},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.path() / c.name;
    const fs::path source = dir.path() / (std::string(c.name) + ".source");
    WriteArchive(source, {{"a.txt", 8, kEncodeNow, "a"}});
    // A copy of the source archive is placed at the path first, with the mode the case names, so
    // the save replaces an existing file.
    if (c.before) {
      fs::copy_file(source, path);
      fs::permissions(path, *c.before);
    }
    auto archive = OpenArchive(source);
    Save(archive, path);
    // Masking with `perms::all` drops set-id and sticky bits, so only the nine permission bits are
    // compared.
    EXPECT_EQ(fs::status(path).permissions() & perms::all, c.after);
    EXPECT_EQ(ReadEntry(*OpenArchive(path)->FindEntry("a.txt")), "a");
  }
}

TEST(ZipArchiveTest, OpenFailsOnlyWhenTheFileCanNeitherBeOpenedNorCreated) {
  TempDir dir;
  try {
    // The parent folder is missing, so the file can be neither opened nor created; this is the
    // only case here that throws.
    open_zip_file((dir.path() / "missing" / "x.zip").u16string());
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "cannot open zip file");
  }
  WriteFile(dir.path() / "text.zip", "not a zip file at all, but text");
  // A regular file with no usable ZIP structure opens as an empty archive instead of failing.
  EXPECT_EQ(OpenArchive(dir.path() / "text.zip")->CountEntries(), 0u);
  WriteFile(dir.path() / "random.zip", RandomBytes(300000, 8));
  EXPECT_EQ(OpenArchive(dir.path() / "random.zip")->CountEntries(), 0u);
  // Opening must not write to the file, not even to an unrecognised one.
  EXPECT_EQ(ReadFile(dir.path() / "random.zip"), RandomBytes(300000, 8));
}

// The vault and the packages come from the user's disk: whatever stands at
// the path, opening it never waits (a FIFO without a writer would hold the
// open for ever) and only a regular file is read as an archive. A missing
// file is created private; a link to nothing is never written through.
TEST(ZipArchiveTest, OpensOnlyRegularFilesAndNeverWaitsOnAFifo) {
  // The four paths are a FIFO, a directory, a symlink to a device, and a symlink to a file that
  // does not exist. Each must fail with the same message.
  TempDir dir;
  const fs::path fifo = dir.path() / "fifo.zip";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir.path() / "folder.zip");
  fs::create_symlink("/dev/zero", dir.path() / "device.zip");
  fs::create_symlink(dir.path() / "target.zip", dir.path() / "dangling.zip");
  for (const char* name : {"fifo.zip", "folder.zip", "device.zip", "dangling.zip"}) {
    SCOPED_TRACE(name);
    std::string error;
    // The helper must return true for each open, whatever the path's kind.
    EXPECT_TRUE(ravo::test::EndsWithoutAWriter(fifo, [&] {
      try {
        OpenArchive(dir.path() / name);
      } catch (const std::runtime_error& e) {
        error = e.what();
      }
    }));
    EXPECT_EQ(error, "cannot open zip file");
  }
  // Opening through the dangling link must not create the file it points to.
  EXPECT_FALSE(fs::exists(dir.path() / "target.zip"));

  const fs::path created = dir.path() / "new.zip";
  EXPECT_EQ(OpenArchive(created)->CountEntries(), 0u);
  EXPECT_TRUE(fs::is_regular_file(created));
  // A newly created archive is a regular file with owner read and write only.
  EXPECT_EQ(fs::status(created).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// A download or copy that stopped early leaves a zip without its whole end
// record; it must not pass for an empty archive.
TEST(ZipArchiveTest, AZipCutShortFailsToOpenWithAClearError) {
  // The fixture has three entries and a 10-byte comment. Removing bytes from the end at each
  // chosen point must give the "cut off" error rather than an empty archive, and must leave the
  // file unchanged.
  TempDir dir;
  const fs::path src = test::MakeSourceFiles(dir.path());
  const fs::path whole = dir.path() / "whole.zip";
  auto r = RunCommand("cd " + ShellQuote(src.string()) + " && zip -q -r " + ShellQuote(whole.string()) +
                      " alpha.txt sub && echo 'a comment' | zip -q -z " + ShellQuote(whole.string()));
  ASSERT_EQ(r.exit_code, 0) << r.output;
  const std::string bytes = ReadFile(whole);
  ASSERT_EQ(OpenArchive(whole)->CountEntries(), 3u);
  const std::size_t comment = 10;  // "a comment\n"
  // Cut in the comment, in the fixed part of the end record, the whole
  // record, into the central directory and into the data.
  for (std::size_t cut : {std::size_t{1}, comment, comment + 1, comment + 4, comment + 5, comment + 21, comment + 22,
                          comment + 60, bytes.size() / 2}) {
    SCOPED_TRACE("without the last " + std::to_string(cut) + " bytes");
    const fs::path path = dir.path() / "cut.zip";
    WriteFile(path, bytes.substr(0, bytes.size() - cut));
    try {
      OpenArchive(path);
      FAIL() << "opened";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "cannot open zip file: its end record is cut off");
    }
    EXPECT_EQ(ReadFile(path), bytes.substr(0, bytes.size() - cut)) << "the file is left as it was";
  }
  // An end-record signature followed by too few bytes for the fixed record must also fail.
  WriteFile(dir.path() / "short.zip", "PK\x05\x06 short");
  EXPECT_THROW(OpenArchive(dir.path() / "short.zip"), std::runtime_error);
}

// python3 writes 70000 entries, more than the end record's 16-bit counts can hold. Reading must
// walk the central records instead of trusting the count, both before and after the library's own
// save.
TEST(ZipArchiveTest, SeventyThousandEntriesAreReadByRecordsNotByTheTruncatedCount) {
  TempDir dir;
  const fs::path path = dir.path() / "many.zip";
  const auto made = RunPython(dir.path(), R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as zf:
    for i in range(70000):
        zf.writestr('e%d' % i, str(i))
)PY",
                              {path.string()});
  ASSERT_EQ(made.exit_code, 0) << made.output;
  auto archive = OpenArchive(path);
  ASSERT_EQ(archive->CountEntries(), 70000u);
  Save(archive, path);
  const std::string bytes = ReadFile(path);
  // Assumes the saved archive has no comment, so the end record is the final 22 bytes.
  const std::size_t eocd = bytes.size() - 22;
  EXPECT_EQ(bytes.substr(eocd + 8, 4), std::string("\x70\x11\x70\x11", 4));  // 70000 mod 65536 = 0x1170
  auto reread = OpenArchive(path);
  ASSERT_EQ(reread->CountEntries(), 70000u);
  EXPECT_EQ(ReadEntry(*reread->EntryAt(69999)), "69999");
}

// Each entry of a large archive may come with a method of its own; once its
// data is encoded, no entry may keep its coder's memory until the archive goes.
TEST(ZipArchiveTest, EncodedEntriesHoldNoCoderMemory) {
  TempDir dir;
  const fs::path path = dir.path() / "many.zip";
  const std::size_t before = CoderMemoryInUse();
  auto archive = OpenArchive(path);
  std::vector<std::unique_ptr<std::istringstream>> sources;
  std::vector<std::shared_ptr<ICompressionMethod>> methods;
  const std::uint16_t ids[] = {0, 8, 12, 14};
  for (int i = 0; i < 40; ++i) {
    auto method = MakeMethodForId(ids[i % 4]);
    // The lowest LZMA level keeps forty encodings quick; it does not change what is measured.
    if (auto* lzma = dynamic_cast<LzmaMethod*>(method.get())) lzma->encoder_properties.compression_level = 1;
    methods.push_back(method);
    sources.push_back(std::make_unique<std::istringstream>(TextBytes(3000 + static_cast<std::size_t>(i))));
    archive->AddNewEntry("e" + std::to_string(i))->AttachSource(sources.back().get(), method, i % 8 < 4 ? kEncodeNow : kEncodeOnSave);
  }
  // Coder memory must already be back at its starting level after the attach-time encodings.
  EXPECT_EQ(CoderMemoryInUse(), before) << "after encoding at attach";
  // The copy keeps the archive and its entries alive after `Save` resets `archive`. Memory freed
  // by the second check therefore comes from each entry, not from destroying the archive.
  auto spent = archive;  // outlives the save, as an entry's owner may keep it
  Save(archive, path);
  EXPECT_EQ(CoderMemoryInUse(), before) << "after encoding at save";
  // Each encoder's working buffer must be released once its entry is encoded.
  for (const auto& method : methods) EXPECT_EQ(method->Encoder()->chunk_begin(), nullptr);
  auto reread = OpenArchive(path);
  ASSERT_EQ(reread->CountEntries(), 40u);
  EXPECT_TRUE(ReadEntry(*reread->FindEntry("e39")) == TextBytes(3039));
}

// An LZMA header naming a 4 GiB dictionary costs no more than the entry needs.
TEST(ZipArchiveTest, LzmaEntryReservesADictionaryNoLargerThanItsData) {
  // python3 writes a 200000-byte LZMA entry. Its header is then patched to claim a 4 GiB
  // dictionary, and opening the stream must reserve no more than the data size plus 1 MiB.
  TempDir dir;
  const fs::path path = dir.path() / "lzma.zip";
  const std::string data = TextBytes(200000);
  WriteFile(dir.path() / "data.txt", data);
  auto r = RunPython(dir.path(), R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', compression=zipfile.ZIP_LZMA) as zf:
    zf.write(sys.argv[2], 'data.txt')
)PY",
                     {path.string(), (dir.path() / "data.txt").string()});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  std::string bytes = ReadFile(path);
  // Local header 30 bytes plus the 8-byte name, which is 38 bytes, is where the entry's data
  // begins.
  const std::size_t stored = 30 + std::string("data.txt").size();  // no extra field
  ASSERT_EQ(bytes.substr(0, 4), std::string("PK\x03\x04", 4));
  // The data starts with a 4-byte ZIP LZMA header and one properties byte, so the dictionary size
  // begins 5 bytes in.
  bytes.replace(stored + 5, 4, "\xFF\xFF\xFF\xFF");  // the dictionary size after lc/lp/pb
  WriteFile(path, bytes);
  auto archive = OpenArchive(path);
  auto entry = archive->FindEntry("data.txt");
  ASSERT_TRUE(entry);
  const std::size_t before = CoderMemoryInUse();
  std::istream* stream = entry->OpenDataStream();
  ASSERT_NE(stream, nullptr);
  // The growth measured at open must stay under 200000 + 1048576 bytes.
  EXPECT_LT(CoderMemoryInUse() - before, data.size() + (1u << 20));
  std::string read(data.size(), '\0');
  stream->read(read.data(), static_cast<std::streamsize>(read.size()));
  EXPECT_TRUE(read == data);
  entry->DropStreams();
  // Dropping the streams must return all coder memory.
  EXPECT_EQ(CoderMemoryInUse(), before);
}

// The archive holds folder/, one.txt and two.txt. Breaking two.txt's central signature must leave
// the first two entries readable rather than failing the whole open.
TEST(ZipArchiveTest, DamagedCentralDirectoryGivesTheEntriesBeforeTheDamage) {
  TempDir dir;
  const fs::path path = dir.path() / "damaged.zip";
  WriteArchive(path, {{"one.txt", 0, kEncodeNow, "1"}, {"two.txt", 0, kEncodeNow, "2"}});
  std::string bytes = ReadFile(path);
  // folder/, one.txt, two.txt: break the signature of the third central record.
  const std::size_t first = bytes.find(std::string("PK\x01\x02", 4));
  // Finds the first central signature, then the second one after it, then the third one after the
  // second; that third is two.txt's record.
  const std::size_t third = bytes.find(std::string("PK\x01\x02", 4), bytes.find(std::string("PK\x01\x02", 4), first + 4) + 4);
  ASSERT_NE(third, std::string::npos);
  // Changing the third byte breaks the signature, so reading stops at that record.
  bytes[third + 2] = 9;
  WriteFile(path, bytes);
  auto archive = OpenArchive(path);
  ASSERT_EQ(archive->CountEntries(), 2u);
  EXPECT_EQ(ReadEntry(*archive->FindEntry("one.txt")), "1");
}

// After one delete, one no-op delete and one append, the order must be kept: surviving entries in
// their old order, new entries at the end, and the 100-byte comment intact.
TEST(ZipArchiveTest, CommentAndEntriesSurviveAddingAndDeleting) {
  TempDir dir;
  const fs::path path = dir.path() / "c.zip";
  const std::string comment(100, 'c');
  auto r = RunPython(dir.path(), R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as zf:
    zf.writestr('one.txt', b'one')
    zf.writestr('two.txt', b'two')
    zf.writestr('three.txt', b'three')
    zf.comment = b'c' * 100
)PY",
                     {path.string()});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  auto archive = OpenArchive(path);
  EXPECT_EQ(archive->Comment(), comment);
  archive->DeleteEntry("two.txt");
  // Deleting a name that does not exist changes nothing and does not throw.
  archive->DeleteEntry("absent.txt");
  EXPECT_FALSE(archive->FindEntry("two.txt"));
  std::istringstream four("four");
  archive->AddNewEntry("four.txt")->AttachSource(&four, std::make_shared<DeflateMethod>(), kEncodeNow);
  Save(archive, path);
  auto reread = OpenArchive(path);
  ASSERT_EQ(reread->CountEntries(), 3u);
  EXPECT_EQ(reread->EntryAt(0)->EntryPath(), "one.txt");
  EXPECT_EQ(reread->EntryAt(1)->EntryPath(), "three.txt");
  EXPECT_EQ(reread->EntryAt(2)->EntryPath(), "four.txt");
  EXPECT_EQ(ReadEntry(*reread->EntryAt(2)), "four");
  EXPECT_EQ(reread->Comment(), comment);
}

// New names are normalised before they are stored. Backslashes become '/', runs of slashes
// collapse, and a leading slash is dropped. A name made only of separators is refused. "./" is
// kept as written.
TEST(ZipArchiveEntryTest, NamesAreNormalisedIntoStoredPaths) {
  TempDir dir;
  auto archive = OpenArchive(dir.path() / "n.zip");
  struct Case {
    std::string given;
    std::string stored;  // "" = refused
    bool directory;
  };
  const std::vector<Case> cases = {
      {"\\top\\middle\\", "top/middle/", true}, {"a//b///c.txt", "a/b/c.txt", false}, {"////", "", false},
      {"\\\\", "", false},                      {"/lead.txt", "lead.txt", false},     {"./dot.txt", "./dot.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto entry = archive->AddNewEntry(c.given);
    if (c.stored.empty()) {
      EXPECT_FALSE(entry);
      continue;
    }
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->EntryPath(), c.stored);
    EXPECT_EQ(entry->IsDirectory(), c.directory);
    // 0x10 is the DOS directory attribute and 0x20 the archive attribute, set according to whether
    // the normalised name ends in '/'.
    EXPECT_EQ(entry->CentralRecord().external_attributes, c.directory ? 0x10u : 0x20u);
    // No data is attached yet, so the CRC is still zero.
    EXPECT_EQ(entry->StoredCrc32(), 0u);
    EXPECT_EQ(entry->CentralRecord().version_made_by, 63);
  }
  // The duplicate test compares the name as given with the stored paths.
  EXPECT_TRUE(archive->AddNewEntry("a/b/c.txt") == nullptr);
  EXPECT_TRUE(archive->AddNewEntry("lead.txt") == nullptr);
  ASSERT_TRUE(archive->AddNewEntry("x/y.txt"));
  // Worked case: "x\\y.txt" as given equals no stored path, so it is accepted, and it is then
  // stored as "x/y.txt".
  auto twin = archive->AddNewEntry("x\\y.txt");
  ASSERT_TRUE(twin);
  EXPECT_EQ(twin->EntryPath(), "x/y.txt");
}

TEST(ZipArchiveEntryTest, StoredNameKeepsTheArchivesBytesWhileThePathIsNormalised) {
  TempDir dir;
  const fs::path path = dir.path() / "names.zip";
  // python3 keeps these names as given; the NUL is patched into both records.
  const auto made = RunPython(dir.path(), R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    for name in ['/abs.txt', 'a\\b.txt', 'x/../y.txt', 'nulXname']:
        z.writestr(zipfile.ZipInfo(name), b'data')
data = open(sys.argv[1], 'rb').read().replace(b'nulXname', b'nul\x00name')
open(sys.argv[1], 'wb').write(data)
)PY",
                              {path.string()});
  ASSERT_EQ(made.exit_code, 0) << made.output;
  auto archive = OpenArchive(path);
  ASSERT_EQ(archive->CountEntries(), 4u);
  const std::pair<std::string, std::string> expected[] = {
      {"/abs.txt", "abs.txt"}, {"a\\b.txt", "a/b.txt"}, {"x/../y.txt", "x/../y.txt"},
      {std::string("nul\0name", 8), std::string("nul\0name", 8)}};
  // `StoredName` returns the archive's bytes unchanged. `EntryPath` drops a leading slash and
  // turns backslashes into '/', but keeps ".." and NUL as they are.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(archive->EntryAt(i)->StoredName(), expected[i].first);
    EXPECT_EQ(archive->EntryAt(i)->EntryPath(), expected[i].second);
  }
  // An entry made by `AddNewEntry` has no stored bytes yet, so its stored name is empty.
  EXPECT_EQ(archive->AddNewEntry("new.txt")->StoredName(), "");
}

// Encoding at attach fills in the CRC, sizes, method and version needed at once. Stored data then
// appears verbatim in the saved file.
TEST(ZipArchiveEntryTest, EncodeNowSetsRecordsBeforeSaving) {
  TempDir dir;
  const fs::path path = dir.path() / "s.zip";
  auto archive = OpenArchive(path);
  std::istringstream ten("0123456789");
  auto entry = archive->AddNewEntry("ten.txt");
  entry->AttachSource(&ten, std::make_shared<StoreMethod>(), kEncodeNow);
  EXPECT_EQ(entry->StoredCrc32(), Crc("0123456789"));
  EXPECT_EQ(entry->UncompressedSize(), 10u);
  EXPECT_EQ(entry->CentralRecord().compressed_size, 10u);
  EXPECT_EQ(entry->CentralRecord().version_needed, 10);
  EXPECT_EQ(entry->CentralRecord().method, 0);
  Save(archive, path);
  EXPECT_NE(ReadFile(path).find("0123456789"), std::string::npos);
}

TEST(ZipArchiveEntryTest, DataStreamOpensOnceUntilDropped) {
  TempDir dir;
  const fs::path path = dir.path() / "d.zip";
  WriteArchive(path, {{"s.txt", 0, kEncodeNow, "stored"}});
  auto archive = OpenArchive(path);
  auto entry = archive->FindEntry("s.txt");
  // Worked order: the first open succeeds, the second gets null while the stream is held, and
  // after `DropStreams` a read succeeds again.
  ASSERT_NE(entry->OpenDataStream(), nullptr);
  EXPECT_EQ(entry->OpenDataStream(), nullptr);
  entry->DropStreams();
  EXPECT_EQ(ReadEntry(*entry), "stored");
  // New data attached for the next save is not readable before it is saved.
  std::istringstream later("later");
  // A deferred source has nothing encoded yet, so there is nothing to read until it is saved.
  entry->AttachSource(&later, std::make_shared<StoreMethod>(), kEncodeOnSave);
  EXPECT_EQ(entry->OpenDataStream(), nullptr);
  // Data encoded at attach time reads back from memory.
  std::istringstream now("now");
  // Attaching with `kEncodeNow` replaces the deferred source, and the encoded bytes can then be
  // read from memory.
  entry->AttachSource(&now, std::make_shared<DeflateMethod>(), kEncodeNow);
  EXPECT_EQ(ReadEntry(*entry), "now");
}

// Replacing an entry's data keeps its version needed unless the new method needs more. In this
// test, v45 with deflate stays at 45 and v10 with LZMA rises to 63. An entry at version 64 gives
// no data, before and after the save.
TEST(ZipArchiveEntryTest, ReplacingAnEntryStoresTheNewBytesAndRaisesVersionOnly) {
  TempDir dir;
  const fs::path path = dir.path() / "v.zip";
  auto r = RunPython(dir.path(), R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as zf:
    for name, version in (('v45.txt', 45), ('v10.txt', 10), ('v64.txt', 64), ('v63.txt', 63)):
        info = zipfile.ZipInfo(name)
        info.compress_type = zipfile.ZIP_STORED
        zf.writestr(info, b'old ' + name.encode())
    zf.writestr(zipfile.ZipInfo('dir/'), b'')
    zf.writestr(zipfile.ZipInfo('//'), b'')
data = bytearray(open(sys.argv[1], 'rb').read())
# Patch the version needed of each central record to what its name says.
pos = 0
while True:
    pos = data.find(b'PK\x01\x02', pos)
    if pos < 0: break
    n = int.from_bytes(data[pos+28:pos+30], 'little')
    name = bytes(data[pos+46:pos+46+n])
    if name.startswith(b'v'):
        data[pos+6:pos+8] = int(name[1:3]).to_bytes(2, 'little')
    if name == b'dir/':
        data[pos+38:pos+42] = (0x20).to_bytes(4, 'little')
    pos += 4
open(sys.argv[1], 'wb').write(data)
)PY",
                     {path.string()});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  auto archive = OpenArchive(path);
  EXPECT_EQ(archive->CountEntries(), 5u) << "a name of only '/' gives no entry";
  EXPECT_EQ(ReadEntry(*archive->FindEntry("v63.txt")), "old v63.txt");
  // Version 64 is above what the library reads, so the entry yields no stream.
  EXPECT_EQ(ReadEntry(*archive->FindEntry("v64.txt")), "<null>");
  // A directory name with the file attribute loads as a directory.
  auto directory = archive->FindEntry("dir/");
  ASSERT_TRUE(directory);
  // Masking keeps only the directory and archive bits. The stored file attribute must read back as
  // the directory bit alone.
  EXPECT_EQ(directory->CentralRecord().external_attributes & 0x30, 0x10u);

  std::istringstream deflated("new deflated"), lzma("new lzma");
  archive->FindEntry("v45.txt")->AttachSource(&deflated, std::make_shared<DeflateMethod>(), kEncodeNow);
  archive->FindEntry("v10.txt")->AttachSource(&lzma, std::make_shared<LzmaMethod>(), kEncodeNow);
  Save(archive, path);
  const std::string bytes = ReadFile(path);
  auto reread = OpenArchive(path);
  struct Expect {
    const char* name;
    std::uint16_t version;
    const char* data;
  };
  for (const auto& e : {Expect{"v45.txt", 45, "new deflated"}, Expect{"v10.txt", 63, "new lzma"}}) {
    auto entry = reread->FindEntry(e.name);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->CentralRecord().version_needed, e.version) << e.name;
    const std::uint32_t local = entry->CentralRecord().local_offset;
    // Only the low byte of the local version-needed field is checked; both expected values fit in
    // one byte.
    EXPECT_EQ(static_cast<unsigned char>(bytes[local + 4]), e.version) << e.name;
    EXPECT_EQ(ReadEntry(*entry), e.data);
  }
  // The replaced stored data must be gone from the file, not left behind unreferenced.
  EXPECT_EQ(bytes.find("old v45"), std::string::npos);
  EXPECT_EQ(ReadEntry(*reread->FindEntry("v64.txt")), "<null>");
  // An entry the library cannot read is still copied unchanged, version included.
  EXPECT_EQ(reread->FindEntry("v64.txt")->CentralRecord().version_needed, 64);
}

// A ZIP64 entry made by python3's zipfile (sizes 0xFFFFFFFF in the central
// record, the real ones in its ZIP64 extra field). This library reads and
// writes 32-bit entries only: such an entry gives no data and is never
// copied, and says so before anything is read or written; its neighbours
// read as usual.
TEST(ZipArchiveEntryTest, Zip64EntriesGiveNoDataAndAreNeverCopied) {
  TempDir dir;
  const fs::path path = dir.path() / "zip64.zip";
  ASSERT_NO_FATAL_FAILURE(ravo::test::MakeZip64Archive(path, "small.txt", "small data"));
  const std::string original = ReadFile(path);

  auto archive = OpenArchive(path);
  auto huge = archive->FindEntry("huge.bin");
  ASSERT_TRUE(huge);
  // The central record's placeholder size is all the library reports; it does not read the real
  // size from the extra field.
  EXPECT_EQ(huge->UncompressedSize(), 0xFFFFFFFFu);
  EXPECT_TRUE(huge->NeedsZip64());
  EXPECT_EQ(huge->OpenDataStream(), nullptr);
  EXPECT_FALSE(archive->FindEntry("small.txt")->NeedsZip64());
  EXPECT_EQ(ReadEntry(*archive->FindEntry("small.txt")), "small data");
  // The save throws before writing, so the file on disk is unchanged.
  EXPECT_THROW(Save(archive, path), std::runtime_error);
  EXPECT_EQ(ReadFile(path), original);

  // Without it the archive saves, and the rest stays readable.
  archive->DeleteEntry("huge.bin");
  Save(archive, path);
  EXPECT_EQ(ReadEntry(*OpenArchive(path)->FindEntry("small.txt")), "small data");
}

// An entry encoded at save time has its local record rewritten with the real CRC, sizes and the
// deflate version of 20. The next entry's local record then starts right after the compressed
// data, with no descriptor in between.
TEST(ZipArchiveEntryTest, DeferredEncodingRewritesTheLocalRecord) {
  TempDir dir;
  const fs::path path = dir.path() / "deferred.zip";
  const std::string data = TextBytes(100000);
  WriteArchive(path, {{"later.txt", 8, kEncodeOnSave, data}, {"next.txt", 0, kEncodeNow, "next"}});
  const std::string bytes = ReadFile(path);
  auto archive = OpenArchive(path);
  auto entry = archive->FindEntry("later.txt");
  const auto& c = entry->CentralRecord();
  const LocalPart local = ReadLocalPart(bytes, c);
  ASSERT_GE(local.data, 0);
  EXPECT_EQ(local.record.crc32, Crc(data));
  EXPECT_EQ(local.record.uncompressed_size, data.size());
  EXPECT_EQ(local.record.compressed_size, c.compressed_size);
  EXPECT_EQ(local.record.version_needed, 20);
  // The next entry's local record follows the compressed data directly.
  EXPECT_EQ(archive->FindEntry("next.txt")->CentralRecord().local_offset,
            static_cast<std::uint32_t>(local.data) + c.compressed_size);
  EXPECT_TRUE(ReadEntry(*entry) == data);
}

// Three ZipCrypto fixtures, including a streamed one with a data descriptor, must each decrypt
// only with the right password. Without a password the data stream is null.
TEST(ZipEncryptionTest, PeerEncryptedEntriesDecryptWithTheKnownPasswordOnly) {
  TempDir dir;
  const fs::path src = test::MakeSourceFiles(dir.path());
  const std::string cd = "cd " + ShellQuote(src.string()) + " && ";
  const fs::path infozip = dir.path() / "enc_infozip.zip";
  const fs::path sevenzip = dir.path() / "enc_7z.zip";
  const fs::path streamed = dir.path() / "enc_stream.zip";
  auto r = RunCommand(cd + "zip -q -P s3cret " + ShellQuote(infozip.string()) + " alpha.txt random.bin empty.txt");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  r = RunCommand(cd + "7z a -bd -tzip -ps3cret -mem=ZipCrypto " + ShellQuote(sevenzip.string()) +
                 " alpha.txt random.bin >/dev/null");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // Streamed input makes Info-ZIP use a data descriptor, so the check byte is the time's.
  r = RunCommand(cd + "cat alpha.txt | zip -q -P s3cret " + ShellQuote(streamed.string()) + " - > /dev/null");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  for (const auto& path : {infozip, sevenzip, streamed}) {
    SCOPED_TRACE(path.filename().string());
    auto archive = OpenArchive(path);
    ASSERT_GT(archive->CountEntries(), 0u);
    for (std::size_t i = 0; i < archive->CountEntries(); ++i) {
      auto entry = archive->EntryAt(i);
      SCOPED_TRACE(entry->EntryPath());
      ASSERT_TRUE(entry->CentralRecord().flags & kFlagEncrypted);
      EXPECT_EQ(ReadEntry(*entry), "<null>") << "no password";
      const std::string expected = test::ExpectedContent(src, entry->EntryPath());
      // The header's check byte refuses a wrong password 255 times in 256;
      // when it lets one through, the data fails the size or CRC-32 check.
      entry->SetPassword("wrong");
      const std::string wrong = ReadEntry(*entry);
      // An empty entry can match by size and CRC even with a wrong password, so it is exempted
      // from the mismatch check.
      EXPECT_TRUE(wrong == "<null>" || expected.empty() ||
                  (wrong.size() != entry->UncompressedSize() || Crc(wrong) != entry->StoredCrc32()));
      entry->SetPassword("s3cret");
      EXPECT_TRUE(ReadEntry(*entry) == expected);
    }
  }
}

// Encrypting needs the data's CRC-32 before the data; a source that cannot go
// back must fail the attach or the save, not be saved as an empty entry.
TEST(ZipEncryptionTest, APasswordRefusesASourceThatCannotGoBack) {
  TempDir dir;
  const fs::path path = dir.path() / "enc.zip";
  WriteArchive(path, {{"keep.txt", 8, kEncodeNow, "kept"}});
  const std::string original = ReadFile(path);
  for (AttachMode mode : {kEncodeNow, kEncodeOnSave}) {
    SCOPED_TRACE(mode == kEncodeNow ? "encode now" : "encode on save");
    auto archive = OpenArchive(path);
    OneWayBuf buf(TextBytes(5000));
    std::istream pipe(&buf);
    auto entry = archive->AddNewEntry("secret.txt");
    entry->SetPassword("pw");
    // The return value is expected to equal `mode == kEncodeOnSave`: false at attach time, true
    // when encoding is deferred.
    EXPECT_EQ(entry->AttachSource(&pipe, std::make_shared<DeflateMethod>(), mode), mode == kEncodeOnSave);
    EXPECT_THROW(Save(archive, path), std::runtime_error);
    EXPECT_EQ(ReadFile(path), original);
  }
}

// An entry written with a data descriptor keeps it when its data is
// replaced; its local record is written before the data is encoded and must
// still say that the data is encrypted.
TEST(ZipEncryptionTest, ReplacedDescriptorEntryIsEncryptedInItsLocalRecordToo) {
  // bsdtar writes alpha.txt through a pipe, so it has a data descriptor. Replacing its data with a
  // password set must give a local record whose flags and version match the central one, including
  // the encrypted bit.
  TempDir dir;
  const fs::path src = test::MakeSourceFiles(dir.path());
  const fs::path original = dir.path() / "streamed.zip";
  auto r = RunCommand("cd " + ShellQuote(src.string()) + " && bsdtar --format zip -cf - alpha.txt sub | cat > " +
                      ShellQuote(original.string()));
  ASSERT_EQ(r.exit_code, 0) << r.output;
  auto archive = OpenArchive(original);
  auto entry = archive->FindEntry("alpha.txt");
  ASSERT_TRUE(entry);
  ASSERT_TRUE(entry->CentralRecord().flags & kFlagDataDescriptor);
  const std::string data = TextBytes(20000);
  std::istringstream source(data);
  entry->SetPassword("pw");
  entry->AttachSource(&source, std::make_shared<DeflateMethod>(), kEncodeOnSave);
  const fs::path path = dir.path() / "replaced.zip";
  Save(archive, path);

  const std::string bytes = ReadFile(path);
  auto reread = OpenArchive(path);
  auto replaced = reread->FindEntry("alpha.txt");
  const auto& central = replaced->CentralRecord();
  const LocalPart local = ReadLocalPart(bytes, central);
  ASSERT_GE(local.data, 0);
  EXPECT_EQ(local.record.flags, central.flags);
  EXPECT_EQ(local.record.flags & kFlagEncrypted, kFlagEncrypted);
  EXPECT_EQ(local.record.version_needed, central.version_needed);
  const std::string quoted = ShellQuote(path.string());
  r = RunCommand("7z t -ppw " + quoted);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // Piping the file into bsdtar makes it read sequentially, so it relies on the local record's
  // flags instead of the central directory.
  r = RunCommand("cat " + quoted + " | bsdtar -xOf - --passphrase pw alpha.txt");
  EXPECT_EQ(r.exit_code, 0) << r.output.substr(0, 200);
  EXPECT_TRUE(r.output == data);
  // The reread entry has no password until one is set; the same password then decrypts what was
  // written.
  replaced->SetPassword("pw");
  EXPECT_TRUE(ReadEntry(*replaced) == data);
}

// New data attached without a password is plain: an entry that was
// encrypted must lose the flag, or no reader can open what was written.
// Entries whose data stays keep theirs.
TEST(ZipEncryptionTest, ReplacingAnEncryptedEntryWithoutAPasswordWritesAPlainEntry) {
  // alpha.txt is replaced at attach and random.bin at save, both without a password. Both must
  // lose the encrypted flag in the central and local records. empty.txt, left alone, stays
  // encrypted.
  TempDir dir;
  const fs::path src = test::MakeSourceFiles(dir.path());
  const fs::path path = dir.path() / "enc.zip";
  auto r = RunCommand("cd " + ShellQuote(src.string()) + " && zip -q -P s3cret " + ShellQuote(path.string()) +
                      " alpha.txt random.bin empty.txt");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  const std::string now = TextBytes(30000);
  const std::string later = RandomBytes(20000, 4);
  {
    auto archive = OpenArchive(path);
    std::istringstream a(now), b(later);
    archive->FindEntry("alpha.txt")->AttachSource(&a, std::make_shared<DeflateMethod>(), kEncodeNow);
    archive->FindEntry("random.bin")->AttachSource(&b, std::make_shared<StoreMethod>(), kEncodeOnSave);
    Save(archive, path);
  }
  const std::string bytes = ReadFile(path);
  auto archive = OpenArchive(path);
  for (const char* name : {"alpha.txt", "random.bin"}) {
    const auto& central = archive->FindEntry(name)->CentralRecord();
    EXPECT_EQ(central.flags & kFlagEncrypted, 0) << name;
    EXPECT_EQ(ReadLocalPart(bytes, central).record.flags & kFlagEncrypted, 0) << name;
  }
  EXPECT_TRUE(ReadEntry(*archive->FindEntry("alpha.txt")) == now);
  EXPECT_TRUE(ReadEntry(*archive->FindEntry("random.bin")) == later);
  EXPECT_NE(archive->FindEntry("empty.txt")->CentralRecord().flags & kFlagEncrypted, 0);
  WriteFile(dir.path() / "now", now);
  WriteFile(dir.path() / "later", later);
  // python3 reads the two replaced entries with no password, then needs the original password only
  // for empty.txt.
  r = RunPython(dir.path(), R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as zf:
    assert zf.read('alpha.txt') == open(sys.argv[2], 'rb').read()
    assert zf.read('random.bin') == open(sys.argv[3], 'rb').read()
    zf.setpassword(b's3cret')
    assert zf.read('empty.txt') == b''
)PY",
                {path.string(), (dir.path() / "now").string(), (dir.path() / "later").string()});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  r = RunCommand("7z t -ps3cret " + ShellQuote(path.string()));
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

// Entries encrypted by the library must pass unzip, 7z and python3. This holds for deflate at
// attach, stored data at save, and empty data.
TEST(ZipEncryptionTest, EntriesWeEncryptDecryptInPeerTools) {
  TempDir dir;
  const fs::path path = dir.path() / "ours_enc.zip";
  const std::string data = TextBytes(50000);
  {
    auto archive = OpenArchive(path);
    std::istringstream a(data), b(data), empty("");
    auto now = archive->AddNewEntry("now.txt");
    now->SetPassword("pw");
    now->AttachSource(&a, std::make_shared<DeflateMethod>(), kEncodeNow);
    auto later = archive->AddNewEntry("later.txt");
    later->SetPassword("pw");
    later->AttachSource(&b, std::make_shared<StoreMethod>(), kEncodeOnSave);
    auto nothing = archive->AddNewEntry("nothing.txt");
    nothing->SetPassword("pw");
    nothing->AttachSource(&empty, std::make_shared<StoreMethod>(), kEncodeNow);
    // Empty data encrypted gives 12 bytes, the ZipCrypto header alone.
    EXPECT_EQ(nothing->CentralRecord().compressed_size, 12u);
    Save(archive, path);
  }
  const std::string quoted = ShellQuote(path.string());
  auto r = RunCommand("unzip -tq -P pw " + quoted);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  r = RunCommand("7z t -ppw " + quoted);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  r = RunPython(dir.path(), R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as zf:
    zf.setpassword(b'pw')
    assert zf.testzip() is None
    assert zf.read('now.txt') == zf.read('later.txt')
    assert zf.read('nothing.txt') == b''
)PY",
                {path.string()});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  auto archive = OpenArchive(path);
  auto entry = archive->FindEntry("later.txt");
  // The library itself refuses to read the entry until the password is set.
  EXPECT_EQ(ReadEntry(*entry), "<null>");
  entry->SetPassword("pw");
  EXPECT_TRUE(ReadEntry(*entry) == data);

  // LZMA through the cipher (unzip has no LZMA, so 7z and python3 check it).
  const fs::path lzma_path = dir.path() / "lzma_enc.zip";
  {
    auto lzma_archive = OpenArchive(lzma_path);
    std::istringstream a(data), b(data);
    // Each tuple gives a name, a source and a mode, so LZMA goes through the cipher both at attach
    // and at save.
    for (auto [name, source, mode] : {std::tuple{"now.bin", &a, kEncodeNow}, std::tuple{"later.bin", &b, kEncodeOnSave}}) {
      auto e = lzma_archive->AddNewEntry(name);
      e->SetPassword("pw");
      e->AttachSource(source, std::make_shared<LzmaMethod>(), mode);
    }
    Save(lzma_archive, lzma_path);
  }
  r = RunCommand("7z t -ppw " + ShellQuote(lzma_path.string()));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // python3's `testzip` returns None when every entry decrypts and matches its CRC-32.
  r = RunPython(dir.path(), "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\nz.setpassword(b'pw')\nassert z.testzip() is None\n",
                {lzma_path.string()});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  auto lzma_archive = OpenArchive(lzma_path);
  for (const char* name : {"now.bin", "later.bin"}) {
    auto e = lzma_archive->FindEntry(name);
    ASSERT_TRUE(e);
    e->SetPassword("pw");
    EXPECT_TRUE(ReadEntry(*e) == data) << name;
  }
}

}  // namespace
}  // namespace ziparchive
