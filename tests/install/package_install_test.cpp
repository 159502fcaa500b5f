/*
 * Tests installing zip packages into a version folder through InstallZipPackage and
 * InstallPackageDirectly. Each test builds a package with MakePackage or an outside zip tool and
 * installs it through the fixture. It then checks the unpacked bytes, the .crcmap lines, the main
 * log messages in order, the progress callbacks and VerifyInstalledFiles. Failures are caused by
 * damaged archives, unsafe names, odd entries already in the folder, platform fault rules, a file
 * size limit, a running launcher or a held folder lock. Fault rules set by a test stay in force
 * until ClearFaultRules, so each is cleared right after the install it targets.
 */
#include "updater/package_install.h"

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/crc32.h"
#include "foundation/text_mode_file.h"
#include "platform/fault_injection.h"
#include "platform/file_io.h"
#include "package_fixtures.h"
#include "support/fifo_release.h"
#include "support/file_size_limit.h"
#include "support/odd_entries.h"
#include "support/test_time.h"
#include "updater/folder_locks.h"
#include "updater/installed_files.h"
#include "updater/own_entries.h"
#include "updater/version_folders.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using test::MakePackage;
using test::PackageEntry;

// Every file below `root`, as paths relative to it.
std::set<std::string> FilesBelow(const fs::path& root) {
  // Only non-folders are collected, so a tree of empty folders gives an empty set, and paths use
  // '/' on every platform.
  std::set<std::string> files;
  std::error_code ec;
  // The error_code form never throws. A missing root, or the first error met while walking, ends
  // the loop and returns what was found so far. This lets tests compare folders that may not exist
  // with an empty set.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_directory()) files.insert(fs::relative(it->path(), root).generic_string());
  }
  return files;
}

// The bytes of the regular file at `path`, read without ever waiting on a
// FIFO that stands there instead; a marker text for anything else.
std::string RegularFileBytes(const fs::path& path) {
  // The read is capped at 1 GiB. Any status other than kOk, a size over the cap included, yields
  // the marker text. A comparison with expected bytes then fails instead of matching.
  const platform::ReadFileResult file = platform::ReadRegularFile(path, std::uint64_t{1} << 30);
  return file.status == platform::ReadFileStatus::kOk ? file.bytes : "<not a regular file>";
}

