/*
 * Exercises the platform file layer: bounded reads of regular files, the InputFile and
 * InputFileStream readers, notes about damaged files, owner-only folders and files,
 * AtomicFileWriter saves through a temporary file, OutputFile open modes, and how each call treats
 * odd entries such as FIFOs, links, folders and other users' files. Each test builds its entries
 * in a fresh TempDir, makes one call, then checks both the returned status and what stays on disk,
 * for example that a link's target still holds its text. Failures are reached with fork, a
 * file-size limit or fault rules. Fault rules set with SetFaultRules are cleared right after the
 * faulty call, so later calls in the process run without them.
 */
#include "platform/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include <sys/file.h>
#include <sys/wait.h>

#include "platform/fault_injection.h"
#include "support/fifo_release.h"
#include "support/file_size_limit.h"
#include "support/odd_entries.h"
#include "support/platform_notes.h"
#include "support/test_machine.h"

namespace ravo::platform {
namespace {

namespace fs = std::filesystem;

TEST(ReadRegularFileTest, ReadsOnlyRegularFilesWithinTheBound) {
  test::TempDir dir;
  const fs::path file = dir.path() / "file.json";
  test::WriteFile(file, "{\"a\":1}");
  fs::create_directory(dir.path() / "folder");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
  fs::create_symlink(file, dir.path() / "link");

  // Each case pairs a path and a byte bound with the status that ReadRegularFile must return for
  // them.
  struct Case {
    fs::path path;
    std::uint64_t bound;
    ReadFileStatus status;
  } cases[] = {
      {file, kMaxDocumentBytes, ReadFileStatus::kOk},
      {dir.path() / "link", kMaxDocumentBytes, ReadFileStatus::kOk},
      {file, 7, ReadFileStatus::kOk},
      {file, 6, ReadFileStatus::kTooLarge},
      {dir.path() / "folder", kMaxDocumentBytes, ReadFileStatus::kNotRegular},
      {dir.path() / "fifo", kMaxDocumentBytes, ReadFileStatus::kNotRegular},  // must not block
      {"/dev/zero", kMaxDocumentBytes, ReadFileStatus::kNotRegular},
      {dir.path() / "dangling", kMaxDocumentBytes, ReadFileStatus::kMissing},
      {dir.path() / "none", kMaxDocumentBytes, ReadFileStatus::kMissing},
  };
  for (const Case& c : cases) {
    ReadFileResult r = ReadRegularFile(c.path, c.bound);
    // DescribeReadFailure is printed only when the status differs, so a failing case shows why the
    // read was refused.
    EXPECT_EQ(r.status, c.status) << c.path << " " << DescribeReadFailure(r);
    EXPECT_EQ(r.bytes, c.status == ReadFileStatus::kOk ? "{\"a\":1}" : "") << c.path;
  }
}

// Covers InputFile: Open refuses a FIFO or a folder and leaves the object closed, an absent path
// gives kMissing, and a regular file can be read at any offset. ReadAt returns the count it
// actually read. In a 100000-byte file, a read of 10 at offset 99995 gives 5, and at 200000 it
// gives 0. The third argument of ReadAll is a start offset: from offset 10 the result is the file
// minus its first ten bytes.
TEST(InputFileTest, OpensOnlyRegularFilesWithoutBlockingAndReadsAtAnyOffset) {
  test::TempDir dir;
  const fs::path file = dir.path() / "data.bin";
  std::string bytes;
  // Multiplying by 7 wraps modulo 256, so bytes at different offsets differ unless the offsets are
  // a multiple of 256 apart, and a misplaced read shows as a mismatch.
  for (int i = 0; i < 100000; ++i) bytes += static_cast<char>(i * 7);
  test::WriteFile(file, bytes);
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir.path() / "folder");

  // Each entry gets its own InputFile, so a failed Open cannot leave state behind for the next
  // check.
  InputFile fifo;
  EXPECT_EQ(fifo.Open(dir.path() / "fifo"), ReadFileStatus::kNotRegular);  // must not block
  EXPECT_FALSE(fifo.is_open());
  InputFile folder;
  EXPECT_EQ(folder.Open(dir.path() / "folder"), ReadFileStatus::kNotRegular);
  InputFile missing;
  EXPECT_EQ(missing.Open(dir.path() / "none"), ReadFileStatus::kMissing);

  InputFile in;
  ASSERT_EQ(in.Open(file), ReadFileStatus::kOk);
  // size() gives the whole file length as soon as Open succeeds, before anything is read.
  EXPECT_EQ(in.size(), bytes.size());
  char buf[10];
  EXPECT_EQ(in.ReadAt(99995, buf, sizeof buf), 5);  // short at the end
  EXPECT_EQ(std::string(buf, 5), bytes.substr(99995));
  EXPECT_EQ(in.ReadAt(200000, buf, sizeof buf), 0);
  std::string all;
  // A bound one byte under the file size fails with kTooLarge, while a bound equal to the size
  // passes on the next line.
  EXPECT_EQ(in.ReadAll(all, bytes.size() - 1), ReadFileStatus::kTooLarge);
  EXPECT_EQ(in.ReadAll(all, bytes.size(), 10), ReadFileStatus::kOk);
  EXPECT_EQ(all, bytes.substr(10));
}

// InputFileStream is checked as a std::istream. A FIFO sets fail() at construction and status()
// says kNotRegular. A 200000-byte file is read with small reads, seeks from the start, from the
// end and from the current place, and one read of 150000 bytes, and each result is compared with
// the bytes written.
TEST(InputFileStreamTest, ReadsAndSeeksLikeAFileStreamAndFailsForAFifo) {
  test::TempDir dir;
  const fs::path file = dir.path() / "data.bin";
  std::string bytes;
  for (int i = 0; i < 200000; ++i) bytes += static_cast<char>(i * 13 + 1);
  test::WriteFile(file, bytes);
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);

