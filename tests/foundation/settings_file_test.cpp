/*
 * Checks the settings store, which keeps values as text under string keys. A batch holds writes
 * apart from the root until it is committed or cancelled, and reads always see the root. A save
 * writes sorted JSON with three-space indents to the last loaded path. A load never throws for
 * missing, unparsable or odd files but refuses to run while a batch is open. Each test builds its
 * own SettingsFile over files in a per-test temporary folder; listeners and the shared update
 * settings are checked at the end.
 */
#include "foundation/settings_file.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fifo_release.h"
#include "support/main_log_reader.h"
#include "support/odd_entries.h"
#include "support/scoped_main_log.h"
#include "support/test_machine.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::WriteFile;

// Gives each test its own temporary folder, and File names an entry inside it, settings.json by
// default.
class SettingsFileTest : public ::testing::Test {
 protected:
  fs::path File(const std::string& name = "settings.json") const { return dir_.path() / name; }
  test::TempDir dir_;
};

std::string Get(const SettingsFile& settings, const std::string& key) {
  std::string value;
  // The sentinel "<absent>" keeps a missing key apart from a key whose text is empty, which is how
  // a JSON null reads.
  return settings.GetString(key, value) ? value : "<absent>";
}

// Members are sorted by byte value, so "Alpha" comes before "beta" and "zeta". Quotes and
// backslashes are escaped, and the file ends with a newline.
TEST_F(SettingsFileTest, SavesAsStyledWriterWithSortedMembers) {
  SettingsFile settings;
  settings.Load(File());
  settings.SetString("zeta", "last");
  settings.SetString("Alpha", "upper first");
  settings.SetString("beta", "quote \" and \\ slash");
  settings.Save();
  EXPECT_EQ(ReadFile(File()),
            "{\n"
            "   \"Alpha\" : \"upper first\",\n"
            "   \"beta\" : \"quote \\\" and \\\\ slash\",\n"
            "   \"zeta\" : \"last\"\n"
            "}\n");
}

TEST_F(SettingsFileTest, BatchIsInvisibleUntilCommittedAndGoneAfterCancel) {
  SettingsFile settings;
  settings.Load(File());  // missing file
  // A set inside a batch is held apart from the root, so the read below still finds no locale.
  settings.BeginBatch();
  settings.SetString("locale", "pt-BR");
  EXPECT_EQ(Get(settings, "locale"), "<absent>");
  settings.Save();  // saving during a batch does nothing
  EXPECT_FALSE(fs::exists(File()));
  settings.CancelBatch();
  EXPECT_EQ(Get(settings, "locale"), "<absent>");

  settings.BeginBatch();
  settings.SetString("locale", "es-419");
  settings.BeginBatch();  // nested begin keeps the open batch
  EXPECT_EQ(Get(settings, "locale"), "<absent>");
  settings.CommitBatch();  // creates the missing file
  EXPECT_EQ(Get(settings, "locale"), "es-419");
  EXPECT_EQ(ReadFile(File()), "{\n   \"locale\" : \"es-419\"\n}\n");
  // The single commit closes the batch even though BeginBatch was called twice.
  EXPECT_FALSE(settings.InBatch());
}

TEST_F(SettingsFileTest, RemoveFollowsTheRootNotTheBatch) {
  SettingsFile settings;
  settings.Load(File());
  settings.SetString("kept", "1");
  settings.BeginBatch();
  settings.SetString("new", "2");
  settings.Remove("new");  // only the batch has it: nothing is removed
  settings.Remove("kept");
  EXPECT_EQ(Get(settings, "kept"), "1");  // reads still see the root
  // The commit applies both the batch's set of new and its removal of kept, so only now do both
  // show.
  settings.CommitBatch();
  EXPECT_EQ(Get(settings, "kept"), "<absent>");
  EXPECT_EQ(Get(settings, "new"), "2");
}

TEST_F(SettingsFileTest, EmptyRootIsNotSaved) {
  WriteFile(File(), "{\"old\": \"file\"}");
  SettingsFile settings;
  settings.Load(File("other.json"));
  settings.SetString("x", "1");
  settings.Remove("x");  // root is now an empty object
  // Save to an explicit path writes nothing while the root is an empty object, so the existing
  // file keeps its old text.
  settings.Save(File());
  EXPECT_EQ(ReadFile(File()), "{\"old\": \"file\"}");
}

