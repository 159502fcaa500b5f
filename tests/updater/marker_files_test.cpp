// The marker files of version folders and update folders and the update
// folder's lock are the program's own files in folders it installs into:
// whatever stands in their place and is no file of this user is removed
// with a line naming it and the marker is written, never through a link and
// never waiting on a FIFO.
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fifo_release.h"
#include "support/main_log_reader.h"
#include "support/odd_entries.h"
#include "support/scoped_main_log.h"
#include "support/test_launcher.h"
#include "support/test_machine.h"
#include "updater/background_updater.h"
#include "updater/foreground_update.h"
#include "updater/launcher_start_checks.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;

class MarkerFilesTest : public test::MachineTest {
 protected:
  test::ScopedMainLog log_{temp() / "tidewell.log"};
};

TEST_F(MarkerFilesTest, AnOddEntryInAMarkersPlaceIsReplacedByTheMarker) {
  test::TestLauncherOptions options;
  options.fileVersion = "1.2.3.1248";  // a build that asks for the start marker
  const auto launcher = test::InstallTestLauncher(temp() / "launcher", options);
  installer::BackgroundUpdater updater(false);
  struct Writer {
    std::string file;
    std::string role;
    std::function<bool(const fs::path& folder)> write;  // true when the marker is in place
  };
  const Writer writers[] = {
      {".start", "a marker file",
       [&](const fs::path& folder) {
         WriteStartMarker(launcher.exe, false, folder);
         return fs::is_regular_file(fs::symlink_status(folder / ".start"));
       }},
      {".skip", "a marker file",
       [&](const fs::path& folder) {
         CreateSkipMarker(folder);
         return fs::is_regular_file(fs::symlink_status(folder / ".skip"));
       }},
      {".lock", "the lock file",
       [&](const fs::path& folder) {
         const bool held = updater.AcquireLock(folder);
         updater.ReleaseLock();
         return held;
       }},
  };
  int round = 0;
  for (const Writer& writer : writers) {
    for (const test::OddEntry kind : test::OddEntryKinds()) {
      SCOPED_TRACE(writer.file + " " + test::OddEntryTrace(kind));
      const fs::path folder = temp() / "folders" / std::to_string(++round) / "app-1.2.3.4";
      fs::create_directories(folder);
      const fs::path marker = folder / writer.file;
      const fs::path outside = temp() / "outside" / std::to_string(round);
      fs::create_directories(outside);
      test::MakeOddEntry(marker, kind, outside);
      const auto outsideBefore = test::EntriesBelow(outside);
      fs::resize_file(log_.path(), 0);

      bool written = false;
      const auto write = [&] { written = writer.write(folder); };
      if (kind == test::OddEntry::kFifo) {
        EXPECT_TRUE(test::EndsWithoutAReader(marker, write)) << "the marker waited on the FIFO";
      } else {
        write();
      }
      EXPECT_TRUE(written);
      EXPECT_EQ(test::MainLogMessagesContaining(log_.path(), "Removing "),
                std::vector<std::string>{"Removing " + marker.string() + ": " + test::OddEntryDescription(kind) +
                                         " in place of " + writer.role});
      EXPECT_EQ(test::EntriesBelow(outside), outsideBefore) << "a link's target is untouched";
    }
  }
}

}  // namespace
}  // namespace ravo