  InputFileStream fifo(dir.path() / "fifo");
  EXPECT_TRUE(fifo.fail());
  EXPECT_EQ(fifo.status(), ReadFileStatus::kNotRegular);

  InputFileStream in(file);
  ASSERT_TRUE(in.good());
  // Small reads, seeks inside and outside the buffer, a large read and the end.
  char small[3];
  // Reading 3 bytes first fills the stream's buffer, so the seek to 1000 that follows may land
  // inside or outside what is buffered.
  in.read(small, 3);
  EXPECT_EQ(std::string(small, 3), bytes.substr(0, 3));
  in.seekg(1000);
  EXPECT_EQ(in.get(), static_cast<unsigned char>(bytes[1000]));
  // 22 bytes before the end of 200000 is position 199978, which tellg must report.
  in.seekg(-22, std::ios::end);
  EXPECT_EQ(static_cast<std::uint64_t>(in.tellg()), bytes.size() - 22);
  std::string tail(22, '\0');
  in.read(tail.data(), 22);
  EXPECT_EQ(tail, bytes.substr(bytes.size() - 22));
  EXPECT_EQ(in.get(), std::char_traits<char>::eof());
  // The get() at the end set failbit as well as eofbit, and seekg does nothing while failbit is
  // set, so the state is cleared first.
  in.clear();
  in.seekg(5);
  std::string big(150000, '\0');
  // A read of 150000 bytes from position 5 ends at 150005. That is the position tellg must report,
  // and the byte get() must return next.
  in.read(big.data(), static_cast<std::streamsize>(big.size()));
  EXPECT_EQ(big, bytes.substr(5, 150000));
  EXPECT_EQ(static_cast<std::uint64_t>(in.tellg()), 150005u);
  EXPECT_EQ(in.get(), static_cast<unsigned char>(bytes[150005]));
  // The get() above moved the position from 150005 to 150006, and 10 more gives 150016.
  in.seekg(10, std::ios::cur);
  EXPECT_EQ(in.get(), static_cast<unsigned char>(bytes[150016]));
}

// NoteDamagedFile turns a damaged read result into a note. Notes made while no NotesCollector
// exists are kept and delivered when one is created, and later notes arrive at once. A path is
// noted only once for the same damage, and a plain missing file is not noted at all.
TEST(NoteDamagedFileTest, NotesWaitForTheLogAndComeOncePerFileAndDamage) {
  test::TempDir dir;
  { test::NotesCollector drain; }  // notes of earlier tests out of the way
  fs::create_directory(dir.path() / "folder");
  fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
  // The same folder is noted twice before any collector exists, and only one note may come out of
  // it.
  NoteDamagedFile(dir.path() / "folder", ReadRegularFile(dir.path() / "folder"));
  NoteDamagedFile(dir.path() / "folder", ReadRegularFile(dir.path() / "folder"));
  NoteDamagedFile(dir.path() / "none", ReadRegularFile(dir.path() / "none"));  // missing is no damage
  // Creating the collector delivers the notes kept so far: the folder's note and nothing for the
  // missing path.
  test::NotesCollector notes;
  EXPECT_EQ(notes.Count("\"" + (dir.path() / "folder").string() + "\": not a regular file"), 1u) << "kept until now";
  EXPECT_FALSE(notes.Has("none"));
  // ReadRegularFile reports a dangling link as kMissing, yet NoteDamagedFile still notes it, as a
  // link to nothing, while a plain absent path gets no note.
  NoteDamagedFile(dir.path() / "dangling", ReadRegularFile(dir.path() / "dangling"));
  NoteDamagedFile(dir.path() / "folder", ReadRegularFile(dir.path() / "folder"));
  EXPECT_EQ(notes.Count("\"" + (dir.path() / "dangling").string() + "\": a link to nothing"), 1u) << "delivered at once";
  EXPECT_EQ(notes.Count((dir.path() / "folder").string()), 1u) << "never twice";
}