TEST_F(SettingsFileTest, LoadReadsAnyJsonValueAsText) {
  // Comments of both styles are accepted. Numbers and booleans come back as their JSON text, and
  // null comes back as an empty string.
  WriteFile(File(),
            "// a hand-edited file\n{\"locale\": 5, \"flag\": true, \"none\": null, /* c */ \"pi\": 1.5, \"t\": \"x\"}");
  SettingsFile settings;
  settings.Load(File());
  EXPECT_EQ(Get(settings, "locale"), "5");
  EXPECT_EQ(Get(settings, "flag"), "true");
  EXPECT_EQ(Get(settings, "none"), "");
  EXPECT_EQ(Get(settings, "t"), "x");
  EXPECT_EQ(Get(settings, "missing"), "<absent>");
  // Path reports the file that was last loaded.
  EXPECT_EQ(settings.Path(), File());
}

TEST_F(SettingsFileTest, UnparsableOrMissingFileRaisesNothingAndKeepsThePath) {
  SettingsFile settings;
  settings.Load(File());
  settings.SetString("a", "1");
  WriteFile(File("bad.json"), "not json at all");
  EXPECT_NO_THROW(settings.Load(File("bad.json")));
  EXPECT_EQ(Get(settings, "a"), "1");  // nothing could be read: the root is unchanged
  EXPECT_EQ(settings.Path(), File("bad.json"));
  // A missing file also moves the path, so a later save goes there.
  EXPECT_NO_THROW(settings.Load(File("missing.json")));
  EXPECT_EQ(settings.Path(), File("missing.json"));
}

TEST_F(SettingsFileTest, RootThatIsNoObjectCountsAsEmpty) {
  // An array root counts as an empty object: nothing can be read from it or removed from it, and
  // the first set makes the root an object.
  WriteFile(File(), "[\"a\", \"b\"]");
  SettingsFile settings;
  settings.Load(File());
  EXPECT_EQ(Get(settings, "0"), "<absent>");
  EXPECT_NO_THROW(settings.Remove("a"));
  settings.SetString("locale", "en");
  EXPECT_EQ(Get(settings, "locale"), "en");
  settings.Save();
  EXPECT_EQ(ReadFile(File()), "{\n   \"locale\" : \"en\"\n}\n");
}

TEST_F(SettingsFileTest, LoadDuringBatchThrowsAndChangesNothing) {
  SettingsFile settings;
  settings.Load(File());
  settings.BeginBatch();
  try {
    settings.Load(File("other.json"));
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Cannot load during a batch");
  }
  // The refused load leaves both the path and the open batch as they were.
  EXPECT_EQ(settings.Path(), File());
  EXPECT_TRUE(settings.InBatch());
}

TEST_F(SettingsFileTest, UncreatableFileThrowsAfterTheCommitKeptTheValues) {
  SettingsFile neverLoaded;  // empty path
  neverLoaded.SetString("k", "v");
  // With no path ever loaded, Save has nowhere to write and throws.
  EXPECT_THROW(neverLoaded.Save(), std::runtime_error);

  SettingsFile settings;
  // The folder does not exist, so the file cannot be opened for writing when the commit saves.
  settings.Load(dir_.path() / "no-such-folder" / "settings.json");
  settings.BeginBatch();
  settings.SetString("k", "v");
  try {
    settings.CommitBatch();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Could not open file");
  }
  // The commit moves the batch into the root before writing, so the values survive the failed
  // write and the batch is closed.
  EXPECT_EQ(Get(settings, "k"), "v");
  EXPECT_FALSE(settings.InBatch());
}

