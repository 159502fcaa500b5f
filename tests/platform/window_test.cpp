// The window and message layer inside one process: queue order, the default
// procedure, timers, cross-thread sends and their time-out rules, and the
// published records that FindWindowW reads.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/thread.h"
#include "platform/window.h"
#include "platform/window_internal.h"
#include "support/platform_notes.h"
#include "support/test_machine.h"
#include "support/test_time.h"
#include "support/window_frame.h"

namespace ravo::platform {
namespace {

using namespace std::chrono_literals;

// What the test procedure saw, in order.
struct Seen {
  UINT msg;
  WPARAM wParam;
  LPARAM lParam;
  DWORD threadId;
};
std::mutex g_seenMutex;
std::vector<Seen> g_seen;
std::atomic<int> g_handlerDelayMs{0};
// While closed, a procedure that reads WM_COPYDATA does not return.
std::mutex g_copyGateMutex;
std::condition_variable g_copyGateChanged;
bool g_copyGateClosed = false;

void SetCopyGate(bool closed) {
  {
    std::lock_guard lock(g_copyGateMutex);
    g_copyGateClosed = closed;
  }
  g_copyGateChanged.notify_all();
}

LRESULT TestProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_COPYDATA) {
    // Reads every carried byte, as the program's procedures do, taking its time.
    const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    const auto* bytes = static_cast<const unsigned char*>(copy->lpData);
    LRESULT sum = 0;
    for (DWORD i = 0; i < copy->cbData; ++i) sum += bytes[i];
    if (g_handlerDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(g_handlerDelayMs.load()));
    std::unique_lock gate(g_copyGateMutex);
    g_copyGateChanged.wait(gate, [] { return !g_copyGateClosed; });
    return sum;
  }
  if (msg >= WM_APP) {
    if (g_handlerDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(g_handlerDelayMs.load()));
    std::lock_guard lock(g_seenMutex);
    g_seen.push_back({msg, wParam, lParam, GetCurrentThreadId()});
    return static_cast<LRESULT>(wParam + 1);
  }
  if (msg == WM_DESTROY) {
    PostQuitMessage(7);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

class WindowTest : public test::MachineTest {
 protected:
  WindowTest() {
    static bool registered = [] {
      WNDCLASSEXW wc;
      wc.lpfnWndProc = TestProc;
      wc.lpszClassName = u"RavoTestClass";
      return RegisterClassExW(&wc) != 0;
    }();
    EXPECT_TRUE(registered);
    std::lock_guard lock(g_seenMutex);
    g_seen.clear();
    g_handlerDelayMs = 0;
    SetCopyGate(false);
    SetHungThreshold(300);
  }
  ~WindowTest() override { SetHungThreshold(5000); }

  static HWND Create(const char16_t* title) {
    return CreateWindowExW(0, u"ravotestclass", title, WS_POPUP, 0, 0, 640, 360, nullptr, nullptr, nullptr, nullptr);
  }

  static std::vector<Seen> TakeSeen() {
    std::lock_guard lock(g_seenMutex);
    return std::exchange(g_seen, {});
  }
};

// A thread that owns one window and pumps until told to stop.
class PumpThread {
 public:
  explicit PumpThread(const char16_t* title, bool pump = true) {
    std::promise<HWND> made;
    auto result = made.get_future();
    thread_ = std::thread([&made, title, pump, this] {
      HWND hwnd = CreateWindowExW(0, u"RavoTestClass", title, WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
      tid_ = GetCurrentThreadId();
      made.set_value(hwnd);
      if (!pump) {
        while (!stop_) std::this_thread::sleep_for(5ms);
        return;
      }
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    });
    hwnd_ = result.get();
  }
  ~PumpThread() {
    stop_ = true;
    PostThreadMessageW(tid_, WM_QUIT, 0, 0);
    thread_.join();
  }
  HWND hwnd() const { return hwnd_; }
  DWORD tid() const { return tid_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<DWORD> tid_{0};
  HWND hwnd_ = nullptr;
  std::thread thread_;
};

TEST_F(WindowTest, QueueServesSentThenPostedThenQuitThenTimers) {
  HWND hwnd = Create(u"order");
  ASSERT_NE(hwnd, nullptr);
  ASSERT_TRUE(PostMessageW(hwnd, WM_APP + 1, 1, 0));
  ASSERT_TRUE(PostMessageW(hwnd, WM_APP + 2, 2, 0));
  ASSERT_TRUE(SetTimer(hwnd, 10, 10, nullptr));
  std::this_thread::sleep_for(20ms);  // the timer is due before anything is read
  PostQuitMessage(3);
  MSG msg;
  ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), 1);
  EXPECT_EQ(msg.message, WM_APP + 1u);
  ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), 1);
  EXPECT_EQ(msg.message, WM_APP + 2u);
  EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), 0);
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 3u);
  ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), 1);
  EXPECT_EQ(msg.message, WM_TIMER);
  EXPECT_EQ(msg.wParam, 10u);
  EXPECT_TRUE(KillTimer(hwnd, 10));
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_TRUE(DestroyWindow(hwnd));
  EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), 0);  // WM_DESTROY posted the quit message
  EXPECT_EQ(msg.wParam, 7u);
}

