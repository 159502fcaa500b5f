// Window messages between processes, with the fake launcher as the peer.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/window.h"
#include "support/fake_crash_agent.h"
#include "support/fake_launcher.h"
#include "support/other_user.h"
#include "support/test_machine.h"
#include "support/test_time.h"
#include "support/window_frame.h"

namespace ravo::platform {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeLauncher;

constexpr UINT kUpdateReady = WM_APP + 11;
constexpr UINT kCheckFailed = WM_APP + 104;
constexpr UINT kSmto = SMTO_ABORTIFHUNG | SMTO_NOTIMEOUTIFNOTHUNG;

class WindowProcessTest : public test::MachineTest {
 protected:
  std::unique_ptr<FakeLauncher> Start(json script = json::object(), std::vector<std::string> args = {"Steam", "480"},
                                      std::vector<std::pair<std::string, std::string>> env = {}) {
    return std::make_unique<FakeLauncher>(temp() / "launcher", std::move(script), args, std::filesystem::path{},
                                          env);
  }
};

TEST_F(WindowProcessTest, FindsHiddenWindowOfAnotherProcessByClassAndTitle) {
  auto launcher = Start({{"title", "RAVO Launcher"}});
  HWND hwnd = FindWindowW(u"RAVOWNDCLASSSTEAM", u"RAVO Launcher");
  ASSERT_NE(hwnd, nullptr);
  EXPECT_EQ(hwnd, launcher->Window());
  EXPECT_EQ(FindWindowW(u"ravowndclassSteam", u"RAVO launcher"), nullptr);
  EXPECT_EQ(FindWindowW(u"ravowndclassEpic", nullptr), nullptr);
  EXPECT_EQ(GetWindowTextW(hwnd), u"RAVO Launcher");
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  EXPECT_EQ(static_cast<int>(pid), launcher->pid());
  EXPECT_TRUE(IsWindow(hwnd));
  // A crashed owner leaves its record behind; it is skipped.
  launcher->Kill();
  launcher->Wait();
  EXPECT_EQ(FindWindowW(u"ravowndclassSteam", nullptr), nullptr);
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_FALSE(PostMessageW(hwnd, kCheckFailed, 0, 0));
}

TEST_F(WindowProcessTest, PostedAndSentMessagesArriveWithTheirParameters) {
  auto launcher = Start();
  HWND hwnd = launcher->Window();
  DWORD_PTR result = 99;
  ASSERT_TRUE(SendMessageTimeoutW(hwnd, kUpdateReady, 0x00030004, 0x00010002, kSmto, 1000, &result));
  EXPECT_EQ(result, 0u);
  ASSERT_TRUE(PostMessageW(hwnd, kCheckFailed, 5, -6));
  ASSERT_FALSE(launcher->WaitFor([](const json& l) { return l.value("msg", 0u) == kCheckFailed; }).is_null());
  auto ready = launcher->Messages(kUpdateReady);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0]["wparam"], 0x00030004u);
  EXPECT_EQ(ready[0]["lparam"], 0x00010002);
  auto failed = launcher->Messages(kCheckFailed);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["wparam"], 5u);
  EXPECT_EQ(failed[0]["lparam"], -6);
  EXPECT_FALSE(PostMessageW(hwnd, WM_COPYDATA, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_MESSAGE_SYNC_ONLY);
}

TEST_F(WindowProcessTest, CopyDataBytesArriveExactly) {
  auto launcher = Start();
  std::vector<unsigned char> big(200 * 1024);  // several packets
  std::mt19937 random(7);
  for (auto& b : big) b = static_cast<unsigned char>(random());
  const unsigned char small[] = {0x00, 0x01, 0xFF, 0x10, 0x00};
  struct Case {
    const void* data;
    DWORD size;
  } cases[] = {{small, sizeof small}, {nullptr, 0}, {big.data(), static_cast<DWORD>(big.size())}};
  std::uintptr_t tag = 0x12481025;
  for (const auto& c : cases) {
    COPYDATASTRUCT cds;
    cds.dwData = tag;
    cds.cbData = c.size;
    cds.lpData = c.data;
    DWORD_PTR result = 0;
    ASSERT_TRUE(SendMessageTimeoutW(launcher->Window(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_NORMAL,
                                    5000, &result));
    EXPECT_EQ(result, 1u);
    ++tag;
  }
  auto copies = launcher->Messages(WM_COPYDATA);
  ASSERT_EQ(copies.size(), 3u);
  auto hex = [](const void* data, std::size_t size) {
    std::string out;
    char buf[3];
    for (std::size_t i = 0; i < size; ++i) {
      std::snprintf(buf, sizeof buf, "%02x", static_cast<const unsigned char*>(data)[i]);
      out += buf;
    }
    return out;
  };
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(copies[i]["copydata"]["tag"], 0x12481025u + i);
    EXPECT_EQ(copies[i]["copydata"]["size"], cases[i].size);
    EXPECT_EQ(copies[i]["copydata"]["hex"], hex(cases[i].data, cases[i].size)) << "case " << i;
  }
}