// Anything but a regular file of the user where the settings file belongs (a
// FIFO that would block a read, a folder, a link of any kind, another user's
// file) is not the program's file: the load reads nothing from it, never
// waits, and names it once in the log; the settings go on as without a file,
// and a save puts the new file in its place (the entry itself, never what a
// link points to), or fails for a folder.
TEST_F(SettingsFileTest, AnOddEntryIsIgnoredWithALogLineAndReplacedOnSave) {
  // Log lines go to a file in the temporary folder, so the test can count the lines about each
  // entry.
  test::ScopedMainLog log(dir_.path() / "tidewell.log");
  for (const test::OddEntry kind : test::OddEntryKinds()) {
    SCOPED_TRACE(test::OddEntryTrace(kind));
    // Each kind gets its own file name, numbered by its enum value, so the entries never collide.
    const fs::path file = File("settings-" + std::to_string(static_cast<int>(kind)) + ".json");
    test::MakeOddEntry(file, kind, dir_.path() / "outside");
    if (kind == test::OddEntry::kLink) {
      // The link's target holds a locale, so reading through the link would make the locale
      // visible in the check below.
      WriteFile(dir_.path() / "outside" / (file.filename().string() + ".linked"), "{\"locale\": \"de\"}");
    }
    SettingsFile settings;
    settings.SetString("kept", "yes");
    // The load must return within ten seconds without any writer opening the entry; a read of a
    // FIFO would otherwise block.
    EXPECT_TRUE(test::EndsWithoutAWriter(file, [&] { EXPECT_NO_THROW(settings.Load(file)); }, std::chrono::seconds(10)));
    EXPECT_EQ(Get(settings, "kept"), "yes");
    EXPECT_EQ(Get(settings, "locale"), "<absent>") << "nothing read through a link";
    // The entry is loaded a second time, yet exactly one log line naming it is expected.
    settings.Load(file);
    EXPECT_EQ(test::MainLogMessagesContaining(log.path(), "Ignoring settings file \"" + file.string() +
                                                               "\": it is " + test::OddEntryDescription(kind))
                  .size(),
              1u);
    settings.SetString("locale", "fr");
    if (kind == test::OddEntry::kFolder) {
      // A folder is not replaced: the save throws, and the file inside the folder keeps its text.
      EXPECT_THROW(settings.Save(), std::runtime_error);
      EXPECT_EQ(ReadFile(file / "inside"), "a file of the folder");
      continue;
    }
    settings.Save();
    // symlink_status looks at the entry itself, so a link left in place would fail here.
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_EQ(ReadFile(file), "{\n   \"kept\" : \"yes\",\n   \"locale\" : \"fr\"\n}\n");
    // A link's old target keeps its text, and a dangling link's target is never created.
    if (kind == test::OddEntry::kLink) {
      EXPECT_EQ(ReadFile(dir_.path() / "outside" / (file.filename().string() + ".linked")), "{\"locale\": \"de\"}");
    }
    if (kind == test::OddEntry::kDanglingLink) {
      EXPECT_FALSE(fs::exists(dir_.path() / "outside" / (file.filename().string() + ".nowhere")));
    }
  }
}

TEST_F(SettingsFileTest, ListenersRunAfterEachSetInOrder) {
  SettingsFile settings;
  std::vector<std::string> calls;
  settings.AddListener([&](SettingsFile& s, const std::string& key) {
    calls.push_back("first:" + key + "=" + Get(s, key));
  });
  settings.AddListener([&](SettingsFile&, const std::string& key) { calls.push_back("second:" + key); });
  // Listeners run in the order they were added, after the value is stored, so the first one reads
  // back 1.
  settings.SetString("a", "1");
  settings.BeginBatch();
  // Listeners still run during a batch, but their read sees the root, where b is absent.
  settings.SetString("b", "2");
  EXPECT_EQ(calls, (std::vector<std::string>{"first:a=1", "second:a", "first:b=<absent>", "second:b"}));
}

// UpdateSettings hands back one shared store with an empty path, and unlike an unloaded
// SettingsFile, its commits do not throw.
TEST(UpdateSettingsTest, LivesInMemoryAndNeverFailsToSave) {
  SettingsFile& settings = UpdateSettings();
  EXPECT_TRUE(settings.Path().empty());
  std::string value;
  EXPECT_FALSE(settings.GetString("skip_remote_version", value));
  settings.BeginBatch();
  settings.Remove("skip_remote_version");
  EXPECT_NO_THROW(settings.CommitBatch());
  settings.BeginBatch();
  settings.SetString("skip_remote_version", "1.2.3.4");
  EXPECT_NO_THROW(settings.CommitBatch());
  EXPECT_TRUE(settings.GetString("skip_remote_version", value));
  EXPECT_EQ(value, "1.2.3.4");
  // Removing the key outside a batch takes it from the shared root, so later tests in the same
  // process start without it.
  settings.Remove("skip_remote_version");
}

}  // namespace
}  // namespace ravo