// CreatePrivateFolders makes each missing level with owner-only mode 0700, leaves a folder that
// already exists with its mode, and fails when a level of the path is a regular file.
// MakePrivateFile creates a file, or narrows an existing one to 0600 and keeps its contents. It
// refuses a FIFO, a folder and a dangling link.
TEST(PrivateFilesTest, FoldersAndFilesAreCreatedForTheirOwnerOnly) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "a" / "b";
  ASSERT_TRUE(CreatePrivateFolders(folder));
  EXPECT_EQ(fs::status(dir.path() / "a").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
  // The folder is widened to 0750, so that the second call can show it is left unchanged.
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_TRUE(CreatePrivateFolders(folder));
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec)
      << "an existing folder is left as it is";
  test::WriteFile(dir.path() / "file", "x");
  EXPECT_FALSE(CreatePrivateFolders(dir.path() / "file" / "c"));

  constexpr auto kPrivate = fs::perms::owner_read | fs::perms::owner_write;
  ASSERT_TRUE(MakePrivateFile(folder / "log"));
  EXPECT_EQ(fs::status(folder / "log").permissions(), kPrivate);
  // Others get read access here, so that MakePrivateFile must narrow the mode back to 0600 for the
  // check to pass.
  fs::permissions(dir.path() / "file", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  ASSERT_TRUE(MakePrivateFile(dir.path() / "file"));
  EXPECT_EQ(fs::status(dir.path() / "file").permissions(), kPrivate);
  EXPECT_EQ(test::ReadFile(dir.path() / "file"), "x");
  // Nothing that is not a regular file, and nothing through a link to nothing.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir.path() / "target", dir.path() / "dangling");
  EXPECT_FALSE(MakePrivateFile(dir.path() / "fifo"));
  EXPECT_FALSE(MakePrivateFile(folder));
  EXPECT_FALSE(MakePrivateFile(dir.path() / "dangling"));
  // MakePrivateFile must not create the dangling link's target while refusing the link.
  EXPECT_FALSE(fs::exists(dir.path() / "target"));
}