// The lines of a CRC map before its stamp, as read in text mode.
std::vector<std::string> MapLines(const fs::path& map) {
  // A missing or unreadable map reads as "", which gives an empty list of lines.
  std::string text = ReadTextModeFile(map).value_or("");
  // Without the marker, find returns npos and substr keeps the whole text.
  text = text.substr(0, text.find(kCrcStampMarker));
  std::vector<std::string> lines;
  // Lines are split at '\n' only. A text ending in '\n' adds no empty last line, so "a\t1\nb\t2\n"
  // gives two lines.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// An expected map line is the name, a tab and the CRC-32 in lowercase hex with no 0x and no
// leading zeros, e.g. a CRC of 0x0a1b2c3d prints as "a1b2c3d".
std::string MapLine(const std::string& name, const std::string& bytes) {
  return fmt::format("{}\t{:x}", name, Crc32(bytes));
}

// Every test starts with the package under downloads and the target folder root/app-1.0.0.0. The
// recorded progress and thread ids pile up across Install calls until a test clears them.
class PackageInstallTest : public test::InstallTest {
 protected:
  // The folder exists before each test; cases that need it missing remove it themselves.
  PackageInstallTest() { fs::create_directories(folder_); }

  // Each progress call is stored as (current, total) together with the id of the thread that made
  // it, so tests can check both the sequence and where it ran.
  bool Install(const PackageInstallOptions& options = {}) {
    return InstallZipPackage(package_, folder_, [this](std::uint32_t current, std::uint32_t total) {
      progress_.emplace_back(current, total);
      progressThreads_.insert(std::this_thread::get_id());
    }, options);
  }

  // True when any message of the main log contains the fragment.
  bool LogHas(const std::string& fragment) const {
    return !test::MainLogMessagesContaining(logPath_, fragment).empty();
  }

  // The name is appended as given, so "sub/" keeps its trailing slash, as in the installer's
  // "Skipping directory" line.
  std::string Dest(const std::string& name) const { return (folder_ / name).string(); }

  fs::path package_ = temp() / "downloads" / "package.zip";
  fs::path folder_ = temp() / "root" / "app-1.0.0.0";
  std::vector<std::pair<std::uint32_t, std::uint32_t>> progress_;
  std::set<std::thread::id> progressThreads_;
};

// Three outside zip tools pack the same tree. Each package must unpack byte for byte, except
// tools/strings_builder.exe, whose folder is created but whose file is not. Each package must also
// leave a CRLF map that VerifyInstalledFiles accepts.
TEST_F(PackageInstallTest, PeerPackagesInstallByteIdenticalWithAMapTheFileCheckAccepts) {
  const fs::path src = temp() / "src";
  const std::map<std::string, std::string> files = {
      {"launcher.exe", SignedProgram()},
      {"readme.txt", std::string(20000, 'r')},
      {"data/nested/deep.bin", test::RandomBytes(300000)},
      {"data/empty.txt", ""},
      {".staging", "staging deployment"},
      {"data/.staging", "not the top-level marker"},
      {"tools/strings_builder.exe", "a build tool"},
  };
  for (const auto& [name, bytes] : files) test::WriteFile(src / name, bytes);
  fs::create_directories(src / "empty-folder");
  // Each command first enters src, so the archive stores paths relative to it.
  const std::string in = "cd " + test::ShellQuote(src.string()) + " && ";
  // "{}" is filled with the quoted package path below; fmt::runtime is needed because the format
  // is chosen at run time.
  const std::pair<std::string, std::string> makers[] = {
      {"zip", in + "zip -q -r {} ."},
      {"7z", in + "7z a -tzip -mm=LZMA {} . >/dev/null"},
      {"bsdtar", in + "bsdtar --format zip -cf {} ."},
  };
  for (const auto& [tool, command] : makers) {
    SCOPED_TRACE(tool);
    // Every tool gets its own package and folder, so one tool's output cannot satisfy another's
    // checks.
    package_ = temp() / (tool + ".zip");
    folder_ = temp() / ("app-" + tool);
    fs::create_directories(folder_);
    const auto made = test::RunCommand(fmt::format(fmt::runtime(command), test::ShellQuote(package_.string())));
    ASSERT_EQ(made.exit_code, 0) << made.output;

    ASSERT_TRUE(Install()) << test::ReadFile(logPath_);
    for (const auto& [name, bytes] : files) {
      // The build tool is never unpacked; its absence is checked just below.
      if (name == "tools/strings_builder.exe") continue;
      EXPECT_EQ(test::ReadFile(folder_ / name), bytes) << name;
    }
    EXPECT_FALSE(fs::exists(folder_ / "tools" / "strings_builder.exe"));
    EXPECT_TRUE(fs::is_directory(folder_ / "tools"));
    EXPECT_TRUE(fs::is_directory(folder_ / "empty-folder"));
    EXPECT_NE(fs::status(folder_ / "launcher.exe").permissions() & fs::perms::owner_exec, fs::perms::none);

    // One line per unpacked file in archive order, with the stored path; the
    // top-level ".staging" (as stored) and the skipped tool have none.
    std::vector<std::string> expected;
    // Entry names come hex-encoded; each pair of digits is one byte, e.g. "2e73" decodes to ".s".
    const auto info = nlohmann::json::parse(test::ZipInfoJson(package_));
    for (const auto& e : info["entries"]) {
      std::string name;
      for (std::size_t i = 0; i < e["name"].get<std::string>().size(); i += 2) {
        name += static_cast<char>(std::stoi(e["name"].get<std::string>().substr(i, 2), nullptr, 16));
      }
      // Folder entries end in '/'. Only the exact top-level ".staging" is left out, so
      // "data/.staging" keeps its line.
      if (name.back() == '/' || name == ".staging" || name.find("strings_builder") != std::string::npos) continue;
      // The expected CRC is the one the archive records, not one computed here, so the map must
      // carry the archive's own value.
      expected.push_back(fmt::format("{}\t{:x}", name, e["crc"].get<std::uint32_t>()));
    }
    EXPECT_EQ(MapLines(folder_ / ".crcmap"), expected);
    // Before its stamp the map is compared line by line, but the raw file must use CRLF line ends.
    EXPECT_THAT(test::ReadFile(folder_ / ".crcmap"), HasSubstr("\r\n"));
    EXPECT_TRUE(VerifyInstalledFiles(folder_, false));
  }
}

// The same five-entry package is installed with one worker and with four. The log, the progress
// calls and the map must be identical in both runs.
TEST_F(PackageInstallTest, LogsProgressAndMapFollowArchiveOrderWithAnyNumberOfWorkers) {
  const std::string launcher = SignedProgram();
  MakePackage(package_, {{"sub/", ""},
                         {"sub/a.txt", "alpha"},
                         {"launcher.exe", launcher},
                         {"tools/strings_builder.exe", "tool"},
                         {".staging", "staging"}});
  // Every file byte in the archive counts toward the total: 5 for a.txt, the launcher, 4 for the
  // skipped tool and 7 for .staging. With a 1000-byte launcher the total is 1016.
  const std::uint32_t total = static_cast<std::uint32_t>(5 + launcher.size() + 4 + 7);
  // Bytes done once a.txt and the launcher are written, e.g. 1005 for a 1000-byte launcher.
  const std::uint32_t afterLauncher = static_cast<std::uint32_t>(5 + launcher.size());
  for (unsigned workers : {1u, 4u}) {
    SCOPED_TRACE(workers);
    folder_ = temp() / fmt::format("app-{}", workers);
    fs::create_directories(folder_);
    // The log is emptied each round, so the expected list starts with the first line of this
    // install.
    test::WriteFile(logPath_, "");
    progress_.clear();
    progressThreads_.clear();
    ASSERT_TRUE(Install({.workerCount = workers}));

    std::vector<std::string> messages;
    for (const auto& e : test::ReadMainLog(logPath_)) {
      // Every message of this install is attributed to updater_shared.cpp.
      EXPECT_EQ(e.source, "updater_shared.cpp") << e.message;
      // The read-back times vary; the CRC it found must equal the stored one.
      std::smatch m;
      // The timings vary from run to run. The CRC found must equal the expected one, and the line
      // is then replaced by a fixed text so the rest compares literally.
      const std::regex crcLine(R"(Got CRC32 \(item: \d+ms total: \d+ms\) : 0x([0-9a-f]+) expected value: 0x([0-9a-f]+))");
      if (std::regex_match(e.message, m, crcLine)) {
        EXPECT_EQ(m[1], m[2]);
        messages.push_back("Got CRC32");
      } else {
        messages.push_back(e.message);
      }
    }
    // Only launcher.exe has its signature checked. The folder entry and the tool are skipped
    // without a write, and the top-level .staging is written like any other file.
    const std::vector<std::string> expected = {
        "Source file: " + package_.string(),
        "Install dir: " + folder_.string(),
        fmt::format("Total size: {}", total),
        "Skipping directory " + Dest("sub/"),
        "Creating file " + Dest("sub/a.txt"),
        "Got CRC32",
        "File saved successfully (5 bytes)",
        "Creating file " + Dest("launcher.exe"),
        "Got CRC32",
        fmt::format("File saved successfully ({} bytes)", launcher.size()),
        "Checking signature for file " + Dest("launcher.exe"),
        "Signature matches",
        "Skipping strings_builder",
        "Creating file " + Dest(".staging"),
        "Got CRC32",
        "File saved successfully (7 bytes)",
    };
    EXPECT_EQ(messages, expected);

    // Once per entry and once per block written, all on the installing thread.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> steps = {
        {0, total}, {0, total}, {5, total}, {5, total}, {afterLauncher, total}, {afterLauncher, total},
        {afterLauncher, total}, {afterLauncher + 7, total}};
    // Tracing the rule: sub/ gives {0}; a.txt gives {0} then {5}; the launcher gives {5} then
    // afterLauncher; the tool gives afterLauncher only; .staging gives afterLauncher then
    // afterLauncher + 7. The last call therefore stops 4 short of the total, since the tool's
    // bytes are never counted.
    EXPECT_EQ(progress_, steps);
    // Even with four workers, every callback runs on the thread that called Install.
    EXPECT_EQ(progressThreads_, std::set<std::thread::id>{std::this_thread::get_id()});
    // The map lists only written files: no folder, no skipped tool and no top-level .staging.
    EXPECT_EQ(MapLines(folder_ / ".crcmap"),
              (std::vector<std::string>{MapLine("sub/a.txt", "alpha"), MapLine("launcher.exe", launcher)}));
  }
}

