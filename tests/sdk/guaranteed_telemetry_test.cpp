/*
 * Tests saving and loading the guaranteed telemetry list as a JSON file under the user's Steam
 * launcher config folder. It covers the exact bytes written, loads that keep the events up to the
 * first damage, and the copy kept aside of a damaged file. It also covers entries in the file's
 * place that are not a regular file, failed writes and renames that leave the old file whole, and
 * two threads inserting at once. Each test sets the DRM start option to Steam and restores it
 * afterwards. It reads the hooks' ERROR lines from a category log sink.
 */
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/process_facts.h"
#include "platform/fault_injection.h"
#include "support/fifo_release.h"
#include "support/file_size_limit.h"
#include "support/odd_entries.h"
#include "support/main_log_reader.h"
#include "support/scoped_category_sink.h"
#include "support/test_machine.h"
#include "telemetry_event_fields.h"
#include "yorl/adapters.h"
#include "yorl/vorda_log.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::WriteFile;

using Fields = vorda::test::EventFields;
using Events = std::vector<Fields>;
using vorda::test::ToList;

// Converts the test's plain events to the persisted list the save hook takes.
bool Save(const Events& events) { return ravo::SaveGuaranteedTelemetry(ToList(events)); }

// The list starts with the caller's events, and the result is copied back whatever the hook
// returned. A stale event passed in therefore shows whether a load replaces the list or leaves it
// as it was.
bool Load(Events& events) {
  vorda::PersistedTelemetryList list = ToList(events);
  const bool loaded = ravo::LoadGuaranteedTelemetry(list);
  events = vorda::test::FromList(list);
  return loaded;
}

// These are the whole error lines the hooks log; tests compare them exactly.
constexpr const char* kReadFailure = "Unable to read from guranteed telemetry file";
constexpr const char* kWriteFailure = "Unable to write guranteed telemetry file";

// Events that differ only in id, sequence, priority and queue, so equality checks turn on those
// fields.
Fields Event(std::string id, std::uint64_t sequence, std::int32_t priority = 2, std::string queue = "q1") {
  return {id, "patcher:launcher_launched", sequence, 1700000000000, R"({"a":1})", priority, queue};
}

class GuaranteedTelemetryTest : public test::MachineTest {
 protected:
  // Keeps the current DRM option so the destructor can restore it. Sends the vorda log category to
  // a file under the temp folder, which ErrorLines reads.
  GuaranteedTelemetryTest() : savedDrm_(DrmStartOption()), sink_(kVordaLogCategory, temp() / "logs" / "vorda.log") {
    SetDrmStartOption("Steam");
  }
  ~GuaranteedTelemetryTest() override { SetDrmStartOption(savedDrm_); }

  fs::path file() const { return home() / ".config" / "RAVO Launcher" / "Steam" / "GuaranteedTelemetry.json"; }
  // Only ERROR entries whose source is adapters.cpp count, so errors logged elsewhere don't change
  // the counts.
  std::vector<std::string> ErrorLines() const {
    std::vector<std::string> out;
    for (const auto& e : test::ReadCategoryLog(sink_.path())) {
      if (e.level == "ERROR" && e.source == "adapters.cpp") out.push_back(e.message);
    }
    return out;
  }

  std::string savedDrm_;
  test::ScopedCategorySink sink_;
};