TEST_F(WindowProcessTest, SlowHandlerOfPumpingPeerStillSucceeds) {
  // The handler takes longer than the time-out but far less than the hung
  // threshold (even on a loaded machine), so the waiver of
  // SMTO_NOTIMEOUTIFNOTHUNG keeps the call going.
  auto launcher = Start({{"delay_ms", {{std::to_string(kUpdateReady), 400}}}}, {"Steam", "480"},
                        {{"RAVO_HUNG_THRESHOLD_MS", std::to_string(test::LimitMilliseconds(10s))}});
  DWORD_PTR result = 0;
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(SendMessageTimeoutW(launcher->Window(), kUpdateReady, 1, 2, kSmto, 100, &result));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 380ms);
  EXPECT_FALSE(IsHungAppWindow(launcher->Window()));
}

TEST_F(WindowProcessTest, PeerThatStopsPumpingFailsAtTheHungThreshold) {
  auto launcher = Start(json::object(), {"Steam", "480"}, {{"RAVO_HUNG_THRESHOLD_MS", "500"}});
  // The peer's hung clock starts when it takes the cue, after this moment.
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(PostMessageW(launcher->Window(), test::kFakeLauncherStopPumping, 0, 0));
  ASSERT_FALSE(launcher->WaitFor([](const json& l) { return l.value("event", "") == "stop_pumping"; }).is_null());
  DWORD_PTR result = 0;
  EXPECT_FALSE(SendMessageTimeoutW(launcher->Window(), kUpdateReady, 1, 2, kSmto, 100, &result));
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 400ms);  // not before the peer has been silent for the threshold
  EXPECT_LT(waited, test::Limit(5s));
  EXPECT_TRUE(IsHungAppWindow(launcher->Window()));
  // Once hung, SMTO_ABORTIFHUNG fails without waiting at all.
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(SendMessageTimeoutW(launcher->Window(), kUpdateReady, 1, 2, SMTO_ABORTIFHUNG,
                                   test::LimitMilliseconds(30s), &result));
  EXPECT_LT(std::chrono::steady_clock::now() - start, test::Limit(5s));
  EXPECT_TRUE(launcher->Messages(kUpdateReady).empty());
}

TEST_F(WindowProcessTest, ExitsOnCueWithTheGivenCode) {
  auto launcher = Start();
  ASSERT_TRUE(PostMessageW(launcher->Window(), test::kFakeLauncherExit, 3, 0)) << GetLastError();
  EXPECT_EQ(launcher->Wait(), 3);
  EXPECT_EQ(FindWindowW(u"ravowndclassSteam", nullptr), nullptr);
  auto start = launcher->WaitFor([](const json& l) { return l.value("event", "") == "start"; });
  EXPECT_EQ(start["argv"].size(), 3u);
  EXPECT_EQ(start["argv"][1], "Steam");
  EXPECT_EQ(start["mutex"], "created");
}

