// The stand-in machine's folder: where it is, and which folders it refuses.
#include "platform/machine.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ravo::platform