TEST_F(WindowTest, PeekHonoursFiltersAndNoRemove) {
  HWND hwnd = Create(u"peek");
  PostMessageW(hwnd, WM_APP + 5, 0, 0);
  PostMessageW(nullptr, WM_APP + 6, 0, 0);  // a thread message
  MSG msg;
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_APP + 6, WM_APP + 6, PM_NOREMOVE));
  EXPECT_EQ(msg.hwnd, nullptr);
  ASSERT_TRUE(PeekMessageW(&msg, hwnd, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_APP + 5u);
  EXPECT_FALSE(PeekMessageW(&msg, hwnd, 0, 0, PM_REMOVE));
  ASSERT_TRUE(PeekMessageW(&msg, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_APP + 6u);
  DestroyWindow(hwnd);
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
}

TEST_F(WindowTest, CloseGoesThroughDefaultProcedureToQuit) {
  HWND hwnd = Create(u"close");
  ASSERT_TRUE(PostMessageW(hwnd, WM_CLOSE, 0, 0));
  MSG msg;
  int loops = 0;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    DispatchMessageW(&msg);
    ++loops;
  }
  EXPECT_EQ(loops, 1);
  EXPECT_EQ(msg.wParam, 7u);
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_FALSE(PostMessageW(hwnd, WM_APP, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

std::atomic<int> g_timerCalls{0};
void TimerProc(HWND, UINT msg, UINT_PTR id, DWORD) {
  if (msg == WM_TIMER && id == 10) ++g_timerCalls;
}

TEST_F(WindowTest, TimerProcedureRunsThroughDispatch) {
  HWND hwnd = Create(u"timer");
  g_timerCalls = 0;
  ASSERT_EQ(SetTimer(hwnd, 10, 10, TimerProc), 10u);
  MSG msg;
  while (g_timerCalls < 3 && GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  EXPECT_EQ(g_timerCalls, 3);
  EXPECT_TRUE(TakeSeen().empty());  // the window procedure never saw WM_TIMER
  EXPECT_TRUE(KillTimer(hwnd, 10));
  EXPECT_FALSE(KillTimer(hwnd, 10));
  DestroyWindow(hwnd);
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
}

TEST_F(WindowTest, SendFromAnotherThreadRunsOnOwnerThread) {
  PumpThread owner(u"owner");
  EXPECT_EQ(SendMessageW(owner.hwnd(), WM_APP + 1, 41, 0), 42);
  DWORD_PTR result = 0;
  EXPECT_TRUE(SendMessageTimeoutW(owner.hwnd(), WM_APP + 2, 9, 0, SMTO_ABORTIFHUNG | SMTO_NOTIMEOUTIFNOTHUNG, 1000,
                                  &result));
  EXPECT_EQ(result, 10u);
  auto seen = TakeSeen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].threadId, owner.tid());
  EXPECT_NE(seen[0].threadId, GetCurrentThreadId());
}

TEST_F(WindowTest, SlowHandlerOfPumpingThreadOutlastsTheTimeOut) {
  // A threshold far above the handler's time, so that a handler slowed down by
  // a loaded machine still does not count as hung.
  SetHungThreshold(test::LimitMilliseconds(5000ms));
  PumpThread owner(u"slow");
  // Longer than the time-out, shorter than the hung threshold; stretched with
  // them, so that the sender of the second call wakes at its time-out before
  // the handler is done even on a loaded machine.
  g_handlerDelayMs = static_cast<int>(test::Limit(150ms).count());
  DWORD_PTR result = 0;
  EXPECT_TRUE(SendMessageTimeoutW(owner.hwnd(), WM_APP + 1, 1, 0, SMTO_ABORTIFHUNG | SMTO_NOTIMEOUTIFNOTHUNG, 50,
                                  &result));
  EXPECT_EQ(result, 2u);
  // Without the waiver the same call gives up after its time-out.
  EXPECT_FALSE(SendMessageTimeoutW(owner.hwnd(), WM_APP + 1, 1, 0, SMTO_NORMAL, 50, &result));
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
}

TEST_F(WindowTest, ThreadThatStopsPumpingIsHung) {
  // The owner's hung clock starts when its queue is made, with its window.
  auto start = std::chrono::steady_clock::now();
  PumpThread owner(u"stuck", /*pump=*/false);
  DWORD_PTR result = 0;
  // Not hung yet: waits past the time-out until the threshold (300 ms) is reached.
  EXPECT_FALSE(SendMessageTimeoutW(owner.hwnd(), WM_APP + 1, 1, 0, SMTO_ABORTIFHUNG | SMTO_NOTIMEOUTIFNOTHUNG, 50,
                                   &result));
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_TRUE(IsHungAppWindow(owner.hwnd()));
  // Hung: SMTO_ABORTIFHUNG gives up at once, even with a long time-out.
  start = std::chrono::steady_clock::now();
  const auto longTimeOut = test::Limit(60s);
  EXPECT_FALSE(SendMessageTimeoutW(owner.hwnd(), WM_APP + 1, 1, 0, SMTO_ABORTIFHUNG,
                                   static_cast<UINT>(longTimeOut.count()), &result));
  EXPECT_LT(std::chrono::steady_clock::now() - start, longTimeOut / 2);
  EXPECT_TRUE(TakeSeen().empty());
}

TEST_F(WindowTest, OwnerThreadEndingReleasesSendersAndWindows) {
  HWND hwnd = nullptr;
  std::future<LRESULT> pending;
  {
    PumpThread owner(u"short-lived", /*pump=*/false);
    hwnd = owner.hwnd();
    pending = std::async(std::launch::async, [hwnd] { return SendMessageW(hwnd, WM_APP + 1, 1, 0); });
    ASSERT_TRUE(test::WaitUntil([hwnd] { return SentMessagesWaiting(hwnd) == 1; })) << "the sender waits";
  }
  EXPECT_EQ(pending.get(), 0);  // released, not left waiting for a thread that is gone
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(FindWindowW(u"RavoTestClass", u"short-lived"), nullptr);
}

TEST_F(WindowTest, OnlyTheOwnerThreadDestroysAWindow) {
  PumpThread owner(u"mine");
  EXPECT_FALSE(DestroyWindow(owner.hwnd()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(IsWindow(owner.hwnd()));
}

TEST_F(WindowTest, FindsHiddenTopLevelWindowsByClassAndExactTitle) {
  HWND a = Create(u"Alpha");
  HWND b = Create(u"Beta");
  EXPECT_FALSE(IsWindowVisible(a));
  EXPECT_EQ(FindWindowW(u"RAVOTESTCLASS", u"Alpha"), a);
  EXPECT_EQ(FindWindowW(u"ravotestclass", u"Beta"), b);
  EXPECT_EQ(FindWindowW(u"ravotestclass", u"alpha"), nullptr);  // titles are exact
  EXPECT_EQ(FindWindowW(u"OtherClass", nullptr), nullptr);
  HWND first = FindWindowExW(nullptr, nullptr, u"RavoTestClass", nullptr);
  HWND second = FindWindowExW(nullptr, first, u"RavoTestClass", nullptr);
  EXPECT_NE(first, nullptr);
  EXPECT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(FindWindowExW(nullptr, second, u"RavoTestClass", nullptr), nullptr);
  EXPECT_TRUE(SetWindowTextW(a, u"Gamma"));
  EXPECT_EQ(GetWindowTextW(a), u"Gamma");
  EXPECT_EQ(FindWindowW(u"ravotestclass", u"Gamma"), a);
  EXPECT_EQ(FindWindowW(u"ravotestclass", u"Alpha"), nullptr);
  DestroyWindow(a);
  DestroyWindow(b);
  EXPECT_EQ(FindWindowW(u"ravotestclass", nullptr), nullptr);
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
}

TEST_F(WindowTest, SkipsRecordsOfDeadOwners) {
  // A record left behind by a process that is gone (no listener answers).
  test::WriteFile(machine() / "windows" / "999999-1.rec",
                  R"({"hwnd":"4294963001032705","pid":999999,"tid":1,"class":[90],"title":[],"created":1})");
  EXPECT_EQ(FindWindowW(u"Z", nullptr), nullptr);
}

// A listener socket file at `path`; `listening` false leaves it as a process
// that ended without closing would (connections are refused). Returns the
// descriptor of a listening one, to be closed by the caller.
int PlaceSocket(const std::filesystem::path& path, bool listening) {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  if (listening) {
    // Nothing accepts: room for every liveness probe a test makes.
    EXPECT_EQ(::listen(fd, SOMAXCONN), 0);
    return fd;
  }
  ::close(fd);
  return -1;
}

void PlaceRecord(const std::filesystem::path& windows, DWORD pid) {
  const auto hwnd = (static_cast<std::uint64_t>(pid) << 32) | 1;
  test::WriteFile(windows / (std::to_string(pid) + "-1.rec"),
                  R"({"hwnd":")" + std::to_string(hwnd) + R"(","pid":)" + std::to_string(pid) +
                      R"(,"tid":1,"class":[90],"title":[],"created":1})");
}

// Records are read through the bounded reader: one grown past any real
// record's size (valid JSON, padded) or a FIFO in a record's place is
// skipped, without a wait, and a damaged file is noted.
TEST_F(WindowTest, SkipsRecordsThatAreNoSmallRegularFiles) {
  namespace fs = std::filesystem;
  const fs::path windows = machine() / "windows";
  const HWND own = Create(u"listening");  // makes the folder as the layer does
  ASSERT_NE(own, nullptr);
  const int live = PlaceSocket(windows / "999995.sock", true);
  const auto hwnd = reinterpret_cast<HWND>((std::uintptr_t{999995} << 32) | 1);
  const std::string record = R"({"hwnd":")" + std::to_string(reinterpret_cast<std::uintptr_t>(hwnd)) +
                             R"(","pid":999995,"tid":1,"class":[90],"title":[65],"created":1})";
  const fs::path file = windows / "999995-1.rec";
  test::WriteFile(file, record);
  ASSERT_EQ(FindWindowW(u"Z", u"A"), hwnd) << "a record of a live owner is found";

  test::NotesCollector notes;
  test::WriteFile(file, record + std::string(2 << 20, ' '));
  EXPECT_EQ(FindWindowW(u"Z", u"A"), nullptr);
  EXPECT_EQ(GetWindowTextW(hwnd), u"");
  EXPECT_TRUE(notes.Has("999995-1.rec")) << "the oversized record is noted";

  // Deep nesting within the size bound would overflow the stack on the
  // first copy of the parsed record: refused before parsing, and noted.
  test::NotesCollector deepNotes;
  test::WriteFile(file, record.substr(0, record.size() - 1) + R"(,"x":)" + std::string(100000, '[') +
                            std::string(100000, ']') + "}");
  EXPECT_EQ(FindWindowW(u"Z", u"A"), nullptr);
  EXPECT_TRUE(deepNotes.Has("999995-1.rec")) << "the deep record is noted";

  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(FindWindowW(u"Z", u"A"), nullptr);
  EXPECT_EQ(GetWindowThreadProcessId(hwnd, nullptr), 0u);
  ::close(live);
  DestroyWindow(own);
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
}

TEST_F(WindowTest, TheNextProcessRemovesWhatEndedProcessesLeft) {
  namespace fs = std::filesystem;
  const fs::path windows = machine() / "windows";
  fs::create_directory(windows, machine());
  const int live = PlaceSocket(windows / "999997.sock", true);
  PlaceRecord(windows, 999997);
  // Starting this process's listener sweeps the sockets nobody listens on.
  PlaceSocket(windows / "999998.sock", false);
  HWND own = Create(u"sweeper");
  ASSERT_NE(own, nullptr);
  EXPECT_FALSE(fs::exists(windows / "999998.sock"));
  // A scan of the records removes an ended owner's records with its socket.
  PlaceSocket(windows / "999996.sock", false);
  PlaceRecord(windows, 999996);
  EXPECT_EQ(FindWindowW(u"nothing of this class", nullptr), nullptr);
  EXPECT_FALSE(fs::exists(windows / "999996.sock"));
  EXPECT_FALSE(fs::exists(windows / "999996-1.rec"));
  // A listener that still runs keeps everything.
  EXPECT_TRUE(fs::exists(windows / "999997.sock"));
  EXPECT_TRUE(fs::exists(windows / "999997-1.rec"));
  EXPECT_TRUE(fs::exists(windows / (std::to_string(::getpid()) + ".sock")));
  ::close(live);
  DestroyWindow(own);
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
}

// Every top-level window that the record scan finds, newest first. The walk
// stops after sixteen windows, more than any test makes, so that two records
// of one window cannot make it go round for ever.
std::vector<HWND> AllTopLevelWindows() {
  std::vector<HWND> all;
  for (HWND h = FindWindowExW(nullptr, nullptr, nullptr, nullptr); h && all.size() < 16;
       h = FindWindowExW(nullptr, h, nullptr, nullptr)) {
    all.push_back(h);
  }
  return all;
}

HWND ForeignWindow(std::uint32_t id) { return reinterpret_cast<HWND>((std::uintptr_t{999995} << 32) | id); }

// A record is taken whole or not at all: every field as the layer's own
// writer writes it, for the window its file is named after. Anything less is
// no window for any call that reads records, and is noted with its file.
TEST_F(WindowTest, RefusesRecordsWithAFieldMissingOrOutOfRange) {
  namespace fs = std::filesystem;
  using nlohmann::json;
  const fs::path windows = machine() / "windows";
  const HWND own = Create(u"listening");
  ASSERT_NE(own, nullptr);
  const int live = PlaceSocket(windows / "999995.sock", true);  // the records' owner runs
  const auto handleText = [](HWND hwnd) { return std::to_string(reinterpret_cast<std::uintptr_t>(hwnd)); };
  const auto record = [&](std::uint32_t id) {
    return json{{"hwnd", handleText(ForeignWindow(id))}, {"pid", 999995}, {"tid", 4242},
                {"class", json::array({90})}, {"title", json::array({65, 0xD83D, 0xDE00, 0xFFFF})}, {"created", 1}};
  };
  const auto file = [&](std::uint32_t id) { return windows / ("999995-" + std::to_string(id) + ".rec"); };

  // The fields whole: unpaired or not, any unit but NUL is window text.
  test::WriteFile(file(1), record(1).dump());
  EXPECT_EQ(GetWindowTextW(ForeignWindow(1)), u"A\xD83D\xDE00\xFFFF");
  DWORD pid = 0;
  EXPECT_EQ(GetWindowThreadProcessId(ForeignWindow(1), &pid), 4242u);
  EXPECT_EQ(pid, 999995u);
  EXPECT_EQ(AllTopLevelWindows(), (std::vector<HWND>{own, ForeignWindow(1)}));  // newest first
  fs::remove(file(1));

  struct Case {
    const char* what;
    std::uint32_t id;  // of the window the file is named after
    std::function<void(json&)> change;
  };
  const Case cases[] = {
      {"thread id 0", 2, [](json& r) { r["tid"] = 0; }},
      {"no thread id", 3, [](json& r) { r.erase("tid"); }},
      {"process id 0", 4, [](json& r) { r["pid"] = 0; }},
      {"another process's id", 5, [](json& r) { r["pid"] = 999994; }},
      {"window id 0", 0, [](json&) {}},
      {"the record of another window", 6, [&](json& r) { r["hwnd"] = handleText(ForeignWindow(99)); }},
      {"a handle beyond 64 bits", 7, [](json& r) { r["hwnd"] = "18446744073709551616"; }},
      {"an empty class name", 8, [](json& r) { r["class"] = json::array(); }},
      {"NUL inside the class name", 9, [](json& r) { r["class"] = json::array({90, 0, 90}); }},
      {"NUL inside the title", 10, [](json& r) { r["title"] = json::array({65, 0, 66}); }},
      {"a title ending in NUL", 11, [](json& r) { r["title"] = json::array({65, 0xD83D, 0xDE00, 0xFFFF, 0}); }},
      {"a title as text", 12, [](json& r) { r["title"] = "A"; }},
      {"created 0", 13, [](json& r) { r["created"] = 0; }},
      {"no creation time", 14, [](json& r) { r.erase("created"); }},
      {"not an object", 15, [](json& r) { r = json::array({r}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::NotesCollector notes;
    json r = record(c.id);
    c.change(r);
    test::WriteFile(file(c.id), r.dump());
    const HWND hwnd = ForeignWindow(c.id);
    EXPECT_EQ(GetWindowTextW(hwnd), u"");
    pid = 1;
    EXPECT_EQ(GetWindowThreadProcessId(hwnd, &pid), 0u);
    EXPECT_EQ(pid, 0u);
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_EQ(AllTopLevelWindows(), std::vector<HWND>{own});
    EXPECT_EQ(notes.Count(file(c.id).filename().string() + "\": not a window record: "), 1u);
    fs::remove(file(c.id));
  }
  ::close(live);
  DestroyWindow(own);
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
}

// Something in a record's place that cannot be read as one is noted when the
// first scan meets it, naming the file and why, and not again at later scans.
TEST_F(WindowTest, NotesAFileInARecordsPlaceOnceNotAtEveryScan) {
  namespace fs = std::filesystem;
  const fs::path windows = machine() / "windows";
  const HWND own = Create(u"listening");
  ASSERT_NE(own, nullptr);
  const int live = PlaceSocket(windows / "999995.sock", true);
  const std::string valid = R"({"hwnd":")" + std::to_string(reinterpret_cast<std::uintptr_t>(ForeignWindow(1))) +
                            R"(","pid":999995,"tid":1,"class":[90],"title":[65],"created":1})";
  test::WriteFile(temp() / "elsewhere.rec", valid);
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> place;
    const char* why;
  };
  std::vector<Case> cases = {
      {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, "not a regular file"},
      {"a link to a record", [&](const fs::path& f) { fs::create_symlink(temp() / "elsewhere.rec", f); },
       "not a regular file"},
      {"a folder", [](const fs::path& f) { fs::create_directory(f); }, "not a regular file"},
      {"a record grown too large", [&](const fs::path& f) { test::WriteFile(f, valid + std::string(1 << 20, ' ')); },
       "too large"},
  };
  if (::geteuid() == 0) {
    cases.push_back({"another user's record",
                     [&](const fs::path& f) {
                       test::WriteFile(f, valid);
                       ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
                     },
                     "it belongs to another user"});
  }
  for (std::uint32_t id = 1; id <= cases.size(); ++id) {
    const Case& c = cases[id - 1];
    SCOPED_TRACE(c.what);
    const fs::path file = windows / ("999995-" + std::to_string(id) + ".rec");
    test::NotesCollector notes;
    c.place(file);
    for (int scan = 0; scan < 3; ++scan) {
      EXPECT_EQ(AllTopLevelWindows(), std::vector<HWND>{own});
      EXPECT_EQ(GetWindowTextW(ForeignWindow(id)), u"");
    }
    EXPECT_EQ(notes.Count("Ignoring damaged file \"" + file.string() + "\": " + c.why), 1u);
    EXPECT_EQ(notes.Count(file.filename().string()), 1u) << "one note for the file, at the first scan";
    std::error_code ec;
    fs::remove_all(file, ec);
  }
  ::close(live);
  DestroyWindow(own);
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
}