TEST_F(GuaranteedTelemetryTest, WritesTheListByteExactAndReadsItBack) {
  EXPECT_EQ(GetGuaranteedTelemetryPath(), file());
  // The second event tests edge values: a quote in the id, UTF-8 in the name, a sequence above
  // INT64_MAX, UINT64_MAX as the time and priority -1.
  const Events events = {
      {"e-1", "patcher:launcher_installed", 7, 1700000000123, R"({"drm":"Steam","x":"caf\u00e9"})", 2, "q1"},
      {"e\"2", "n\xc3\xa9", 9223372036854775813ull, 18446744073709551615ull, "[]", -1, ""},
  };
  ASSERT_TRUE(Save(events));
  // Keys come out sorted, and eventData is stored as an escaped string. Unsigned 64-bit values
  // print as signed: 9223372036854775813 becomes -9223372036854775803 (minus 2^64), and
  // 18446744073709551615 becomes -1. The 32-bit priority prints unsigned, so -1 becomes
  // 4294967295. Loading still gives back the original values.
  EXPECT_EQ(ReadFile(file()),
            R"([{"eventData":"{\"drm\":\"Steam\",\"x\":\"caf\\u00e9\"}","eventId":"e-1",)"
            R"("eventName":"patcher:launcher_installed","occurredOn":1700000000123,"priority":2,"queueId":"q1",)"
            R"("sequenceNumber":7},)"
            R"({"eventData":"[]","eventId":"e\"2","eventName":"n)"
            "\xc3\xa9"
            R"(","occurredOn":-1,"priority":4294967295,"queueId":"","sequenceNumber":-9223372036854775803}])");
  // The stale event must vanish, proving the load replaces the list instead of appending to it.
  Events loaded = {Event("stale", 1)};
  EXPECT_TRUE(Load(loaded));
  EXPECT_EQ(loaded, events);

  ASSERT_TRUE(Save(Events{}));
  EXPECT_EQ(ReadFile(file()), "[]");
  EXPECT_TRUE(Load(loaded));
  EXPECT_TRUE(loaded.empty());
  EXPECT_TRUE(ErrorLines().empty());
  // The saved file allows only owner read and write.
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(GuaranteedTelemetryTest, LoadsTheFileAsItIsOrUpToTheDamage) {
  const std::string first = R"({"eventId":"a","eventName":"n","sequenceNumber":1,"occurredOn":2,"eventData":"{}",)"
                            R"("priority":3,"queueId":"q"})";
  const Fields firstEvent{"a", "n", 1, 2, "{}", 3, "q"};
  // A file with no array counts as empty and loads successfully. A damaged array gives the events
  // before the damage, false and one read error. Numbers convert loosely: 7.9 becomes 7, -2 wraps
  // to 18446744073709551614, true becomes priority 1, and 4294967298 wraps to 2. A trailing
  // comment makes the whole file fail to parse.
  struct Case {
    const char* name;
    std::string content;  // empty: no file
    bool result;
    Events events;
    bool logged;
  } cases[] = {
      {"no file", "", false, {}, false},
      {"empty array", "[]", true, {}, false},
      {"an object holds no events", R"({"eventId":"a"})", true, {}, false},
      {"a number holds no events", "5", true, {}, false},
      {"second lacks queueId",
       "[" + first + R"(,{"eventId":"b","eventName":"n","sequenceNumber":1,"occurredOn":2,"eventData":"{}","priority":3}])",
       false, {firstEvent}, true},
      {"a text where a number belongs",
       "[" + first + R"(,{"eventId":"b","eventName":"n","sequenceNumber":"1","occurredOn":2,"eventData":"{}",)"
                     R"("priority":3,"queueId":"q"}])",
       false, {firstEvent}, true},
      {"numbers of every kind, priority as a boolean",
       R"([{"eventId":"b","eventName":"n","sequenceNumber":7.9,"occurredOn":-2,"eventData":"{}","priority":true,)"
       R"("queueId":"q"},{"eventId":"c","eventName":"n","sequenceNumber":18446744073709551615,"occurredOn":3,)"
       R"("eventData":"x","priority":4294967298,"queueId":""}])",
       true,
       {{"b", "n", 7, 18446744073709551614ull, "{}", 1, "q"}, {"c", "n", 18446744073709551615ull, 3, "x", 2, ""}},
       false},
      {"not JSON", "[" + first + ",", false, {}, true},
      {"a comment", "[" + first + "] // x", false, {}, true},
  };
  // Each case removes the file first, so a missing content string means no file at all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file());
    if (!c.content.empty()) WriteFile(file(), c.content);
    const auto linesBefore = ErrorLines().size();
    Events loaded = {Event("stale", 1)};
    EXPECT_EQ(Load(loaded), c.result);
    EXPECT_EQ(loaded, c.events);
    // The log grows across cases, so only the lines this case added are counted.
    EXPECT_EQ(ErrorLines().size() - linesBefore, c.logged ? 1u : 0u);
  }
  EXPECT_EQ(ErrorLines().back(), kReadFailure);
}

TEST_F(GuaranteedTelemetryTest, APayloadThatIsNotUtf8DoesNotStopTheFileFromBeingSaved) {
  Events events = {Event("bad", 1), Event("later", 2)};
  // The bytes 0xFF and 0xFE are not valid UTF-8. The load gives each one back as U+FFFD (EF BF
  // BD), and the event after it stays unchanged.
  events[0].eventData = "{\"a\":\"\xff\xfe\"}";
  ASSERT_TRUE(Save(events));
  Events loaded;
  ASSERT_TRUE(Load(loaded));
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].eventData, "{\"a\":\"\xef\xbf\xbd\xef\xbf\xbd\"}");
  EXPECT_EQ(loaded[1], events[1]);
  EXPECT_TRUE(ErrorLines().empty());
}

