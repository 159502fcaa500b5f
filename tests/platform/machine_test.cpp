// The stand-in machine's folder: where it is, and which folders it refuses.
#include "platform/machine.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fifo_release.h"
#include "support/odd_entries.h"
#include "support/platform_notes.h"
#include "support/test_machine.h"

namespace ravo::platform {
namespace {

namespace fs = std::filesystem;

unsigned Mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class MachineFolderTest : public test::MachineTest {};

TEST_F(MachineFolderTest, ARelativeRootIsRefusedWithAClearError) {
  test::NotesCollector notes;
  env_.Set("RAVO_PLATFORM_ROOT", "relative/machine");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(MachineRoot(), fs::path());
  EXPECT_EQ(MachineFolder("objects"), fs::path());
  const std::string printed = ::testing::internal::GetCapturedStderr();
  const std::string expected = "RAVO_PLATFORM_ROOT refused: \"relative/machine\" is not an absolute path";
  EXPECT_NE(printed.find(expected), std::string::npos) << printed;
  EXPECT_EQ(printed.find(expected), printed.rfind(expected)) << "printed once";
  EXPECT_TRUE(notes.Has(expected));
  EXPECT_FALSE(fs::exists(fs::current_path() / "relative"));
}

TEST_F(MachineFolderTest, AFolderOthersMayEnterIsRefusedAndLeftAsItIs) {
  test::NotesCollector notes;
  for (unsigned mode : {0755u, 0750u, 0711u, 0701u, 0770u}) {
    const fs::path root = temp() / ("open" + std::to_string(mode));
    fs::create_directory(root);
    ASSERT_EQ(::chmod(root.c_str(), mode), 0);
    env_.Set("RAVO_PLATFORM_ROOT", root.string());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(MachineRoot(), fs::path()) << std::oct << mode;
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Mode(root), mode) << "never quietly narrowed";
    EXPECT_TRUE(notes.Has("\"" + root.string() + "\" refused: other users have access"));
  }
  // The same rule for the folders inside it.
  env_.Set("RAVO_PLATFORM_ROOT", machine().string());
  fs::create_directory(machine() / "objects");
  ASSERT_EQ(::chmod((machine() / "objects").c_str(), 0755), 0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(MachineFolder("objects"), fs::path());
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Mode(machine() / "objects"), 0755u);
}

TEST_F(MachineFolderTest, AMissingFolderIsCreatedPrivateWithItsParents) {
  const fs::path root = temp() / "new" / "machine";
  env_.Set("RAVO_PLATFORM_ROOT", root.string());
  EXPECT_EQ(MachineRoot(), root);
  EXPECT_EQ(MachineFolder("windows"), root / "windows");
  for (const fs::path& folder : {temp() / "new", root, root / "windows"}) EXPECT_EQ(Mode(folder), 0700u) << folder;
  EXPECT_EQ(MachineRoot(), root) << "an own private folder is accepted again";
}

// A machine record (the start task's runs, message boxes) is appended in one
// write; anything but the user's own file at its path is left alone, with
// a note naming it, and the caller goes on: no wait on a FIFO, nothing
// written through a link.
TEST_F(MachineFolderTest, ARecordIsNeverWrittenIntoAnOddEntry) {
  const fs::path record = machine() / "task_runs.jsonl";
  AppendMachineRecord("task_runs.jsonl", "{\"first\": 1}\n");
  AppendMachineRecord("task_runs.jsonl", "{\"second\": 2}\n");
  EXPECT_EQ(test::ReadFile(record), "{\"first\": 1}\n{\"second\": 2}\n");
  EXPECT_EQ(Mode(record), 0600u);
  for (const test::OddEntry kind : test::OddEntryKinds()) {
    SCOPED_TRACE(test::OddEntryTrace(kind));
    // A record of its own for each kind: a note is made once per process.
    const std::string name = "runs-" + std::to_string(static_cast<int>(kind)) + ".jsonl";
    test::MakeOddEntry(machine() / name, kind, temp() / "outside");
    test::NotesCollector notes;
    EXPECT_TRUE(test::EndsWithoutAReader(machine() / name, [&] { AppendMachineRecord(name, "{}\n"); },
                                         std::chrono::seconds(10)));
    EXPECT_TRUE(notes.Has("Cannot write the record \"" + (machine() / name).string() + "\": it is " +
                          test::OddEntryDescription(kind)));
    if (kind == test::OddEntry::kLink) {
      EXPECT_EQ(test::ReadFile(temp() / "outside" / (name + ".linked")), test::LinkedFileText());
    }
  }
}

}  // namespace
}  // namespace ravo::platform