// A sender in another process, played by a thread that writes the layer's
// frames to this process's listener: one WM_COPYDATA send of `bytes` to
// `hwnd`. The reply, or nullopt when none came.
std::optional<test::WindowReply> SendCopyDataFrame(const std::filesystem::path& machine, HWND hwnd,
                                                   const std::string& bytes, std::uint32_t timeoutMs,
                                                   bool infinite = false) {
  test::WindowRequest request;
  request.kind = 2;
  request.hwnd = hwnd;
  request.msg = WM_COPYDATA;
  request.timeoutMs = timeoutMs;
  request.infinite = infinite;
  request.hasCopyData = true;
  request.copyDataBytes = static_cast<std::uint32_t>(bytes.size());
  const int fd = test::ConnectToWindowListener(machine, static_cast<std::uint32_t>(::getpid()));
  if (fd < 0) return std::nullopt;
  auto reply = test::ExchangeWindowRequest(fd, request, bytes, test::Limit(30s));
  ::close(fd);
  return reply;
}

// A send that another process gives up on may leave its carried bytes with
// a procedure that still reads them; otherwise they are released by the time
// the send is answered, whichever way it went: the time-out elapsed while its
// procedure ran, or before the window took the message (the send is
// cancelled, as on Windows), or the procedure ran and returned. So once a
// sender has its answer, at most the copy a procedure is reading is left,
// and none after a send that succeeded; none at all once the window and the
// listener have ended after many such sends at once.
TEST_F(WindowTest, EveryCarriedCopyIsReleasedByTheTimeItsSendIsAnswered) {
  const std::string bytes(64 * 1024, '\x5A');
  std::optional<PumpThread> window;
  window.emplace(u"busy reader");
  struct OpenGateFirst {
    ~OpenGateFirst() { SetCopyGate(false); }  // before the window's thread is ended
  } openGateFirst;
  for (int cycle = 0; cycle < 100; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    // The window's procedure holds on to the first copy until both short
    // sends are answered: the first gives up while its procedure runs, the
    // second before the window can take it.
    SetCopyGate(true);
    for (int i = 0; i < 2; ++i) {
      const auto reply = SendCopyDataFrame(machine(), window->hwnd(), bytes, 1);
      ASSERT_TRUE(reply);
      EXPECT_FALSE(reply->ok);
      EXPECT_EQ(reply->error, ERROR_TIMEOUT);
      ASSERT_LE(window_detail::LiveCarriedCopies(), 1u) << "more than the copy the procedure reads";
    }
    SetCopyGate(false);
    const auto reply = SendCopyDataFrame(machine(), window->hwnd(), bytes, test::LimitMilliseconds(10s));
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ok);
    EXPECT_EQ(reply->result, 64 * 1024 * 0x5A);
    ASSERT_EQ(window_detail::LiveCarriedCopies(), 0u) << "a copy outlived its answered send";
  }

  // Many senders at once with time-outs of 1 to 4 ms to a window that takes
  // 2 ms over each copy; then the window's thread and the listener end.
  g_handlerDelayMs = 2;
  std::vector<std::thread> senders;
  std::atomic<int> answered{0};
  for (int i = 0; i < 8; ++i) {
    senders.emplace_back([&, i] {
      for (int k = 0; k < 25; ++k) {
        if (SendCopyDataFrame(machine(), window->hwnd(), bytes, 1 + (i + k) % 4)) ++answered;
      }
    });
  }
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(answered, 8 * 25);
  window.reset();
  window_detail::StopWindowServer();
  EXPECT_EQ(window_detail::LiveCarriedCopies(), 0u);
}