TEST_F(GuaranteedTelemetryTest, ADamagedFileIsCopiedAsideBeforeTheNextSave) {
  // A truncated array: the load fails, and the next save copies these exact bytes to the .bad name
  // before writing.
  const std::string damaged = R"([{"eventId":"a", "truncated)";
  WriteFile(file(), damaged);
  Events loaded;
  EXPECT_FALSE(Load(loaded));
  loaded.push_back(Event("new", 1));
  ASSERT_TRUE(Save(loaded));
  EXPECT_EQ(ReadFile(file().string() + ".bad"), damaged);
  EXPECT_TRUE(Load(loaded));
  EXPECT_EQ(loaded, Events{Event("new", 1)});

  // A good file is replaced without a copy.
  fs::remove(file().string() + ".bad");
  // The last load succeeded, so this save must make no .bad copy.
  ASSERT_TRUE(Save(Events{}));
  EXPECT_FALSE(fs::exists(file().string() + ".bad"));
}

// Anything in the file's place but a regular file of the user (a FIFO, a
// folder, a link of any kind, another user's file) holds no events of the
// program: a load reads nothing from it and never waits on it, the category
// log names it once, and the next save replaces it (the entry itself, never
// what a link points to; a folder fails the save). It is no damaged file, so
// no copy of it is kept.
TEST_F(GuaranteedTelemetryTest, AnOddEntryInTheFilesPlaceIsNeitherReadNorWrittenThrough) {
  // Each kind starts from an empty config folder. MakeOddEntry puts the entry in the file's place,
  // and any target lives in an outside folder of its own per kind.
  for (const test::OddEntry kind : test::OddEntryKinds()) {
    SCOPED_TRACE(test::OddEntryTrace(kind));
    std::error_code ec;
    fs::remove_all(file().parent_path(), ec);
    fs::create_directories(file().parent_path());
    test::MakeOddEntry(file(), kind, temp() / ("outside-" + std::to_string(static_cast<int>(kind))));
    const fs::path linked = temp() / ("outside-" + std::to_string(static_cast<int>(kind))) / "GuaranteedTelemetry.json.linked";
    if (kind == test::OddEntry::kLink) {
      // The link target holds a valid event, so reading through the link would show up as a
      // "linked" event.
      WriteFile(linked, R"([{"eventId":"linked","eventName":"n","sequenceNumber":1,"occurredOn":2,"eventData":"{}",)"
                        R"("priority":3,"queueId":"q"}])");
    }
    Events loaded = {Event("stale", 1)};
    bool result = true;
    // The load runs through EndsWithoutAWriter with a ten-second limit, and the test requires it
    // to finish within that limit.
    EXPECT_TRUE(test::EndsWithoutAWriter(file(), [&] { result = Load(loaded); }, std::chrono::seconds(10)));
    EXPECT_FALSE(result);
    EXPECT_TRUE(loaded.empty()) << "nothing read through a link";
    // A second load makes sure the entry is reported once, not once per load.
    Load(loaded);
    const std::string line = "Ignoring guaranteed telemetry file \"" + file().string() + "\": it is " +
                             test::OddEntryDescription(kind);
    const std::vector<std::string> lines = ErrorLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1);
    const bool saved = Save({Event("new", 1)});
    // symlink_status makes even a dangling link under the .bad name count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file().string() + ".bad"))) << "no damage to keep";
    if (kind == test::OddEntry::kFolder) {
      EXPECT_FALSE(saved);
      EXPECT_EQ(ErrorLines().back(), kWriteFailure);
      continue;
    }
    EXPECT_TRUE(saved);
    EXPECT_TRUE(Load(loaded));
    EXPECT_EQ(loaded, Events{Event("new", 1)});
    if (kind == test::OddEntry::kLink) {
      EXPECT_NE(ReadFile(linked).find("\"linked\""), std::string::npos) << "the link's target is left alone";
    }
  }
}

// The copy of a damaged file is a whole-file save of its own name: whatever
// stands under "GuaranteedTelemetry.json.bad" (a FIFO, a link of any kind,
// another user's file) is replaced, never written through or waited on; a
// folder there fails the save, which keeps the damaged file.
TEST_F(GuaranteedTelemetryTest, TheCopyOfADamagedFileReplacesAnOddEntryUnderItsName) {
  const std::string damaged = R"([{"eventId":"a", "truncated)";
  const fs::path aside = file().string() + ".bad";
  for (const test::OddEntry kind : test::OddEntryKinds()) {
    SCOPED_TRACE(test::OddEntryTrace(kind));
    std::error_code ec;
    fs::remove_all(file().parent_path(), ec);
    WriteFile(file(), damaged);
    Events loaded;
    EXPECT_FALSE(Load(loaded));
    const fs::path outside = temp() / ("outside-bad-" + std::to_string(static_cast<int>(kind)));
    // The odd entry goes under the .bad name after the failed load and before the save that copies
    // the damage aside.
    test::MakeOddEntry(aside, kind, outside);
    bool saved = false;
    // The save must finish within ten seconds under EndsWithoutAReader, whatever entry stands at
    // the .bad name.
    EXPECT_TRUE(test::EndsWithoutAReader(aside, [&] { saved = Save({Event("new", 1)}); }, std::chrono::seconds(10)));
    if (kind == test::OddEntry::kFolder) {
      EXPECT_FALSE(saved);
      EXPECT_EQ(ReadFile(file()), damaged);
      continue;
    }
    EXPECT_TRUE(saved);
    // symlink_status: the .bad name must now be a regular file itself, not a link to one.
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(aside)));
    EXPECT_EQ(ReadFile(aside), damaged);
    if (kind == test::OddEntry::kLink) {
      // The outside file a link pointed to still holds its own text, untouched by the save.
      EXPECT_EQ(ReadFile(outside / "GuaranteedTelemetry.json.bad.linked"), test::LinkedFileText());
    }
  }
}