// Three hundred files spread over nested folders are installed with four workers. The map and the
// "Creating file" lines must still follow archive order, though some large files finish after
// smaller ones that follow them.
TEST_F(PackageInstallTest, ManyEntriesOnFourWorkersInstallWholeAndAreReportedInArchiveOrder) {
  std::vector<PackageEntry> entries;
  std::vector<std::string> expectedMap;
  std::vector<std::string> expectedCreated;
  for (int i = 0; i < 300; ++i) {
    const std::string folder = fmt::format("f{}/s{}/", i % 9, i % 4);
    // Only i = 0, 50, 100, 150, 200 and 250 add an explicit folder entry, just before their file;
    // every other folder comes only from file paths.
    if (i % 50 == 0) entries.push_back({folder, ""});
    const std::string name = fmt::format("{}file{}.bin", folder, i);
    // A few files span several blocks, so later small ones finish first.
    const std::string bytes = test::RandomBytes(i % 60 == 7 ? 1500000 + i : 100 + i * 7, static_cast<unsigned>(i));
    // Every third file is stored (method 0) and the rest are deflated, so both paths run side by
    // side.
    entries.push_back({name, bytes, i % 3 == 0 ? 0 : 8});
    expectedMap.push_back(MapLine(name, bytes));
    expectedCreated.push_back("Creating file " + Dest(name));
  }
  MakePackage(package_, entries);

  ASSERT_TRUE(Install({.workerCount = 4}));
  for (const PackageEntry& e : entries) {
    // Folder entries have no bytes to compare.
    if (e.name.back() == '/') continue;
    EXPECT_EQ(test::ReadFile(folder_ / e.name), e.data) << e.name;
  }
  EXPECT_EQ(MapLines(folder_ / ".crcmap"), expectedMap);
  EXPECT_EQ(test::MainLogMessagesContaining(logPath_, "Creating file "), expectedCreated);
  EXPECT_TRUE(VerifyInstalledFiles(folder_, false));
}

// Each unsafe entry sits between two harmless ones. The install must fail with a line quoting the
// entry, without writing even first.txt and without any progress call.
TEST_F(PackageInstallTest, UnsafeEntryNamesAndLinksAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    PackageEntry entry;
    std::string shown;
  };
  const Case cases[] = {
      {{"../evil.txt", "x"}, "../evil.txt"},
      {{"a/../../evil.txt", "x"}, "a/../../evil.txt"},
      {{"..\\evil.txt", "x"}, "..\\evil.txt"},
      {{"a\\..\\..\\evil.txt", "x"}, "a\\..\\..\\evil.txt"},
      {{"/evil.txt", "x"}, "/evil.txt"},
      {{"\\evil.txt", "x"}, "\\evil.txt"},
      {{"C:evil.txt", "x"}, "C:evil.txt"},
      {{"C:\\evil.txt", "x"}, "C:\\evil.txt"},
      {{std::string("evil\0.txt", 9), "x"}, "evil\\x00.txt"},
      {{"..", "x"}, ".."},
      {{"evil-link", "../../../evil.txt", 0, 0120777}, "evil-link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    // The folder lies two levels below box. Names like "../evil.txt" and "a/../../evil.txt"
    // resolve to box/app/evil.txt, which the empty-box check would catch.
    const fs::path box = temp() / "box";
    fs::remove_all(box);
    folder_ = box / "app" / "in";
    fs::create_directories(folder_);
    // The harmless first.txt comes before the unsafe entry, so its absence shows that all names
    // are checked before any write.
    MakePackage(package_, {{"first.txt", "harmless"}, c.entry, {"last.txt", "harmless"}});
    test::WriteFile(logPath_, "");

    EXPECT_FALSE(Install());
    // A NUL in a name is shown as "\x00" in the log line, and a backslash as a single backslash.
    EXPECT_TRUE(LogHas("Refusing package entry \"" + c.shown + "\"")) << test::ReadFile(logPath_);
    EXPECT_EQ(FilesBelow(box), std::set<std::string>{});
    EXPECT_TRUE(progress_.empty());
  }
  // The link target "../../../evil.txt", resolved from box/app/in, points at temp()/evil.txt. That
  // file must not exist.
  EXPECT_FALSE(fs::exists(temp() / "evil.txt"));
  EXPECT_FALSE(fs::exists(temp() / "downloads" / "evil.txt"));
}