// Sends still waiting for their window when its thread ends, or when the
// listener stops, are answered as failed and leave no copy behind.
TEST_F(WindowTest, CarriedCopiesOfWaitingSendsAreReleasedWhenTheWindowOrTheListenerEnds) {
  const std::string bytes(40 * 1024, '\x01');
  for (const bool listenerStops : {false, true}) {
    SCOPED_TRACE(listenerStops ? "the listener stops" : "the window's thread ends");
    std::vector<std::future<std::optional<test::WindowReply>>> replies;
    std::optional<PumpThread> stuck;  // ends before the replies are awaited, even on a failed assertion
    stuck.emplace(u"never reads", /*pump=*/false);
    const HWND hwnd = stuck->hwnd();
    for (int i = 0; i < 6; ++i) {
      replies.push_back(std::async(std::launch::async, [&, i] {
        return SendCopyDataFrame(machine(), hwnd, bytes, test::LimitMilliseconds(60s), /*infinite=*/i % 2 == 1);
      }));
    }
    ASSERT_TRUE(test::WaitUntil([hwnd] { return SentMessagesWaiting(hwnd) == 6; }));
    EXPECT_EQ(window_detail::LiveCarriedCopies(), 6u);
    if (listenerStops) {
      window_detail::StopWindowServer();  // joins the workers that served them
    } else {
      stuck.reset();
    }
    for (auto& reply : replies) {
      const auto answer = reply.get();
      ASSERT_TRUE(answer);
      EXPECT_FALSE(answer->ok);
      EXPECT_EQ(answer->error, listenerStops ? ERROR_TIMEOUT : ERROR_INVALID_WINDOW_HANDLE);
    }
    EXPECT_EQ(window_detail::LiveCarriedCopies(), 0u);
  }
}

