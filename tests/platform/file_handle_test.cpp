/*
 * Tests for CreateFileW used as a lock file: while one handle is open for writing, any other open
 * of that path fails with a sharing violation, and delete-on-close removes only the file that the
 * handle itself opened. Folders, FIFOs, links, other users' files and modes other than a lone
 * writer are refused.
 */
#include "platform/file_handle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_machine.h"

namespace ravo::platform {
namespace {

namespace fs = std::filesystem;

// Opens the path as the sole writer, letting others only read, and by default deletes the file
// when the handle closes.
HANDLE OpenLock(const fs::path& path, DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE) {
  return CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS, flags);
}

TEST(FileHandleTest, OneWriterAtATimeAndTheFileGoesWithIt) {
  test::TempDir dir;
  const fs::path lock = dir.path() / ".lock";
  // A file left behind by a holder that crashed does not block a new holder; CREATE_ALWAYS
  // truncates it.
  test::WriteFile(lock, "left by a crashed holder");
  UniqueHandle first(OpenLock(lock));
  ASSERT_TRUE(first);
  EXPECT_EQ(fs::file_size(lock), 0u) << "created anew";
  EXPECT_EQ(OpenLock(lock), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  first.reset();
  EXPECT_FALSE(fs::exists(lock));

  UniqueHandle second(OpenLock(lock, FILE_ATTRIBUTE_NORMAL));
  ASSERT_TRUE(second);
  second.reset();
  EXPECT_TRUE(fs::exists(lock)) << "kept without delete-on-close";
}

TEST(FileHandleTest, AFileReplacedUnderItsHolderIsNotDeletedByIt) {
  test::TempDir dir;
  const fs::path lock = dir.path() / ".lock";
  UniqueHandle first(OpenLock(lock));
  ASSERT_TRUE(first);
  // Moving the file away frees its path while the first handle still holds the moved file.
  fs::rename(lock, dir.path() / "moved");
  UniqueHandle second(OpenLock(lock));
  ASSERT_TRUE(second) << "a new file at the path is free";
  first.reset();
  EXPECT_TRUE(fs::exists(lock)) << "the first holder deletes only its own file";
  EXPECT_EQ(OpenLock(lock), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  second.reset();
  EXPECT_FALSE(fs::exists(lock));
}

TEST(FileHandleTest, WhatCannotBeOpened) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "folder");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir.path() / "target", dir.path() / "link");
  struct Row {
    const char* name;
    fs::path path;
    DWORD access, share, creation;
    DWORD error;
  } rows[] = {
      {"missing folder", dir.path() / "no" / ".lock", GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
      {"a folder", dir.path() / "folder", GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS, ERROR_ACCESS_DENIED},
      {"a FIFO", dir.path() / "fifo", GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS, ERROR_ACCESS_DENIED},
      {"a link", dir.path() / "link", GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS, ERROR_ACCESS_DENIED},
      {"read access", dir.path() / "x", 0x80000000, FILE_SHARE_READ, CREATE_ALWAYS, ERROR_INVALID_PARAMETER},
      {"shared writing", dir.path() / "x", GENERIC_WRITE, 3, CREATE_ALWAYS, ERROR_INVALID_PARAMETER},
      {"open existing", dir.path() / "x", GENERIC_WRITE, FILE_SHARE_READ, 3, ERROR_INVALID_PARAMETER},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(CreateFileW(row.path, row.access, row.share, row.creation, FILE_ATTRIBUTE_NORMAL), nullptr) << row.name;
    EXPECT_EQ(GetLastError(), row.error) << row.name;
  }
  // The link's target is not created, so the open stopped at the link itself.
  EXPECT_FALSE(fs::exists(dir.path() / "target")) << "a link is never followed";
  // Only root can give a file to another owner, so this part runs only as root.
  if (::geteuid() == 0) {
    // Another user's file is neither locked nor emptied.
    test::WriteFile(dir.path() / "theirs", "their bytes");
    ASSERT_EQ(::chown((dir.path() / "theirs").c_str(), 65534, 65534), 0);
    EXPECT_EQ(OpenLock(dir.path() / "theirs"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(test::ReadFile(dir.path() / "theirs"), "their bytes");
  }
}

}  // namespace
}  // namespace ravo::platform
