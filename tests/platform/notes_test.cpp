#include "platform/notes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/file_io.h"
#include "support/test_machine.h"

namespace ravo::platform {
namespace {

namespace fs = std::filesystem;

class DeferNotesTest : public test::MachineTest {
 protected:
  ~DeferNotesTest() override { SetNoteSink(nullptr); }
  std::vector<std::string> delivered_;
};

TEST_F(DeferNotesTest, NotesWaitForTheOutermostScopeAndKeepTheirOrder) {
  SetNoteSink([this](const std::string& note) { delivered_.push_back(note); });
  {
    DeferNotes outer;
    NotePlatformProblem("deferred one");
    {
      DeferNotes inner;
      NotePlatformProblem("deferred two");
      NotePlatformProblem("deferred one");  // told already
    }
    EXPECT_TRUE(delivered_.empty());
  }
  EXPECT_EQ(delivered_, (std::vector<std::string>{"deferred one", "deferred two"}));
  NotePlatformProblem("deferred three");
  EXPECT_EQ(delivered_.back(), "deferred three");
}

// A note made while a folder's guard is held reaches a sink that takes the
// same guard (as a log in that folder would), instead of waiting on it.
TEST_F(DeferNotesTest, AFolderGuardsNotesArriveAfterItIsReleased) {
  const fs::path folder = temp() / "guarded";
  fs::create_directories(folder);
  SetNoteSink([&](const std::string& note) {
    FolderGuard again(folder);
    EXPECT_TRUE(again.ok());
    delivered_.push_back(note);
  });
  {
    FolderGuard guard(folder);
    ASSERT_TRUE(guard.ok());
    NotePlatformProblem("noted under the guard");
    EXPECT_TRUE(delivered_.empty());
  }
  EXPECT_EQ(delivered_, std::vector<std::string>{"noted under the guard"});
}

}  // namespace
}  // namespace ravo::platform