// Carried bytes go with a sent WM_COPYDATA only: with any other message the
// procedure would be handed a pointer into this process where it expects a
// number. Such a request is refused before any window sees it.
TEST_F(WindowTest, RefusesCarriedBytesWithAnythingButASentCopyData) {
  PumpThread window(u"reader");
  const struct {
    const char* what;
    std::uint32_t kind;
    UINT msg;
  } cases[] = {{"a sent WM_APP", 2, WM_APP + 1}, {"a posted WM_APP", 1, WM_APP + 1}, {"a hung probe", 3, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::WindowRequest request;
    request.kind = c.kind;
    request.hwnd = window.hwnd();
    request.msg = c.msg;
    request.hasCopyData = true;
    request.copyDataBytes = 8;
    const int fd = test::ConnectToWindowListener(machine(), static_cast<std::uint32_t>(::getpid()));
    ASSERT_GE(fd, 0);
    const auto reply = test::ExchangeWindowRequest(fd, request, "12345678", test::Limit(10s));
    ::close(fd);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->error, ERROR_INVALID_PARAMETER);
  }
  // A message of this thread's behind them: the window has had every chance to see them.
  EXPECT_EQ(SendMessageW(window.hwnd(), WM_APP + 2, 0, 0), 1);
  const auto seen = TakeSeen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].msg, WM_APP + 2u);
  EXPECT_EQ(window_detail::LiveCarriedCopies(), 0u);
}