// With umask 022 a new file would usually get mode 0644, so the 0600 result comes from the writer,
// not from the umask. The umask set here stays for the rest of the process. Finding exactly one
// entry in the folder shows that no temporary file is left behind.
TEST(AtomicFileWriterTest, ReplacesTheTargetPrivatelyAndLeavesNoTemporaryFile) {
  test::TempDir dir;
  const fs::path target = dir.path() / "settings.json";
  test::WriteFile(target, "old");
  ::umask(022);
  ASSERT_TRUE(WriteFileAtomically(target, "new text"));
  EXPECT_EQ(test::ReadFile(target), "new text");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// When the target is a link, the save puts a regular file in place of the link. The file the link
// pointed to keeps "keep".
TEST(AtomicFileWriterTest, ReplacesALinkInsteadOfWritingThroughIt) {
  test::TempDir dir;
  const fs::path elsewhere = dir.path() / "elsewhere";
  test::WriteFile(elsewhere, "keep");
  const fs::path target = dir.path() / "target";
  fs::create_symlink(elsewhere, target);
  ASSERT_TRUE(WriteFileAtomically(target, "mine"));
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(test::ReadFile(target), "mine");
  EXPECT_EQ(test::ReadFile(elsewhere), "keep");
}

// An archive writer leaves room for a header and fills it in after the data.
TEST(AtomicFileWriterTest, TheStreamSeeksBackToFillInAHeader) {
  test::TempDir dir;
  const fs::path target = dir.path() / "archive";
  // The writer's stream can seek back over bytes it has already written, even once more than a
  // buffer's worth has gone out, and Commit saves the final contents.
  AtomicFileWriter writer(target);
  std::ostream& out = writer.stream();
  out << "head";
  EXPECT_EQ(out.tellp(), std::streampos(4));
  const std::string body(100000, 'b');  // larger than the buffer
  out << "????" << body << "tail";
  const std::streampos end = out.tellp();
  EXPECT_EQ(end, std::streampos(4 + 4 + 100000 + 4));
  out.seekp(4);
  // Writing over offset 4 replaces the four '?' bytes in place and does not change the length. The
  // seek back to end then appends "!" after "tail".
  out << "SIZE";
  out.seekp(end);
  out << "!";
  ASSERT_TRUE(writer.Commit());
  EXPECT_EQ(test::ReadFile(target), "headSIZE" + body + "tail!");
}

// A writer destroyed without Commit deletes its temporary file and leaves the old target as it
// was. The temporary sits in the same folder as the target.
TEST(AtomicFileWriterTest, AnUncommittedWriterLeavesTheOldFileAndRemovesItsTemporaryFile) {
  test::TempDir dir;
  const fs::path target = dir.path() / "a";
  test::WriteFile(target, "old");
  fs::path temp;
  {
    AtomicFileWriter writer(target);
    ASSERT_TRUE(writer.Write("half"));
    temp = writer.temp_path();
    EXPECT_TRUE(fs::exists(temp));
    EXPECT_EQ(temp.parent_path(), dir.path());
  }
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(test::ReadFile(target), "old");
}

TEST(AtomicFileWriterTest, AFolderThatCannotTakeTheFileFailsWithoutATarget) {
  test::TempDir dir;
  int error = 0;
  // The parent folders do not exist, so no temporary file can be made. The call returns false and
  // reports ENOENT through the optional error pointer. The 0600 argument is the mode for the new
  // file.
  EXPECT_FALSE(WriteFileAtomically(dir.path() / "no" / "such" / "file", "x", 0600, &error));
  EXPECT_EQ(error, ENOENT);
}

// The first writer of a file that must never be replaced wins; the later
// one fails with EEXIST and leaves no temporary file.
TEST(AtomicFileWriterTest, CommitIfAbsentNeverReplacesAnExistingFile) {
  test::TempDir dir;
  const fs::path target = dir.path() / "key";
  AtomicFileWriter first(target);
  AtomicFileWriter second(target);
  ASSERT_TRUE(first.Write("first") && second.Write("second"));
  EXPECT_TRUE(first.CommitIfAbsent());
  EXPECT_FALSE(second.CommitIfAbsent());
  EXPECT_EQ(second.error(), EEXIST);
  EXPECT_EQ(test::ReadFile(target), "first");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// EnsurePrivateFolder creates missing levels and narrows an existing folder's mode to 0700. It
// refuses a regular file, a link to a folder and a dangling link. For the link to a folder with
// kNarrow, it explains the refusal through the string pointer as "not a folder". For the dangling
// link, it creates nothing at the link's target.
TEST(EnsurePrivateFolderTest, MakesOrNarrowsTheFolderAndRefusesAFile) {
  test::TempDir dir;
  const fs::path made = dir.path() / "a" / "b";
  ASSERT_TRUE(EnsurePrivateFolder(made));
  fs::create_directory(dir.path() / "wide");
  // fs::perms::all is 0777, the widest mode, so the narrowing to 0700 can be seen.
  fs::permissions(dir.path() / "wide", fs::perms::all);
  ASSERT_TRUE(EnsurePrivateFolder(dir.path() / "wide"));
  for (const fs::path& folder : {made, dir.path() / "wide"}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // Masking with 0777 keeps only the permission bits of st_mode and drops the file-type bits.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  test::WriteFile(dir.path() / "file", "x");
  EXPECT_FALSE(EnsurePrivateFolder(dir.path() / "file"));
  // A link is refused, to a folder or to nothing, and nothing is made for it.
  fs::create_directory_symlink(dir.path() / "wide", dir.path() / "link");
  fs::create_directory_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  std::string why;
  EXPECT_FALSE(EnsurePrivateFolder(dir.path() / "link", WiderFolder::kNarrow, &why));
  EXPECT_EQ(why, "not a folder");
  EXPECT_FALSE(EnsurePrivateFolder(dir.path() / "dangling"));
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}

// A full disk (here: the file-size limit) fails the write, and the old file stays whole.
TEST(AtomicFileWriterTest, AFailedWriteKeepsTheOldFile) {
  test::TempDir dir;
  const fs::path target = dir.path() / "a";
  test::WriteFile(target, "old");
  // The lambda runs under a 4096-byte file-size limit, and its return value comes back as result.
  // The encoding is 1 when the commit wrongly succeeded, 0 when it failed with EFBIG, and 2 for
  // any other failure. After a failed commit the old target keeps "old", and no temporary file
  // stays in the folder.
  const int result = test::RunWithFileSizeLimit(4096, [&] {
    AtomicFileWriter writer(target);
    writer.stream() << std::string(100000, 'x');
    bool committed = writer.Commit();
    return committed ? 1 : (writer.error() == EFBIG ? 0 : 2);
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(test::ReadFile(target), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// Open modes of OutputFile: kTruncate empties or creates the file, and kAppend appends or creates.
// kAppendExisting appends only to a file that exists, and kOverwriteExisting writes from offset 0
// without truncating. The last two fail with ENOENT on an absent path and create nothing. For
// example, "older" overwritten with "ne" and then "w" becomes "newer". "ol" becomes "new" because
// the writes run past the old end.
TEST(OutputFileTest, EachModeOpensWhereItShould) {
  test::TempDir dir;
  const fs::path file = dir.path() / "file";
  struct Case {
    OutputFile::Mode mode;
    std::optional<std::string> before;  // nullopt: no file
    bool opens;
    std::string between;  // after the first write
    std::string after;
  } cases[] = {
      {OutputFile::Mode::kTruncate, "old", true, "ne", "new"},
      {OutputFile::Mode::kTruncate, "", true, "ne", "new"},
      {OutputFile::Mode::kTruncate, std::nullopt, true, "ne", "new"},
      {OutputFile::Mode::kAppend, "old", true, "oldne", "oldnew"},
      {OutputFile::Mode::kAppend, std::nullopt, true, "ne", "new"},
      {OutputFile::Mode::kAppendExisting, "old", true, "oldne", "oldnew"},
      {OutputFile::Mode::kAppendExisting, std::nullopt, false, "", ""},
      {OutputFile::Mode::kOverwriteExisting, "older", true, "neder", "newer"},
      {OutputFile::Mode::kOverwriteExisting, "ol", true, "ne", "new"},
      {OutputFile::Mode::kOverwriteExisting, std::nullopt, false, "", ""},
  };
  for (const Case& c : cases) {
    // The file is removed before each case so that a "before" of nullopt really means no file at
    // the path.
    fs::remove(file);
    if (c.before) test::WriteFile(file, *c.before);
    OutputFile out;
    ASSERT_EQ(out.Open(file, c.mode), c.opens) << static_cast<int>(c.mode);
    if (!c.opens) {
      EXPECT_EQ(out.error(), ENOENT);
      EXPECT_FALSE(fs::exists(file));
      continue;
    }
    // Right after Open, size() is 0 for kTruncate and the old length for every other mode, which
    // is 0 when there was no file.
    EXPECT_EQ(out.size(), c.mode == OutputFile::Mode::kTruncate ? 0u : c.before.value_or("").size());
    EXPECT_TRUE(out.Write("ne"));
    // Unbuffered: the bytes are in the file before the next write.
    EXPECT_EQ(test::ReadFile(file), c.between);
    EXPECT_TRUE(out.Write("w"));
    // size() follows the writes. For kOverwriteExisting on "older" it stays 5, because the three
    // bytes written replace bytes that were already there.
    EXPECT_EQ(out.size(), c.after.size());
    EXPECT_TRUE(out.Close());
    EXPECT_EQ(test::ReadFile(file), c.after);
  }
}

// Only a regular file of this user is written: every other entry at the
// path fails the open at once (a FIFO never blocks it, whether or not it has
// a reader), is named by OddEntryAt and stays as it was, and nothing is
// written through a link.
TEST(OutputFileTest, AnOddEntryAtThePathIsNeverWrittenNorWaitedOn) {
  // Every odd-entry kind is tried with each of the four modes. In each combination Open fails,
  // odd() is set, error() is nonzero and Write refuses. OddEntryAt still names the entry, a link's
  // target keeps its text, and another user's file keeps its contents.
  for (const test::OddEntry kind : test::OddEntryKinds()) {
    for (const OutputFile::Mode mode : {OutputFile::Mode::kTruncate, OutputFile::Mode::kAppend,
                                        OutputFile::Mode::kAppendExisting, OutputFile::Mode::kOverwriteExisting}) {
      SCOPED_TRACE(test::OddEntryTrace(kind) + ", mode " + std::to_string(static_cast<int>(mode)));
      test::TempDir dir;
      const fs::path file = dir.path() / "file";
      test::MakeOddEntry(file, kind, dir.path() / "outside");
      // Only another user's file has contents worth comparing afterwards, so the other kinds
      // record an empty string.
      const std::string before = kind == test::OddEntry::kOtherUsersFile ? test::ReadFile(file) : "";
      OutputFile out;
      bool opened = true;
      // For a FIFO, the open runs under EndsWithoutAReader with a 10-second limit, which says
      // whether the call ended by itself. For every other kind the comma expression calls Open
      // directly and then yields true.
      const bool byItself =
          kind == test::OddEntry::kFifo
              ? test::EndsWithoutAReader(file, [&] { opened = out.Open(file, mode); }, std::chrono::seconds(10))
              : (opened = out.Open(file, mode), true);
      EXPECT_TRUE(byItself) << "the open waited for a reader";
      EXPECT_FALSE(opened);
      EXPECT_TRUE(out.odd());
      EXPECT_NE(out.error(), 0);
      EXPECT_FALSE(out.Write("x"));
      EXPECT_EQ(OddEntryAt(file), test::OddEntryDescription(kind));
      if (kind == test::OddEntry::kLink) {
        EXPECT_EQ(test::ReadFile(dir.path() / "outside" / "file.linked"), test::LinkedFileText());
      }
      if (kind == test::OddEntry::kOtherUsersFile) {
        EXPECT_EQ(test::ReadFile(file), before) << "not emptied";
      }
    }
  }
  // A FIFO that has a reader opens for writing: still not the program's file.
  test::TempDir dir;
  const fs::path fifo = dir.path() / "fifo";
  test::MakeOddEntry(fifo, test::OddEntry::kFifo, dir.path());
  // A FIFO's read end opened with O_NONBLOCK returns at once without a writer, so the test gets a
  // reader without waiting. With that reader in place a write open of the FIFO would not block,
  // yet Open still refuses it as odd.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  OutputFile out;
  EXPECT_FALSE(out.Open(fifo, OutputFile::Mode::kAppend));
  EXPECT_TRUE(out.odd());
  ::close(reader);
  // OddEntryAt returns an empty string both for an absent path and for a regular file of this
  // user.
  EXPECT_EQ(OddEntryAt(dir.path() / "missing"), "");
  test::WriteFile(dir.path() / "mine", "x");
  EXPECT_EQ(OddEntryAt(dir.path() / "mine"), "");
}

// A file the program keeps for itself is read only when it is a regular file
// of this user: every other entry is named, never read through a link and
// never waited on; MakePrivateFile leaves it as it is.
TEST(ReadOwnFileTest, AnOddEntryIsNamedAndNeverReadNorWaitedOn) {
  // For each odd kind, ReadOwnFile returns kNotRegular with empty bytes, counts as damaged and
  // names the kind through both oddEntry and DescribeReadFailure. The 10-second EndsWithoutAWriter
  // wrapper would catch a read that waited on a FIFO. MakePrivateFile is checked against every
  // kind except another user's file.
  for (const test::OddEntry kind : test::OddEntryKinds()) {
    SCOPED_TRACE(test::OddEntryTrace(kind));
    test::TempDir dir;
    const fs::path file = dir.path() / "settings.json";
    test::MakeOddEntry(file, kind, dir.path() / "outside");
    ReadFileResult read;
    EXPECT_TRUE(test::EndsWithoutAWriter(file, [&] { read = ReadOwnFile(file); }, std::chrono::seconds(10)));
    EXPECT_EQ(read.status, ReadFileStatus::kNotRegular);
    EXPECT_EQ(read.oddEntry, test::OddEntryDescription(kind));
    EXPECT_EQ(DescribeReadFailure(read), test::OddEntryDescription(kind));
    EXPECT_TRUE(read.damaged());
    EXPECT_EQ(read.bytes, "");
    if (kind != test::OddEntry::kOtherUsersFile) {
      EXPECT_FALSE(MakePrivateFile(file));
    }
    if (kind == test::OddEntry::kLink) {
      const fs::path linked = dir.path() / "outside" / "settings.json.linked";
      // perm_options::add ORs others_read into the linked file's mode. The following
      // MakePrivateFile call must leave that bit in place, since it refuses the link.
      fs::permissions(linked, fs::perms::others_read, fs::perm_options::add);
      EXPECT_FALSE(MakePrivateFile(file));
      EXPECT_EQ(fs::status(linked).permissions() & fs::perms::others_read, fs::perms::others_read)
          << "the linked file keeps its mode";
    }
  }
  test::TempDir dir;
  test::WriteFile(dir.path() / "mine", "{}");
  EXPECT_EQ(ReadOwnFile(dir.path() / "mine").bytes, "{}");
  // The bound of 1 is under the 2 bytes of "{}", so the read fails with kTooLarge.
  EXPECT_EQ(ReadOwnFile(dir.path() / "mine", 1).status, ReadFileStatus::kTooLarge);
  const ReadFileResult missing = ReadOwnFile(dir.path() / "missing");
  EXPECT_EQ(missing.status, ReadFileStatus::kMissing);
  // A missing file is not damage, and no odd entry is named for it.
  EXPECT_FALSE(missing.damaged());
  EXPECT_EQ(missing.oddEntry, "");
}

// A whole-file save takes the place of any odd entry at its target (the
// entry itself, never what a link points to) and says what it replaced; a
// folder fails the commit, also named.
TEST(AtomicFileWriterTest, ACommitReplacesAnOddEntryAndNamesIt) {
  // WriteFileAtomically puts a regular file in place of each odd entry and notes what it replaced.
  // For a link, it replaces the link itself and leaves the target's text unchanged. A folder makes
  // the save fail with a nonzero error and a "Cannot replace" note, and the file inside the folder
  // keeps its text.
  for (const test::OddEntry kind : test::OddEntryKinds()) {
    SCOPED_TRACE(test::OddEntryTrace(kind));
    test::TempDir dir;
    const fs::path target = dir.path() / "record.json";
    test::MakeOddEntry(target, kind, dir.path() / "outside");
    test::NotesCollector notes;
    int error = 0;
    const bool written = WriteFileAtomically(target, "new", 0600, &error);
    if (kind == test::OddEntry::kFolder) {
      EXPECT_FALSE(written);
      EXPECT_NE(error, 0);
      EXPECT_EQ(notes.Count("Cannot replace \"" + target.string() + "\": it is a folder"), 1u);
      EXPECT_EQ(test::ReadFile(target / "inside"), "a file of the folder");
      continue;
    }
    ASSERT_TRUE(written) << std::strerror(error);
    // symlink_status does not follow a link, so this checks that the target path itself is now a
    // regular file and not a link to one.
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_EQ(test::ReadFile(target), "new");
    EXPECT_EQ(OddEntryAt(target), "") << "the program's own file now";
    EXPECT_EQ(notes.Count("Replaced \"" + target.string() + "\" with the program's file: it was " +
                          test::OddEntryDescription(kind)),
              1u);
    if (kind == test::OddEntry::kLink) {
      EXPECT_EQ(test::ReadFile(dir.path() / "outside" / "record.json.linked"), test::LinkedFileText());
    }
  }
  // The program's own file is replaced without a note.
  test::TempDir dir;
  test::NotesCollector notes;
  ASSERT_TRUE(WriteFileAtomically(dir.path() / "plain", "one"));
  ASSERT_TRUE(WriteFileAtomically(dir.path() / "plain", "two"));
  EXPECT_FALSE(notes.Has("plain"));
}

// A copy is a whole-file save of the copy's name: an odd entry there is
// replaced, never written through; an odd entry as the source is not read.
TEST(CopyFileAtomicallyTest, CopiesTheUsersOwnFileWholeAndNothingElse) {
  // The first loop copies 200000 random bytes onto every odd kind except a folder, each time at
  // its own path. Each result must be a regular file with exactly those bytes, and a link's old
  // target keeps its text. The second loop uses each odd kind as the source. The copy fails with
  // EINVAL, the destination "kept" keeps its text, and a FIFO source is never waited on.
  test::TempDir dir;
  const fs::path source = dir.path() / "source";
  const std::string bytes = test::RandomBytes(200000);
  test::WriteFile(source, bytes);
  for (const test::OddEntry kind : test::OddEntryKinds()) {
    if (kind == test::OddEntry::kFolder) continue;
    SCOPED_TRACE(test::OddEntryTrace(kind));
    // All kinds share one TempDir, so the kind's number goes into the name to give each copy its
    // own path.
    const fs::path copy = dir.path() / ("copy-" + std::to_string(static_cast<int>(kind)));
    test::MakeOddEntry(copy, kind, dir.path() / "outside");
    int error = 0;
    EXPECT_TRUE(CopyFileAtomically(source, copy, 0600, &error)) << std::strerror(error);
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(copy)));
    EXPECT_EQ(test::ReadFile(copy), bytes);
    if (kind == test::OddEntry::kLink) {
      EXPECT_EQ(test::ReadFile(dir.path() / "outside" / (copy.filename().string() + ".linked")),
                test::LinkedFileText());
    }
  }
  for (const test::OddEntry kind : test::OddEntryKinds()) {
    SCOPED_TRACE(test::OddEntryTrace(kind));
    const fs::path odd = dir.path() / ("odd-" + std::to_string(static_cast<int>(kind)));
    test::MakeOddEntry(odd, kind, dir.path() / "outside");
    // "kept" is rewritten on every round, so each check compares against a fresh, known text.
    test::WriteFile(dir.path() / "kept", "kept");
    int error = 0;
    bool copied = true;
    EXPECT_TRUE(test::EndsWithoutAWriter(
        odd, [&] { copied = CopyFileAtomically(odd, dir.path() / "kept", 0600, &error); }, std::chrono::seconds(10)));
    EXPECT_FALSE(copied);
    EXPECT_EQ(error, EINVAL);
    EXPECT_EQ(test::ReadFile(dir.path() / "kept"), "kept");
  }
}

// For every odd kind, RemoveOddEntry removes the entry at the path itself. For a link it removes
// the link, and the file it points to keeps its text. An absent path counts as success and leaves
// ec clear.
TEST(RemoveOddEntryTest, RemovesTheEntryItselfAndNothingItPointsTo) {
  for (const test::OddEntry kind : test::OddEntryKinds()) {
    SCOPED_TRACE(test::OddEntryTrace(kind));
    test::TempDir dir;
    const fs::path file = dir.path() / "file";
    test::MakeOddEntry(file, kind, dir.path() / "outside");
    std::error_code ec;
    EXPECT_TRUE(RemoveOddEntry(file, ec)) << ec.message();
    // symlink_status is used so that a link still in place would count as existing, even if it
    // pointed nowhere.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
    if (kind == test::OddEntry::kLink) {
      EXPECT_EQ(test::ReadFile(dir.path() / "outside" / "file.linked"), test::LinkedFileText());
    }
  }
  test::TempDir dir;
  std::error_code ec;
  EXPECT_TRUE(RemoveOddEntry(dir.path() / "nothing", ec));
  EXPECT_FALSE(ec);
}

// The temporaries of `target` in its folder: "<name>.<12 hex digits>.tmp".
std::vector<std::string> TemporariesOf(const fs::path& target) {
  // A match is the prefix "<name>." plus 16 more characters: 12 lowercase hex digits and ".tmp".
  // For a target "a", the name "a.0123456789ab.tmp" is 2 + 16 = 18 characters and matches.
  // rfind(prefix, 0) == 0 tests that the name starts with the prefix. The first non-hex character
  // after the prefix must be where ".tmp" begins, so uppercase digits, fewer digits or an extra
  // suffix do not match.
  const std::string prefix = target.filename().string() + ".";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(target.parent_path())) {
    const std::string name = e.path().filename().string();
    if (name.size() == prefix.size() + 16 && name.rfind(prefix, 0) == 0 && name.substr(name.size() - 4) == ".tmp" &&
        name.find_first_not_of("0123456789abcdef", prefix.size()) == name.size() - 4) {
      names.push_back(name);
    }
  }
  return names;
}

// A temporary file whose writer was killed before its commit goes when the
// same target is written next; one whose writer still runs, in this process
// or another, stays, and so does every name the writers do not make.
TEST(AtomicFileWriterTest, AWriterRemovesTheTemporariesOfEndedWritersOnly) {
  test::TempDir dir;
  const fs::path target = dir.path() / "Tidewell.exe";
  // A writer killed in the middle of its file.
  const pid_t killed = ::fork();
  // The child writes 100000 bytes and leaves through _exit, so no destructor runs. Its temporary
  // file therefore stays, as after a kill.
  if (killed == 0) {
    AtomicFileWriter writer(target);
    writer.Write(std::string(100000, 'k'));
    ::_exit(writer.ok() ? 0 : 1);  // no destructor: as a kill leaves it
  }
  int status = 0;
  ASSERT_EQ(::waitpid(killed, &status, 0), killed);
  // Exit status 0 means the child's writer reported ok() after its write, so the leftover
  // temporary holds a full write.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(TemporariesOf(target).size(), 1u);
  // A writer that goes on in another process, and one of this process.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  // The second child keeps its writer open. It signals through ready that its temporary exists,
  // then blocks reading release until the parent lets it end.
  const pid_t running = ::fork();
  if (running == 0) {
    AtomicFileWriter writer(target);
    writer.Write("still writing");
    char c = 1;
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);  // ends without a commit, as a killed writer does
  }
  char c = 0;
  // The parent waits for the child's byte before going on, so the child's temporary is surely
  // there when the checks run.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  AtomicFileWriter ours(target);
  // The killed writer's temporary went when the next writer started; an old
  // temporary written without a lock comes now, and names that only look alike.
  test::WriteFile(dir.path() / "Tidewell.exe.0123456789ab.tmp", "unlocked, writer gone");
  const std::vector<std::string> alike = {"Tidewell.exe.0123456789AB.tmp", "Tidewell.exe.0123.tmp",
                                          "Other.exe.0123456789ab.tmp", "Tidewell.exe.0123456789ab.tmp.keep"};
  for (const std::string& name : alike) test::WriteFile(dir.path() / name, "not a temporary of the target");
  // Three temporaries means the killed writer's file is already gone: the constructor of ours
  // removed it, while the running child's and ours stay.
  ASSERT_EQ(TemporariesOf(target).size(), 3u) << "the running writers' two and the unlocked one";

  test::NotesCollector notes;
  // RemoveAbandonedTemporaries returns how many files it deleted. Here that is only the unlocked
  // one, with a single note. The live writers' files and the lookalike names stay.
  EXPECT_EQ(RemoveAbandonedTemporaries(target), 1);
  EXPECT_EQ(notes.Count("a temporary file that an ended writer left unfinished"), 1u);
  EXPECT_EQ(TemporariesOf(target).size(), 2u);
  EXPECT_TRUE(fs::exists(ours.temp_path())) << "this process's own writer still runs";
  for (const std::string& name : alike) EXPECT_TRUE(fs::exists(dir.path() / name)) << name;

  // The byte lets the second child go on. It exits without committing, so its temporary is now one
  // of an ended writer.
  ASSERT_EQ(::write(release[1], &c, 1), 1);
  ASSERT_EQ(::waitpid(running, &status, 0), running);
  // The other process ended without a commit: the next writer of the target
  // takes its temporary away.
  ASSERT_TRUE(ours.Write("done") && ours.Commit());
  EXPECT_TRUE(WriteFileAtomically(target, "again"));
  EXPECT_EQ(test::ReadFile(target), "again");
  EXPECT_TRUE(TemporariesOf(target).empty());
  // The parent closes both ends of both pipes. The children ended through _exit and closed their
  // copies.
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

// A full disk shows at the write that hit it; nothing is written after it.
TEST(OutputFileTest, AFailedWriteStopsTheFile) {
  test::TempDir dir;
  const fs::path file = dir.path() / "file";
  // Under the 4096-byte limit, the first write of 4000 bytes succeeds. The write of 1000 fails
  // with EFBIG, and every later Write and the Close also fail. The return codes 1, 2 and 3 name
  // the step that went wrong. The final size of 4096 means only 96 of the 1000 bytes reached the
  // file before the limit.
  const int result = test::RunWithFileSizeLimit(4096, [&] {
    OutputFile out;
    if (!out.Open(file, OutputFile::Mode::kTruncate) || !out.Write(std::string(4000, 'a'))) return 1;
    if (out.Write(std::string(1000, 'b')) || out.error() != EFBIG) return 2;
    if (out.Write("c") || out.Close()) return 3;
    return 0;
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(fs::file_size(file), 4096u);
}

// RemoveTree deletes everything under the tree. It does not follow the folder link inside it, so
// the file the link leads to stays. It also succeeds on a path that no longer exists, and it
// removes a single regular file given as the tree.
TEST(RemoveTreeTest, RemovesEverythingBelowWithoutFollowingLinks) {
  test::TempDir dir;
  const fs::path tree = dir.path() / "tree";
  test::WriteFile(tree / "a" / "b" / "file", "x");
  test::WriteFile(dir.path() / "outside" / "kept", "y");
  fs::create_directory_symlink(dir.path() / "outside", tree / "a" / "link");
  std::error_code error;
  EXPECT_TRUE(RemoveTree(tree, error));
  EXPECT_FALSE(error);
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_EQ(test::ReadFile(dir.path() / "outside" / "kept"), "y");
  EXPECT_TRUE(RemoveTree(tree, error));  // nothing there: no error
  test::WriteFile(dir.path() / "file", "z");
  EXPECT_TRUE(RemoveTree(dir.path() / "file", error));
  EXPECT_FALSE(fs::exists(dir.path() / "file"));
}

// Each removal is a call of the fault seam; a failed one stops the deletion.
TEST(RemoveTreeTest, AFailedRemovalStopsWithItsError) {
  test::TempDir dir;
  const fs::path tree = dir.path() / "tree";
  test::WriteFile(tree / "one", "1");
  test::WriteFile(tree / "two", "2");
  FaultRule rule;
  rule.op = FaultOp::kRemove;
  rule.nth = 2;
  rule.error = EBUSY;
  SetFaultRules({rule});
  std::error_code error;
  EXPECT_FALSE(RemoveTree(tree, error));
  // The rules are cleared right after the call, so the checks and later tests remove entries
  // without injected faults.
  ClearFaultRules();
  EXPECT_EQ(error.value(), EBUSY);
  EXPECT_EQ(std::distance(fs::directory_iterator(tree), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace ravo::platform