TEST_F(PackageInstallTest, DamagedEncryptedOrUnsignedContentFailsWithTheFailingFileRemoved) {
  struct Case {
    std::string what;
    std::function<void()> make;
    std::vector<std::string> logged;
    std::string removed;  // the failing file, gone afterwards; "" when none was written
  };
  const std::string good = test::RandomBytes(50000, 3);
  // The wrong-CRC case expects a retry, then a removal and a warning. An unsigned .exe fails its
  // signature check. An encrypted entry is invalid, and a half-cut archive cannot be opened at
  // all.
  const Case cases[] = {
      {"wrong CRC",
       [&] { MakePackage(package_, {{"first.txt", "fine"}, {"bad.bin", good, 8, 0, true}, {"later.txt", "x"}}); },
       {"CRC32 mismatch. Retrying operation (2 of 2)", "Could not extract file " + Dest("bad.bin"),
        "Warning: File extraction failure"},
       "bad.bin"},
      {"unsigned program",
       [&] { MakePackage(package_, {{"first.txt", "fine"}, {"tool.exe", "#!/bin/sh\n"}, {"later.txt", "x"}}); },
       {"Checking signature for file " + Dest("tool.exe"), "Signature doesn't match"},
       "tool.exe"},
      {"encrypted entry",
       [&] {
         test::WriteFile(temp() / "plain" / "first.txt", "fine");
         test::WriteFile(temp() / "plain" / "secret.txt", "hidden");
         // zip -P encrypts both entries with a password, so the first entry is invalid too and no
         // file is expected to be written.
         const auto r = test::RunCommand("cd " + test::ShellQuote((temp() / "plain").string()) + " && zip -q -P pw " +
                                         test::ShellQuote(package_.string()) + " first.txt secret.txt");
         ASSERT_EQ(r.exit_code, 0) << r.output;
       },
       {"Invalid ZIP entry"},
       ""},
      {"truncated archive",
       [&] {
         // big.bin is stored uncompressed, and keeping only half the bytes cuts off the archive's
         // end, where its directory lies.
         MakePackage(package_, {{"first.txt", "fine"}, {"big.bin", good, 0}});
         const std::string whole = test::ReadFile(package_);
         test::WriteFile(package_, whole.substr(0, whole.size() / 2));
       },
       {"Could not open zip file " + package_.string() + ". Trying alt name ",
        "Could not open zip file using alt name " + package_.string()},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Root, package and log are reset each round, so files and lines from a previous case cannot
    // satisfy this one.
    fs::remove_all(temp() / "root");
    fs::remove(package_);
    fs::create_directories(folder_);
    test::WriteFile(logPath_, "");
    c.make();

    EXPECT_FALSE(Install());
    for (const std::string& fragment : c.logged) EXPECT_TRUE(LogHas(fragment)) << fragment;
    // Only cases that wrote a failing file check that it is gone. first.txt keeps its bytes, so
    // entries already installed are not rolled back.
    if (!c.removed.empty()) {
      EXPECT_FALSE(fs::exists(folder_ / c.removed));
      EXPECT_EQ(test::ReadFile(folder_ / "first.txt"), "fine");
      // The map is left without its stamp, which the file check refuses.
      EXPECT_FALSE(VerifyCrcStamp(folder_ / ".crcmap"));
      EXPECT_FALSE(VerifyInstalledFiles(folder_, true));
    }
    for (const auto& file : FilesBelow(temp() / "root")) EXPECT_EQ(file.rfind("app-1.0.0.0/", 0), 0u) << file;
  }
}

// On its first read-back, big.bin is damaged through the beforeReadBack hook. The install must
// then rewrite it once, succeed, and count its bytes only once in the progress.
TEST_F(PackageInstallTest, AFileThatFailsItsFirstCheckIsWrittenAgainAndCountedOnce) {
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> damage;
    std::string retryLine;
  };
  const Case cases[] = {
      {"CRC-32 mismatch",
       [](const fs::path& file) {
         // One byte is overwritten in place at offset 10. The size is unchanged, so only the CRC
         // comparison can notice.
         std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(10);
         f.put('!');
       },
       "CRC32 mismatch. Retrying operation (2 of 2)"},
      {"short read-back", [](const fs::path& file) { fs::resize_file(file, 100); },
       "File write failure. Retrying operation (2 of 2)"},
  };
  // With the first file's 4 bytes, the progress total is 4 + 8,389,608 = 8,389,612.
  const std::string bytes = test::RandomBytes(8 * 1024 * 1024 + 1000, 5);  // two blocks
  MakePackage(package_, {{"first.txt", "fine"}, {"big.bin", bytes}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::WriteFile(logPath_, "");
    progress_.clear();
    PackageInstallOptions options;
    // The hook damages only attempt 1 of big.bin, so the retry reads back intact bytes.
    options.beforeReadBack = [&c](const fs::path& file, int attempt) {
      if (attempt == 1 && file.filename() == "big.bin") c.damage(file);
    };

    ASSERT_TRUE(Install(options));
    EXPECT_EQ(test::ReadFile(folder_ / "big.bin"), bytes);
    // Exactly one retry line is logged, and it names the kind of failure.
    EXPECT_EQ(test::MainLogMessagesContaining(logPath_, "Retrying operation"), std::vector<std::string>{c.retryLine});
    // The failed attempt's bytes are taken back before the next one counts.
    const std::uint32_t total = static_cast<std::uint32_t>(4 + bytes.size());
    EXPECT_EQ(progress_.back(), std::make_pair(total, total));
    // No call may pass the total, which would happen if the damaged attempt's bytes stayed
    // counted.
    for (const auto& step : progress_) EXPECT_LE(step.first, total);
    EXPECT_TRUE(VerifyInstalledFiles(folder_, false));
  }
}

// A fault rule makes every write to big.bin fail with the given errno. The install must fail and
// log both the general failure and the errno with its text. It must never log big.bin as saved or
// stamp the map.
TEST_F(PackageInstallTest, AFullDiskOrAReadOnlyFileIsAWriteFailureNeverASuccess) {
  // Every write of one file fails: the disk is full (ENOSPC), or the file
  // system refuses it (EIO). A failed write says why.
  const std::pair<int, std::string> cases[] = {
      {ENOSPC, "Could not write file " + Dest("big.bin") + " - err: 28 (No space left on device)"},
      {EIO, "Could not write file " + Dest("big.bin") + " - err: 5 (Input/output error)"},
  };
  for (const auto& [error, why] : cases) {
    SCOPED_TRACE(error);
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    test::WriteFile(logPath_, "");
    MakePackage(package_, {{"first.txt", "fine"}, {"big.bin", test::RandomBytes(1000)}, {"later.txt", "x"}});
    platform::FaultRule failing;
    failing.op = platform::FaultOp::kWrite;
    failing.count = 0;
    // The rule is matched on the name big.bin and on write operations only, so first.txt and the
    // map are written normally.
    failing.path = "big.bin";
    failing.error = error;
    platform::SetFaultRules({failing});
    const bool installed = Install();
    // Rules stay in force until cleared, so they are cleared before any check, and a failing check
    // cannot carry them into the next case.
    platform::ClearFaultRules();

    EXPECT_FALSE(installed);
    EXPECT_TRUE(LogHas("Error: File write failure")) << test::ReadFile(logPath_);
    EXPECT_TRUE(LogHas(why)) << test::ReadFile(logPath_);
    EXPECT_FALSE(LogHas("File saved successfully (1000 bytes)"));
    EXPECT_FALSE(VerifyCrcStamp(folder_ / ".crcmap"));
  }
}

// An entry larger than the file system lets a file grow fails with the
// reason in its log line, on each attempt, and leaves no part of the file.
TEST_F(PackageInstallTest, AnEntryTooLargeForTheDiskSaysWhyItFailed) {
  // The 300,000-byte stored entry is three times the 100,000-byte file size limit set below.
  MakePackage(package_, {{"first.txt", "fine"}, {"big.bin", test::RandomBytes(300000), 0}});
  // The install runs under the limit through a callback that must return an int, so its result is
  // turned into 1 or 0.
  const int installed = test::RunWithFileSizeLimit(100000, [&] { return Install() ? 1 : 0; });
  EXPECT_EQ(installed, 0);
  const std::string why = "Could not write file " + Dest("big.bin") + " - err: 27 (File too large)";
  // Errno 27 appears twice, once for each of the two attempts. Both lines must be identical.
  EXPECT_EQ(test::MainLogMessagesContaining(logPath_, "Could not write file "), (std::vector<std::string>{why, why}));
  // The partly written big.bin is removed, while the earlier first.txt stays.
  EXPECT_FALSE(fs::exists(folder_ / "big.bin"));
  EXPECT_EQ(test::ReadFile(folder_ / "first.txt"), "fine");
}

// A FIFO where the package should be is no package: the install fails at
// once instead of waiting for a writer that never comes.
TEST_F(PackageInstallTest, APackageThatIsAFifoFailsWithoutWaiting) {
  fs::create_directories(package_.parent_path());
  ASSERT_EQ(::mkfifo(package_.c_str(), 0600), 0);
  // installed starts true, so the check below can only pass if the Install call ran and returned
  // false.
  bool installed = true;
  EXPECT_TRUE(test::EndsWithoutAWriter(package_, [&] { installed = Install(); }));
  EXPECT_FALSE(installed);
  // A FIFO fails the same way as an unreadable file: the logged failure is the open under the
  // alternate name.
  EXPECT_TRUE(LogHas("Could not open zip file using alt name " + package_.string())) << test::ReadFile(logPath_);
  EXPECT_EQ(FilesBelow(folder_), std::set<std::string>{});
}

// A ZIP64 entry's real sizes are not in the fields this installer reads, so
// the package is refused before anything is written.
TEST_F(PackageInstallTest, AZip64EntryIsRefusedBeforeAnythingIsWritten) {
  // The ZIP64 archive holds first.txt and an entry named huge.bin. The refusal must name huge.bin,
  // while first.txt must not be written and no progress reported.
  fs::create_directories(package_.parent_path());
  ASSERT_NO_FATAL_FAILURE(test::MakeZip64Archive(package_, "first.txt", "fine"));
  EXPECT_FALSE(Install());
  EXPECT_TRUE(LogHas("Refusing package entry \"huge.bin\": it is a ZIP64 entry, which is not supported; "
                     "nothing was installed"))
      << test::ReadFile(logPath_);
  EXPECT_EQ(FilesBelow(folder_), std::set<std::string>{});
  EXPECT_TRUE(progress_.empty());
}

// A running Tidewell.exe and a bin/ravo_installer.EXE are renamed to .old before the new copies
// are written. An older .old file is replaced, and a folder standing at the .old name is removed.
TEST_F(PackageInstallTest, ProgramsThatMayBeRunningAreMovedAsideFirst) {
  // The old Tidewell.exe is running from this folder while it is replaced.
  const fs::path running = folder_ / "Tidewell.exe";
  fs::copy_file(test::BinPath("argv_echo"), running);
  // The spawned program gets a path to wait on; the go file is written only after Install returns,
  // so the program is still running while it is replaced.
  env_.Set("ARGV_ECHO_WAIT_FILE", (temp() / "go").string());
  test::SpawnedProcess process(running, {running.string()});
  test::WriteFile(folder_ / "Tidewell.exe.old", "an older copy");
  // The upper-case .EXE extension is still treated as a program to move aside.
  test::WriteFile(folder_ / "bin" / "ravo_installer.EXE", "old installer");
  // The old copy's name is taken by a folder, which gives way.
  test::WriteFile(folder_ / "bin" / "ravo_installer.EXE.old" / "inside", "in the way");
  const std::string patcher = SignedProgram();
  MakePackage(package_, {{"Tidewell.exe", patcher}, {"bin/ravo_installer.EXE", patcher}});

  const bool installed = Install();
  test::WriteFile(temp() / "go", "");
  // An exit code of 0 after release shows the moved-aside program kept running to its normal end.
  EXPECT_EQ(process.Wait(), 0);
  ASSERT_TRUE(installed) << test::ReadFile(logPath_);
  EXPECT_EQ(test::ReadFile(folder_ / "Tidewell.exe"), patcher);
  // The .old file now holds the running program's bytes, not "an older copy".
  EXPECT_EQ(test::ReadFile(folder_ / "Tidewell.exe.old"), test::ReadFile(test::BinPath("argv_echo")));
  EXPECT_EQ(test::ReadFile(folder_ / "bin" / "ravo_installer.EXE.old"), "old installer");
  EXPECT_TRUE(LogHas("Renaming " + Dest("Tidewell.exe") + " to " + Dest("Tidewell.exe.old")));
  EXPECT_TRUE(LogHas("Removing " + Dest("bin/ravo_installer.EXE.old") + ": a folder in place of a program moved aside"));
}

// Each case must end the install with false and log the given line. No entries or a file that is
// not a zip both log "No files". A missing folder fails at the map, and a program that cannot be
// moved aside fails at its rename.
TEST_F(PackageInstallTest, PackageAndFolderFailuresEndTheInstall) {
  struct Case {
    std::string what;
    std::function<void()> prepare;
    std::string logged;
  };
  const Case cases[] = {
      {"no entries", [&] { MakePackage(package_, {}); }, "No files"},
      {"not a zip", [&] { test::WriteFile(package_, "just text, no archive"); }, "No files"},
      {"missing folder",
       [&] {
         MakePackage(package_, {{"a.txt", "x"}});
         // The folder is removed after the package is made, so the map file has no folder to go
         // in.
         fs::remove_all(folder_);
       },
       "Could not create CRC map file"},
      {"a program that cannot be moved aside",
       [&] {
         MakePackage(package_, {{"Tidewell.exe", "new"}});
         test::WriteFile(folder_ / "Tidewell.exe", "old");
         // A folder in the way of the old copy, which cannot be removed.
         test::WriteFile(folder_ / "Tidewell.exe.old" / "blocker", "a folder in the way");
         platform::FaultRule stays;
         stays.op = platform::FaultOp::kRemove;
         stays.count = 0;
         stays.path = "Tidewell.exe.old";
         // The remove rule keeps the folder at Tidewell.exe.old in place, so the running copy
         // cannot be renamed there.
         platform::SetFaultRules({stays});
       },
       "Renaming " + Dest("Tidewell.exe")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    test::WriteFile(logPath_, "");
    c.prepare();
    EXPECT_FALSE(Install());
    // Cleared after every Install, including cases that set no rule, so no rule outlives its case.
    platform::ClearFaultRules();
    EXPECT_TRUE(LogHas(c.logged)) << test::ReadFile(logPath_);
  }
}

// The package wins over whatever else stands where its files, its folders,
// its map or its marker go: each odd entry is removed with a line naming it
// (links themselves, never what they point to), the install goes on and the
// folder ends whole; a FIFO never makes it wait, and nothing outside the
// folder changes.
TEST_F(PackageInstallTest, OddEntriesWhereThePackageGoesAreReplacedByIt) {
  const std::map<std::string, std::string> files = {
      {"launcher.exe", SignedProgram("1.2.3.4")},
      {"Tidewell.exe", SignedProgram()},
      {"data/file.txt", "the package's file"},
  };
  MakePackage(package_, {{"launcher.exe", files.at("launcher.exe")},
                         {"Tidewell.exe", files.at("Tidewell.exe")},
                         {"data/file.txt", files.at("data/file.txt")}});
  struct Place {
    std::string path;  // relative to the folder
    std::string_view role;
  };
  // Each place carries the role its removal line must name, from the package's own files and
  // folder to the map and the marker.
  const Place places[] = {
      {"data/file.txt", kPackageFileRole}, {"launcher.exe", kPackageFileRole}, {"Tidewell.exe", kPackageFileRole},
      {"data", kPackageFolderRole},        {".crcmap", kCrcMapRole},           {".install", kMarkerFileRole},
  };
  const fs::path root = temp() / "root";
  int round = 0;
  // Every odd kind is tried at every place. Each round gets its own outside folder, so a link
  // target from one round cannot affect another.
  for (const test::OddEntry kind : test::OddEntryKinds()) {
    for (const Place& place : places) {
      SCOPED_TRACE(test::OddEntryTrace(kind) + " at " + place.path);
      fs::remove_all(root);
      fs::create_directories(folder_ / "data");
      test::WriteFile(logPath_, "");
      const fs::path at = folder_ / place.path;
      // For the data place, the folder just made is removed so the odd entry stands where the
      // folder belongs.
      if (place.path == "data") fs::remove(at);
      const fs::path outside = temp() / "outside" / std::to_string(++round);
      fs::create_directories(outside);
      test::MakeOddEntry(at, kind, outside);
      const auto outsideBefore = test::EntriesBelow(outside);

      bool installed = false;
      // The direct install is used, unlike the fixture's Install, so the .install marker is
      // written and checked below.
      const auto install = [&] { installed = InstallPackageDirectly(package_, folder_); };
      if (kind == test::OddEntry::kFifo) {
        EXPECT_TRUE(test::EndsWithoutAReader(at, install)) << "the install waited on the FIFO";
      } else {
        install();
      }

      EXPECT_TRUE(installed) << test::ReadFile(logPath_);
      const std::string removed = fmt::format("Removing {}: {} in place of {}", at.string(),
                                              test::OddEntryDescription(kind), place.role);
      // A real folder at the data place is accepted as the package's folder: nothing is removed
      // and its own file stays.
      if (kind == test::OddEntry::kFolder && place.role == kPackageFolderRole) {
        // A folder where the package needs one is its folder.
        EXPECT_TRUE(test::MainLogMessagesContaining(logPath_, "Removing ").empty()) << test::ReadFile(logPath_);
        EXPECT_EQ(RegularFileBytes(at / "inside"), "a file of the folder");
      } else {
        EXPECT_EQ(test::MainLogMessagesContaining(logPath_, "Removing "), std::vector<std::string>{removed})
            << test::ReadFile(logPath_);
      }
      for (const auto& [name, bytes] : files) EXPECT_TRUE(RegularFileBytes(folder_ / name) == bytes) << name;
      // symlink_status also counts a dangling link, so no .old entry of any kind may be left.
      EXPECT_FALSE(fs::exists(fs::symlink_status(folder_ / "Tidewell.exe.old"))) << "nothing was moved aside";
      EXPECT_TRUE(VerifyInstalledFiles(folder_, false));
      EXPECT_EQ(RegularFileBytes(folder_ / ".install"), "1.2.3.4");
      EXPECT_EQ(test::EntriesBelow(outside), outsideBefore) << "a link's target is untouched";
      for (const auto& [name, what] : test::EntriesBelow(root)) EXPECT_EQ(name.rfind("app-1.0.0.0", 0), 0u) << name;
    }
  }
}

// Where the package needs a folder, a file of this user or a link to a
// folder elsewhere is no folder of the package: it goes, and nothing is
// written through the link.
TEST_F(PackageInstallTest, AFileOrALinkToAFolderWhereThePackageNeedsAFolderIsReplacedByTheFolder) {
  // b.txt needs the folders sub and sub/deeper, but a file or a link to elsewhere stands at sub.
  MakePackage(package_, {{"a.txt", "x"}, {"sub/deeper/b.txt", "y"}});
  const fs::path elsewhere = temp() / "elsewhere";
  fs::create_directories(elsewhere / "deeper");
  const std::pair<std::string, std::function<void(const fs::path&)>> cases[] = {
      {"a file", [](const fs::path& at) { test::WriteFile(at, "a file"); }},
      {"a symbolic link", [&](const fs::path& at) { fs::create_symlink(elsewhere, at); }},
  };
  for (const auto& [kind, make] : cases) {
    SCOPED_TRACE(kind);
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    test::WriteFile(logPath_, "");
    make(folder_ / "sub");
    ASSERT_TRUE(Install()) << test::ReadFile(logPath_);
    EXPECT_TRUE(LogHas("Removing " + Dest("sub") + ": " + kind + " in place of a folder of the package"));
    EXPECT_EQ(test::ReadFile(folder_ / "sub" / "deeper" / "b.txt"), "y");
    EXPECT_FALSE(fs::is_symlink(folder_ / "sub"));
    // elsewhere holds only an empty deeper folder, and FilesBelow counts only files, so an empty
    // set shows no b.txt landed there.
    EXPECT_EQ(FilesBelow(elsewhere), std::set<std::string>{}) << "nothing was written through the link";
    EXPECT_TRUE(VerifyInstalledFiles(folder_, false));
  }
}

// A package that has a folder and a file of the same name keeps the first
// one: a file under one of its files fails the install, a file where it has
// a folder already is skipped.
TEST_F(PackageInstallTest, AFileWhereThePackageHasAFolderIsSkipped) {
  // The file entry named sub comes after sub/a.txt created the folder, so it is skipped with a
  // directory line and nothing is removed.
  MakePackage(package_, {{"sub/a.txt", "alpha"}, {"sub", "a file of the same name"}, {"b.txt", "beta"}});
  ASSERT_TRUE(Install({.workerCount = 4}));
  EXPECT_TRUE(LogHas("Skipping directory " + Dest("sub")));
  EXPECT_FALSE(LogHas("Removing "));
  EXPECT_EQ(test::ReadFile(folder_ / "sub" / "a.txt"), "alpha");
  EXPECT_EQ(test::ReadFile(folder_ / "b.txt"), "beta");
}

// dup.txt appears twice, the first copy large and the second small. With four workers, the later
// entry's bytes must still be the ones left. The file x blocks the folder that x/y.txt needs, so
// the install fails after dup.txt is done.
TEST_F(PackageInstallTest, EntriesOfOnePathKeepArchiveOrderAcrossWorkers) {
  MakePackage(package_, {{"dup.txt", test::RandomBytes(200000, 1)},
                         {"other.txt", "o"},
                         {"dup.txt", "second"},
                         {"x", "a file"},
                         {"x/y.txt", "under a file"}});
  EXPECT_FALSE(Install({.workerCount = 4}));
  EXPECT_EQ(test::ReadFile(folder_ / "dup.txt"), "second");
  EXPECT_TRUE(LogHas("Could not create directory " + Dest("x") + " - err: "));
}

TEST_F(PackageInstallTest, DirectInstallWritesTheLaunchersVersionMarkerOnlyAfterSuccess) {
  MakePackage(package_, {{"launcher.exe", SignedProgram("1.2.3.4")}, {"data.txt", "d"}});
  test::WriteFile(folder_ / ".install", "0.9.0.0");
  ASSERT_TRUE(InstallPackageDirectly(package_, folder_));
  // On success, .install holds the launcher's stamped version, replacing the older text.
  EXPECT_EQ(test::ReadFile(folder_ / ".install"), "1.2.3.4");

  MakePackage(package_, {{"launcher.exe", SignedProgram("1.2.3.5")}, {"data.txt", "d", 8, 0, true}});
  // The second package has a wrong CRC on data.txt, so the install fails.
  EXPECT_FALSE(InstallPackageDirectly(package_, folder_));
  // After a failure the marker is gone, not left at the previous version.
  EXPECT_FALSE(fs::exists(folder_ / ".install"));
}

// A folder a launcher runs from is installed already and its files are in
// use: reinstalling it would only fail on the running program after its
// markers and map were gone. It is left as it is until the launcher ends.
TEST_F(PackageInstallTest, ADirectInstallLeavesAFolderALauncherRunsFromAsItIs) {
  MakePackage(package_, {{"launcher.exe", SignedProgram("1.2.3.4")}, {"data.txt", "d"}});
  // A first install sets up the folder, its map and its marker.
  ASSERT_TRUE(InstallPackageDirectly(package_, folder_));
  // The launcher that runs: a program that waits, started from the folder.
  fs::remove(folder_ / "launcher.exe");
  fs::copy_file("/bin/sleep", folder_ / "launcher.exe");
  test::WriteFile(folder_ / ".start", "");
  // The map and launcher bytes are kept to show that the refused install changes nothing.
  const std::string map = test::ReadFile(folder_ / ".crcmap");
  const std::string running = test::ReadFile(folder_ / "launcher.exe");
  test::SpawnedProcess launcher(folder_ / "launcher.exe", {"launcher.exe", "600"});
  // The refusal is only tested once the running launcher is seen in the folder.
  ASSERT_TRUE(test::WaitUntil([&] { return LauncherRunsFrom(folder_); }));

  MakePackage(package_, {{"launcher.exe", SignedProgram("1.2.3.5")}, {"data.txt", "e"}});
  EXPECT_FALSE(InstallPackageDirectly(package_, folder_));
  EXPECT_TRUE(LogHas("Not installing into " + folder_.string() + ": a launcher runs from it"));
  EXPECT_EQ(test::ReadFile(folder_ / ".install"), "1.2.3.4");
  EXPECT_TRUE(fs::exists(folder_ / ".start"));
  EXPECT_EQ(test::ReadFile(folder_ / ".crcmap"), map);
  EXPECT_EQ(test::ReadFile(folder_ / "data.txt"), "d");
  EXPECT_EQ(test::ReadFile(folder_ / "launcher.exe"), running);

  launcher.Kill();
  launcher.Wait();
  EXPECT_FALSE(LauncherRunsFrom(folder_));
  // Detection is tied to the launcher's own folder, so the parent temp() is not reported.
  EXPECT_FALSE(LauncherRunsFrom(temp())) << "only the folder of the program";
  // With the launcher ended, the same package installs and the marker moves to 1.2.3.5.
  EXPECT_TRUE(InstallPackageDirectly(package_, folder_));
  EXPECT_EQ(test::ReadFile(folder_ / ".install"), "1.2.3.5");
}

// One installation into a folder at a time, across processes: a second one
// waits for the first, and past its wait gives up without touching anything.
TEST_F(PackageInstallTest, ADirectInstallWaitsForTheInstallationThatHoldsTheFolder) {
  MakePackage(package_, {{"launcher.exe", SignedProgram("1.2.3.4")}, {"data.txt", "d"}});
  test::WriteFile(folder_ / ".install", "0.9.0.0");
  // A lock on the folder is taken and held here for the install to meet.
  std::optional<FolderInstallLock> other(std::in_place, folder_, 0);
  ASSERT_TRUE(other->held());

  // A 100 ms wait makes the first attempt give up while the lock is still held.
  env_.Set("RAVO_INSTALL_LOCK_WAIT_MS", "100");
  EXPECT_FALSE(InstallPackageDirectly(package_, folder_));
  EXPECT_TRUE(LogHas("The folder " + folder_.string() + " is still held by an installation"));
  EXPECT_EQ(test::ReadFile(folder_ / ".install"), "0.9.0.0");
  EXPECT_FALSE(fs::exists(folder_ / "data.txt"));

  env_.Set("RAVO_INSTALL_LOCK_WAIT_MS", std::nullopt);
  std::future<bool> second = std::async(std::launch::async, [&] { return InstallPackageDirectly(package_, folder_); });
  // The log is not cleared, so the first attempt's waiting line is already there. A count of 2
  // shows the second install has started waiting.
  ASSERT_TRUE(test::WaitUntil([&] {
    return test::MainLogMessagesContaining(logPath_, "Waiting for the installation into " + folder_.string()).size() == 2;
  }));
  EXPECT_EQ(test::ReadFile(folder_ / ".install"), "0.9.0.0");
  // Releasing the lock lets the waiting install go on and succeed.
  other.reset();
  EXPECT_TRUE(second.get());
  EXPECT_EQ(test::ReadFile(folder_ / ".install"), "1.2.3.4");
}

}  // namespace
}  // namespace ravo