// A request announcing more WM_COPYDATA than one message may carry is
// dropped unanswered and noted with its size and the limit. Each such note is
// new to the process's notes, so only the first few are made.
TEST_F(WindowTest, NotesRequestsDroppedForAnnouncingMoreThanOneMessageCarries) {
  const HWND own = Create(u"listening");
  ASSERT_NE(own, nullptr);
  test::NotesCollector notes;
  test::WindowRequest request;
  request.kind = 2;
  request.hwnd = own;
  request.msg = WM_COPYDATA;
  request.hasCopyData = true;
  for (std::uint32_t over = 1; over <= 40; ++over) {
    request.copyDataBytes = kMaxCopyDataBytes + over;
    const int fd = test::ConnectToWindowListener(machine(), static_cast<std::uint32_t>(::getpid()));
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(test::ExchangeWindowRequest(fd, request, "", test::Limit(10s))) << "dropped without an answer";
    ::close(fd);
  }
  EXPECT_EQ(notes.Count("Window messages: a request was dropped: its 16777217 bytes pass the 16 MiB one message "
                        "may carry"),
            1u);
  EXPECT_EQ(notes.Count("bytes pass the 16 MiB one message may carry"), 16u);
  EXPECT_EQ(notes.Count("Window messages: further requests dropped for their size are not noted"), 1u);
  // The listener goes on serving.
  request = test::WindowRequest{};
  request.hwnd = own;
  request.msg = WM_APP + 1;
  const int fd = test::ConnectToWindowListener(machine(), static_cast<std::uint32_t>(::getpid()));
  ASSERT_GE(fd, 0);
  const auto reply = test::ExchangeWindowRequest(fd, request, "", test::Limit(10s));
  ::close(fd);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ok);
  DestroyWindow(own);
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
}

}  // namespace
}  // namespace ravo::platform

