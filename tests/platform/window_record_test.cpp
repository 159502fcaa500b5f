// The record a top-level window publishes in the machine's "windows" folder,
// which FindWindowW of other processes reads.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "platform/file_io.h"
#include "platform/window.h"
#include "support/fifo_release.h"
#include "support/odd_entries.h"
#include "support/platform_notes.h"
#include "support/test_machine.h"

namespace ravo::platform {
namespace {

namespace fs = std::filesystem;

LRESULT RecordTestProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

class WindowRecordTest : public test::MachineTest {
 protected:
  WindowRecordTest() {
    static const bool registered = [] {
      WNDCLASSEXW wc;
      wc.lpfnWndProc = RecordTestProc;
      wc.lpszClassName = u"RavoRecordTestClass";
      return RegisterClassExW(&wc) != 0;
    }();
    EXPECT_TRUE(registered);
  }

  // The one record file in the windows folder.
  fs::path OnlyRecord() const {
    fs::path found;
    for (const auto& entry : fs::directory_iterator(machine() / "windows")) {
      if (entry.path().extension() == ".rec") {
        EXPECT_TRUE(found.empty()) << "a second record " << entry.path();
        found = entry.path();
      }
    }
    return found;
  }
};

// A window's record is replaced whole when the window changes: an odd entry
// in its place (a FIFO, a link of any kind, another user's file) is replaced
// by the record, never written through or waited on, and a note names it; a
// folder there keeps the window from being found by its new title.
TEST_F(WindowRecordTest, ARepublishedRecordReplacesAnOddEntryInItsPlace) {
  for (const test::OddEntry kind : test::OddEntryKinds()) {
    SCOPED_TRACE(test::OddEntryTrace(kind));
    // The window lives on a thread of its own, which renames it when told:
    // a rename that hung would hang that thread only.
    std::promise<HWND> made;
    std::promise<void> rename;
    std::promise<BOOL> renamed;
    std::promise<void> destroy;
    std::thread owner([&] {
      HWND hwnd = CreateWindowExW(0, u"RavoRecordTestClass", u"Before", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                  nullptr, nullptr);
      made.set_value(hwnd);
      rename.get_future().wait();
      renamed.set_value(SetWindowTextW(hwnd, u"After"));
      destroy.get_future().wait();
      DestroyWindow(hwnd);
    });
    const HWND hwnd = made.get_future().get();
    const fs::path record = hwnd ? OnlyRecord() : fs::path();
    if (record.empty()) {
      rename.set_value();
      destroy.set_value();
      owner.join();
      FAIL() << "no window record";
    }
    fs::remove(record);
    test::MakeOddEntry(record, kind, temp() / "outside");
    // A name beside the record that a writer of it might take for its own.
    const fs::path beside = record.parent_path() / ("." + record.filename().string() + ".tmp");
    test::MakeOddEntry(beside, kind, temp() / "outside");
    test::NotesCollector notes;
    std::future<BOOL> result = renamed.get_future();
    EXPECT_TRUE(test::EndsWithoutAReader(beside, [&] {
      rename.set_value();
      result.wait();
    }, std::chrono::seconds(10)));
    EXPECT_TRUE(result.get());
    EXPECT_EQ(OddEntryAt(beside), test::OddEntryDescription(kind)) << "nothing written beside the record";
    if (kind == test::OddEntry::kFolder) {
      EXPECT_EQ(FindWindowW(u"RavoRecordTestClass", u"After"), nullptr);
      EXPECT_TRUE(notes.Has("Cannot replace \"" + record.string() + "\": it is a folder"));
    } else {
      EXPECT_EQ(FindWindowW(u"RavoRecordTestClass", u"After"), hwnd);
      EXPECT_EQ(OddEntryAt(record), "") << "the window's own record now";
      EXPECT_TRUE(notes.Has("Replaced \"" + record.string() + "\" with the program's file: it was " +
                            test::OddEntryDescription(kind)));
    }
    if (kind == test::OddEntry::kLink) {
      for (const fs::path& link : {record, beside}) {
        EXPECT_EQ(test::ReadFile(temp() / "outside" / (link.filename().string() + ".linked")), test::LinkedFileText());
      }
    }
    destroy.set_value();
    owner.join();
    std::error_code ec;
    for (const fs::path& odd : {record, beside}) {
      RemoveOddEntry(odd, ec);
      fs::remove(odd.string() + ".loop", ec);
    }
  }
}

}  // namespace
}  // namespace ravo::platform