std::vector<MSG> g_patcherMessages;
LRESULT PatcherProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg >= WM_APP) {
    g_patcherMessages.push_back(MSG{hwnd, msg, wParam, lParam, 0, {}});
    return 7;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// The launcher's side of the conversation: scripted posts and sends to the
// updater's window, at start and on cue.
TEST_F(WindowProcessTest, LauncherSendsScriptedMessagesToTheUpdaterWindow) {
  WNDCLASSEXW wc;
  wc.lpfnWndProc = PatcherProc;
  wc.lpszClassName = u"ravotidewell";
  RegisterClassExW(&wc);
  HWND patcher = CreateWindowExW(0, u"ravotidewell", u"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(patcher, nullptr);
  g_patcherMessages.clear();
  json script = {{"steps", json::array({json{{"after_ms", 0}, {"action", "post"}, {"msg", 0x8066}, {"wparam", 1}},
                                        json{{"after_ms", 10}, {"action", "send"}, {"msg", 0x8064}, {"wparam", 50},
                                             {"lparam", 200}}})}};
  auto launcher = Start(script);
  std::string step = json{{"action", "post"}, {"msg", 0x806B}}.dump();
  COPYDATASTRUCT cds;
  cds.dwData = test::kFakeLauncherStepTag;
  cds.cbData = static_cast<DWORD>(step.size());
  cds.lpData = step.data();
  // The scripted send waits for this thread, which keeps serving its queue.
  MSG msg;
  const auto pumpUntil = [&msg](std::size_t count) {
    return test::WaitUntil([&] {
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      return g_patcherMessages.size() >= count;
    });
  };
  pumpUntil(2);
  ASSERT_TRUE(SendMessageTimeoutW(launcher->Window(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_NORMAL,
                                  test::LimitMilliseconds(5s), nullptr));
  pumpUntil(3);
  ASSERT_EQ(g_patcherMessages.size(), 3u);
  // A sent message is handled before posted ones still queued, so the send
  // may overtake the post when both arrived while this thread slept.
  const bool postFirst = g_patcherMessages[0].message == 0x8066u;
  const MSG& posted = g_patcherMessages[postFirst ? 0 : 1];
  const MSG& sentMessage = g_patcherMessages[postFirst ? 1 : 0];
  EXPECT_EQ(posted.message, 0x8066u);
  EXPECT_EQ(posted.wParam, 1u);
  EXPECT_EQ(sentMessage.message, 0x8064u);
  EXPECT_EQ(sentMessage.wParam, 50u);
  EXPECT_EQ(sentMessage.lParam, 200);
  EXPECT_EQ(g_patcherMessages[2].message, 0x806Bu);
  auto sent = launcher->WaitFor([](const json& l) { return l.value("event", "") == "sent" && l["action"] == "send"; });
  ASSERT_FALSE(sent.is_null());
  EXPECT_EQ(sent["ok"], true);
  EXPECT_EQ(sent["result"], 7);
  DestroyWindow(patcher);
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
}

// Reports sent with a 1 ms time-out, as the crash-agent notifier sends them,
// to an agent that reads each one only after 10 ms: most senders have given
// up while the agent's procedure still reads the carried bytes, which must
// live until it returns.
TEST_F(WindowProcessTest, CarriedBytesOutliveASenderThatGaveUp) {
  test::FakeCrashAgent agent(temp() / "agent", "KXAGENT64CLSLAUNCHERWIN", "RAVO Crash Agent Tarvi - Steam", 0ms, 10ms);
  HWND window = agent.WaitForWindow(test::Limit(10s));
  ASSERT_NE(window, nullptr);
  std::set<std::uint32_t> givenUp;
  for (std::uint32_t code = 0; code < 300; ++code) {
    const std::uint32_t payload[2] = {0, code};
    COPYDATASTRUCT cds;
    cds.dwData = 0x12481025;
    cds.cbData = sizeof payload;
    cds.lpData = payload;
    if (!SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_ABORTIFHUNG, 1, nullptr)) {
      givenUp.insert(code);
    }
  }
  EXPECT_EQ(agent.Quit(), 0) << "the agent survived every report";
  // Each report the agent read is one that was sent, byte for byte, in order.
  std::size_t readAfterTheSenderGaveUp = 0;
  std::int64_t last = -1;
  for (const auto& report : agent.Reports()) {
    const std::string hex = report["hex"];
    ASSERT_EQ(hex.size(), 16u) << hex;
    ASSERT_EQ(hex.substr(0, 8), "00000000") << hex;
    const std::uint32_t code = __builtin_bswap32(static_cast<std::uint32_t>(std::stoul(hex.substr(8), nullptr, 16)));
    ASSERT_LT(code, 300u) << hex;
    EXPECT_GT(static_cast<std::int64_t>(code), last) << hex;
    last = code;
    readAfterTheSenderGaveUp += givenUp.count(code);
  }
  EXPECT_GT(readAfterTheSenderGaveUp, 0u) << "no report was read after its sender had given up";
}

// The peak resident memory (VmHWM) of process `pid` in KiB; -1 when unknown.
long PeakMemoryKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A program of the same user holds connections to the launcher's listener:
// every other one silent, the rest each announcing a 16 MiB WM_COPYDATA and
// sending 2 MiB of it. The launcher keeps to its caps on connections and on
// bytes in flight, dropping the connections that waited longest, and still
// answers real senders meanwhile.
TEST_F(WindowProcessTest, HeldConnectionsStayWithinTheCapsWhileRealSendersAreAnswered) {
  auto launcher = Start();
  const HWND window = launcher->Window();
  const long before = PeakMemoryKiB(launcher->pid());
  ASSERT_GT(before, 0);
  test::WindowRequest announce;
  announce.kind = 2;
  announce.hwnd = window;
  announce.msg = WM_COPYDATA;
  announce.copyDataBytes = 16u << 20;
  announce.hasCopyData = true;
  const std::string header = test::WindowRequestHeader(announce);
  const std::string part(32 * 1024, 'x');
  std::vector<int> held;
  for (int i = 0; i < 48; ++i) {
    const int fd = test::ConnectToWindowListener(machine(), static_cast<std::uint32_t>(launcher->pid()));
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    if (i % 2 == 0) continue;
    // A send fails once the launcher has dropped the connection.
    bool open = ::send(fd, header.data(), header.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(header.size());
    for (int k = 0; open && k < 64; ++k) {
      open = ::send(fd, part.data(), part.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(part.size());
    }
  }

  DWORD_PTR result = 99;
  EXPECT_TRUE(SendMessageTimeoutW(window, kUpdateReady, 1, 2, kSmto, 5000, &result)) << GetLastError();
  const unsigned char report[] = {3, 0, 0, 0, 0x33, 0, 0, 0};
  COPYDATASTRUCT cds;
  cds.dwData = 0x12481025;
  cds.cbData = sizeof report;
  cds.lpData = report;
  EXPECT_TRUE(SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), kSmto, 5000, &result))
      << GetLastError();
  EXPECT_EQ(launcher->Messages(kUpdateReady).size(), 1u);
  ASSERT_EQ(launcher->Messages(WM_COPYDATA).size(), 1u);
  EXPECT_EQ(launcher->Messages(WM_COPYDATA)[0]["copydata"]["hex"], "0300000033000000");

  // Every held connection was accepted before those two senders, so the
  // launcher has already dropped all but the newest it could keep.
  std::size_t stillOpen = 0;
  for (int fd : held) {
    pollfd p{fd, POLLRDHUP, 0};
    stillOpen += ::poll(&p, 1, 0) == 0;
    ::close(fd);
  }
  EXPECT_LE(stillOpen, kMaxWindowConnections);
  for (const char* drop :
       {"connection was dropped: 16 connections at once", "connection was dropped: more than 32 MiB"}) {
    EXPECT_FALSE(launcher
                     ->WaitFor([&](const json& l) {
                       return l.value("event", "") == "note" && l.value("text", "").find(drop) != std::string::npos;
                     }, test::Limit(10s))
                     .is_null())
        << "noted: " << drop;
  }
  const long after = PeakMemoryKiB(launcher->pid());
  EXPECT_LT(after - before, 64 * 1024) << "peak memory grew from " << before << " KiB to " << after << " KiB";
}

// Connects as another user and asks for a message: the listener refuses.
TEST_F(WindowProcessTest, RefusesMessagesFromAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto launcher = Start();
  EXPECT_TRUE(test::PostAsAnotherUserIsRefused(machine(), temp(), launcher->Window(), kCheckFailed));
  // A refused post would have been queued before the refusal came back, so
  // ahead of a post of this user's that follows it. That post needs the
  // folders private again, as they were before the other user was let in.
  for (const auto& folder : {machine() / "windows", machine(), temp()}) {
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  }
  ASSERT_TRUE(PostMessageW(launcher->Window(), kCheckFailed, 1, 0)) << GetLastError();
  ASSERT_FALSE(launcher->WaitFor([](const json& l) { return l.value("msg", 0u) == kCheckFailed; }).is_null());
  ASSERT_EQ(launcher->Messages(kCheckFailed).size(), 1u);
  EXPECT_EQ(launcher->Messages(kCheckFailed)[0]["wparam"], 1u);
}

}  // namespace
}  // namespace ravo::platform