namespace ravo::platform {
namespace {

TEST_F(WindowTest, StandardControlsKeepTheirState) {
  HWND parent = Create(u"controls");
  HWND bar = CreateWindowExW(0, u"msctls_progress32", nullptr, WS_CHILD | PBS_SMOOTH, 0, 0, 160, 8, parent, nullptr,
                             nullptr, nullptr);
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(SendMessageW(bar, PBM_SETRANGE, 0, (1000 << 16) | 0), (100 << 16) | 0);
  EXPECT_EQ(SendMessageW(bar, PBM_SETPOS, 250, 0), 0);
  EXPECT_EQ(SendMessageW(bar, PBM_SETPOS, 2000, 0), 250);  // clamped to the range
  EXPECT_EQ(SendMessageW(bar, PBM_GETPOS, 0, 0), 1000);
  EXPECT_EQ(SendMessageW(bar, PBM_SETBARCOLOR, 0, 0xFFFFFF), 0xFF000000);
  EXPECT_EQ(SendMessageW(bar, PBM_SETBARCOLOR, 0, 0x404040), 0xFFFFFF);
  HWND text = CreateWindowExW(0, u"STATIC", u"loading", WS_CHILD | WS_VISIBLE | SS_CENTER, 0, 314, 640, 24, parent,
                              nullptr, nullptr, nullptr);
  EXPECT_EQ(GetWindowTextW(text), u"loading");
  EXPECT_TRUE(SetWindowTextW(text, u"done"));
  EXPECT_EQ(GetWindowTextW(text), u"done");
  EXPECT_FALSE(IsWindowVisible(text));  // its parent is hidden
  ShowWindow(parent, SW_SHOW);
  EXPECT_TRUE(IsWindowVisible(text));
  HWND radio = CreateWindowExW(0, u"Button", u"x64", WS_CHILD | BS_AUTORADIOBUTTON, 0, 0, 10, 10, parent,
                               reinterpret_cast<HMENU>(200), nullptr, nullptr);
  EXPECT_EQ(GetWindowLongPtrW(radio, GWLP_ID), 200);
  EXPECT_EQ(SendMessageW(radio, BM_GETCHECK, 0, 0), 0);
  SendMessageW(radio, BM_SETCHECK, BST_CHECKED, 0);
  EXPECT_EQ(SendMessageW(radio, BM_GETCHECK, 0, 0), 1);
  EXPECT_EQ(FindWindowExW(parent, nullptr, u"button", nullptr), radio);
  EXPECT_EQ(FindWindowW(u"Static", nullptr), nullptr);  // children are not top-level
  DestroyWindow(parent);
  EXPECT_FALSE(IsWindow(bar));
  EXPECT_FALSE(IsWindow(radio));
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
}

// Subclassing, as the splash window does with its progress bar.
WNDPROC g_baseProc = nullptr;
LRESULT NoFrameProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_NCPAINT) return 42;
  return CallWindowProcW(g_baseProc, hwnd, msg, wParam, lParam);
}

TEST_F(WindowTest, SubclassedControlFallsBackToItsOwnProcedure) {
  HWND parent = Create(u"subclass");
  HWND bar = CreateWindowExW(0, u"msctls_progress32", nullptr, WS_CHILD, 0, 0, 1, 1, parent, nullptr, nullptr, nullptr);
  g_baseProc = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(bar, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(NoFrameProc)));
  ASSERT_NE(g_baseProc, nullptr);
  EXPECT_EQ(SendMessageW(bar, WM_NCPAINT, 0, 0), 42);
  SendMessageW(bar, PBM_SETPOS, 30, 0);
  EXPECT_EQ(SendMessageW(bar, PBM_GETPOS, 0, 0), 30);
  DestroyWindow(parent);
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
}

}  // namespace
}  // namespace ravo::platform