TEST_F(GuaranteedTelemetryTest, ASaveFailingMidwayLeavesThePreviousFileWhole) {
  const Events before = {Event("kept", 1), Event("kept too", 2)};
  ASSERT_TRUE(Save(before));
  const std::string previous = ReadFile(file());
  Events big;
  // 2000 events make a file far larger than the 4096-byte limit below, so the write is cut short.
  for (int i = 0; i < 2000; ++i) big.push_back(Event("big " + std::to_string(i), static_cast<std::uint64_t>(i)));
  // A full disk stops the write halfway.
  EXPECT_EQ(test::RunWithFileSizeLimit(4096, [&] { return Save(big) ? 1 : 0; }), 0)
      << "the save reported success";
  // After the failed save, the old text is still there and the folder holds only this file, so no
  // partial file remains.
  EXPECT_EQ(ReadFile(file()), previous);
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1)
      << "no temporary file is left";
  EXPECT_EQ(ErrorLines(), std::vector<std::string>{kWriteFailure});
  Events loaded;
  EXPECT_TRUE(Load(loaded));
  EXPECT_EQ(loaded, before);
}

TEST_F(GuaranteedTelemetryTest, ARefusedReplaceLeavesThePreviousFileWhole) {
  const Events before = {Event("kept", 1)};
  ASSERT_TRUE(Save(before));
  const std::string previous = ReadFile(file());
  // This fault rule makes a rename whose path matches the telemetry file name fail, so the save
  // fails at its replace step.
  platform::FaultRule rule;
  rule.op = platform::FaultOp::kRename;
  rule.path = "GuaranteedTelemetry.json";
  platform::SetFaultRules({rule});
  EXPECT_FALSE(Save({Event("new", 2)}));
  platform::ClearFaultRules();
  EXPECT_EQ(ReadFile(file()), previous);
  EXPECT_EQ(ErrorLines(), std::vector<std::string>{kWriteFailure});
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1)
      << "no temporary file is left";
}

TEST_F(GuaranteedTelemetryTest, WithoutADrmBothHooksFailAndLogInsteadOfThrowing) {
  // With no DRM the path can't be built. The getter throws, but both hooks return false, log one
  // line each in call order and create no config folder.
  SetDrmStartOption("");
  Events events = {Event("a", 1)};
  EXPECT_THROW(GetGuaranteedTelemetryPath(), std::runtime_error);
  EXPECT_FALSE(Load(events));
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(Save({Event("a", 1)}));
  EXPECT_EQ(ErrorLines(), (std::vector<std::string>{kReadFailure, kWriteFailure}));
  EXPECT_FALSE(fs::exists(home() / ".config" / "RAVO Launcher"));
}

// Each insert holds LockGuaranteedTelemetry across its load, append and save. Without the lock,
// one thread's save could drop the other's events; with it, all 2 x 25 = 50 events must remain.
TEST_F(GuaranteedTelemetryTest, TwoThreadsInsertingAtOnceLoseNoEvent) {
  constexpr int kPerThread = 25;
  auto insert = [](const std::string& prefix) {
    for (int i = 0; i < kPerThread; ++i) {
      auto lock = LockGuaranteedTelemetry();
      Events events;
      Load(events);
      events.push_back(Event(prefix + std::to_string(i), static_cast<std::uint64_t>(i)));
      Save(events);
    }
  };
  std::thread sender(insert, "sent-");
  std::thread ticker(insert, "ticked-");
  sender.join();
  ticker.join();
  Events events;
  ASSERT_TRUE(Load(events));
  EXPECT_EQ(events.size(), 2u * kPerThread);
  EXPECT_TRUE(ErrorLines().empty());
}

}  // namespace
}  // namespace ravo
